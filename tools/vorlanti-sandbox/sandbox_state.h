#pragma once

// Everything the sandbox's handlers share: the codes, computers and credentials, the holdings, the scripted
// failures and delays, the archives built, and the requests seen. One mutex guards it all; every member
// function but `takeFailure` expects its caller to hold it. Only the sandbox's own sources include this.

#include "device_codes.h"
#include "ranges.h"
#include "sandbox.h"

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace httplib {
struct Request;
}

namespace vorlanti {

namespace sandbox {

namespace fs = std::filesystem;
using json = nlohmann::json;

// The requests the state keeps for the admin API, the latest last.
constexpr std::size_t requestsKept = 1000;
// The account every computer is linked to.
constexpr std::string_view account = "demo@vorlanti.test";

} // namespace sandbox

// The records below (a held plug-in, a withdrawn build, a computer) stand for what the client reads as its
// own records, and the JSON written from them is the service's side of the same wire form. They are written
// here again on purpose rather than shared with the client: the sandbox is the client's peer, and must not
// share the client's reading rules, or a fault in those rules would be agreed on by both sides and never
// seen.
struct Sandbox::State {
    struct Computer {
        std::string computerId;
        std::string hardwareId;
        std::string name;
        std::optional<std::string> pushToken;
        std::vector<std::vector<std::string>> reports;
    };

    struct Bundle {
        std::string relative;     // as the admin named it
        sandbox::fs::path folder; // canonical
    };

    struct Plugin {
        std::string pluginId;
        std::optional<std::string> name;
        std::optional<std::string> manufacturerCode;
        std::optional<std::string> pluginCode;
        std::string buildId;
        std::map<std::string, Bundle> bundles; // by format
    };

    struct Withdrawal {
        std::string pluginId;
        std::optional<std::string> name;
        std::optional<std::string> manufacturerCode;
        std::optional<std::string> pluginCode;
        std::string buildId;
        std::string reason;
    };

    struct Failure {
        int status = 500;
        std::int64_t remaining = 0;
        std::string detail;
    };

    struct Seen {
        std::string method;
        std::string path;
        int status;
        std::optional<std::string> ifNoneMatch;
        std::string userAgent;
        // When it was answered, in milliseconds since the epoch.
        std::int64_t at = 0;
    };

    // An archive once built, and the validator it is served under.
    struct Archive {
        std::shared_ptr<const std::string> bytes;
        std::uint64_t number = 0;
    };

    State(Settings settings, BundleSigner signer);

    const Settings settings;
    const BundleSigner signer;

    std::mutex mutex;
    std::condition_variable delayChanged; // answers that wait on a delay look at it again
    sandbox::DeviceCodes codes;
    std::map<std::string, Computer> computers;      // by computer id
    std::map<std::string, std::string> credentials; // live credential to computer id
    std::set<std::string> revoked;                  // credentials of computers signed out
    std::map<std::string, Plugin> plugins;          // by plugin id
    std::vector<Withdrawal> withdrawn;
    std::string version;
    std::map<std::string, Failure> failures; // by endpoint name
    std::map<std::string, int> delays;       // seconds each answer of an endpoint waits, by endpoint name
    std::deque<Seen> requests;
    std::map<std::string, Archive> archives; // by "plugin/build/format"
    std::uint64_t archivesBuilt = 0;         // numbers the validators, so a rebuilt archive gets a new one
    sandbox::DownloadScript downloadScript;
    sandbox::DownloadCounts downloadCounts;

    // Builds archives one at a time, outside `mutex`, so that signing and zipping hold up no other request.
    std::mutex building;

    static constexpr std::string_view endpoints[] = {"codes",   "token",    "computer", "push-token",
                                                     "plugins", "installs", "downloads"};

    // The version names the holdings' content, so every state has its own and a sandbox started again with
    // the same holdings at the same address answers the same.
    void refreshVersion();

    sandbox::json holdingsJson() const;

    // The computer the request's credential belongs to, or a 401 that says why not.
    Computer& authorized(const httplib::Request& req);

    // Spends an approved code on a new credential of its computer, which is added at its first sign-in.
    std::string issue(sandbox::Code& code);

    // Takes one scripted failure of the endpoint, if any is left. Takes the mutex itself.
    std::optional<Failure> takeFailure(std::string_view endpoint);

    // The download script and what the downloads have sent, as the admin API shows them.
    sandbox::json downloadsJson() const;

    // The whole state, as the admin API shows it.
    sandbox::json stateJson();

private:
    std::string downloadAddress(const Plugin& plugin, const std::string& format) const;
    sandbox::json pluginsJson() const;
    sandbox::json withdrawnJson() const;
};

} // namespace vorlanti
