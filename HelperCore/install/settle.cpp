/*
 * Runs recoverInstalls and turns the changes it leaves unsettled into ids, names and readable
 * reasons, or into a single message when it throws.
 */
#include "install/error_text.h"
#include "install/installer.h"
#include "swap/recovery.h"

namespace vorlanti {

Installer::Settled Installer::settleChanges() const noexcept {
    Settled settled;
    const auto tidyingFailed = [this](const std::exception_ptr& error) {
        return stagingFolder().string() + " could not be tidied (" + errorText(error) + ")";
    };
    try {
        const Recovery recovery = recoverInstalls(folders_, files_);
        for (const Unsettled& change : recovery.unsettled) {
            settled.pluginIds.insert(change.pluginId);
            settled.names.push_back(change.name);
            settled.reasons.push_back(change.name + ": " + errorText(change.error));
        }
        // Untidiness alone leaves `unknown` false, so settle() does not report it.
        if (recovery.untidy) {
            settled.untidy = tidyingFailed(recovery.untidy);
        }
    } catch (...) {
        // The lists may be incomplete here, so settle() returns only the message set next, and its
        // dereference of `untidy` relies on both being set together.
        settled.unknown = true;
        settled.untidy = tidyingFailed(std::current_exception());
    }
    return settled;
}

std::vector<std::string> Installer::settle() const noexcept {
    Settled settled = settleChanges();
    // What was settled but not yet deleted is harmless, and goes at the next settling.
    if (settled.unknown) {
        return {*settled.untidy};
    }
    // Returning a member does not move it implicitly; without std::move the vector would be
    // copied.
    return std::move(settled.reasons);
}

} // namespace vorlanti
