// The sandbox's admin API: what tests and demos use to change the holdings, decide codes, sign computers out,
// script failures and read the whole state.

#include "handlers.h"

namespace vorlanti::sandbox {

namespace {

// --- the admin API ---

void adminState(State& state, const httplib::Request&, httplib::Response& res) {
    std::lock_guard lock(state.mutex);
    reply(res, 200, state.stateJson());
}

// Checks the path as text first and then where it really leads. "../Foo.component",
// "/tmp/Foo.component" and even "a/../Foo.component", which would stay inside, are refused before
// the disk is touched.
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
    // canonical resolves links, so a link under the bundles folder that leads elsewhere is judged
    // by its target. A missing path sets the error code instead of throwing and becomes the 400
    // below.
    const fs::path folder = fs::canonical(state.settings.bundles / path, error);
    if (error || !fs::is_directory(folder) || !isWithin(folder, state.settings.bundles))
        throw Answer{400, "there is no bundle folder " + relative + " under the bundles folder"};
    return State::Bundle{relative, folder};
}

// Puts one build in place of whatever is held under the same plug-in id. The body and its folders
// are checked in full before the lock is taken, so a refused request changes nothing.
void hold(State& state, const httplib::Request& req, httplib::Response& res) {
    json body = objectBody(req);
    State::Plugin plugin{.pluginId = identifier(body, "plugin_id"),
                         .name = optionalText(body, "name"),
                         .manufacturerCode = optionalText(body, "manufacturer_code"),
                         .pluginCode = optionalText(body, "plugin_code"),
                         .buildId = identifier(body, "build_id")};
    auto bundles = body.find("bundles");
    // An empty object passes; the build is then held without a format to download.
    if (bundles == body.end() || !bundles->is_object())
        throw Answer{400, "\"bundles\" must map formats to bundle folders"};
    for (const auto& [format, value] : bundles->items()) {
        if (!isIdentifier(format))
            throw Answer{400, "a format name must be letters, digits, '.', '_' or '-'"};
        plugin.bundles.emplace(format, bundleFolder(state, format, value));
    }

    std::lock_guard lock(state.mutex);
    // Holding a withdrawn build again takes its withdrawal back; withdrawals of the plug-in's
    // other builds stay listed.
    std::erase_if(state.withdrawn, [&](const State::Withdrawal& build) {
        return build.pluginId == plugin.pluginId && build.buildId == plugin.buildId;
    });
    // Archive keys read pluginId/buildId/format, and the slash in the prefix keeps "synth" from
    // also matching "synth2/...". Archives go even when the build id is unchanged, so files edited
    // in the bundle folder reach the next download.
    std::erase_if(state.archives,
                  [&](const auto& entry) { return entry.first.starts_with(plugin.pluginId + "/"); });
    state.plugins.insert_or_assign(plugin.pluginId, std::move(plugin));
    state.refreshVersion();
    reply(res, 200, json{{"version", state.version}});
}

// Withdraws the build named by "build_id", or the held one if that is missing or null. Once the
// held build is withdrawn, another call for the plug-in gets the 404 until it is held again.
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
    // The plug-in must be held even when an older build is withdrawn, because the entry takes its
    // name and codes from the held one.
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
    // Keeps one entry per build: withdrawing it again replaces the reason and moves the entry to
    // the end.
    std::erase_if(state.withdrawn, [&](const State::Withdrawal& earlier) {
        return earlier.pluginId == build.pluginId && earlier.buildId == build.buildId;
    });
    // With "b2" held, withdrawing "b1" lists b1 and leaves b2 to download; withdrawing "b2" also
    // drops the plug-in and its archives. After that erase, held dangles and must not be read.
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
Handler decideCode(CodeState decision) {
    return [decision](State& state, const httplib::Request& req, httplib::Response& res) {
        json body = objectBody(req);
        const std::string named = text(body, "code");
        const std::optional<std::string> description = optionalText(body, "description");
        std::lock_guard lock(state.mutex);
        // named() ages the code, so a pending code whose time ran out is already expired here and
        // gets the 409 instead of a late approval.
        Code* code = state.codes.named(named);
        if (!code)
            throw Answer{404, "there is no code " + named};
        if (code->state != CodeState::pending)
            throw Answer{409, "the code " + code->userCode + " is " + std::string(stateName(code->state))};
        code->state = decision;
        // token() sends this description on as "error_description". One sent with an approval or
        // an expiry is read but dropped.
        if (decision == CodeState::denied)
            code->description = description;
        reply(res, 200, json{{"user_code", code->userCode}, {"state", stateName(code->state)}});
    };
}

void signOut(State& state, const httplib::Request& req, httplib::Response& res) {
    json body = objectBody(req);
    const std::string computerId = text(body, "computer_id");
    std::lock_guard lock(state.mutex);
    if (!state.computers.contains(computerId))
        throw Answer{404, "there is no computer " + computerId};
    // The computer itself stays known, so signing out twice gives the same answer. Its credentials
    // move to the revoked set, which keeps them distinct from strings that were never issued; the
    // copy is made before erase_if removes the entry.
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
    // A count of 0 cancels the script. Otherwise the new one replaces the old: 3 followed by 2
    // leaves 2 failures, not 5.
    if (failure.remaining == 0)
        state.failures.erase(name);
    else
        state.failures.insert_or_assign(name, failure);
    reply(res, 200, json{{"endpoint", name}, {"remaining", failure.remaining}});
}

// Scripts how downloads answer: whether ranges are honoured, the validator, a one-time cut of the next
// download after a given byte, a one-time fault of the next ranged answer, the pace downloads are sent at and
// the size they are padded to. Fields left out stay as they are; a null clears a part.
void downloads(State& state, const httplib::Request& req, httplib::Response& res) {
    json body = objectBody(req);
    std::lock_guard lock(state.mutex);
    // Changes go into a copy that is stored at the end, so a bad field late in the body leaves the
    // whole script as it was. The lock spans reading and storing, so two requests cannot lose each
    // other's changes.
    DownloadScript script = state.downloadScript;
    if (auto ranges = body.find("ranges"); ranges != body.end()) {
        if (!ranges->is_boolean())
            throw Answer{400, "\"ranges\" must be true or false"};
        script.ranges = ranges->get<bool>();
    }
    if (body.contains("validator"))
        script.validator = text(body, "validator");
    // A 0 is a cut position of its own; null is what removes the cut.
    if (auto cut = body.find("cut_at"); cut != body.end())
        script.cutAt = cut->is_null() ? std::nullopt
                                      : std::optional<std::uint64_t>(whole(body, "cut_at", 0, 0, INT64_MAX));
    if (auto fault = body.find("range_fault"); fault != body.end()) {
        // Compared as JSON strings, so the number 416 is refused where the string "416" passes.
        if (!fault->is_null() && *fault != "416" && *fault != "content-range")
            throw Answer{400, "\"range_fault\" must be \"416\", \"content-range\" or null"};
        script.rangeFault = fault->is_null() ? std::nullopt : std::optional<std::string>(*fault);
    }
    // Pointers to members let one loop treat both fields. Neither accepts 0: null is the way to
    // turn them off.
    for (const auto& [key, field] :
         {std::pair{"pace", &DownloadScript::pace}, {"pad_to", &DownloadScript::padTo}})
        if (auto value = body.find(key); value != body.end())
            script.*field = value->is_null()
                                ? std::nullopt
                                : std::optional<std::uint64_t>(whole(body, key, 0, 1, INT64_MAX));
    state.downloadScript = std::move(script);
    reply(res, 200, state.downloadsJson());
}

// Every answer of an endpoint waits this many seconds from its request; 0 ends the wait, also of answers
// already waiting.
void delay(State& state, const httplib::Request& req, httplib::Response& res) {
    json body = objectBody(req);
    const std::string name = text(body, "endpoint");
    if (std::find(std::begin(State::endpoints), std::end(State::endpoints), name) ==
        std::end(State::endpoints))
        throw Answer{400,
                     "\"endpoint\" must be one of codes, token, computer, push-token, plugins, installs, "
                     "downloads"};
    const int seconds = static_cast<int>(whole(body, "seconds", 0, 0, 3600));
    std::lock_guard lock(state.mutex);
    state.delays.insert_or_assign(name, seconds);
    // Waiting answers work out their end again from their arrival: 10 seconds into a 60-second
    // wait, a new delay of 4 lets the answer go at once, and 30 leaves it 20 more. Everyone is
    // woken because the endpoints share this one condition.
    state.delayChanged.notify_all();
    reply(res, 200, json{{"endpoint", name}, {"seconds", seconds}});
}

} // namespace

// These routes go through guarded() and not endpoint(), so scripted delays and failures do not
// touch them and a script can be cleared while it is in force. The handlers keep a reference to
// state, which must outlive the server.
void serveAdminApi(httplib::Server& http, State& state) {
    http.Get("/admin/state", guarded(state, adminState));
    http.Post("/admin/hold", guarded(state, hold));
    http.Post("/admin/withdraw", guarded(state, withdraw));
    http.Post("/admin/approve", guarded(state, decideCode(CodeState::approved)));
    http.Post("/admin/deny", guarded(state, decideCode(CodeState::denied)));
    http.Post("/admin/expire", guarded(state, decideCode(CodeState::expired)));
    http.Post("/admin/sign-out", guarded(state, signOut));
    http.Post("/admin/fail", guarded(state, fail));
    http.Post("/admin/downloads", guarded(state, downloads));
    http.Post("/admin/delay", guarded(state, delay));
}

} // namespace vorlanti::sandbox
