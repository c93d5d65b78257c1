#include "sandbox.h"

#include "bundle_archive.h"
#include "sign_in_page.h"

#include <algorithm>
#include <chrono>
#include <deque>
#include <httplib.h>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <optional>
#include <set>
#include <string_view>
#include <vector>

namespace vorlanti {

namespace {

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

std::string serialized(const json& value) {
    // Paths and headers may hold any bytes; they are written with U+FFFD rather than failing the answer.
    return value.dump(-1, ' ', false, json::error_handler_t::replace);
}

void reply(httplib::Response& res, int status, const json& body) {
    res.status = status;
    res.set_content(serialized(body), "application/json");
}

void replyDetail(httplib::Response& res, int status, const std::string& detail) {
    if (status == 204 || status == 304) {
        // These statuses carry no body.
        res.status = status;
        return;
    }
    if (status == 401)
        res.set_header("WWW-Authenticate", "Bearer");
    reply(res, status, json{{"detail", detail}});
}

std::string randomHex(std::size_t bytes) {
    std::vector<unsigned char> random(bytes);
    if (RAND_bytes(random.data(), static_cast<int>(random.size())) != 1)
        throw std::runtime_error("no random bytes");
    static constexpr char digits[] = "0123456789abcdef";
    std::string text;
    for (unsigned char byte : random) {
        text += digits[byte >> 4];
        text += digits[byte & 0xf];
    }
    return text;
}

// Eight letters that are hard to misread, in two groups, as people type them from one screen into another.
std::string randomUserCode() {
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
std::string normalizedUserCode(std::string_view text) {
    std::string code;
    for (char c : text) {
        if (c == '-' || c == ' ')
            continue;
        code += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    }
    return code;
}

std::string sha256Hex(std::string_view bytes) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int size = 0;
    if (EVP_Digest(bytes.data(), bytes.size(), digest, &size, EVP_sha256(), nullptr) != 1)
        throw std::runtime_error("cannot hash");
    static constexpr char digits[] = "0123456789abcdef";
    std::string text;
    for (unsigned int i = 0; i < size; ++i) {
        text += digits[digest[i] >> 4];
        text += digits[digest[i] & 0xf];
    }
    return text;
}

// Whether an If-None-Match header names this version: a list of entity tags, quoted, possibly weak, or "*".
bool namesVersion(std::string_view header, std::string_view version) {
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

json objectBody(const httplib::Request& req) {
    json body = json::parse(req.body, nullptr, false);
    if (body.is_discarded())
        throw Answer{400, "the body is not JSON"};
    if (!body.is_object())
        throw Answer{400, "the body is not a JSON object"};
    return body;
}

std::string text(const json& body, const std::string& key) {
    auto found = body.find(key);
    if (found == body.end() || !found->is_string())
        throw Answer{400, "\"" + key + "\" must be a string"};
    return found->get<std::string>();
}

std::optional<std::string> optionalText(const json& body, const std::string& key) {
    auto found = body.find(key);
    if (found == body.end() || found->is_null())
        return std::nullopt;
    if (!found->is_string())
        throw Answer{400, "\"" + key + "\" must be a string when given"};
    return found->get<std::string>();
}

bool isIdentifier(std::string_view text) {
    if (text.empty() || text.size() > 128 || text.front() == '.')
        return false;
    return std::all_of(text.begin(), text.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
               c == '_' || c == '-';
    });
}

// Identifiers become parts of download addresses, so they keep to characters that need no escaping there.
std::string identifier(const json& body, const std::string& key) {
    std::string value = text(body, key);
    if (!isIdentifier(value))
        throw Answer{400, "\"" + key +
                              "\" must be 1 to 128 letters, digits, '.', '_' or '-', not starting with '.'"};
    return value;
}

std::int64_t whole(const json& body, const std::string& key, std::int64_t fallback, std::int64_t low,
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

bool isLowerHex(std::string_view text) {
    return std::all_of(text.begin(), text.end(),
                       [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// "Bearer " in any case, as the scheme name is case-insensitive.
bool isBearer(std::string_view header) {
    constexpr std::string_view scheme = "bearer ";
    return header.size() > scheme.size() &&
           std::equal(scheme.begin(), scheme.end(), header.begin(), [](char expected, char given) {
               return expected == std::tolower(static_cast<unsigned char>(given));
           });
}

// Whether `inner` lies inside `outer`, both canonical.
bool isWithin(const fs::path& inner, const fs::path& outer) {
    auto [end, ignored] = std::mismatch(outer.begin(), outer.end(), inner.begin(), inner.end());
    return end == outer.end();
}

} // namespace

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
    };

    State(Settings settings, BundleSigner signer) : settings(std::move(settings)), signer(std::move(signer)) {
        refreshVersion();
    }

    const Settings settings;
    const BundleSigner signer;

    std::mutex mutex;
    std::vector<Code> codes;
    std::map<std::string, Computer> computers;      // by computer id
    std::map<std::string, std::string> credentials; // live credential to computer id
    std::set<std::string> revoked;                  // credentials of computers signed out
    std::map<std::string, Plugin> plugins;          // by plugin id
    std::vector<Withdrawal> withdrawn;
    std::string version;
    std::map<std::string, Failure> failures; // by endpoint name
    std::deque<Seen> requests;
    std::map<std::string, std::string> archives; // "plugin/build/format" to the archive's bytes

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
            requestsOut.push_back(std::move(entry));
        }
        return json{{"version", version},
                    {"plugins", std::move(pluginsOut)},
                    {"withdrawn", withdrawnJson()},
                    {"codes", std::move(codesOut)},
                    {"computers", std::move(computersOut)},
                    {"failures", std::move(failuresOut)},
                    {"requests", std::move(requestsOut)}};
    }
};

namespace {

using State = Sandbox::State;
using Handler = std::function<void(State&, const httplib::Request&, httplib::Response&)>;

// Runs a handler and turns the answers it throws into their status and "detail".
httplib::Server::Handler guarded(State& state, Handler handler) {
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
httplib::Server::Handler endpoint(State& state, std::string_view name, Handler handler) {
    return guarded(state, [name, handler = std::move(handler)](State& state, const httplib::Request& req,
                                                               httplib::Response& res) {
        if (std::optional<State::Failure> failure = state.takeFailure(name)) {
            replyDetail(res, failure->status, failure->detail);
            return;
        }
        handler(state, req, res);
    });
}

// --- the helper API ---

void codes(State& state, const httplib::Request& req, httplib::Response& res) {
    json body = objectBody(req);
    const std::string hardwareId = text(body, "hardware_id");
    const std::string name = text(body, "name");
    if (hardwareId.empty())
        throw Answer{400, "\"hardware_id\" must not be empty"};

    std::lock_guard lock(state.mutex);
    State::Code code{.deviceCode = randomHex(32), .hardwareId = hardwareId, .name = name};
    do {
        code.userCode = randomUserCode();
    } while (state.codeNamed(code.userCode));
    code.expires = Clock::now() + std::chrono::seconds(codeLifetimeSeconds);
    state.codes.push_back(code);
    reply(res, 201,
          json{{"device_code", code.deviceCode},
               {"user_code", code.userCode},
               {"verification_uri", state.settings.base + "activate"},
               {"verification_uri_complete", state.settings.base + "activate?user_code=" + code.userCode},
               {"expires_in", codeLifetimeSeconds},
               {"interval", pollIntervalSeconds}});
}

void token(State& state, const httplib::Request& req, httplib::Response& res) {
    json body = objectBody(req);
    const std::string deviceCode = text(body, "device_code");

    std::lock_guard lock(state.mutex);
    State::Code* code = state.codeByDevice(deviceCode);
    if (!code) {
        reply(res, 400,
              json{{"error", "expired_token"}, {"error_description", "This sign-in code is not known."}});
        return;
    }
    State::age(*code);
    if (code->state == State::CodeState::pending && state.settings.autoApprove)
        code->state = State::CodeState::approved;
    switch (code->state) {
    case State::CodeState::pending:
        reply(res, 400, json{{"error", "authorization_pending"}});
        return;
    case State::CodeState::approved:
        reply(res, 200, json{{"access_token", state.issue(*code)}, {"token_type", "Bearer"}});
        return;
    case State::CodeState::denied: {
        json answer{{"error", "access_denied"}};
        if (code->description)
            answer["error_description"] = *code->description;
        reply(res, 400, answer);
        return;
    }
    case State::CodeState::expired:
    case State::CodeState::spent:
        reply(res, 400, json{{"error", "expired_token"}});
        return;
    }
}

void computer(State& state, const httplib::Request& req, httplib::Response& res) {
    std::lock_guard lock(state.mutex);
    const State::Computer& computer = state.authorized(req);
    reply(res, 200,
          json{{"computer_id", computer.computerId}, {"name", computer.name}, {"account", account}});
}

void pushToken(State& state, const httplib::Request& req, httplib::Response& res) {
    {
        std::lock_guard lock(state.mutex);
        state.authorized(req);
    }
    json body = objectBody(req);
    const std::string token = text(body, "token");
    if (token.empty() || token.size() % 2 != 0 || !isLowerHex(token))
        throw Answer{400, "\"token\" must be the token's bytes in lower-case hexadecimal"};
    std::lock_guard lock(state.mutex);
    // Asked again: the computer may have been signed out while the body was read.
    state.authorized(req).pushToken = token;
    res.status = 204;
}

void plugins(State& state, const httplib::Request& req, httplib::Response& res) {
    std::lock_guard lock(state.mutex);
    state.authorized(req);
    res.set_header("ETag", "\"" + state.version + "\"");
    if (req.has_header("If-None-Match") &&
        namesVersion(req.get_header_value("If-None-Match"), state.version)) {
        res.status = 304;
        return;
    }
    reply(res, 200, state.holdingsJson());
}

void installs(State& state, const httplib::Request& req, httplib::Response& res) {
    {
        std::lock_guard lock(state.mutex);
        state.authorized(req);
    }
    json body = objectBody(req);
    auto found = body.find("build_ids");
    if (found == body.end() || !found->is_array())
        throw Answer{400, "\"build_ids\" must be an array of strings"};
    std::vector<std::string> builds;
    for (const json& build : *found) {
        if (!build.is_string())
            throw Answer{400, "\"build_ids\" must be an array of strings"};
        builds.push_back(build.get<std::string>());
    }
    std::lock_guard lock(state.mutex);
    state.authorized(req).reports.push_back(std::move(builds));
    res.status = 204;
}

void download(State& state, const httplib::Request& req, httplib::Response& res) {
    const std::string pluginId = req.matches[1];
    const std::string buildId = req.matches[2];
    const std::string format = req.matches[3];
    const std::string key = pluginId + "/" + buildId + "/" + format;

    std::lock_guard building(state.building);
    fs::path folder;
    {
        std::lock_guard lock(state.mutex);
        auto plugin = state.plugins.find(pluginId);
        if (plugin == state.plugins.end() || plugin->second.buildId != buildId ||
            !plugin->second.bundles.contains(format))
            throw Answer{404, "no such download: the build is not held, or has no bundle of this format"};
        if (auto archive = state.archives.find(key); archive != state.archives.end()) {
            res.set_content(archive->second, "application/zip");
            return;
        }
        folder = plugin->second.bundles.at(format).folder;
    }
    std::string archive;
    try {
        archive = bundleArchive(folder, state.signer);
    } catch (const ArchiveError& error) {
        throw Answer{500, error.what()};
    } catch (const SigningError& error) {
        throw Answer{500, std::string("cannot sign the bundle: ") + error.what()};
    }
    std::lock_guard lock(state.mutex);
    // Kept only while the same build is still held: a hold made meanwhile may have named other folders.
    auto plugin = state.plugins.find(pluginId);
    if (plugin != state.plugins.end() && plugin->second.buildId == buildId &&
        plugin->second.bundles.contains(format) && plugin->second.bundles.at(format).folder == folder)
        state.archives[key] = archive;
    res.set_content(std::move(archive), "application/zip");
}

// --- the sign-in page ---

void page(State& state, const httplib::Request& req, httplib::Response& res) {
    res.set_header("Cache-Control", "no-store");
    if (!req.has_param("user_code")) {
        res.set_content(entryPage(std::nullopt), "text/html; charset=utf-8");
        return;
    }
    std::lock_guard lock(state.mutex);
    const std::string typed = req.get_param_value("user_code");
    const State::Code* code = state.codeNamed(typed);
    if (!code) {
        res.status = 404;
        res.set_content(entryPage("There is no sign-in code " + typed + ". Check the code the helper shows."),
                        "text/html; charset=utf-8");
        return;
    }
    if (code->state != State::CodeState::pending) {
        res.status = 409;
        res.set_content(noticePage("Code " + code->userCode + " is " + std::string(State::name(code->state)) +
                                   ". Start a new sign-in from the helper if you need one."),
                        "text/html; charset=utf-8");
        return;
    }
    res.set_content(decisionPage(code->userCode, code->name), "text/html; charset=utf-8");
}

void decide(State& state, const httplib::Request& req, httplib::Response& res) {
    res.set_header("Cache-Control", "no-store");
    const std::string decision = req.get_param_value("decision");
    if (!req.has_param("user_code") || (decision != "approve" && decision != "deny")) {
        res.status = 400;
        res.set_content(noticePage("The form was incomplete. Open the link from the helper again."),
                        "text/html; charset=utf-8");
        return;
    }
    std::lock_guard lock(state.mutex);
    State::Code* code = state.codeNamed(req.get_param_value("user_code"));
    if (!code) {
        res.status = 404;
        res.set_content(entryPage("There is no such sign-in code."), "text/html; charset=utf-8");
        return;
    }
    if (code->state != State::CodeState::pending) {
        res.status = 409;
        res.set_content(noticePage("Code " + code->userCode + " is already " +
                                   std::string(State::name(code->state)) + "."),
                        "text/html; charset=utf-8");
        return;
    }
    if (decision == "approve") {
        code->state = State::CodeState::approved;
        res.set_content(
            noticePage(code->name + " is now linked to your Vorlanti account. You can close this page."),
            "text/html; charset=utf-8");
    } else {
        code->state = State::CodeState::denied;
        res.set_content(noticePage(code->name + " was not linked."), "text/html; charset=utf-8");
    }
}

// --- the admin API ---

void adminState(State& state, const httplib::Request&, httplib::Response& res) {
    std::lock_guard lock(state.mutex);
    reply(res, 200, state.stateJson());
}

State::Bundle bundleFolder(const State& state, const std::string& format, const json& value) {
    if (!value.is_string())
        throw Answer{400, "the bundle of \"" + format + "\" must be a path under the bundles folder"};
    const std::string relative = value.get<std::string>();
    const fs::path path(relative);
    const bool climbs =
        std::any_of(path.begin(), path.end(), [](const fs::path& part) { return part == ".."; });
    if (relative.empty() || path.is_absolute() || climbs)
        throw Answer{400, "the bundle of \"" + format + "\" must be a relative path without \"..\""};
    std::error_code error;
    const fs::path folder = fs::canonical(state.settings.bundles / path, error);
    if (error || !fs::is_directory(folder) || !isWithin(folder, state.settings.bundles))
        throw Answer{400, "there is no bundle folder " + relative + " under the bundles folder"};
    return State::Bundle{relative, folder};
}

void hold(State& state, const httplib::Request& req, httplib::Response& res) {
    json body = objectBody(req);
    State::Plugin plugin{.pluginId = identifier(body, "plugin_id"),
                         .name = optionalText(body, "name"),
                         .manufacturerCode = optionalText(body, "manufacturer_code"),
                         .pluginCode = optionalText(body, "plugin_code"),
                         .buildId = identifier(body, "build_id")};
    auto bundles = body.find("bundles");
    if (bundles == body.end() || !bundles->is_object())
        throw Answer{400, "\"bundles\" must map formats to bundle folders"};
    for (const auto& [format, value] : bundles->items()) {
        if (!isIdentifier(format))
            throw Answer{400, "a format name must be letters, digits, '.', '_' or '-'"};
        plugin.bundles.emplace(format, bundleFolder(state, format, value));
    }

    std::lock_guard lock(state.mutex);
    std::erase_if(state.withdrawn, [&](const State::Withdrawal& build) {
        return build.pluginId == plugin.pluginId && build.buildId == plugin.buildId;
    });
    std::erase_if(state.archives,
                  [&](const auto& entry) { return entry.first.starts_with(plugin.pluginId + "/"); });
    state.plugins.insert_or_assign(plugin.pluginId, std::move(plugin));
    state.refreshVersion();
    reply(res, 200, json{{"version", state.version}});
}

void withdraw(State& state, const httplib::Request& req, httplib::Response& res) {
    json body = objectBody(req);
    const std::string pluginId = identifier(body, "plugin_id");
    const std::string reason = text(body, "reason");
    if (reason.empty())
        throw Answer{400, "\"reason\" must not be empty"};
    std::optional<std::string> buildId;
    if (body.contains("build_id") && !body["build_id"].is_null())
        buildId = identifier(body, "build_id");

    std::lock_guard lock(state.mutex);
    auto plugin = state.plugins.find(pluginId);
    if (plugin == state.plugins.end())
        throw Answer{404, "the plug-in " + pluginId + " is not held"};
    const State::Plugin& held = plugin->second;
    State::Withdrawal build{.pluginId = held.pluginId,
                            .name = held.name,
                            .manufacturerCode = held.manufacturerCode,
                            .pluginCode = held.pluginCode,
                            .buildId = buildId.value_or(held.buildId),
                            .reason = reason};
    std::erase_if(state.withdrawn, [&](const State::Withdrawal& earlier) {
        return earlier.pluginId == build.pluginId && earlier.buildId == build.buildId;
    });
    if (build.buildId == held.buildId) {
        std::erase_if(state.archives,
                      [&](const auto& entry) { return entry.first.starts_with(pluginId + "/"); });
        state.plugins.erase(plugin);
    }
    state.withdrawn.push_back(std::move(build));
    state.refreshVersion();
    reply(res, 200, json{{"version", state.version}});
}

// Approve, deny or expire a code that is still pending.
Handler decideCode(State::CodeState decision) {
    return [decision](State& state, const httplib::Request& req, httplib::Response& res) {
        json body = objectBody(req);
        const std::string named = text(body, "code");
        const std::optional<std::string> description = optionalText(body, "description");
        std::lock_guard lock(state.mutex);
        State::Code* code = state.codeNamed(named);
        if (!code)
            throw Answer{404, "there is no code " + named};
        if (code->state != State::CodeState::pending)
            throw Answer{409, "the code " + code->userCode + " is " + std::string(State::name(code->state))};
        code->state = decision;
        if (decision == State::CodeState::denied)
            code->description = description;
        reply(res, 200, json{{"user_code", code->userCode}, {"state", State::name(code->state)}});
    };
}

void signOut(State& state, const httplib::Request& req, httplib::Response& res) {
    json body = objectBody(req);
    const std::string computerId = text(body, "computer_id");
    std::lock_guard lock(state.mutex);
    if (!state.computers.contains(computerId))
        throw Answer{404, "there is no computer " + computerId};
    std::erase_if(state.credentials, [&](const auto& entry) {
        if (entry.second != computerId)
            return false;
        state.revoked.insert(entry.first);
        return true;
    });
    reply(res, 200, json{{"computer_id", computerId}, {"signed_in", false}});
}

void fail(State& state, const httplib::Request& req, httplib::Response& res) {
    json body = objectBody(req);
    const std::string name = text(body, "endpoint");
    if (std::find(std::begin(State::endpoints), std::end(State::endpoints), name) ==
        std::end(State::endpoints))
        throw Answer{400,
                     "\"endpoint\" must be one of codes, token, computer, push-token, plugins, installs, "
                     "downloads"};
    State::Failure failure{.status = static_cast<int>(whole(body, "status", 500, 200, 599)),
                           .remaining = whole(body, "count", 1, 0, 1'000'000),
                           .detail = optionalText(body, "detail").value_or("scripted failure")};
    std::lock_guard lock(state.mutex);
    if (failure.remaining == 0)
        state.failures.erase(name);
    else
        state.failures.insert_or_assign(name, failure);
    reply(res, 200, json{{"endpoint", name}, {"remaining", failure.remaining}});
}

} // namespace

Sandbox::Sandbox(Settings settings, BundleSigner signer)
    : state_(std::make_unique<State>(std::move(settings), std::move(signer))) {}

Sandbox::~Sandbox() = default;

void Sandbox::serve(httplib::Server& http) {
    State& state = *state_;
    http.set_payload_max_length(largestBody);

    http.Post("/api/helper/codes", endpoint(state, "codes", codes));
    http.Post("/api/helper/token", endpoint(state, "token", token));
    http.Get("/api/helper/computer", endpoint(state, "computer", computer));
    http.Put("/api/helper/push-token", endpoint(state, "push-token", pushToken));
    http.Get("/api/helper/plugins", endpoint(state, "plugins", plugins));
    http.Post("/api/helper/installs", endpoint(state, "installs", installs));
    http.Get(R"(/downloads/([^/]+)/([^/]+)/([^/]+)\.zip)", endpoint(state, "downloads", download));

    http.Get("/", guarded(state, page));
    http.Get("/activate", guarded(state, page));
    http.Post("/activate", guarded(state, decide));

    http.Get("/admin/state", guarded(state, adminState));
    http.Post("/admin/hold", guarded(state, hold));
    http.Post("/admin/withdraw", guarded(state, withdraw));
    http.Post("/admin/approve", guarded(state, decideCode(State::CodeState::approved)));
    http.Post("/admin/deny", guarded(state, decideCode(State::CodeState::denied)));
    http.Post("/admin/expire", guarded(state, decideCode(State::CodeState::expired)));
    http.Post("/admin/sign-out", guarded(state, signOut));
    http.Post("/admin/fail", guarded(state, fail));

    // Statuses the server makes itself (no route, a request it cannot read) still get a "detail".
    http.set_error_handler(httplib::Server::HandlerWithResponse([](const httplib::Request&,
                                                                   httplib::Response& res) {
        if (!res.body.empty())
            return httplib::Server::HandlerResponse::Unhandled;
        replyDetail(res, res.status,
                    res.status == 404 ? "not found"
                                      : "the request was answered HTTP status " + std::to_string(res.status));
        return httplib::Server::HandlerResponse::Handled;
    }));
    http.set_exception_handler(
        [](const httplib::Request&, httplib::Response& res, std::exception_ptr thrown) {
            std::string what = "unknown error";
            try {
                std::rethrow_exception(thrown);
            } catch (const std::exception& error) {
                what = error.what();
            } catch (...) {
            }
            res.headers.clear();
            replyDetail(res, 500, "internal error: " + what);
        });
    // Recorded before the answer goes out, so that whoever got the answer finds its request in the state.
    http.set_post_routing_handler([&state](const httplib::Request& req, httplib::Response& res) {
        if (req.path.starts_with("/admin/"))
            return;
        State::Seen seen{req.method, req.path, res.status, std::nullopt};
        if (req.has_header("If-None-Match"))
            seen.ifNoneMatch = req.get_header_value("If-None-Match");
        std::lock_guard lock(state.mutex);
        state.requests.push_back(std::move(seen));
        if (state.requests.size() > requestsKept)
            state.requests.pop_front();
    });
}

} // namespace vorlanti
