/*
 * Turns the sandbox's records into the JSON it answers with, and issues and checks the credentials
 * of signed-in computers. The same two list builders feed the holdings, the admin's state and the
 * hash that becomes the version, so a change to the form of either list changes the version too.
 * After a change to `plugins` or `withdrawn`, `refreshVersion` has to run before `holdingsJson`,
 * which copies the stored version as it is. `issue` stores a credential against a computer id, and
 * `authorized` follows that link back to the computer.
 */
#include "sandbox_state.h"

#include "base/hex.h"
#include "http_replies.h"
#include "request_reading.h"

#include <algorithm>
#include <httplib.h>
#include <openssl/evp.h>
#include <span>
#include <stdexcept>

namespace vorlanti {

using namespace sandbox;

namespace {

std::string sha256Hex(std::string_view bytes) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int size = 0;
    // EVP_Digest sets `size` to the bytes it wrote, 32 for SHA-256, so the unused rest of the
    // larger buffer stays out of the hex.
    if (EVP_Digest(bytes.data(), bytes.size(), digest, &size, EVP_sha256(), nullptr) != 1)
        throw std::runtime_error("cannot hash");
    return lowerHex(std::span(digest, size));
}

// An unset name leaves its key out altogether, unlike the unset values in `downloadsJson`, which
// are written as null.
void putNames(json& out, const std::optional<std::string>& name,
              const std::optional<std::string>& manufacturerCode,
              const std::optional<std::string>& pluginCode) {
    if (name)
        out["name"] = *name;
    if (manufacturerCode)
        out["manufacturer_code"] = *manufacturerCode;
    if (pluginCode)
        out["plugin_code"] = *pluginCode;
}

} // namespace

Sandbox::State::State(Settings settings, BundleSigner signer)
    : settings(std::move(settings)), signer(std::move(signer)) {
    // Needs `settings` in place, since download addresses are part of what is hashed. It gives
    // even an empty sandbox a version.
    refreshVersion();
}

// Nothing is put between the base and "downloads/", so `settings.base` must end in a slash.
// Plug-in "p", build "b" and format "f" give the base followed by "downloads/p/b/f.zip".
std::string Sandbox::State::downloadAddress(const Plugin& plugin, const std::string& format) const {
    return settings.base + "downloads/" + plugin.pluginId + "/" + plugin.buildId + "/" + format + ".zip";
}

// Both maps iterate in key order, so the same holdings give the same list whatever order they were
// added in. `refreshVersion` relies on this.
json Sandbox::State::pluginsJson() const {
    json list = json::array();
    for (const auto& [id, plugin] : plugins) {
        json entry{{"plugin_id", plugin.pluginId}, {"build_id", plugin.buildId}};
        putNames(entry, plugin.name, plugin.manufacturerCode, plugin.pluginCode);
        // Starts as an object so that a plug-in without bundles shows {} and not null.
        json downloads = json::object();
        for (const auto& [format, bundle] : plugin.bundles)
            downloads[format] = downloadAddress(plugin, format);
        entry["downloads"] = std::move(downloads);
        list.push_back(std::move(entry));
    }
    return list;
}

// Keeps the order of the vector, so the same withdrawals in another order give another version.
json Sandbox::State::withdrawnJson() const {
    json list = json::array();
    for (const Withdrawal& build : withdrawn) {
        json entry{{"plugin_id", build.pluginId}, {"build_id", build.buildId}, {"reason", build.reason}};
        putNames(entry, build.name, build.manufacturerCode, build.pluginCode);
        list.push_back(std::move(entry));
    }
    return list;
}

void Sandbox::State::refreshVersion() {
    // Keeps 16 of the 64 hex digits, which is the first 8 bytes of the hash.
    version =
        sha256Hex(serialized(json{{"plugins", pluginsJson()}, {"withdrawn", withdrawnJson()}})).substr(0, 16);
}

json Sandbox::State::holdingsJson() const {
    return json{{"version", version}, {"plugins", pluginsJson()}, {"withdrawn", withdrawnJson()}};
}

// The reference points into `computers`, so the caller must keep holding the mutex while using it.
Sandbox::State::Computer& Sandbox::State::authorized(const httplib::Request& req) {
    const std::string header = req.get_header_value("Authorization");
    std::string credential;
    // Skips the 7 characters of "Bearer ". Any other header leaves the credential empty, and it
    // goes through the same lookups.
    if (isBearer(header))
        credential = header.substr(7);
    auto found = credentials.find(credential);
    // `at` throws if the id is missing, so a computer must not be removed while a live credential
    // still names it.
    if (found != credentials.end())
        return computers.at(found->second);
    if (revoked.contains(credential))
        throw Answer{401, "signed-out: This computer was signed out of your Vorlanti account. Sign in again "
                          "from the helper, or see " +
                              settings.base + "."};
    throw Answer{401, "unknown-credential: Vorlanti does not recognise this computer. Sign in again from "
                      "the helper."};
}

// Does not check the code's state, so the caller must have made sure it is approved. A computer
// seen before, matched by hardware id, keeps its id, push token and reports and takes only the new
// name. Its earlier credentials stay live.
std::string Sandbox::State::issue(Code& code) {
    auto computer = std::find_if(computers.begin(), computers.end(), [&](const auto& entry) {
        return entry.second.hardwareId == code.hardwareId;
    });
    if (computer == computers.end()) {
        // With two computers held the next is "computer-3". The number is free only as long as
        // computers are never erased from the map.
        std::string id = "computer-" + std::to_string(computers.size() + 1);
        computer = computers.emplace(id, Computer{.computerId = id, .hardwareId = code.hardwareId}).first;
    }
    computer->second.name = code.name;
    std::string credential = randomHex(32);
    credentials.emplace(credential, computer->second.computerId);
    code.state = CodeState::spent;
    return credential;
}

std::optional<Sandbox::State::Failure> Sandbox::State::takeFailure(std::string_view endpoint) {
    // The mutex is not recursive, so a caller must not already hold it.
    std::lock_guard lock(mutex);
    auto found = failures.find(std::string(endpoint));
    if (found == failures.end())
        return std::nullopt;
    // Copied first, because the entry may be erased below. With `remaining` at 2, the first call
    // leaves 1, the second reaches 0 and erases the entry, and the third finds nothing.
    Failure failure = found->second;
    if (--found->second.remaining <= 0)
        failures.erase(found);
    return failure;
}

json Sandbox::State::downloadsJson() const {
    return json{{"ranges", downloadScript.ranges},
                {"validator", downloadScript.validator},
                {"cut_at", downloadScript.cutAt ? json(*downloadScript.cutAt) : json()},
                {"range_fault", downloadScript.rangeFault ? json(*downloadScript.rangeFault) : json()},
                {"pace", downloadScript.pace ? json(*downloadScript.pace) : json()},
                {"pad_to", downloadScript.padTo ? json(*downloadScript.padTo) : json()},
                {"body_bytes", downloadCounts.bodyBytes.load()},
                {"ranged", downloadCounts.ranged.load()}};
}

json Sandbox::State::stateJson() {
    json codesOut = json::array();
    for (const Code& code : codes.aged())
        codesOut.push_back(json{{"user_code", code.userCode},
                                {"device_code", code.deviceCode},
                                {"hardware_id", code.hardwareId},
                                {"name", code.name},
                                {"state", stateName(code.state)}});
    json computersOut = json::array();
    for (const auto& [id, computer] : computers) {
        // Credentials are keyed by their own text, so finding a computer's means scanning the
        // values. A computer with none left is still listed, as signed out.
        const bool signedIn = std::any_of(credentials.begin(), credentials.end(),
                                          [&](const auto& entry) { return entry.second == id; });
        computersOut.push_back(json{{"computer_id", id},
                                    {"hardware_id", computer.hardwareId},
                                    {"name", computer.name},
                                    {"signed_in", signedIn},
                                    {"push_token", computer.pushToken ? json(*computer.pushToken) : json()},
                                    {"reports", computer.reports}});
    }
    json pluginsOut = pluginsJson();
    for (json& entry : pluginsOut) {
        json bundles = json::object();
        // Looks the plug-in up by the id just written, so each key in `plugins` must equal its
        // record's `pluginId`, or `at` throws.
        for (const auto& [format, bundle] : plugins.at(entry["plugin_id"].get<std::string>()).bundles)
            bundles[format] = bundle.relative;
        entry["bundles"] = std::move(bundles);
    }
    json failuresOut = json::object();
    for (const auto& [endpoint, failure] : failures)
        failuresOut[endpoint] =
            json{{"status", failure.status}, {"remaining", failure.remaining}, {"detail", failure.detail}};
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

} // namespace vorlanti
