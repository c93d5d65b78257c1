/*
 * Runs the sandbox service as a child process and checks, over HTTP, its sign-in, holdings,
 * downloads, scripted faults and command line. For each test the fixture writes a throw-away
 * authority's keys, starts a process and points a Server client at its address. Tests change the
 * service through its admin calls, observe it through that client or through raw requests, and
 * confirm the result in the admin state. As no process is shared between tests, names such as
 * computer-1 start afresh in each.
 */
#include "signing/code_signature.h"
#include "base/file_system.h"
#include "archive/zip_reader.h"
#include "service/server.h"
#include "service/web.h"
#include "support/files.h"
#include "support/sandbox_process.h"
#include "support/temp_folder.h"
#include "support/test_authority.h"
#include "support/tool_run.h"
#include "vorlanti_version.h"

#include <arpa/inet.h>
#include <array>
#include <fstream>
#include <functional>
#include <gtest/gtest.h>
#include <iterator>
#include <map>
#include <netinet/in.h>
#include <nlohmann/json.hpp>
#include <sys/socket.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace vorlanti {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using test::SandboxProcess;

const fs::path catalogue = VORLANTI_CATALOGUE;
// The signer's certificate is issued for this team, and the signature check on downloaded bundles
// must report the same one.
const std::string team = "SANDBOXTEAM";

using test::readFile;
using test::writeFile;

// Every regular file under a folder, by relative path, with its bytes.
std::map<std::string, std::string> filesUnder(const fs::path& folder) {
    // Comparing two such maps compares names and contents but not permissions, and empty folders
    // leave no trace.
    std::map<std::string, std::string> files;
    for (const auto& entry : fs::recursive_directory_iterator(folder))
        if (entry.is_regular_file())
            files[fs::relative(entry.path(), folder).generic_string()] = readFile(entry.path());
    return files;
}

json holdBody(const std::string& pluginId, const std::string& build) {
    // The catalogue keeps, beside each build, the very body that admin/hold takes.
    return json::parse(readFile(catalogue / pluginId / build / "hold.json"));
}

class Sandbox : public ::testing::Test {
public:
    void SetUp() override {
        test::TestAuthority root("Sandbox Test Root");
        const test::Identity signer = root.issue(team);
        // The files must exist before start(), whose command line names them. The authority itself
        // is not kept: later checks need just its certificate, as anchors.pem.
        writeFile(folder / "signer.pem", signer.certificate);
        writeFile(folder / "signer.key", signer.key);
        writeFile(folder / "anchors.pem", root.certificate());
        start();
    }

    void TearDown() override {
        // A clean exit also means the sanitizers found nothing in the sandbox.
        if (sandbox) {
            // sandbox is still null here if SetUp failed before the process started.
            EXPECT_EQ(sandbox->stop(), 0);
        }
    }

    std::vector<std::string> arguments(const fs::path& bundles = catalogue) const {
        // Positions matter to the CommandLine test, which replaces word 5, the value of --key.
        return {"--bundles", bundles.string(),
                "--cert",    (folder / "signer.pem").string(),
                "--key",     (folder / "signer.key").string()};
    }

    // Ends the running process, if there is one, and launches another with the same keys and the
    // extra words. Credentials and sign-in codes obtained before a restart should not be carried
    // across it.
    void start(std::vector<std::string> extra = {}) {
        if (sandbox) {
            EXPECT_EQ(sandbox->stop(), 0);
        }
        std::vector<std::string> words = arguments();
        words.insert(words.end(), extra.begin(), extra.end());
        // The new process is launched before the assignment destroys the old object, so the stop
        // above is what makes sure that the two do not overlap.
        sandbox = std::make_unique<SandboxProcess>(VORLANTI_SANDBOX, words);
        // The client is bound to one address, so it has to be replaced along with the process.
        server = std::make_unique<Server>(sandbox->url(), web);
    }

    // Gives back whatever status the sandbox answered, so a test can look at a 400 or a 404
    // without an exception. A connection that breaks off still throws.
    Reply send(const std::string& method, const std::string& path,
               std::optional<std::string> body = std::nullopt, Headers headers = {}) {
        Request request{.url = sandbox->url(path), .method = method, .headers = std::move(headers)};
        if (body) {
            // A caller's own Content-Type wins, which the form posts of the sign-in page depend
            // on.
            if (!request.headers.contains("Content-Type"))
                request.headers.add("Content-Type", "application/json");
            request.body = std::move(body);
        }
        return web->send(request);
    }

    // The reply is parsed whatever its status, so an expected refusal must carry a JSON body too;
    // anything else throws here.
    json admin(const std::string& verb, const json& body, int expected = 200) {
        Reply reply = send("POST", "admin/" + verb, body.dump());
        EXPECT_EQ(reply.response.status, expected) << verb << ": " << reply.body;
        return json::parse(reply.body);
    }

    json state() {
        Reply reply = send("GET", "admin/state");
        EXPECT_EQ(reply.response.status, 200) << reply.body;
        return json::parse(reply.body);
    }

    // A credential through the whole device sign-in, approved by the admin API.
    std::string signIn(const std::string& hardwareId = "hw-1", const std::string& name = "Studio Mac") {
        // Three steps in a fixed order: ask for a code, approve it, then poll for the credential.
        // Calling it again with the same hardware id links the same computer once more, under a
        // new credential.
        SignInCode code = server->startSignIn(hardwareId, name);
        admin("approve", {{"code", code.userCode}});
        SignInStep step = server->poll(code);
        // Fatal gtest assertions work just in functions that return nothing, so a sign-in that
        // ended some other way is reported by throwing.
        auto* signedIn = std::get_if<SignInStep::SignedIn>(&step.value);
        if (!signedIn)
            throw std::runtime_error("the sign-in did not end signed in");
        return signedIn->credential;
    }

    // Sends no Authorization header: the address from the holdings is enough to fetch an archive.
    Reply download(const Url& address) { return web->send(Request{.url = address}); }

    // Declaration order counts: folder is initialised from temporary, and since members are
    // destroyed in reverse, the client and the process go before the folder that holds their keys.
    test::TempFolder temporary{"vorlanti-sandbox-test"};
    const fs::path folder = temporary.path();
    std::shared_ptr<Web> web = std::make_shared<Web>();
    std::unique_ptr<SandboxProcess> sandbox;
    std::unique_ptr<Server> server;
};

// Runs a call that must fail as signed out and hands back the details, copied because the
// exception ends with the handler. Success or another kind of ServerError becomes a runtime_error,
// which fails the test, so calling this is a check even when the result is dropped.
ServerError::SignedOut signedOutBy(const std::function<void()>& call) {
    try {
        call();
    } catch (const ServerError& error) {
        if (auto* signedOut = std::get_if<ServerError::SignedOut>(&error.value()))
            return *signedOut;
        throw std::runtime_error(std::string("not signed out but: ") + error.what());
    }
    throw std::runtime_error("the call succeeded");
}

TEST_F(Sandbox, SignInThroughItsPage) {
    // The apostrophe and the angle brackets are there for the escaping checks on the page below.
    SignInCode code = server->startSignIn("hw-1", "Ana's <Studio> Mac");
    EXPECT_EQ(code.verificationUriComplete.absoluteString(),
              sandbox->base() + "activate?user_code=" + code.userCode);
    EXPECT_EQ(code.interval, 5);
    EXPECT_GT(code.expiresIn, 0);
    // Polls here do not wait out the interval; the sandbox answers an early one all the same.
    EXPECT_EQ(server->poll(code), (SignInStep{SignInStep::Waiting{}}));

    // The page the helper opens shows the code and both buttons, and escapes the computer's name.
    Reply page = download(code.verificationUriComplete);
    ASSERT_EQ(page.response.status, 200);
    EXPECT_NE(page.body.find(code.userCode), std::string::npos);
    EXPECT_NE(page.body.find(">Approve</button>"), std::string::npos);
    EXPECT_NE(page.body.find(">Deny</button>"), std::string::npos);
    // Both checks are needed: the first finds the escaped name, the second makes sure that the raw
    // one does not also appear somewhere on the page.
    EXPECT_NE(page.body.find("Ana&#39;s &lt;Studio&gt; Mac"), std::string::npos);
    EXPECT_EQ(page.body.find("<Studio>"), std::string::npos);

    // Approve as the browser does, with the user code as a person might type it.
    std::string typed = code.userCode;
    // Lower-casing leaves the hyphen alone, so this asks the sandbox to match the letters of a
    // code without regard to case.
    std::transform(typed.begin(), typed.end(), typed.begin(), [](char c) { return std::tolower(c); });
    Reply approved = send("POST", "activate", "user_code=" + typed + "&decision=approve",
                          {{"Content-Type", "application/x-www-form-urlencoded"}});
    EXPECT_EQ(approved.response.status, 200) << approved.body;

    SignInStep step = server->poll(code);
    auto* signedIn = std::get_if<SignInStep::SignedIn>(&step.value);
    ASSERT_NE(signedIn, nullptr);
    // The name comes back as it was sent: escaping belongs to the page and must not leak into the
    // stored value. This is the first computer of a fresh process, hence computer-1.
    EXPECT_EQ(server->computer(signedIn->credential), (ThisComputer{.computerId = "computer-1",
                                                                    .name = "Ana's <Studio> Mac",
                                                                    .account = "demo@vorlanti.test"}));

    // A code gives its token once; its page then says it is spent.
    EXPECT_EQ(server->poll(code), (SignInStep{SignInStep::Expired{}}));
    EXPECT_EQ(download(code.verificationUriComplete).response.status, 409);
}

TEST_F(Sandbox, EveryDecisionOnACodeReachesThePoll) {
    // Carries a leading code and a link, as a real refusal may. The expected value is built from
    // the same text, so the poll must deliver it unchanged for the two to compare equal.
    const std::string denial =
        "device-limit: Your plan links two computers. See https://vorlanti.example/plans.";
    struct Case {
        const char* name;
        // Gets the fixture as an argument, so that a decision can make admin calls without
        // capturing the test.
        std::function<void(Sandbox&, const SignInCode&)> decide;
        SignInStep expected;
    };
    // The second case names the device code where the others use the user code: the admin API
    // takes either. Without a description, the refusal falls back to access_denied, just as a
    // denial on the page does.
    const std::vector<Case> cases = {
        {"denied with a description",
         [&](Sandbox& t, const SignInCode& c) {
             t.admin("deny", {{"code", c.userCode}, {"description", denial}});
         },
         SignInStep{SignInStep::Refused{Refusal(denial)}}},
        {"denied without one",
         [](Sandbox& t, const SignInCode& c) {
             t.admin("deny", {{"code", c.deviceCode}});
         },
         SignInStep{SignInStep::Refused{Refusal("access_denied")}}},
        {"denied on the page",
         [](Sandbox& t, const SignInCode& c) {
             EXPECT_EQ(t.send("POST", "activate", "user_code=" + c.userCode + "&decision=deny",
                              {{"Content-Type", "application/x-www-form-urlencoded"}})
                           .response.status,
                       200);
         },
         SignInStep{SignInStep::Refused{Refusal("access_denied")}}},
        {"expired",
         [](Sandbox& t, const SignInCode& c) {
             t.admin("expire", {{"code", c.userCode}});
         },
         SignInStep{SignInStep::Expired{}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A new code for each case, since a code takes a single decision.
        SignInCode code = server->startSignIn("hw-1", "Studio Mac");
        c.decide(*this, code);
        // Polled twice because a refusal or an expiry has to be repeatable, whereas a granted
        // sign-in is spent by the poll that collects it.
        EXPECT_EQ(server->poll(code), c.expected);
        EXPECT_EQ(server->poll(code), c.expected) << "a decision stays";
        // A decided code cannot be decided again.
        admin("approve", {{"code", code.userCode}}, 409);
    }

    SignInCode unknown = server->startSignIn("hw-1", "Studio Mac");
    // To the client, a device code that the sandbox does not know looks the same as one that ran
    // out. The admin API tells them apart with a 404.
    unknown.deviceCode = "no-such-code";
    EXPECT_EQ(server->poll(unknown), (SignInStep{SignInStep::Expired{}}));
    admin("approve", {{"code", "BBBB-BBBB"}}, 404);
}

TEST_F(Sandbox, AutoApproveSignsInAtTheFirstPoll) {
    // SetUp started a sandbox without this option, so it is replaced first.
    start({"--auto-approve"});
    SignInCode code = server->startSignIn("hw-7", "Tour Laptop");
    // No admin call comes in between: starting the sign-in is enough for this poll to succeed.
    SignInStep step = server->poll(code);
    auto* signedIn = std::get_if<SignInStep::SignedIn>(&step.value);
    ASSERT_NE(signedIn, nullptr);
    EXPECT_EQ(server->computer(signedIn->credential).name, "Tour Laptop");
}

TEST_F(Sandbox, EveryStateOfTheHoldingsHasItsVersion) {
    const std::string credential = signIn();
    // Without a version the request is unconditional and must return holdings, even if these are
    // empty.
    std::optional<Holdings> empty = server->holdings(credential, std::nullopt);
    ASSERT_TRUE(empty);
    EXPECT_TRUE(empty->plugins.empty());
    // Here nullopt means unchanged: the client already has this version.
    EXPECT_EQ(server->holdings(credential, empty->version), std::nullopt);

    admin("hold", holdBody("driftwood-delay", "1.0.0"));
    std::optional<Holdings> first = server->holdings(credential, empty->version);
    ASSERT_TRUE(first);
    EXPECT_NE(first->version, empty->version);
    ASSERT_EQ(first->plugins.size(), 1u);
    // Refers into first, which outlives the later fetches, so the old build's address can still be
    // tried once it has been replaced.
    const HeldPlugin& held = first->plugins[0];
    EXPECT_EQ(held.pluginId, "driftwood-delay");
    EXPECT_EQ(held.buildId, "driftwood-delay-1.0.0");
    EXPECT_EQ(held.name, "Driftwood Delay");
    EXPECT_EQ(held.manufacturerCode, "Vrlt");
    EXPECT_EQ(held.pluginCode, "Drft");
    ASSERT_EQ(held.downloads.size(), 2u);
    // Addresses follow the pattern downloads/plug-in/build/format.zip. As the build id is part of
    // it, a new build cannot be served under an old build's address.
    EXPECT_EQ(held.downloads.at("au").absoluteString(),
              sandbox->base() + "downloads/driftwood-delay/driftwood-delay-1.0.0/au.zip");
    EXPECT_EQ(server->holdings(credential, first->version), std::nullopt);

    // A new build: a new version and new addresses; the old build's archive is gone.
    admin("hold", holdBody("driftwood-delay", "1.1.0"));
    std::optional<Holdings> second = server->holdings(credential, first->version);
    ASSERT_TRUE(second);
    EXPECT_NE(second->version, first->version);
    EXPECT_EQ(second->plugins.at(0).buildId, "driftwood-delay-1.1.0");
    EXPECT_EQ(download(held.downloads.at("au")).response.status, 404);
    EXPECT_EQ(download(second->plugins.at(0).downloads.at("au")).response.status, 200);

    // A withdrawal takes the plug-in out of the holdings and lists the build with its reason.
    admin("withdraw", {{"plugin_id", "driftwood-delay"}, {"reason", "It crashes Logic Pro on load."}});
    std::optional<Holdings> third = server->holdings(credential, second->version);
    ASSERT_TRUE(third);
    EXPECT_TRUE(third->plugins.empty());
    // The request named no build, so the one listed is the build held at that moment, 1.1.0, and
    // not the 1.0.0 it had replaced.
    EXPECT_EQ(third->withdrawn, (std::vector<WithdrawnBuild>{{.pluginId = "driftwood-delay",
                                                              .name = "Driftwood Delay",
                                                              .manufacturerCode = "Vrlt",
                                                              .pluginCode = "Drft",
                                                              .buildId = "driftwood-delay-1.1.0",
                                                              .reason = "It crashes Logic Pro on load."}}));
    EXPECT_EQ(state()["version"], third->version);

    // The requests seen carry what the helper sent.
    const json requests = state()["requests"];
    // Two requests carried the first version: one before the new build was held, answered 304, and
    // one after it, answered in full. The status picks out the earlier. value() with a default
    // copes with requests recorded without the header.
    const bool sawConditional = std::any_of(requests.begin(), requests.end(), [&](const json& seen) {
        return seen["path"] == "/api/helper/plugins" && seen["status"] == 304 &&
               seen.value("if_none_match", "") == "\"" + first->version + "\"";
    });
    EXPECT_TRUE(sawConditional) << requests.dump();
}

TEST_F(Sandbox, IfNoneMatchTakesTheHeadersForms) {
    const std::string credential = signIn();
    const std::string version = server->holdings(credential, std::nullopt)->version;
    // A match counts inside a list, with the weak prefix W/ and as the star. Another tag, an empty
    // tag and an empty header do not match and bring the full answer.
    const std::vector<std::pair<std::string, int>> cases = {
        {"\"" + version + "\"", 304},
        {"\"other\", \"" + version + "\"", 304},
        {"W/\"" + version + "\"", 304},
        {"*", 304},
        {"\"other\"", 200},
        {"\"\"", 200},
        {"", 200},
    };
    for (const auto& [header, status] : cases) {
        // Sent by hand because the client's call takes a version, not the text of the header.
        Reply reply = send("GET", "api/helper/plugins", std::nullopt,
                           {{"Authorization", "Bearer " + credential}, {"If-None-Match", header}});
        EXPECT_EQ(reply.response.status, status) << header;
        // The tag comes with the 304 as well as with the 200.
        EXPECT_EQ(reply.response.headers.value("ETag"), "\"" + version + "\"") << header;
    }
}

TEST_F(Sandbox, DownloadsAreSignedArchivesThatTheHelpersReaderTakes) {
    // Maps each plug-in to its build, so that a download can be traced back to its hold.json
    // further down.
    const std::map<std::string, std::string> plugins = {
        {"driftwood-delay", "1.0.0"}, {"ember-saturator", "2.3.0"}, {"tidal-chorus", "0.9.1"}};
    for (const auto& [pluginId, build] : plugins)
        admin("hold", holdBody(pluginId, build));
    // Taken before the first download, for the comparison at the end of the test.
    const std::map<std::string, std::string> catalogueBefore = filesUnder(catalogue);
    const TrustAnchors anchors = TrustAnchors::fromPemFile(folder / "anchors.pem");

    const std::string credential = signIn();
    std::optional<Holdings> holdings = server->holdings(credential, std::nullopt);
    ASSERT_TRUE(holdings);
    ASSERT_EQ(holdings->plugins.size(), 3u);
    // Numbers the target folders so that files of one archive cannot pass for files of another. It
    // also counts the archives: three plug-ins in two formats give the 6 checked at the end.
    int unpacked = 0;
    for (const HeldPlugin& plugin : holdings->plugins) {
        // hold.json gives, for each format, the path of the unsigned bundle within the catalogue;
        // the unpacked one is compared with it.
        const json bundles = holdBody(plugin.pluginId, plugins.at(plugin.pluginId))["bundles"];
        for (const auto& [format, address] : plugin.downloads) {
            SCOPED_TRACE(address.absoluteString());
            Reply reply = download(address);
            ASSERT_EQ(reply.response.status, 200);
            EXPECT_EQ(download(address).body, reply.body) << "the same build gives the same archive";
            const fs::path archive = folder / "download.zip";
            const fs::path into = folder / ("unpacked-" + std::to_string(unpacked++));
            writeFile(archive, reply.body);
            // The reader refuses folder entries, data descriptors and anything outside the folder.
            ZipReader::unzip(FileSystem(), archive, into);

            const fs::path source = catalogue / bundles[format].get<std::string>();
            // Lists the top of the archive, which must hold one entry, named like the source
            // bundle, with nothing beside it.
            std::vector<fs::path> top;
            for (const auto& entry : fs::directory_iterator(into))
                top.push_back(entry.path().filename());
            ASSERT_EQ(top, std::vector<fs::path>{source.filename()})
                << "one bundle of the format's kind at the top";
            const fs::path bundle = into / source.filename();
            // Compares the whole result, so the fields not named here must have kept their
            // defaults.
            EXPECT_EQ(checkBundleSignature(bundle, anchors, team), (SignatureCheck{.team = team}));

            std::map<std::string, std::string> files = filesUnder(bundle);
            // Each erase must remove one file, which proves that it was there. What remains has to
            // equal the source byte for byte, so signing adds these two files and changes nothing
            // else.
            EXPECT_EQ(files.erase("Contents/_CodeSignature/CodeResources"), 1u);
            EXPECT_EQ(files.erase("Contents/_CodeSignature/CodeSignature"), 1u);
            EXPECT_EQ(files, filesUnder(source));
            // The executable has the bundle's name without its extension: X.vst3 holds
            // Contents/MacOS/X.
            const std::string executable = "Contents/MacOS/" + source.stem().string();
            // The maps compare bytes alone. Permissions are checked separately, because a
            // plug-in's executable bits would otherwise be lost in the archive without notice.
            EXPECT_EQ(fs::status(bundle / executable).permissions() & fs::perms::all,
                      fs::status(source / executable).permissions() & fs::perms::all);
        }
    }
    EXPECT_EQ(unpacked, 6);
    EXPECT_EQ(filesUnder(catalogue), catalogueBefore) << "signing happens in a copy";
}

TEST_F(Sandbox, DownloadsAnswerRangesUnderTheirValidatorAndCutOnce) {
    admin("hold", holdBody("driftwood-delay", "1.0.0"));
    const std::optional<Holdings> holdings = server->holdings(signIn(), std::nullopt);
    ASSERT_TRUE(holdings);
    const Url address = holdings->plugins.at(0).downloads.begin()->second;
    // The complete body is the reference that the partial answers below are cut from.
    const Reply whole = download(address);
    ASSERT_EQ(whole.response.status, 200);
    const std::string etag = whole.response.headers.value("ETag").value_or("");
    ASSERT_FALSE(etag.empty());
    const std::size_t size = whole.body.size();
    // Asks for everything from an offset onwards, provided the file still has the given validator.
    // If it does not, If-Range calls for the whole file instead of a piece that would not fit.
    const auto ranged = [&](std::size_t from, const std::string& validator) {
        return web->send(
            Request{.url = address,
                    .headers = {{"Range", "bytes=" + std::to_string(from) + "-"}, {"If-Range", validator}}});
    };
    // The last position is inclusive: a file of 5000 bytes gives "bytes 100-4999/5000".
    const std::string range100 = "bytes 100-" + std::to_string(size - 1) + "/" + std::to_string(size);

    struct Case {
        std::string what;
        json script; // posted to admin/downloads first
        std::size_t from;
        // Chooses between the archive's own ETag and a foreign one for If-Range.
        bool sameValidator;
        int status;
        std::optional<std::string> contentRange;
    };
    // Offsets count from 0, so one equal to the size is already past the end and gets 416. In the
    // wrong Content-Range case just the header is off: it claims to start at 50, while the body
    // still starts at 100, as the check on 206 bodies shows.
    const Case cases[] = {
        {"the rest under the same validator", json::object(), 100, true, 206, range100},
        {"another validator: the whole file", json::object(), 100, false, 200, std::nullopt},
        {"past the end", json::object(), size, true, 416, "bytes */" + std::to_string(size)},
        {"a scripted 416", {{"range_fault", "416"}}, 100, true, 416, "bytes */" + std::to_string(size)},
        {"a scripted wrong Content-Range",
         {{"range_fault", "content-range"}},
         100,
         true,
         206,
         "bytes 50-" + std::to_string(size - 1) + "/" + std::to_string(size)},
        {"ranges off: the whole file", {{"ranges", false}}, 100, true, 200, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Turning ranges off lasts until they are turned on again, unlike a range fault, so each
        // case starts by restoring them. An empty script then leaves the settings as they are.
        admin("downloads", json{{"ranges", true}});
        admin("downloads", c.script);
        const Reply reply = ranged(c.from, c.sameValidator ? etag : "\"other\"");
        EXPECT_EQ(reply.response.status, c.status);
        // An absent expectation requires the header to be absent too.
        EXPECT_EQ(reply.response.headers.value("Content-Range"), c.contentRange);
        if (c.status == 200) {
            EXPECT_EQ(reply.body, whole.body);
        }
        if (c.status == 206) {
            // The cases that expect a 206 all start at 100, hence the fixed offset.
            EXPECT_EQ(reply.body, whole.body.substr(100));
        }
    }
    // The last case left ranges off.
    admin("downloads", json{{"ranges", true}});
    EXPECT_EQ(ranged(100, etag).response.headers.value("Content-Range"), range100) << "faults are one-time";

    // A new validator changes the ETag; a cut ends the next answer short, once.
    admin("downloads", json{{"validator", "rebuilt"}, {"cut_at", 1000}});
    // The body stops short of its announced length, which the client must report as an error and
    // not hand over as a complete file.
    EXPECT_THROW(download(address), TransportError);
    // The cut is used up but the new validator stays: the same bytes now come under another ETag.
    const Reply after = download(address);
    EXPECT_EQ(after.body, whole.body);
    EXPECT_NE(after.response.headers.value("ETag"), etag);
    // Four complete bodies have been sent by now: the first download, the foreign validator,
    // ranges off and the one just made. The pieces come on top, so three times the size is a bound
    // with room to spare.
    EXPECT_GT(state()["downloads"]["body_bytes"].get<std::uint64_t>(), 3 * size);
    admin("downloads", json{{"range_fault", "sometimes"}}, 400);
    admin("downloads", json{{"single_ranges", "yes"}}, 400);
}

TEST_F(Sandbox, DownloadsAnswerClosedSuffixAndSeveralRanges) {
    admin("hold", holdBody("driftwood-delay", "1.0.0"));
    const std::optional<Holdings> holdings = server->holdings(signIn(), std::nullopt);
    ASSERT_TRUE(holdings);
    const Url address = holdings->plugins.at(0).downloads.begin()->second;
    const std::string whole = download(address).body;
    const std::size_t size = whole.size();
    const std::string total = "/" + std::to_string(size);
    // Takes whatever follows "bytes=" and sends no If-Range, so the range applies without a
    // condition.
    const auto ranged = [&](const std::string& ranges) {
        return web->send(Request{.url = address, .headers = {{"Range", "bytes=" + ranges}}});
    };
    // Starts with the line break that separates it from the part before; the closing boundary is
    // the same text with two more hyphens.
    const std::string boundary = "\r\n--vorlanti-byteranges";
    // Builds one part of a multipart answer to the byte. Both ends are inclusive, hence the + 1:
    // part(10, 19) carries ten bytes.
    const auto part = [&](std::size_t first, std::size_t last) {
        return boundary + "\r\nContent-Type: application/zip\r\nContent-Range: bytes " +
               std::to_string(first) + "-" + std::to_string(last) + total + "\r\n\r\n" +
               whole.substr(first, last - first + 1);
    };

    struct Case {
        std::string what;
        json script;
        std::string ranges;
        int status;
        std::optional<std::string> contentRange;
        std::string body;
    };
    // A suffix counts from the end, so -22 starts at size - 22. An end beyond the file is cut to
    // its last byte. With several ranges, Content-Range moves from the answer's headers into each
    // part. The long fault announces bytes 10-19, which is ten, but sends eleven.
    const Case cases[] = {
        {"a closed range", json::object(), "10-19", 206, "bytes 10-19" + total, whole.substr(10, 10)},
        {"a suffix", json::object(), "-22", 206,
         "bytes " + std::to_string(size - 22) + "-" + std::to_string(size - 1) + total,
         whole.substr(size - 22)},
        {"a closed range past the end, cut to it", json::object(), "100-99999999", 206,
         "bytes 100-" + std::to_string(size - 1) + total, whole.substr(100)},
        {"several ranges: multipart", json::object(), "0-3, 10-19", 206, std::nullopt,
         part(0, 3) + part(10, 19) + boundary + "--\r\n"},
        {"several ranges from a single-range server: the whole file",
         {{"single_ranges", true}},
         "0-3,10-19",
         200,
         std::nullopt,
         whole},
        {"a single range from a single-range server",
         {{"single_ranges", true}},
         "0-3",
         206,
         "bytes 0-3" + total,
         whole.substr(0, 4)},
        {"a body longer than its range",
         {{"range_fault", "long"}},
         "10-19",
         206,
         "bytes 10-19" + total,
         whole.substr(10, 11)},
        {"nothing in the file", json::object(), "99999999-", 416, "bytes */" + std::to_string(size), ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Single-range mode lasts across requests, so it is switched off before the case's own
        // script is applied.
        admin("downloads", json{{"single_ranges", false}});
        admin("downloads", c.script);
        const Reply reply = ranged(c.ranges);
        EXPECT_EQ(reply.response.status, c.status);
        EXPECT_EQ(reply.response.headers.value("Content-Range"), c.contentRange);
        // The body of a 416 is left open: it is no part of the file.
        if (c.status != 416) {
            EXPECT_EQ(reply.body, c.body);
        }
    }

    // A short body ends the connection before its range is whole.
    admin("downloads", json{{"range_fault", "short"}});
    // Ten bytes were announced and fewer arrive, so the client must throw instead of returning
    // what it got.
    EXPECT_THROW(ranged("10-19"), TransportError);
    // A validator fault answers this range, and every answer after it names another validator.
    const std::string etag = download(address).response.headers.value("ETag").value_or("");
    admin("downloads", json{{"range_fault", "validator"}});
    EXPECT_EQ(ranged("0-3").response.headers.value("ETag"), etag);
    EXPECT_NE(download(address).response.headers.value("ETag"), etag);
}

TEST_F(Sandbox, RecordsInstallsAndPushTokens) {
    const std::string credential = signIn();
    server->reportInstalls({"b-2", "b-1", "b-2"}, credential);
    server->reportInstalls({"b-3"}, credential);
    // Values below 0x10 are included so that a lost leading zero would show: 0x0f must be written
    // as 0f, two lower-case digits for each byte.
    const std::array<std::uint8_t, 4> token{0x00, 0xab, 0x0f, 0xff};
    server->sendPushToken(token, credential);

    const json computer = state()["computers"].at(0);
    EXPECT_EQ(computer["computer_id"], "computer-1");
    // Each call keeps a list of its own, in the order sent and with the repeated b-2 left in.
    EXPECT_EQ(computer["reports"], json::parse(R"([["b-2","b-1","b-2"],["b-3"]])"));
    EXPECT_EQ(computer["push_token"], "00ab0fff");
    EXPECT_EQ(computer["signed_in"], true);
}

TEST_F(Sandbox, SignedOutOrUnknownCredentialsGet401WithADetail) {
    const std::string credential = signIn("hw-1");
    admin("sign-out", {{"computer_id", "computer-1"}});
    const std::array<std::uint8_t, 1> token{1};
    // Each call takes the credential as a parameter, so the same four can be made with one that
    // was signed out and with one that never existed.
    const std::vector<std::function<void(const std::string&)>> calls = {
        [&](const std::string& c) { server->holdings(c, std::nullopt); },
        [&](const std::string& c) { server->reportInstalls({"b"}, c); },
        [&](const std::string& c) { server->computer(c); },
        [&](const std::string& c) { server->sendPushToken(token, c); },
    };
    for (const auto& call : calls) {
        ServerError::SignedOut signedOut = signedOutBy([&] { call(credential); });
        EXPECT_EQ(signedOut.refusal.message, "This computer was signed out of your Vorlanti account. Sign in "
                                             "again from the helper, or see " +
                                                 sandbox->base() + ".");
        // The link is taken out of the sentence, and the full stop that ends the sentence must not
        // become part of it.
        EXPECT_EQ(signedOut.refusal.link, sandbox->url());
        // A credential that was never issued gets a different text from one that was revoked.
        EXPECT_EQ(signedOutBy([&] { call("not-a-credential"); }).refusal.message,
                  "Vorlanti does not recognise this computer. Sign in again from the helper.");
    }
    EXPECT_EQ(state()["computers"][0]["signed_in"], false);

    // Signing in again links the same computer with a new credential; the old one stays signed out.
    const std::string again = signIn("hw-1");
    EXPECT_NE(again, credential);
    // The hardware id is the same as before, so the computer keeps its id and no second one
    // appears.
    EXPECT_EQ(server->computer(again).computerId, "computer-1");
    // The result is dropped on purpose: signedOutBy throws if the old credential still works.
    signedOutBy([&] { server->computer(credential); });
}

TEST_F(Sandbox, ScriptedFailuresAnswerTheNextCallsOfTheirEndpoint) {
    const std::string credential = signIn();
    admin("hold", holdBody("tidal-chorus", "0.9.1"));
    // The download case needs a real address, fetched before any failure is scripted.
    const Url archive = server->holdings(credential, std::nullopt)->plugins.at(0).downloads.at("vst3");
    // Reduces the outcome of a call to a number: the status the client reported, 401 for signed
    // out, and 0 for a call that succeeds.
    auto statusOf = [](const std::function<void()>& call) {
        try {
            call();
        } catch (const ServerError& error) {
            if (auto* status = std::get_if<ServerError::Status>(&error.value()))
                return status->code;
            if (std::holds_alternative<ServerError::SignedOut>(error.value()))
                return 401;
        }
        return 0;
    };
    struct Case {
        std::string endpoint;
        int status;
        std::function<void()> call;
    };
    // Even a scripted 200 counts as a failure: the client reports it as an error with code 200,
    // since a call that went through would give 0. In the token case the code is requested first
    // from an endpoint that still works, so just the poll meets the scripted answer.
    const std::vector<Case> cases = {
        {"plugins", 500, [&] { server->holdings(credential, std::nullopt); }},
        {"installs", 503, [&] { server->reportInstalls({"b"}, credential); }},
        {"computer", 404, [&] { server->computer(credential); }},
        {"push-token", 200, [&] { server->sendPushToken(std::array<std::uint8_t, 1>{1}, credential); }},
        {"codes", 200, [&] { server->startSignIn("hw-2", "Other"); }},
        {"token", 502, [&] { server->poll(server->startSignIn("hw-2", "Other")); }},
        {"downloads", 404,
         [&] {
             // A plain download returns its status instead of throwing, so it is turned into the
             // error that statusOf understands.
             if (int status = download(archive).response.status; status != 200)
                 throw ServerError::status(status);
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.endpoint);
        admin("fail", {{"endpoint", c.endpoint}, {"status", c.status}, {"count", 2}});
        EXPECT_EQ(statusOf(c.call), c.status);
        EXPECT_EQ(statusOf(c.call), c.status);
        // The third call shows that the count of 2 is used up and that the endpoint works again
        // without being reset.
        EXPECT_EQ(statusOf(c.call), 0) << "only the next two answers fail";
    }
    // Used-up scripts are removed from the state, not kept with a count of 0.
    EXPECT_TRUE(state()["failures"].empty());

    // A scripted 401 signs out with the detail it was given, less its leading code.
    admin("fail",
          {{"endpoint", "plugins"}, {"status", 401}, {"detail", "account-closed: The account was closed."}});
    // Without a count the script covers a single answer. The credential itself was not revoked, so
    // the same call goes through right after.
    EXPECT_EQ(signedOutBy([&] { server->holdings(credential, std::nullopt); }).refusal.message,
              "The account was closed.");
    EXPECT_TRUE(server->holdings(credential, std::nullopt));
}

TEST_F(Sandbox, ADelayedEndpointAnswersLateAndRequestsKeepTheirAgentAndTime) {
    const std::string credential = signIn();
    admin("delay", {{"endpoint", "plugins"}, {"seconds", 1}});
    // Wall-clock time, because it is compared below with the time the sandbox noted for the
    // request. The other measurements use the steady clock, which no clock adjustment can disturb.
    const auto asked = std::chrono::system_clock::now();
    server->holdings(credential, std::nullopt);
    EXPECT_GE(std::chrono::system_clock::now() - asked, std::chrono::seconds(1));
    // Other endpoints answer at once; 0 ends the delay.
    const auto again = std::chrono::steady_clock::now();
    server->computer(credential);
    admin("delay", {{"endpoint", "plugins"}, {"seconds", 0}});
    server->holdings(credential, std::nullopt);
    // Two calls fit into less than one delay, so neither of them can have waited for it.
    EXPECT_LT(std::chrono::steady_clock::now() - again, std::chrono::seconds(1));

    const json seen = state()["requests"];
    ASSERT_GE(seen.size(), 3u);
    // Admin calls are not listed among the requests. The last three are therefore the delayed
    // holdings, the computer call and the second holdings, which puts the delayed one third from
    // the end.
    const json& delayed = seen[seen.size() - 3];
    EXPECT_EQ(delayed["path"], "/api/helper/plugins");
    EXPECT_EQ(delayed["user_agent"], VORLANTI_USER_AGENT);
    const auto at =
        std::chrono::system_clock::time_point(std::chrono::milliseconds(delayed["at"].get<std::int64_t>()));
    // Two seconds either way leave room for rounding to milliseconds and for a slow start, whether
    // the time is noted on arrival or after the delay.
    EXPECT_LE(std::chrono::abs(at - asked), std::chrono::seconds(2));

    // Lowering the delay lets an answer that already waits go.
    admin("delay", {{"endpoint", "plugins"}, {"seconds", 3600}});
    const auto waiting = std::chrono::steady_clock::now();
    // The call blocks until the sandbox answers, so it needs a thread of its own while the test
    // lowers the delay. The catch matters because an exception that leaves a thread ends the whole
    // program.
    std::thread holdings([&] {
        try {
            server->holdings(credential, std::nullopt);
        } catch (...) { // a wait that did not end times the request out: the time below tells
        }
    });
    // Gives the request time to arrive and start waiting. If the delay were lowered first, the
    // call would just meet the new setting and prove nothing.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    admin("delay", {{"endpoint", "plugins"}, {"seconds", 0}});
    holdings.join();
    // Far below the 3600 seconds asked for, so the wait must have been ended early.
    EXPECT_LT(std::chrono::steady_clock::now() - waiting, std::chrono::seconds(30));
}

TEST_F(Sandbox, MalformedRequestsGet400AndTheSandboxCarriesOn) {
    const std::string credential = signIn();
    // The helper endpoints marked with these headers need a valid credential, otherwise a 401
    // would hide the 400 that the body should cause.
    const Headers authorized{{"Authorization", "Bearer " + credential}};
    struct Case {
        std::string method;
        std::string path;
        std::string body;
        Headers headers;
    };
    // Push tokens need an even number of lower-case hex digits, so both ABCD and abc are refused.
    // Bundle paths must be relative, stay inside the catalogue and exist, and a format may not
    // contain a slash. 18446744073709551615 is the largest unsigned 64-bit number, which would
    // turn into -1 if it were forced into a signed one.
    const std::vector<Case> cases = {
        {"POST", "api/helper/codes", "not json", {}},
        {"POST", "api/helper/codes", "[]", {}},
        {"POST", "api/helper/codes", R"({"hardware_id":5,"name":"Mac"})", {}},
        {"POST", "api/helper/codes", R"({"hardware_id":"","name":"Mac"})", {}},
        {"POST", "api/helper/codes", "{\"hardware_id\":\"hw\",\"name\":\"bad \xff utf-8\"}", {}},
        {"POST", "api/helper/token", "{}", {}},
        {"POST", "api/helper/token", R"({"device_code":null})", {}},
        {"PUT", "api/helper/push-token", R"({"token":"ABCD"})", authorized},
        {"PUT", "api/helper/push-token", R"({"token":"abc"})", authorized},
        {"PUT", "api/helper/push-token", R"({"token":12})", authorized},
        {"POST", "api/helper/installs", R"({"build_ids":"b-1"})", authorized},
        {"POST", "api/helper/installs", R"({"build_ids":[1]})", authorized},
        {"POST", "api/helper/installs", "{", authorized},
        {"POST", "admin/hold", R"({"plugin_id":"../x","build_id":"b","bundles":{}})", {}},
        {"POST", "admin/hold", R"({"plugin_id":"x","build_id":"b","bundles":{"au":"../../etc"}})", {}},
        {"POST", "admin/hold", R"({"plugin_id":"x","build_id":"b","bundles":{"au":"/etc"}})", {}},
        {"POST",
         "admin/hold",
         R"({"plugin_id":"x","build_id":"b","bundles":{"au":"missing/Foo.component"}})",
         {}},
        {"POST", "admin/hold", R"({"plugin_id":"x","build_id":"b","bundles":{"a/u":"tidal-chorus"}})", {}},
        {"POST", "admin/hold", R"({"plugin_id":"x","build_id":"b","bundles":["au"]})", {}},
        {"POST", "admin/hold", R"({"plugin_id":"x","build_id":"b","name":7,"bundles":{}})", {}},
        {"POST", "admin/withdraw", R"({"plugin_id":"x","reason":""})", {}},
        {"POST", "admin/approve", "{}", {}},
        {"POST", "admin/sign-out", R"({"computer_id":["computer-1"]})", {}},
        {"POST", "admin/fail", R"({"endpoint":"nowhere"})", {}},
        {"POST", "admin/fail", R"({"endpoint":"plugins","status":42})", {}},
        {"POST", "admin/fail", R"({"endpoint":"plugins","status":500.5})", {}},
        {"POST", "admin/fail", R"({"endpoint":"plugins","count":-1})", {}},
        {"POST", "admin/fail", R"({"endpoint":"plugins","count":18446744073709551615})", {}},
        {"POST", "admin/delay", R"({"endpoint":"nowhere","seconds":1})", {}},
        {"POST", "admin/delay", R"({"endpoint":"plugins","seconds":-1})", {}},
        {"POST", "activate", "user_code=BBBB-BBBB", {{"Content-Type", "application/x-www-form-urlencoded"}}},
    };
    for (const Case& c : cases) {
        Reply reply = send(c.method, c.path, c.body, c.headers);
        EXPECT_EQ(reply.response.status, 400) << c.path << " " << c.body << ": " << reply.body;
    }
    // Nothing of those reached the state.
    const json after = state();
    EXPECT_TRUE(after["plugins"].empty());
    EXPECT_TRUE(after["failures"].empty());
    // The sign-in made one computer, which still has no reports and no token although several of
    // the requests carried its credential.
    EXPECT_EQ(after["computers"][0]["reports"], json::array());
    EXPECT_TRUE(after["computers"][0]["push_token"].is_null());

    // Bytes that are not HTTP at all, and a path that is not UTF-8, which the requests seen must still show.
    int peer = ::socket(AF_INET, SOCK_STREAM, 0);
    // A plain socket is needed because the client can send just well-formed requests.
    sockaddr_in address{.sin_family = AF_INET,
                        .sin_port = htons(static_cast<std::uint16_t>(sandbox->port()))};
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::connect(peer, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    // The blank line at the end closes what the sandbox would read as the headers, so it can
    // answer at once instead of waiting for more.
    const std::string garbage = "\x16\x03\x01 not a request\r\n\r\n";
    ASSERT_EQ(::write(peer, garbage.data(), garbage.size()), static_cast<ssize_t>(garbage.size()));
    // "HTTP/1.1 400" is 12 characters long. MSG_WAITALL keeps reading until all of them are there,
    // even if they arrive in pieces.
    std::string answer(12, '\0');
    EXPECT_EQ(::recv(peer, answer.data(), answer.size(), MSG_WAITALL), 12);
    EXPECT_EQ(answer, "HTTP/1.1 400");
    ::close(peer);
    // %FF decodes to a byte that cannot stand in UTF-8, and so not in JSON either. The state shows
    // U+FFFD in its place, the three bytes ef bf bd looked for below.
    EXPECT_EQ(send("GET", "downloads/%FF/b/au.zip").response.status, 404);
    const json requests = state()["requests"];
    EXPECT_TRUE(std::any_of(requests.begin(), requests.end(), [](const json& seen) {
        return seen["path"] == "/downloads/\xEF\xBF\xBD/b/au.zip";
    })) << requests.dump();
    // The sandbox still serves the credential from the start of the test, so none of this stopped
    // it or lost its state.
    EXPECT_TRUE(server->holdings(credential, std::nullopt));
}

TEST_F(Sandbox, HandlesManyRequestsAtOnce) {
    const std::string credential = signIn();
    constexpr int workers = 4;
    constexpr int rounds = 20;
    std::vector<std::thread> threads;
    // Counted across threads and checked once at the end, after the joins.
    std::atomic<int> failures{0};
    for (int worker = 0; worker < workers; ++worker) {
        // worker is copied because the loop goes on changing it. The rest is captured by reference
        // and stays alive until the threads are joined.
        threads.emplace_back([&, worker] {
            try {
                for (int round = 0; round < rounds; ++round) {
                    json body = holdBody("ember-saturator", "2.3.0");
                    // Each worker holds a plug-in of its own, so no other thread can replace its
                    // build between the hold and the download. Each round brings a new build id,
                    // which replaces the worker's previous build.
                    body["plugin_id"] = "ember-" + std::to_string(worker);
                    body["build_id"] = "ember-" + std::to_string(worker) + "-" + std::to_string(round);
                    if (send("POST", "admin/hold", body.dump()).response.status != 200)
                        ++failures;
                    std::optional<Holdings> holdings = server->holdings(credential, std::nullopt);
                    // Holdings are shared by all workers, so each one looks for its own entry. The
                    // test for end() comes first in the condition below, which keeps a missing
                    // entry from being dereferenced.
                    auto own =
                        std::find_if(holdings->plugins.begin(), holdings->plugins.end(),
                                     [&](const HeldPlugin& p) { return p.pluginId == body["plugin_id"]; });
                    if (own == holdings->plugins.end() || own->buildId != body["build_id"] ||
                        download(own->downloads.at("au")).response.status != 200)
                        ++failures;
                    server->reportInstalls({body["build_id"]}, credential);
                }
            } catch (...) {
                // An exception may not leave the thread, so it counts as a failure and ends this
                // worker's rounds.
                ++failures;
            }
        });
    }
    for (std::thread& thread : threads)
        thread.join();
    EXPECT_EQ(failures, 0);
    const json after = state();
    // One plug-in remains for each worker, 4 in all, since later builds replaced earlier ones. The
    // reports add up instead: 4 workers times 20 rounds make 80 lists on the one computer.
    EXPECT_EQ(after["plugins"].size(), static_cast<std::size_t>(workers));
    EXPECT_EQ(after["computers"][0]["reports"].size(), static_cast<std::size_t>(workers * rounds));
}

TEST_F(Sandbox, CommandLine) {
    // A port asked for by number, found free a moment ago.
    int probe = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{.sin_family = AF_INET, .sin_port = 0};
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Binding to port 0 lets the system choose a free port, which getsockname then reads back. The
    // socket is closed again so that the sandbox can take that port.
    ASSERT_EQ(::bind(probe, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    socklen_t length = sizeof address;
    ASSERT_EQ(::getsockname(probe, reinterpret_cast<sockaddr*>(&address), &length), 0);
    ::close(probe);
    const int port = ntohs(address.sin_port);
    start({"--port", std::to_string(port)});
    EXPECT_EQ(sandbox->base(), "http://127.0.0.1:" + std::to_string(port) + "/");
    // Two groups of four characters and a hyphen, as in BBBB-BBBB, make 9.
    EXPECT_EQ(server->startSignIn("hw", "Mac").userCode.size(), 9u);

    // Starts from a command line that works, so the exit code can be put down to the extra words.
    auto with = [&](std::vector<std::string> extra) {
        std::vector<std::string> words = arguments();
        words.insert(words.end(), extra.begin(), extra.end());
        return words;
    };
    std::vector<std::string> keyIsACertificate = arguments();
    // Word 5 is the value of --key. The file exists and can be read, but it holds a certificate
    // and no key.
    keyIsACertificate[5] = (folder / "signer.pem").string();
    // Exit code 2 stands for a command line that is wrong in itself: missing, repeated or unknown
    // options, or a bad value such as 65536, one above the highest port. Exit code 1 stands for a
    // well-formed one whose files or folders cannot be used.
    const std::vector<std::pair<std::vector<std::string>, int>> cases = {
        {{}, 2},
        {{"--bundles", catalogue.string()}, 2},
        {with({"--port", "http"}), 2},
        {with({"--port", "65536"}), 2},
        {with({"--port"}), 2},
        {with({"--auto-approve", "--auto-approve"}), 2},
        {with({"--verbose"}), 2},
        {with({"--chain", (folder / "missing.pem").string()}), 1},
        {keyIsACertificate, 1},
        {arguments(folder / "nowhere"), 1},
    };
    for (const auto& [words, exitCode] : cases)
        EXPECT_EQ(SandboxProcess::exitCodeOf(VORLANTI_SANDBOX, words), exitCode)
            << ::testing::PrintToString(words);

    // A second sandbox on the port the first one listens on refuses it rather than sharing it.
    const test::ToolRun taken = test::runTool(VORLANTI_SANDBOX, with({"--port", std::to_string(port)}));
    EXPECT_EQ(taken.status, 1);
    // Nothing goes to standard output when the start fails; the reason goes to standard error.
    EXPECT_EQ(taken.out, "");
    EXPECT_NE(taken.err.find("cannot listen on 127.0.0.1:" + std::to_string(port)), std::string::npos)
        << taken.err;
    // And the first one still answers, with its own state.
    EXPECT_EQ(server->startSignIn("hw", "Mac").userCode.size(), 9u);
}

} // namespace
} // namespace vorlanti
