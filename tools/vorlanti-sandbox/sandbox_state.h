#pragma once

// The sandbox's state and what its two APIs share: reading requests, answering with a "detail", and running
// handlers under the scripted failures. Only the sandbox's own sources include this.

#include "base/hex.h"
#include "ranges.h"
#include "sandbox.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <httplib.h>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <optional>
#include <set>
#include <string_view>
#include <thread>
#include <vector>

namespace vorlanti {

namespace sandbox {

namespace fs = std::filesystem;
using json = nlohmann::json;
using Clock = std::chrono::steady_clock;

constexpr int codeLifetimeSeconds = 900;
constexpr int pollIntervalSeconds = 5;
constexpr std::size_t requestsKept = 1000;
constexpr std::size_t largestBody = 1 << 20;
constexpr std::string_view account = "demo@vorlanti.test";

// Every answer that is not the happy path: its status and the "detail" the body carries.
struct Answer {
    int status;
    std::string detail;
};

inline std::string serialized(const json& value) {
    // Paths and headers may hold any bytes; they are written with U+FFFD rather than failing the answer.
    return value.dump(-1, ' ', false, json::error_handler_t::replace);
}

inline void reply(httplib::Response& res, int status, const json& body) {
    res.status = status;
    res.set_content(serialized(body), "application/json");
}

inline void replyDetail(httplib::Response& res, int status, const std::string& detail) {
    if (status == 204 || status == 304) {
        // These statuses carry no body.
        res.status = status;
        return;
    }
    if (status == 401)
        res.set_header("WWW-Authenticate", "Bearer");
    reply(res, status, json{{"detail", detail}});
}

inline std::string randomHex(std::size_t bytes) {
    std::vector<unsigned char> random(bytes);
    if (RAND_bytes(random.data(), static_cast<int>(random.size())) != 1)
        throw std::runtime_error("no random bytes");
    return lowerHex(random);
}

// Eight letters that are hard to misread, in two groups, as people type them from one screen into another.
inline std::string randomUserCode() {
    static constexpr std::string_view letters = "BCDFGHJKLMNPQRSTVWXZ";
    std::string code;
    while (code.size() < 9) {
        if (code.size() == 4) {
            code += '-';
            continue;
        }
        unsigned char byte = 0;
        if (RAND_bytes(&byte, 1) != 1)
            throw std::runtime_error("no random bytes");
        // Bytes past the last whole multiple of the alphabet would favour its first letters.
        if (byte < 240)
            code += letters[byte % letters.size()];
    }
    return code;
}

// A user code as typed: any case, with or without the hyphen or spaces.
inline std::string normalizedUserCode(std::string_view text) {
    std::string code;
    for (char c : text) {
        if (c == '-' || c == ' ')
            continue;
        code += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    }
    return code;
}

inline std::string sha256Hex(std::string_view bytes) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int size = 0;
    if (EVP_Digest(bytes.data(), bytes.size(), digest, &size, EVP_sha256(), nullptr) != 1)
        throw std::runtime_error("cannot hash");
    return lowerHex(std::span(digest, size));
}

// Whether an If-None-Match header names this version: a list of entity tags, quoted, possibly weak, or "*".
inline bool namesVersion(std::string_view header, std::string_view version) {
    std::size_t start = 0;
    while (start <= header.size()) {
        std::size_t end = header.find(',', start);
        if (end == std::string_view::npos)
            end = header.size();
        std::string_view tag = header.substr(start, end - start);
        while (!tag.empty() && (tag.front() == ' ' || tag.front() == '\t'))
            tag.remove_prefix(1);
        while (!tag.empty() && (tag.back() == ' ' || tag.back() == '\t'))
            tag.remove_suffix(1);
        if (tag == "*")
            return true;
        if (tag.starts_with("W/"))
            tag.remove_prefix(2);
        if (tag.size() >= 2 && tag.front() == '"' && tag.back() == '"')
            tag = tag.substr(1, tag.size() - 2);
        if (!tag.empty() && tag == version)
            return true;
        start = end + 1;
    }
    return false;
}

// --- reading request bodies ---

inline json objectBody(const httplib::Request& req) {
    json body = json::parse(req.body, nullptr, false);
    if (body.is_discarded())
        throw Answer{400, "the body is not JSON"};
    if (!body.is_object())
        throw Answer{400, "the body is not a JSON object"};
    return body;
}

inline std::string text(const json& body, const std::string& key) {
    auto found = body.find(key);
    if (found == body.end() || !found->is_string())
        throw Answer{400, "\"" + key + "\" must be a string"};
    return found->get<std::string>();
}

inline std::optional<std::string> optionalText(const json& body, const std::string& key) {
    auto found = body.find(key);
    if (found == body.end() || found->is_null())
        return std::nullopt;
    if (!found->is_string())
        throw Answer{400, "\"" + key + "\" must be a string when given"};
    return found->get<std::string>();
}

inline bool isIdentifier(std::string_view text) {
    if (text.empty() || text.size() > 128 || text.front() == '.')
        return false;
    return std::all_of(text.begin(), text.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
               c == '_' || c == '-';
    });
}

// Identifiers become parts of download addresses, so they keep to characters that need no escaping there.
inline std::string identifier(const json& body, const std::string& key) {
    std::string value = text(body, key);
    if (!isIdentifier(value))
        throw Answer{400, "\"" + key +
                              "\" must be 1 to 128 letters, digits, '.', '_' or '-', not starting with '.'"};
    return value;
}

inline std::int64_t whole(const json& body, const std::string& key, std::int64_t fallback, std::int64_t low,
                          std::int64_t high) {
    auto found = body.find(key);
    if (found == body.end() || found->is_null())
        return fallback;
    const std::string range = " between " + std::to_string(low) + " and " + std::to_string(high);
    if (!found->is_number_integer())
        throw Answer{400, "\"" + key + "\" must be a whole number" + range};
    // A number past the signed range arrives unsigned and must not wrap into it.
    const bool inRange = found->is_number_unsigned()
                             ? found->get<std::uint64_t>() <= static_cast<std::uint64_t>(high) &&
                                   found->get<std::int64_t>() >= low
                             : found->get<std::int64_t>() >= low && found->get<std::int64_t>() <= high;
    if (!inRange)
        throw Answer{400, "\"" + key + "\" must be a whole number" + range};
    return found->get<std::int64_t>();
}

inline bool isLowerHex(std::string_view text) {
    return std::all_of(text.begin(), text.end(),
                       [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// "Bearer " in any case, as the scheme name is case-insensitive.
inline bool isBearer(std::string_view header) {
    constexpr std::string_view scheme = "bearer ";
    return header.size() > scheme.size() &&
           std::equal(scheme.begin(), scheme.end(), header.begin(), [](char expected, char given) {
               return expected == std::tolower(static_cast<unsigned char>(given));
           });
}

// Whether `inner` lies inside `outer`, both canonical.
inline bool isWithin(const fs::path& inner, const fs::path& outer) {
    auto [end, ignored] = std::mismatch(outer.begin(), outer.end(), inner.begin(), inner.end());
    return end == outer.end();
}

} // namespace sandbox

using namespace sandbox;

// --- the state ---

struct Sandbox::State {
    enum class CodeState { pending, approved, denied, expired, spent };

    struct Code {
        std::string deviceCode;
        std::string userCode;
        std::string hardwareId;
        std::string name;
        CodeState state = CodeState::pending;
        std::optional<std::string> description;
        Clock::time_point expires;
    };

    struct Computer {
        std::string computerId;
        std::string hardwareId;
        std::string name;
        std::optional<std::string> pushToken;
        std::vector<std::vector<std::string>> reports;
    };

    struct Bundle {
        std::string relative; // as the admin named it
        fs::path folder;      // canonical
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

    State(Settings settings, BundleSigner signer) : settings(std::move(settings)), signer(std::move(signer)) {
        refreshVersion();
    }

    const Settings settings;
    const BundleSigner signer;

    std::mutex mutex;
    std::condition_variable delayChanged; // answers that wait on a delay look at it again
    std::vector<Code> codes;
    std::map<std::string, Computer> computers;      // by computer id
    std::map<std::string, std::string> credentials; // live credential to computer id
    std::set<std::string> revoked;                  // credentials of computers signed out
    std::map<std::string, Plugin> plugins;          // by plugin id
    std::vector<Withdrawal> withdrawn;
    std::string version;
    std::map<std::string, Failure> failures; // by endpoint name
    std::map<std::string, int> delays;       // seconds each answer of an endpoint waits, by endpoint name
    std::deque<Seen> requests;
    // An archive once built, and the validator it is served under.
    struct Archive {
        std::shared_ptr<const std::string> bytes;
        std::uint64_t number = 0;
    };
    std::map<std::string, Archive> archives; // by "plugin/build/format"
    std::uint64_t archivesBuilt = 0;         // numbers the validators, so a rebuilt archive gets a new one
    DownloadScript downloadScript;
    DownloadCounts downloadCounts;

    // Builds archives one at a time, outside `mutex`, so that signing and zipping hold up no other request.
    std::mutex building;

    static constexpr std::string_view endpoints[] = {"codes",   "token",    "computer", "push-token",
                                                     "plugins", "installs", "downloads"};

    // --- helpers; callers hold `mutex` ---

    static std::string_view name(CodeState state) {
        switch (state) {
        case CodeState::pending:
            return "pending";
        case CodeState::approved:
            return "approved";
        case CodeState::denied:
            return "denied";
        case CodeState::expired:
            return "expired";
        case CodeState::spent:
            return "spent";
        }
        return "unknown";
    }

    // A code whose time is up can no longer be used, whether or not it was decided.
    static void age(Code& code) {
        if ((code.state == CodeState::pending || code.state == CodeState::approved) &&
            Clock::now() >= code.expires)
            code.state = CodeState::expired;
    }

    Code* codeByDevice(std::string_view deviceCode) {
        auto found = std::find_if(codes.begin(), codes.end(),
                                  [&](const Code& code) { return code.deviceCode == deviceCode; });
        return found == codes.end() ? nullptr : &*found;
    }

    // By the user code as a person types it, or by the device code.
    Code* codeNamed(std::string_view text) {
        const std::string typed = normalizedUserCode(text);
        auto found = std::find_if(codes.begin(), codes.end(), [&](const Code& code) {
            return code.deviceCode == text || (!typed.empty() && normalizedUserCode(code.userCode) == typed);
        });
        if (found == codes.end())
            return nullptr;
        age(*found);
        return &*found;
    }

    std::string downloadAddress(const Plugin& plugin, const std::string& format) const {
        return settings.base + "downloads/" + plugin.pluginId + "/" + plugin.buildId + "/" + format + ".zip";
    }

    static void putNames(json& out, const std::optional<std::string>& name,
                         const std::optional<std::string>& manufacturerCode,
                         const std::optional<std::string>& pluginCode) {
        if (name)
            out["name"] = *name;
        if (manufacturerCode)
            out["manufacturer_code"] = *manufacturerCode;
        if (pluginCode)
            out["plugin_code"] = *pluginCode;
    }

    json pluginsJson() const {
        json list = json::array();
        for (const auto& [id, plugin] : plugins) {
            json entry{{"plugin_id", plugin.pluginId}, {"build_id", plugin.buildId}};
            putNames(entry, plugin.name, plugin.manufacturerCode, plugin.pluginCode);
            json downloads = json::object();
            for (const auto& [format, bundle] : plugin.bundles)
                downloads[format] = downloadAddress(plugin, format);
            entry["downloads"] = std::move(downloads);
            list.push_back(std::move(entry));
        }
        return list;
    }

    json withdrawnJson() const {
        json list = json::array();
        for (const Withdrawal& build : withdrawn) {
            json entry{{"plugin_id", build.pluginId}, {"build_id", build.buildId}, {"reason", build.reason}};
            putNames(entry, build.name, build.manufacturerCode, build.pluginCode);
            list.push_back(std::move(entry));
        }
        return list;
    }

    // The version names the holdings' content, so every state has its own and a sandbox started again with
    // the same holdings at the same address answers the same.
    void refreshVersion() {
        version = sha256Hex(serialized(json{{"plugins", pluginsJson()}, {"withdrawn", withdrawnJson()}}))
                      .substr(0, 16);
    }

    json holdingsJson() const {
        return json{{"version", version}, {"plugins", pluginsJson()}, {"withdrawn", withdrawnJson()}};
    }

    // The computer the request's credential belongs to, or a 401 that says why not.
    Computer& authorized(const httplib::Request& req) {
        const std::string header = req.get_header_value("Authorization");
        std::string credential;
        if (isBearer(header))
            credential = header.substr(7);
        auto found = credentials.find(credential);
        if (found != credentials.end())
            return computers.at(found->second);
        if (revoked.contains(credential))
            throw Answer{401,
                         "signed-out: This computer was signed out of your Vorlanti account. Sign in again "
                         "from the helper, or see " +
                             settings.base + "."};
        throw Answer{401, "unknown-credential: Vorlanti does not recognise this computer. Sign in again from "
                          "the helper."};
    }

    std::string issue(Code& code) {
        auto computer = std::find_if(computers.begin(), computers.end(), [&](const auto& entry) {
            return entry.second.hardwareId == code.hardwareId;
        });
        if (computer == computers.end()) {
            std::string id = "computer-" + std::to_string(computers.size() + 1);
            computer = computers.emplace(id, Computer{.computerId = id, .hardwareId = code.hardwareId}).first;
        }
        computer->second.name = code.name;
        std::string credential = randomHex(32);
        credentials.emplace(credential, computer->second.computerId);
        code.state = CodeState::spent;
        return credential;
    }

    // Takes one scripted failure of the endpoint, if any is left.
    std::optional<Failure> takeFailure(std::string_view endpoint) {
        std::lock_guard lock(mutex);
        auto found = failures.find(std::string(endpoint));
        if (found == failures.end())
            return std::nullopt;
        Failure failure = found->second;
        if (--found->second.remaining <= 0)
            failures.erase(found);
        return failure;
    }

    json downloadsJson() const {
        return json{{"ranges", downloadScript.ranges},
                    {"validator", downloadScript.validator},
                    {"cut_at", downloadScript.cutAt ? json(*downloadScript.cutAt) : json()},
                    {"range_fault", downloadScript.rangeFault ? json(*downloadScript.rangeFault) : json()},
                    {"pace", downloadScript.pace ? json(*downloadScript.pace) : json()},
                    {"pad_to", downloadScript.padTo ? json(*downloadScript.padTo) : json()},
                    {"body_bytes", downloadCounts.bodyBytes.load()},
                    {"ranged", downloadCounts.ranged.load()}};
    }

    json stateJson() {
        json codesOut = json::array();
        for (Code& code : codes) {
            age(code);
            json entry{{"user_code", code.userCode},
                       {"device_code", code.deviceCode},
                       {"hardware_id", code.hardwareId},
                       {"name", code.name},
                       {"state", name(code.state)}};
            codesOut.push_back(std::move(entry));
        }
        json computersOut = json::array();
        for (const auto& [id, computer] : computers) {
            const bool signedIn = std::any_of(credentials.begin(), credentials.end(),
                                              [&](const auto& entry) { return entry.second == id; });
            computersOut.push_back(
                json{{"computer_id", id},
                     {"hardware_id", computer.hardwareId},
                     {"name", computer.name},
                     {"signed_in", signedIn},
                     {"push_token", computer.pushToken ? json(*computer.pushToken) : json()},
                     {"reports", computer.reports}});
        }
        json pluginsOut = pluginsJson();
        for (json& entry : pluginsOut) {
            json bundles = json::object();
            for (const auto& [format, bundle] : plugins.at(entry["plugin_id"].get<std::string>()).bundles)
                bundles[format] = bundle.relative;
            entry["bundles"] = std::move(bundles);
        }
        json failuresOut = json::object();
        for (const auto& [endpoint, failure] : failures)
            failuresOut[endpoint] = json{
                {"status", failure.status}, {"remaining", failure.remaining}, {"detail", failure.detail}};
        json requestsOut = json::array();
        for (const Seen& seen : requests) {
            json entry{{"method", seen.method}, {"path", seen.path}, {"status", seen.status}};
            if (seen.ifNoneMatch)
                entry["if_none_match"] = *seen.ifNoneMatch;
            entry["user_agent"] = seen.userAgent;
            entry["at"] = seen.at;
            requestsOut.push_back(std::move(entry));
        }
        return json{{"version", version},
                    {"plugins", std::move(pluginsOut)},
                    {"withdrawn", withdrawnJson()},
                    {"codes", std::move(codesOut)},
                    {"computers", std::move(computersOut)},
                    {"failures", std::move(failuresOut)},
                    {"downloads", downloadsJson()},
                    {"requests", std::move(requestsOut)}};
    }
};

namespace sandbox {

using State = Sandbox::State;
using Handler = std::function<void(State&, const httplib::Request&, httplib::Response&)>;

// Runs a handler and turns the answers it throws into their status and "detail".
inline httplib::Server::Handler guarded(State& state, Handler handler) {
    return [&state, handler = std::move(handler)](const httplib::Request& req, httplib::Response& res) {
        try {
            handler(state, req, res);
        } catch (const Answer& answer) {
            res.headers.clear();
            replyDetail(res, answer.status, answer.detail);
        }
    };
}

// A handler of the helper API whose next answers may be scripted to fail.
inline httplib::Server::Handler endpoint(State& state, std::string_view name, Handler handler) {
    return guarded(state, [name, handler = std::move(handler)](State& state, const httplib::Request& req,
                                                               httplib::Response& res) {
        // A slow service: the answer waits (a download that takes long, a check that runs for a while). The
        // wait follows the endpoint's delay as it is now: lowering it (to 0) lets an answer that waits go.
        {
            const auto arrived = std::chrono::steady_clock::now();
            std::unique_lock lock(state.mutex);
            for (;;) {
                auto found = state.delays.find(std::string(name));
                const int delay = found == state.delays.end() ? 0 : found->second;
                const auto until = arrived + std::chrono::seconds(delay);
                if (std::chrono::steady_clock::now() >= until)
                    break;
                state.delayChanged.wait_until(lock, until);
            }
        }
        if (std::optional<State::Failure> failure = state.takeFailure(name)) {
            replyDetail(res, failure->status, failure->detail);
            return;
        }
        handler(state, req, res);
    });
}

// The routes of the helper API, of the sign-in page and of the archive downloads.
void serveHelperApi(httplib::Server& http, State& state);
// The routes of the admin API.
void serveAdminApi(httplib::Server& http, State& state);

} // namespace sandbox

} // namespace vorlanti
