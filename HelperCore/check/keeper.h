#pragma once

#include "base/install_context.h"
#include "install/installer.h"
#include "install/outcome.h"
#include "service/server.h"
#include "wire/records.h"

#include <cstdint>
#include <mutex>
#include <optional>
#include <set>
#include <stop_token>
#include <string>
#include <vector>

namespace vorlanti {

// The one object through which a linked computer works with the account: it holds the credential, remembers
// the last holdings and their version, and gathers the builds installed but not yet reported. Nothing of it
// outlives the process.
//
// One mutex guards the fields and is held only between waits, never across a network call or an apply, so
// `held()` and `credential()` answer at once while a check runs. Checks themselves run one at a time.
class Keeper {
public:
    Keeper(Server server, Installer installer, std::string credential);

    Keeper(const Keeper&) = delete;
    Keeper& operator=(const Keeper&) = delete;

    // One whole cycle: fetch the holdings (conditionally when a version is known), apply new ones, report
    // newly installed builds. A build offered in no format of this computer is in the Outcome's
    // `unavailable` once per Keeper, however often the holdings come again. Throws the fetch's error
    // unchanged; everything after the fetch is reported in the Outcome or retried at the next check.
    //
    // The context's stop request reaches the fetch and every step of the apply; an apply that stopped
    // returns its Outcome with `stopped` set, sends no report, and leaves the next check to fetch in full.
    // Its progress hears of every download and unpacking.
    //
    // It begins by settling what a killed or cut-off change left (Installer::settle), before the fetch and
    // whatever the fetch then meets, so that a check that cannot reach the service still leaves the plug-in
    // folders settled.
    Outcome check(const InstallContext& context = {});

    // Settles what a killed or cut-off change left, as a check begins by doing; for the application, which
    // settles before it asks the service anything. Waits for a running check. Returns what could not be
    // settled (Installer::settle).
    std::vector<std::string> settle();

    // The number of plug-ins in the last holdings received in full.
    std::int64_t held() const;
    const std::string& credential() const { return credential_; }

private:
    void report(std::stop_token stop);

    const Server server_;
    const Installer installer_;
    const std::string credential_;

    std::mutex checking_; // one check at a time; held across the whole check

    mutable std::mutex mutex_; // guards everything below
    std::optional<std::string> version_;
    std::optional<Holdings> last_;
    std::optional<std::vector<std::string>> unreported_;
    std::int64_t held_ = 0;
    std::set<std::string> toldUnavailable_; // builds already named in an Outcome's `unavailable`
};

} // namespace vorlanti
