#include "check/keeper.h"

#include <algorithm>

namespace vorlanti {

Keeper::Keeper(Server server, Installer installer, std::string credential)
    : server_(std::move(server)), installer_(std::move(installer)), credential_(std::move(credential)) {}

std::int64_t Keeper::held() const {
    std::lock_guard lock(mutex_);
    return held_;
}

std::vector<std::string> Keeper::settle() {
    std::lock_guard running(checking_);
    return installer_.settle();
}

Outcome Keeper::check(const InstallContext& context) {
    const std::stop_token& stop = context.stop;
    std::lock_guard running(checking_);
    // What stays unsettled is told by the apply, which leaves its plug-ins alone; without an apply the
    // next check tries again.
    installer_.settle();

    std::optional<Holdings> last;
    {
        std::lock_guard lock(mutex_);
        last = last_;
    }
    // A bundle of the last holdings gone from the disk (deleted by hand, say) makes the service send
    // everything again, so that the apply below puts it back.
    if (last && installer_.anyMissing(*last)) {
        std::lock_guard lock(mutex_);
        version_.reset();
    }

    std::optional<std::string> version;
    {
        std::lock_guard lock(mutex_);
        version = version_;
    }
    std::optional<Holdings> holdings = server_.holdings(credential_, version, stop);

    Outcome outcome;
    if (holdings) {
        // While a music program is open the context brings a pace for every write of the install.
        outcome = (context.pace ? installer_.pacedBy(context.pace) : installer_).apply(*holdings, context);
        std::optional<std::vector<std::string>> gathered;
        bool gather;
        {
            std::lock_guard lock(mutex_);
            gather = !unreported_.has_value();
        }
        if (gather) {
            // Read outside the lock: it is file work. The record already holds what this apply placed.
            gathered = installer_.installedBuilds();
        }
        std::lock_guard lock(mutex_);
        // The user hears once that a plug-in is not made for this computer, not at every new list.
        Outcome told = outcome;
        told.unavailable.clear();
        told.unavailableBuilds.clear();
        for (std::size_t i = 0; i < outcome.unavailable.size(); ++i) {
            if (toldUnavailable_.insert(outcome.unavailableBuilds[i]).second) {
                told.unavailable.push_back(outcome.unavailable[i]);
                told.unavailableBuilds.push_back(outcome.unavailableBuilds[i]);
            }
        }
        outcome = std::move(told);
        held_ = static_cast<std::int64_t>(holdings->plugins.size());
        if (outcome.failed.empty() && outcome.deferred.empty() && !outcome.stopped) {
            version_ = holdings->version;
        } else {
            version_.reset(); // the next check fetches in full and the apply tries again
        }
        last_ = std::move(holdings);
        if (unreported_) {
            unreported_->insert(unreported_->end(), outcome.placed.begin(), outcome.placed.end());
        } else {
            unreported_ = std::move(gathered);
        }
    }

    // Also after a not-modified answer, so that builds left over from a failed report go out. A stopped
    // check leaves them for the next one.
    if (!outcome.stopped) {
        report(stop);
    }
    return outcome;
}

void Keeper::report(std::stop_token stop) {
    std::vector<std::string> sent;
    {
        std::lock_guard lock(mutex_);
        if (!unreported_ || unreported_->empty()) {
            return;
        }
        sent = *unreported_;
    }

    try {
        server_.reportInstalls(sent, credential_, stop);
    } catch (const ServerError& error) {
        auto* status = std::get_if<ServerError::Status>(&error.value());
        if (status == nullptr || status->code != 404) {
            return; // the same builds go out again with the next check
        }
        // A service without the report endpoint drops the builds rather than have them re-sent forever.
    } catch (...) {
        return;
    }

    // The list may have grown during the call: remove only what was sent.
    std::lock_guard lock(mutex_);
    if (unreported_) {
        std::erase_if(*unreported_,
                      [&](const std::string& build) { return std::ranges::find(sent, build) != sent.end(); });
    }
}

} // namespace vorlanti
