/*
 * Runs Keeper against a scripted service and a test home, and judges it by the Outcome of each
 * check and by the requests the service saw. Replies are queued before the check that uses them:
 * one for the holdings fetch and, when builds are waiting to be reported, one more for the report.
 * Two pieces of state carry over between checks and are what most tests probe. The holdings
 * version goes out as If-None-Match only after a clean apply, and the unreported builds stay
 * listed until a report settles them.
 */
#include "check/keeper.h"
#include "support/install_fixtures.h"
#include "support/scripted_transport.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <future>
#include <gtest/gtest.h>
#include <mutex>

namespace vorlanti {
namespace {

using namespace test;
using test::ScriptedTransport;

// The plug-ins are finished JSON objects, spliced in as they are, so a malformed one spoils the
// whole body. No plug-ins gives "plugins":[].
std::string holdingsBody(const std::string& version, const std::vector<std::string>& plugins) {
    std::string body = R"({"version":")" + version + R"(","plugins":[)";
    for (std::size_t i = 0; i < plugins.size(); ++i) {
        body += (i ? "," : "") + plugins[i];
    }
    return body + "]}";
}

// A held plug-in served by the home's download server.
std::string plugin(Home& home, const std::string& id, const std::string& build) {
    // The build is part of the address but not of the bundle's name: b1 and b2 of p1 are two
    // downloads of the same p1.component.
    const std::string address = "https://cdn.example/" + id + "-" + build + ".zip";
    home.downloads->serve(address, bundleZip(id + ".component", build));
    // The name equals the identifier, so outcomes that list names can be compared with "p1". The
    // one format offered is "au", which the Linux test relies on.
    return R"({"plugin_id":")" + id + R"(","name":")" + id + R"(","build_id":")" + build +
           R"(","downloads":{"au":")" + address + R"("}})";
}

struct Fixture {
    // On the macOS layout, or on the Linux one.
    explicit Fixture(bool linux_ = false)
        : keeper(Server(*Url::parse("https://vorlanti.example/"), service),
                 linux_ ? home.linuxInstaller() : home.installer(), "cred") {}

    // home and service must stay declared before keeper: members are built in declaration order,
    // and the keeper's initializer uses both.
    Home home{Platform::macOS};
    // Shared with the keeper's Server, so replies queued after construction still reach it.
    std::shared_ptr<ScriptedTransport> service = std::make_shared<ScriptedTransport>();
    Keeper keeper;

    // The requests the service saw, as "METHOD path [If-None-Match] [body]".
    std::vector<std::string> seen() const {
        std::vector<std::string> lines;
        for (const Request& request : service->requests()) {
            // Cuts the base address off, which takes for granted that each request went there.
            // Bundle downloads go through home.downloads and do not show up in these lines.
            std::string line =
                request.method + " " +
                request.url.absoluteString().substr(std::string("https://vorlanti.example/").size());
            if (auto version = request.headers.value("If-None-Match")) {
                line += " " + *version;
            }
            if (request.body) {
                line += " " + *request.body;
            }
            lines.push_back(line);
        }
        return lines;
    }
};

TEST(Keeper, TheFirstCheckFetchesInFullPlacesAndReportsEverythingOnRecord) {
    Fixture f;
    // A build placed before this process started is on record already.
    fs::create_directories(f.home.folders.support);
    // Build b0 on record matches the holdings below, so "old" does not fail although it offers no
    // downloads.
    f.home.installer().writeRecord({{"old", {"b0", {}}}});

    f.service->reply(200,
                     holdingsBody("v1", {plugin(f.home, "p1", "b1"), R"({"plugin_id":"old","build_id":"b0",
        "downloads":{}})"}));
    f.service->reply(204);
    Outcome outcome = f.keeper.check();
    // b0 was not placed by this check, so it is missing from placed, yet the report below names it
    // along with b1.
    EXPECT_EQ(outcome, (Outcome{.changed = {"p1"}, .placed = {"b1"}}));
    EXPECT_EQ(f.keeper.held(), 2);
    EXPECT_EQ(f.keeper.credential(), "cred");
    EXPECT_EQ(f.seen(), (std::vector<std::string>{"GET api/helper/plugins",
                                                  R"(POST api/helper/installs {"build_ids":["b0","b1"]})"}));

    // Applied cleanly: the next check asks with the version, and nothing is left to report.
    f.service->reply(304);
    EXPECT_EQ(f.keeper.check(), Outcome{});
    EXPECT_EQ(f.seen().back(), R"(GET api/helper/plugins "v1")");
    EXPECT_EQ(f.seen().size(), 3u);
}

TEST(Keeper, AFailedPlugInOrAMissingBundleMakesTheNextFetchAFullOne) {
    Fixture f;
    // p2's address is never served, so its download fails; p1 beside it must still be placed and
    // reported. p2 has no name either, hence "A plugin" in failed.
    f.service->reply(
        200,
        holdingsBody(
            "v1",
            {plugin(f.home, "p1", "b1"),
             R"({"plugin_id":"p2","build_id":"b2","downloads":{"au":"https://cdn.example/none.zip"}})"}));
    f.service->reply(204);
    EXPECT_EQ(f.keeper.check().failed, std::vector<std::string>{"A plugin"});

    f.service->reply(200, holdingsBody("v2", {plugin(f.home, "p1", "b1")}));
    EXPECT_EQ(f.keeper.check(), Outcome{}); // p1 in place; nothing newly placed, nothing to report
    // Requests 0 and 1 were the first check's fetch and report. This one carries no version: had
    // "v1" been sent, a 304 could have hidden the plug-in that failed.
    EXPECT_EQ(f.seen().at(2), "GET api/helper/plugins");

    f.service->reply(304);
    f.keeper.check();
    EXPECT_EQ(f.seen().at(3), R"(GET api/helper/plugins "v2")");

    // A 304 brings no holdings to repair from, so with the bundle gone the keeper has to leave out
    // "v2", though it applied cleanly.
    fs::remove_all(f.home.component("p1.component"));
    f.service->reply(200, holdingsBody("v2", {plugin(f.home, "p1", "b1")}));
    f.service->reply(204);
    EXPECT_EQ(f.keeper.check().placed, std::vector<std::string>{"b1"});
    EXPECT_EQ(f.seen().at(4), "GET api/helper/plugins");
    // b1 was reported before, but placing it anew puts it back on the list.
    EXPECT_EQ(f.seen().at(5), R"(POST api/helper/installs {"build_ids":["b1"]})");
}

// A plug-in offered only as an Audio Unit, on Linux: no failure, one note, and the fetches stay conditional,
// also when the holdings come again in full for another reason.
TEST(Keeper, AStoppedCheckReportsNothingAndLeavesTheNextFetchAFullOne) {
    Fixture f;
    f.service->reply(200, holdingsBody("v1", {plugin(f.home, "p1", "b1")}));
    // Stopped as soon as the download begins.
    std::stop_source source;
    const InstallContext context{.stop = source.get_token(),
                                 .progress = [&source](const InstallProgress&) { source.request_stop(); }};
    // A stop is not a failure: failed and reasons stay empty, and stopped alone is set.
    EXPECT_EQ(f.keeper.check(context), Outcome{.stopped = true});
    EXPECT_EQ(f.seen(), std::vector<std::string>{"GET api/helper/plugins"});

    // The same version again. Had the stopped check remembered v1, the service could answer 304
    // and p1 would stay unplaced.
    f.service->reply(200, holdingsBody("v1", {plugin(f.home, "p1", "b1")}));
    f.service->reply(204);
    EXPECT_EQ(f.keeper.check().placed, std::vector<std::string>{"b1"});
    EXPECT_EQ(f.seen().at(1), "GET api/helper/plugins");
    EXPECT_EQ(f.seen().at(2), R"(POST api/helper/installs {"build_ids":["b1"]})");
}

TEST(Keeper, APlugInOfferedInNoFormatOfThisComputerIsNamedOnceAndNeverRetried) {
    Fixture f(true);
    const std::string organ = plugin(f.home, "organ", "o1"); // its only download is "au"
    f.service->reply(200, holdingsBody("v1", {organ}));
    // No reply is queued for a report, since a build that was not placed is not reported. The
    // plug-in still counts as held below.
    EXPECT_EQ(f.keeper.check(), (Outcome{.unavailable = {"organ"}, .unavailableBuilds = {"o1"}}));
    EXPECT_EQ(f.keeper.held(), 1);

    f.service->reply(304);
    EXPECT_EQ(f.keeper.check(), Outcome{});
    // A new version brings the holdings in full, but build o1 has been named already, so the
    // outcome stays empty.
    f.service->reply(200, holdingsBody("v2", {organ}));
    EXPECT_EQ(f.keeper.check(), Outcome{});
    f.service->reply(304);
    EXPECT_EQ(f.keeper.check(), Outcome{});

    // The last fetch names "v2": a plug-in with no format for this computer does not spoil a clean
    // apply, whereas a failed one would keep the version from being sent.
    EXPECT_EQ(f.seen(),
              (std::vector<std::string>{"GET api/helper/plugins", R"(GET api/helper/plugins "v1")",
                                        R"(GET api/helper/plugins "v1")", R"(GET api/helper/plugins "v2")"}));
    EXPECT_TRUE(f.home.downloads->asked().empty());
}

// A running helper checks every few minutes: once everything is in place, or fails before any download, a
// check must not touch the disk beyond looking, since every flush is a journal commit others wait behind.
TEST(Keeper, LaterChecksThatChangeNothingWriteNothing) {
    Home home{Platform::macOS};
    auto service = std::make_shared<ScriptedTransport>();
    // The flag, the list and the mutex are shared pointers captured by value, so however the hook
    // is copied it works on the same three objects as the test. The atomic and the lock allow
    // calls from several threads.
    auto armed = std::make_shared<std::atomic<bool>>(false);
    auto writes = std::make_shared<std::vector<std::string>>();
    auto mutex = std::make_shared<std::mutex>();
    const FileSystem watched([=](FileOp op, const fs::path& path) -> std::error_code {
        // Lists the operations that only look; whatever is not named here counts as a write,
        // including an operation added later.
        static constexpr FileOp looking[] = {FileOp::exists, FileOp::listFolder, FileOp::open,
                                             FileOp::read,   FileOp::map,        FileOp::freeSpace};
        if (*armed && std::ranges::find(looking, op) == std::end(looking)) {
            std::lock_guard lock(*mutex);
            writes->push_back(std::string(name(op)) + " " + path.string());
        }
        // An empty error code lets the operation go ahead, so the hook only watches.
        return {};
    });
    Keeper keeper(Server(*Url::parse("https://vorlanti.example/"), service), home.installer(watched), "cred");
    const std::string placed = plugin(home, "p1", "b1");
    // With no downloads at all this fails as having no files, unlike a plug-in whose formats
    // merely do not suit the computer.
    const std::string empty = R"({"plugin_id":"p2","name":"Empty","build_id":"b2","downloads":{}})";

    service->reply(200, holdingsBody("v1", {placed}));
    service->reply(204);
    EXPECT_EQ(keeper.check().placed, std::vector<std::string>{"b1"});
    *armed = true;
    service->reply(304);
    EXPECT_EQ(keeper.check(), Outcome{});
    EXPECT_EQ(*writes, std::vector<std::string>{}) << "all in place";

    // A plug-in that fails keeps the fetches whole, so every later check goes through the apply again.
    service->reply(200, holdingsBody("v2", {placed, empty}));
    *armed = false;
    // The first check that meets the failing plug-in runs unwatched; the claim is about the
    // repeats after it.
    EXPECT_EQ(keeper.check().failed, std::vector<std::string>{"Empty"});
    *armed = true;
    // v2 did not apply cleanly, so full holdings are served each time. Two rounds show that a
    // repeat leaves nothing behind for the next one to write.
    for (int i = 0; i < 2; ++i) {
        service->reply(200, holdingsBody("v2", {placed, empty}));
        EXPECT_EQ(keeper.check().reasons,
                  std::vector<std::string>{"Empty: the server listed no files for it"});
    }
    EXPECT_EQ(*writes, std::vector<std::string>{}) << "one plug-in failing before its download";
}

TEST(Keeper, HoldingsWithNoPluginsHoldNothing) {
    Fixture f;
    f.service->reply(200, holdingsBody("v1", {plugin(f.home, "p1", "b1")}));
    f.service->reply(204);
    f.keeper.check();
    EXPECT_EQ(f.keeper.held(), 1);
    // One reply is enough here: b1 was reported by the first check and nothing new is placed.
    f.service->reply(200, holdingsBody("v2", {}));
    f.keeper.check();
    EXPECT_EQ(f.keeper.held(), 0);
}

TEST(Keeper, AFailedFetchChangesNothingAndReportsNothing) {
    for (int status : {500, 401}) {
        Fixture f;
        f.service->reply(200, holdingsBody("v1", {plugin(f.home, "p1", "b1")}));
        f.service->reply(503); // the report fails: b1 stays unreported
        // A failed report does not make check() throw; only a failed fetch does, as below.
        f.keeper.check();

        f.service->reply(status, R"({"detail":"gone: Signed out."})");
        try {
            f.keeper.check();
            ADD_FAILURE() << "no error";
        } catch (const ServerError& error) {
            // The message is what follows "gone: " in the detail. With a 500 the body plays no
            // part and the status alone is compared.
            EXPECT_EQ(error, status == 401 ? ServerError::signedOut(Refusal("Signed out."))
                                           : ServerError::status(500));
        }
        EXPECT_EQ(f.keeper.held(), 1);
        EXPECT_EQ(f.seen().size(), 3u); // no report after the failed fetch

        // The version and the unreported build survived: a conditional fetch, then the report.
        f.service->reply(304);
        f.service->reply(204);
        // The report goes out although the fetch was answered 304, and since nothing was placed
        // the outcome is empty.
        EXPECT_EQ(f.keeper.check(), Outcome{});
        EXPECT_EQ(f.seen().at(3), R"(GET api/helper/plugins "v1")");
        EXPECT_EQ(f.seen().at(4), R"(POST api/helper/installs {"build_ids":["b1"]})");
    }

    Fixture f;
    f.service->fail(std::make_exception_ptr(TransportError(6, "Could not resolve host")));
    // The transport's error comes out of check() with its own type. No holdings ever arrived, so
    // the count stays at 0.
    EXPECT_THROW(f.keeper.check(), TransportError);
    EXPECT_EQ(f.keeper.held(), 0);
}

TEST(Keeper, AReportKeepsItsBuildsUnlessTheServiceTookThemOrHasNoSuchEndpoint) {
    struct Case {
        std::function<void(ScriptedTransport&)> answer;
        bool kept;
    };
    // Just 204 and 404 clear the list: the first takes the builds, the second means there is no
    // such endpoint and repeating would be pointless. A 200 is not taken as an acknowledgement,
    // and a 401 here does not throw as it does on the fetch.
    const std::vector<Case> cases = {
        {[](ScriptedTransport& s) { s.reply(204); }, false},
        {[](ScriptedTransport& s) { s.reply(404); }, false},
        {[](ScriptedTransport& s) { s.reply(500); }, true},
        {[](ScriptedTransport& s) { s.reply(200); }, true},
        {[](ScriptedTransport& s) { s.reply(401); }, true},
        {[](ScriptedTransport& s) { s.fail(std::make_exception_ptr(TransportError(7, "Couldn't connect"))); },
         true},
    };
    for (std::size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(i);
        Fixture f;
        f.service->reply(200, holdingsBody("v1", {plugin(f.home, "p1", "b1")}));
        cases[i].answer(*f.service);
        f.keeper.check();

        // A new build placed meanwhile joins what is still unreported.
        f.service->reply(200, holdingsBody("v2", {plugin(f.home, "p1", "b2")}));
        f.service->reply(204);
        f.keeper.check();
        // When kept, b1 is still reported although b2 has replaced it in the meantime, and the two
        // go out in one request.
        EXPECT_EQ(f.seen().back(), cases[i].kept ? R"(POST api/helper/installs {"build_ids":["b1","b2"]})"
                                                 : R"(POST api/helper/installs {"build_ids":["b2"]})");
    }
}

TEST(Keeper, HeldAndCredentialAnswerWhileACheckWaitsForTheService) {
    Fixture f;
    std::promise<void> fetching;
    std::promise<void> release;
    auto released = release.get_future().share();
    // Holds the fetch open: fetching tells the test that the request has arrived, and the reply
    // waits for release. fetching can be set only once, so this answer serves a single request.
    f.service->then([&](const Request&) {
        fetching.set_value();
        released.wait();
        return Reply{R"({"version":"v","plugins":[]})", Response{200, {}}};
    });
    auto check = std::async(std::launch::async, [&] { return f.keeper.check(); });
    // Without this wait held() might run before the check has begun and prove nothing. If held()
    // needed a lock kept during the fetch, the test would hang here, because release is set only
    // afterwards.
    fetching.get_future().wait();
    EXPECT_EQ(f.keeper.held(), 0); // answers now, while the fetch is still under way
    EXPECT_EQ(f.keeper.credential(), "cred");
    // Must come before check.get(), which would otherwise wait forever for a reply that waits for
    // release.
    release.set_value();
    EXPECT_EQ(check.get(), Outcome{});
}

} // namespace
} // namespace vorlanti
