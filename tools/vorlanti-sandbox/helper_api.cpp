// The sandbox's helper API (the six endpoints under api/helper/), the sign-in page its codes name, and the
// downloads of the held builds' archives.

#include "bundle_archive.h"
#include "handlers.h"
#include "sign_in_page.h"

namespace vorlanti::sandbox {

namespace {

// --- the helper API ---

void codes(State& state, const httplib::Request& req, httplib::Response& res) {
    json body = objectBody(req);
    const std::string hardwareId = text(body, "hardware_id");
    const std::string name = text(body, "name");
    if (hardwareId.empty())
        throw Answer{400, "\"hardware_id\" must not be empty"};

    // Taken after the body is read and checked, so a refused request opens no code. open() returns
    // a copy, which later changes to the list do not affect.
    std::lock_guard lock(state.mutex);
    const Code code = state.codes.open(hardwareId, name);
    reply(res, 201,
          json{{"device_code", code.deviceCode},
               {"user_code", code.userCode},
               {"verification_uri", state.settings.base + "activate"},
               {"verification_uri_complete", state.settings.base + "activate?user_code=" + code.userCode},
               {"expires_in", codeLifetimeSeconds},
               {"interval", pollIntervalSeconds}});
}

// Answers the helper's polling with the code's present state. Aging, automatic approval and the
// switch run under one lock, so a decision from the page or the admin API falls wholly before or
// after a poll.
void token(State& state, const httplib::Request& req, httplib::Response& res) {
    json body = objectBody(req);
    const std::string deviceCode = text(body, "device_code");

    std::lock_guard lock(state.mutex);
    Code* code = state.codes.byDevice(deviceCode);
    if (!code) {
        reply(res, 400,
              json{{"error", "expired_token"}, {"error_description", "This sign-in code is not known."}});
        return;
    }
    // byDevice() does not age the code. This has to come before the automatic approval, or a
    // pending code whose time is up would still be approved.
    age(*code);
    if (code->state == CodeState::pending && state.settings.autoApprove)
        code->state = CodeState::approved;
    switch (code->state) {
    // In the device flow of RFC 8628 this error tells the client to keep polling, although the
    // status is 400.
    case CodeState::pending:
        reply(res, 400, json{{"error", "authorization_pending"}});
        return;
    case CodeState::approved:
        reply(res, 200, json{{"access_token", state.issue(*code)}, {"token_type", "Bearer"}});
        return;
    case CodeState::denied: {
        json answer{{"error", "access_denied"}};
        // Present when the admin API denied the code with a description; a denial on the sign-in
        // page sets none.
        if (code->description)
            answer["error_description"] = *code->description;
        reply(res, 400, answer);
        return;
    }
    case CodeState::expired:
    case CodeState::spent:
        reply(res, 400, json{{"error", "expired_token"}});
        return;
    }
}

void computer(State& state, const httplib::Request& req, httplib::Response& res) {
    // Held until the reply is written, because computer refers into the shared state.
    std::lock_guard lock(state.mutex);
    const State::Computer& computer = state.authorized(req);
    reply(res, 200,
          json{{"computer_id", computer.computerId}, {"name", computer.name}, {"account", account}});
}

void pushToken(State& state, const httplib::Request& req, httplib::Response& res) {
    {
        // Asked before the body is read, so a caller without a valid credential learns that first
        // and not what is wrong with its body. The block releases the lock while the body is
        // parsed.
        std::lock_guard lock(state.mutex);
        state.authorized(req);
    }
    json body = objectBody(req);
    const std::string token = text(body, "token");
    // Two digits make one byte, so the length must be even: "0aff" passes, "0af" does not.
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
    // Set before the comparison so that the 304 carries the tag as well. Version and holdings are
    // read under one lock, so the tag belongs to the list that is sent; hold() and withdraw()
    // refresh the version.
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
    // The whole list is checked before anything is recorded, so one bad item discards the report.
    // An empty array is accepted and recorded as an empty report.
    std::vector<std::string> builds;
    for (const json& build : *found) {
        if (!build.is_string())
            throw Answer{400, "\"build_ids\" must be an array of strings"};
        builds.push_back(build.get<std::string>());
    }
    std::lock_guard lock(state.mutex);
    // Appends one report per request and leaves earlier ones in place. The credential is checked
    // again because the lock was released in between.
    state.authorized(req).reports.push_back(std::move(builds));
    res.status = 204;
}

void download(State& state, const httplib::Request& req, httplib::Response& res) {
    const std::string pluginId = req.matches[1];
    const std::string buildId = req.matches[2];
    const std::string format = req.matches[3];
    // hold() and withdraw() drop archives by the prefix pluginId plus "/", so the key has to begin
    // this way.
    const std::string key = pluginId + "/" + buildId + "/" + format;
    // The validator names the archive's build and the script's validator, so that either changing is seen.
    const auto answer = [&](const State::Archive& archive) {
        DownloadPlan plan;
        std::string etag;
        {
            std::lock_guard lock(state.mutex);
            // Plan and validator are read under one lock, so a change of the script cannot fall
            // between them. With archive number 3 and validator "v1" the tag is "3-v1", in quotes.
            plan = DownloadPlan::take(state.downloadScript, req.has_header("Range"));
            etag = "\"" + std::to_string(archive.number) + "-" + state.downloadScript.validator + "\"";
        }
        answerArchive(req, res, archive.bytes, etag, plan, state.downloadCounts);
    };

    // Lets one download at a time look up, build and answer, so a second request for the same
    // archive finds it kept instead of building it again. It is taken before state.mutex, and that
    // order must stay; state.mutex is free during the build, so other endpoints go on answering.
    std::lock_guard building(state.building);
    fs::path folder;
    {
        std::unique_lock lock(state.mutex);
        auto plugin = state.plugins.find(pluginId);
        // Asked before the kept archives are searched: a build that is no longer the held one is
        // refused.
        if (plugin == state.plugins.end() || plugin->second.buildId != buildId ||
            !plugin->second.bundles.contains(format))
            throw Answer{404, "no such download: the build is not held, or has no bundle of this format"};
        if (auto archive = state.archives.find(key); archive != state.archives.end()) {
            // Copied because a hold or withdrawal may erase the entry once the lock is gone; the
            // shared pointer keeps the bytes alive. The lock must be released first, since
            // answer() takes the same mutex.
            const State::Archive found = archive->second;
            lock.unlock();
            answer(found);
            return;
        }
        folder = plugin->second.bundles.at(format).folder;
    }
    State::Archive archive;
    try {
        archive.bytes = std::make_shared<const std::string>(bundleArchive(folder, state.signer));
    } catch (const ArchiveError& error) {
        // Thrown as an Answer so that guarded() turns it into a 500 with the reason as its
        // "detail". Nothing has been kept at this point, so the next request tries the build
        // again.
        throw Answer{500, error.what()};
    } catch (const SigningError& error) {
        throw Answer{500, std::string("cannot sign the bundle: ") + error.what()};
    }
    {
        std::lock_guard lock(state.mutex);
        // Counts builds, not distinct contents, so an archive built anew gets a new tag even if
        // its bytes are the same.
        archive.number = ++state.archivesBuilt;
        // Kept only while the same build is still held: a hold made meanwhile may have named other folders.
        auto plugin = state.plugins.find(pluginId);
        if (plugin != state.plugins.end() && plugin->second.buildId == buildId &&
            plugin->second.bundles.contains(format) && plugin->second.bundles.at(format).folder == folder)
            state.archives[key] = archive;
    }
    // This request gets the archive it built even when that was not kept; the next one then starts
    // from the present holding.
    answer(archive);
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
    // named() may change the code to expired, so the lock is needed although the page just shows
    // it.
    const Code* code = state.codes.named(typed);
    if (!code) {
        res.status = 404;
        res.set_content(entryPage("There is no sign-in code " + typed + ". Check the code the helper shows."),
                        "text/html; charset=utf-8");
        return;
    }
    if (code->state != CodeState::pending) {
        res.status = 409;
        res.set_content(noticePage("Code " + code->userCode + " is " + std::string(stateName(code->state)) +
                                   ". Start a new sign-in from the helper if you need one."),
                        "text/html; charset=utf-8");
        return;
    }
    res.set_content(decisionPage(code->userCode, code->name), "text/html; charset=utf-8");
}

void decide(State& state, const httplib::Request& req, httplib::Response& res) {
    res.set_header("Cache-Control", "no-store");
    const std::string decision = req.get_param_value("decision");
    // get_param_value gives an empty string for a missing field, so a form without a decision ends
    // here too.
    if (!req.has_param("user_code") || (decision != "approve" && decision != "deny")) {
        res.status = 400;
        res.set_content(noticePage("The form was incomplete. Open the link from the helper again."),
                        "text/html; charset=utf-8");
        return;
    }
    std::lock_guard lock(state.mutex);
    // Looked up afresh, since the code may have expired or been decided through the admin API
    // while the page was open.
    Code* code = state.codes.named(req.get_param_value("user_code"));
    if (!code) {
        res.status = 404;
        res.set_content(entryPage("There is no such sign-in code."), "text/html; charset=utf-8");
        return;
    }
    // The first decision stands: sending the form twice gets this notice and changes nothing.
    if (code->state != CodeState::pending) {
        res.status = 409;
        res.set_content(noticePage("Code " + code->userCode + " is already " +
                                   std::string(stateName(code->state)) + "."),
                        "text/html; charset=utf-8");
        return;
    }
    if (decision == "approve") {
        // Just marks the code. The credential is issued when the helper next asks token().
        code->state = CodeState::approved;
        res.set_content(
            noticePage(code->name + " is now linked to your Vorlanti account. You can close this page."),
            "text/html; charset=utf-8");
    } else {
        code->state = CodeState::denied;
        res.set_content(noticePage(code->name + " was not linked."), "text/html; charset=utf-8");
    }
}
} // namespace

// Scripted delays and failures apply to the routes wrapped in endpoint(); the sign-in page uses
// guarded() alone. The names must match those that fail() and delay() accept, and endpoint() keeps
// a mere view of them, so they should be string literals.
void serveHelperApi(httplib::Server& http, State& state) {
    http.Post("/api/helper/codes", endpoint(state, "codes", codes));
    http.Post("/api/helper/token", endpoint(state, "token", token));
    http.Get("/api/helper/computer", endpoint(state, "computer", computer));
    http.Put("/api/helper/push-token", endpoint(state, "push-token", pushToken));
    http.Get("/api/helper/plugins", endpoint(state, "plugins", plugins));
    http.Post("/api/helper/installs", endpoint(state, "installs", installs));
    // The groups become matches 1 to 3 in download(): "/downloads/synth/b2/vst3.zip" gives
    // "synth", "b2" and "vst3". No group can contain a slash, so the parts of the archive key stay
    // apart.
    http.Get(R"(/downloads/([^/]+)/([^/]+)/([^/]+)\.zip)", endpoint(state, "downloads", download));
    http.Get("/", guarded(state, page));
    http.Get("/activate", guarded(state, page));
    http.Post("/activate", guarded(state, decide));
}

} // namespace vorlanti::sandbox
