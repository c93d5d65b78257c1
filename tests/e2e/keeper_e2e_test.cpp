// The core end to end: one Keeper over a temporary home, against the sandbox service over real HTTP, with
// real downloads, the zip reader, real signatures and the real file layer.

#include "check/keeper.h"
#include "signing/signed_by_team.h"
#include "service/web.h"
#include "support/sandbox_process.h"
#include "support/temp_folder.h"
#include "support/test_authority.h"

#include <algorithm>
#include <fstream>
#include <gtest/gtest.h>
#include <map>
#include <nlohmann/json.hpp>

namespace vorlanti {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using test::SandboxProcess;
using test::TempFolder;

const fs::path catalogue = VORLANTI_CATALOGUE;
const std::string team = "E2ETEAM";

void writeFile(const fs::path& file, const std::string& bytes) {
    std::ofstream(file, std::ios::binary) << bytes;
}

std::string readFile(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

json holdBody(const std::string& plugin, const std::string& version) {
    return json::parse(readFile(catalogue / plugin / version / "hold.json"));
}

class KeeperEndToEnd : public ::testing::Test {
protected:
    void SetUp() override {
        test::TestAuthority root("End-to-end Root");
        const test::Identity signer = root.issue(team);
        writeFile(keys / "signer.pem", signer.certificate);
        writeFile(keys / "signer.key", signer.key);
        writeFile(keys / "anchors.pem", root.certificate());
        // The catalogue's bundles, beside which a test may make its own.
        fs::copy(catalogue, bundles.path(), fs::copy_options::recursive);

        sandbox = std::make_unique<SandboxProcess>(
            VORLANTI_SANDBOX, std::vector<std::string>{"--bundles", bundles.path().string(), "--cert",
                                                       (keys / "signer.pem").string(), "--key",
                                                       (keys / "signer.key").string(), "--auto-approve"});
        server = std::make_unique<Server>(sandbox->url(), web);

        SignInCode code = server->startSignIn("hw-e2e", "E2E Mac");
        SignInStep step = server->poll(code);
        ASSERT_TRUE(std::holds_alternative<SignInStep::SignedIn>(step.value));
        credential = std::get<SignInStep::SignedIn>(step.value).credential;
        computerId = server->computer(credential).computerId;

        signatures = std::make_shared<SignedByTeam>(team, TrustAnchors::fromPemFile(keys / "anchors.pem"));
        keeper = std::make_unique<Keeper>(*server, Installer(folders, web, signatures), credential);
    }

    void TearDown() override {
        if (sandbox) {
            EXPECT_EQ(sandbox->stop(), 0); // a clean exit: the sandbox's sanitizers found nothing either
        }
    }

    json admin(const std::string& verb, const json& body) {
        Reply reply = web->send(Request{.url = sandbox->url("admin/" + verb),
                                        .method = "POST",
                                        .headers = {{"Content-Type", "application/json"}},
                                        .body = body.dump()});
        EXPECT_EQ(reply.response.status, 200) << verb << ": " << reply.body;
        return json::parse(reply.body);
    }

    json state() { return json::parse(web->send(Request{.url = sandbox->url("admin/state")}).body); }

    // The reports this computer made so far, each the list of build identifiers it sent.
    json reports() {
        const json all = state();
        for (const json& computer : all["computers"]) {
            if (computer["computer_id"] == computerId) {
                return computer["reports"];
            }
        }
        return json();
    }

    // The last request the sandbox saw for the holdings: its status and the version it named, if any.
    std::pair<int, std::string> lastHoldingsFetch() {
        std::pair<int, std::string> last{0, ""};
        const json all = state();
        for (const json& seen : all["requests"]) {
            if (seen["path"] == "/api/helper/plugins") {
                last = {seen["status"].get<int>(), seen.value("if_none_match", "")};
            }
        }
        return last;
    }

    TempFolder keys{"vorlanti-e2e-keys"};
    TempFolder home{"vorlanti-e2e-home"};
    TempFolder bundles{"vorlanti-e2e-bundles"};
    Folders folders = Folders::macOS(home.path());
    std::shared_ptr<Web> web = std::make_shared<Web>();
    std::unique_ptr<SandboxProcess> sandbox;
    std::unique_ptr<Server> server;
    std::string credential;
    std::string computerId;
    std::shared_ptr<SignedByTeam> signatures;
    std::unique_ptr<Keeper> keeper;
};

TEST_F(KeeperEndToEnd, KeepsTheAccountsPluginsInPlaceCheckAfterCheck) {
    admin("hold", holdBody("driftwood-delay", "1.0.0"));
    admin("hold", holdBody("ember-saturator", "2.3.0"));
    const fs::path driftwood = folders.components.value() / "DriftwoodDelay.component";
    const fs::path ember = folders.vst3 / "EmberSaturator.vst3";

    // The first check fetches in full, places every plug-in in both formats and reports what is installed.
    Outcome first = keeper->check();
    EXPECT_EQ(first.changed, (std::vector<std::string>{"Driftwood Delay", "Ember Saturator"}));
    EXPECT_TRUE(first.failed.empty()) << first.reasons.at(0);
    EXPECT_EQ(keeper->held(), 2);
    EXPECT_TRUE(fs::is_directory(driftwood / "Contents"));
    EXPECT_TRUE(fs::is_directory(folders.vst3 / "DriftwoodDelay.vst3/Contents"));
    EXPECT_TRUE(fs::is_directory(ember / "Contents"));
    EXPECT_EQ(lastHoldingsFetch().second, "");
    EXPECT_EQ(reports(), json::parse(R"([["driftwood-delay-1.0.0","ember-saturator-2.3.0"]])"));

    // The next check sends the version and hears that nothing changed.
    EXPECT_EQ(keeper->check(), Outcome{});
    auto [status, version] = lastHoldingsFetch();
    EXPECT_EQ(status, 304);
    EXPECT_FALSE(version.empty());

    // A new build replaces the old one in place.
    const std::string before = readFile(driftwood / "Contents/Info.plist");
    admin("hold", holdBody("driftwood-delay", "1.1.0"));
    Outcome update = keeper->check();
    EXPECT_EQ(update.changed, std::vector<std::string>{"Driftwood Delay"});
    EXPECT_EQ(update.placed, std::vector<std::string>{"driftwood-delay-1.1.0"});
    EXPECT_NE(readFile(driftwood / "Contents/Info.plist"), before);
    EXPECT_FALSE(fs::exists(folders.components.value() / "DriftwoodDelay 2.component"));

    // A withdrawal removes the build and says so.
    admin("withdraw", {{"plugin_id", "ember-saturator"}, {"reason", "It clips at high sample rates."}});
    Outcome withdrawal = keeper->check();
    ASSERT_EQ(withdrawal.withdrawn.size(), 1u);
    EXPECT_EQ(withdrawal.withdrawn[0].displayName(), "Ember Saturator");
    EXPECT_EQ(withdrawal.withdrawn[0].reason, "It clips at high sample rates.");
    EXPECT_FALSE(fs::exists(ember));
    EXPECT_FALSE(fs::exists(folders.components.value() / "EmberSaturator.component"));
    EXPECT_EQ(keeper->held(), 1);

    // A bundle deleted by hand comes back at the next check, which asks for everything again.
    fs::remove_all(driftwood);
    Outcome repair = keeper->check();
    EXPECT_EQ(repair.changed, std::vector<std::string>{"Driftwood Delay"});
    EXPECT_TRUE(fs::is_directory(driftwood / "Contents"));
    EXPECT_EQ(lastHoldingsFetch(), (std::pair<int, std::string>{200, ""}));
}

// On a metered connection a plug-in whose archives come to more than the limit waits, neither placed nor
// failed, and asking its size costs one byte of each download (the servers here honour ranges, or not); the
// first check on an unmetered connection places it.
TEST_F(KeeperEndToEnd, OnAMeteredConnectionALargePluginWaitsAtTheCostOfAByte) {
    json body = holdBody("driftwood-delay", "1.0.0");
    body["bundles"].erase("au");
    admin("hold", body);
    const Holdings holdings = server->holdings(credential, std::nullopt).value();
    const Url download = holdings.plugins.at(0).downloads.at("vst3");
    const std::uint64_t size = web->send(Request{.url = download}).body.size();
    const auto sent = [&] { return state()["downloads"]["body_bytes"].get<std::uint64_t>(); };

    const InstallContext metered{.deferAbove = size - 1};
    for (bool ranges : {true, false}) {
        SCOPED_TRACE(ranges ? "ranges" : "no ranges");
        admin("downloads", {{"ranges", ranges}});
        const std::uint64_t before = sent();
        EXPECT_EQ(keeper->check(metered),
                  (Outcome{.deferred = {{.name = "Driftwood Delay", .bytes = size}}}));
        if (ranges) {
            EXPECT_LE(sent() - before, 1u); // the one byte asked for, if the server got to send it
        }
        EXPECT_FALSE(fs::exists(folders.vst3 / "DriftwoodDelay.vst3"));
        EXPECT_EQ(lastHoldingsFetch(), (std::pair<int, std::string>{200, ""}))
            << "the next check fetches whole";
    }

    const Outcome unmetered = keeper->check(InstallContext{.deferAbove = size});
    EXPECT_EQ(unmetered.changed, std::vector<std::string>{"Driftwood Delay"});
    EXPECT_TRUE(fs::is_directory(folders.vst3 / "DriftwoodDelay.vst3/Contents"));
}

// The demo catalogue here holds macOS builds: on Linux no host could load them, so none is placed or
// reported, and no Audio Unit is fetched. (The real-host test places the Linux builds.)
TEST_F(KeeperEndToEnd, OnLinuxAMacBuildIsNotPlacedAndNoAudioUnitIsFetched) {
    const Folders linuxFolders = Folders::linuxDesktop(home.path());
    Keeper onLinux(*server, Installer(linuxFolders, web, signatures), credential);
    admin("hold", holdBody("driftwood-delay", "1.0.0"));

    const Outcome first = onLinux.check();
    EXPECT_EQ(first.failed, std::vector<std::string>{"Driftwood Delay"});
    ASSERT_EQ(first.reasons.size(), 1u);
    EXPECT_TRUE(first.reasons[0].starts_with("Driftwood Delay: it is not made for this computer (Contents/"))
        << first.reasons[0];
    EXPECT_FALSE(fs::exists(home / ".vst3/DriftwoodDelay.vst3"));
    EXPECT_FALSE(fs::exists(home / "Library"));
    EXPECT_EQ(reports(), json::array());

    const json all = state();
    for (const json& seen : all["requests"]) {
        const std::string path = seen["path"];
        EXPECT_FALSE(path.starts_with("/downloads/") && !path.ends_with("/vst3.zip")) << path;
    }
}

// A download cut short is kept and resumed at the next attempt when the server still has the same file,
// and started over cleanly when it does not; every case ends with the bundle verified and placed and no
// partial left.
TEST_F(KeeperEndToEnd, ADownloadCutShortResumesWhereTheFileIsStillTheSame) {
    struct Case {
        std::string what;
        double cutAt;                // the fraction of the archive after which the first download breaks
        json meanwhile;              // posted to admin/downloads before the second attempt
        bool resumes;                // whether the second attempt sends only the rest
        std::string build = "1.0.0"; // the build held for the second attempt
        bool aged = false;           // whether the partial's note is made older than a week
    };
    const Case cases[] = {
        {"cut at 10%", 0.1, json::object(), true},
        {"cut at 90%", 0.9, json::object(), true},
        {"the validator changed meanwhile", 0.5, {{"validator", "rebuilt"}}, false},
        {"a server without ranges", 0.5, {{"ranges", false}}, false},
        {"a 416", 0.5, {{"range_fault", "416"}}, false},
        {"a wrong Content-Range", 0.5, {{"range_fault", "content-range"}}, false},
        {"a partial older than a week", 0.5, json::object(), false, "1.0.0", true},
        {"the holdings moved to another build", 0.5, json::object(), false, "1.1.0"},
    };
    int round = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const fs::path caseHome = home.path() / std::to_string(round++);
        // The catalogue's bundles are macOS builds, which only the macOS layout places; offered as VST3 alone,
        // each placing is one download.
        const Folders folders = Folders::macOS(caseHome);
        const Installer installer(folders, web, signatures);
        const auto hold = [&](const std::string& version) {
            json body = holdBody("driftwood-delay", version);
            body["bundles"].erase("au");
            admin("hold", body);
        };
        const auto holdings = [&] {
            std::optional<Holdings> held = server->holdings(credential, std::nullopt);
            return held.value();
        };
        const auto partials = [&] {
            std::vector<std::string> names;
            if (fs::exists(installer.partialsFolder()))
                for (const auto& entry : fs::directory_iterator(installer.partialsFolder()))
                    names.push_back(entry.path().extension().string());
            std::sort(names.begin(), names.end());
            return names;
        };
        const auto sent = [&] { return state()["downloads"]["body_bytes"].get<std::uint64_t>(); };

        admin("downloads",
              {{"ranges", true}, {"validator", ""}, {"cut_at", nullptr}, {"range_fault", nullptr}});
        hold("1.0.0");
        const Url address = holdings().plugins.at(0).downloads.at("vst3");
        const std::uint64_t size = web->send(Request{.url = address}).body.size();
        const auto cut = static_cast<std::uint64_t>(static_cast<double>(size) * c.cutAt);

        admin("downloads", {{"cut_at", cut}});
        const Outcome broken = installer.apply(holdings());
        EXPECT_EQ(broken.failed, std::vector<std::string>{"Driftwood Delay"});
        EXPECT_EQ(partials(), (std::vector<std::string>{".json", ".part"}));

        std::uint64_t kept = 0;
        for (const auto& entry : fs::directory_iterator(installer.partialsFolder()))
            if (entry.path().extension() == ".json")
                kept = json::parse(readFile(entry.path()))["resume_at"].get<std::uint64_t>();
        EXPECT_GT(kept, 0u);
        EXPECT_LE(kept, cut);

        admin("downloads", c.meanwhile);
        if (c.build != "1.0.0")
            hold(c.build);
        if (c.aged) {
            for (const auto& entry : fs::directory_iterator(installer.partialsFolder())) {
                if (entry.path().extension() != ".json")
                    continue;
                json note = json::parse(readFile(entry.path()));
                note["saved_at"] = note["saved_at"].get<std::int64_t>() - 8 * 24 * 3600;
                writeFile(entry.path(), note.dump());
            }
        }
        const std::uint64_t before = sent();
        const std::uint64_t rangedBefore = state()["downloads"]["ranged"].get<std::uint64_t>();
        const Outcome resumed = installer.apply(holdings());
        EXPECT_TRUE(resumed.failed.empty()) << resumed.reasons.at(0);
        EXPECT_EQ(resumed.placed, std::vector<std::string>{"driftwood-delay-" + c.build});
        EXPECT_TRUE(fs::is_directory(folders.vst3 / "DriftwoodDelay.vst3/Contents"));
        EXPECT_TRUE(partials().empty());
        if (c.resumes) {
            EXPECT_EQ(sent() - before, size - kept);
            EXPECT_EQ(state()["downloads"]["ranged"].get<std::uint64_t>(), rangedBefore + 1);
        } else if (c.build == "1.0.0") {
            EXPECT_GE(sent() - before, size);
        }
    }
}

// Every file under a folder, by its relative path: its permissions, size and a hash of its bytes.
std::map<std::string, std::string> filesUnder(const fs::path& folder) {
    std::map<std::string, std::string> files;
    for (const auto& item : fs::recursive_directory_iterator(folder)) {
        if (!item.is_regular_file())
            continue;
        const std::string bytes = readFile(item.path());
        files[fs::relative(item.path(), folder).string()] =
            std::to_string(static_cast<unsigned>(item.status().permissions())) + " " +
            std::to_string(bytes.size()) + " " + std::to_string(std::hash<std::string>()(bytes));
    }
    return files;
}

// An update of a plug-in whose earlier build is in place: where the server answers ranges exactly, only what
// changed is fetched; wherever it does not, the whole archive is. Either way the bundle placed is, file for
// file and bit for bit, the one a full placing of the new build gives.
TEST_F(KeeperEndToEnd, AnUpdateFetchesWhatChangedWhereTheServerAnswersRanges) {
    // Two builds of the delay, each with the same large sample beside its own module.
    std::string sample(3 << 20, '\0');
    std::uint32_t noise = 5;
    for (char& byte : sample) {
        noise = noise * 1664525u + 1013904223u;
        byte = static_cast<char>(noise >> 24);
    }
    for (const std::string version : {"1.0.0", "1.1.0"}) {
        const fs::path bundle = bundles.path() / "update" / version / "DriftwoodDelay.vst3";
        fs::create_directories(bundle.parent_path());
        fs::copy(catalogue / "driftwood-delay" / version / "DriftwoodDelay.vst3", bundle,
                 fs::copy_options::recursive);
        fs::create_directories(bundle / "Contents/Resources/Samples");
        writeFile(bundle / "Contents/Resources/Samples/Piano.bin", sample);
    }
    const auto hold = [&](const std::string& version) {
        admin("hold", {{"plugin_id", "delay"},
                       {"build_id", "delay-" + version},
                       {"name", "Delay"},
                       {"bundles", {{"vst3", "update/" + version + "/DriftwoodDelay.vst3"}}}});
        return server->holdings(credential, std::nullopt).value();
    };
    const auto counts = [&] {
        const json downloads = state()["downloads"];
        return std::pair{downloads["body_bytes"].get<std::uint64_t>(),
                         downloads["ranged"].get<std::uint64_t>()};
    };
    const auto scriptNone = [&] {
        admin("downloads",
              {{"ranges", true}, {"single_ranges", false}, {"validator", ""}, {"range_fault", nullptr}});
    };

    struct Case {
        std::string what;
        json script;          // posted to admin/downloads just before the update
        bool ranged;          // whether only what changed is fetched
        bool damaged = false; // whether the sample in place was changed by someone since it was placed
        int stopAt = 0; // a first update stopped at this progress report (none: 0), the next one finishes
    };
    const Case cases[] = {
        {"ranges answered", json::object(), true},
        {"only single ranges answered", {{"single_ranges", true}}, true},
        {"a file in place damaged: fetched, not copied", json::object(), true, true},
        {"stopped once its signature files came", json::object(), true, false, 1},
        {"stopped once its first changed files came", json::object(), true, false, 2},
        {"ranges ignored", {{"ranges", false}}, false},
        {"the validator changed between requests", {{"range_fault", "validator"}}, false},
        {"a 416", {{"range_fault", "416"}}, false},
        {"a range answered with the wrong Content-Range", {{"range_fault", "content-range"}}, false},
        {"a body shorter than its range", {{"range_fault", "short"}}, false},
        {"a body longer than its range", {{"range_fault", "long"}}, false},
    };
    int round = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        scriptNone();
        const Folders folders = Folders::macOS(home.path() / std::to_string(round++));
        const Installer installer(folders, web, signatures);
        ASSERT_EQ(installer.apply(hold("1.0.0")).placed, std::vector<std::string>{"delay-1.0.0"});
        const fs::path placed = folders.vst3 / "DriftwoodDelay.vst3";
        if (c.damaged)
            writeFile(placed / "Contents/Resources/Samples/Piano.bin", sample.substr(1) + "!");
        const Holdings holdings = hold("1.1.0");
        web->send(Request{.url = holdings.plugins.at(0).downloads.at("vst3")}); // the sandbox zips it once
        admin("downloads", c.script);
        if (c.stopAt > 0) {
            // Stopped, the update leaves the bundle in place as it was and nothing in staging, partials
            // included: what it fetched by ranges is not a download that could be resumed.
            const std::map<std::string, std::string> before = filesUnder(placed);
            std::stop_source stop;
            int reports = 0;
            const InstallContext stopping{.stop = stop.get_token(), .progress = [&](const InstallProgress&) {
                                              if (++reports == c.stopAt)
                                                  stop.request_stop();
                                          }};
            const Outcome stopped = installer.apply(holdings, stopping);
            EXPECT_TRUE(stopped.stopped);
            EXPECT_EQ(stopped.placed, std::vector<std::string>{});
            EXPECT_EQ(filesUnder(placed), before);
            std::vector<fs::path> left;
            if (fs::exists(installer.stagingFolder()))
                for (const auto& item : fs::recursive_directory_iterator(installer.stagingFolder()))
                    if (item.path() != installer.partialsFolder())
                        left.push_back(item.path());
            EXPECT_EQ(left, std::vector<fs::path>{});
        }
        const auto [sentBefore, rangedBefore] = counts();
        const Outcome outcome = installer.apply(holdings);
        const auto [sentAfter, rangedAfter] = counts();
        EXPECT_EQ(outcome.placed, std::vector<std::string>{"delay-1.1.0"})
            << testing::PrintToString(outcome.reasons);
        // The same archive placed in full, for comparison (the sandbox signs a build anew at each hold).
        scriptNone();
        const std::uint64_t size =
            web->send(Request{.url = holdings.plugins.at(0).downloads.at("vst3")}).body.size();
        const Folders reference = Folders::macOS(home.path() / ("reference" + std::to_string(round)));
        ASSERT_EQ(Installer(reference, web, signatures).apply(holdings).placed,
                  std::vector<std::string>{"delay-1.1.0"});
        EXPECT_EQ(filesUnder(placed), filesUnder(reference.vst3 / "DriftwoodDelay.vst3"));
        EXPECT_TRUE(filesUnder(placed).contains("Contents/Resources/Samples/Piano.bin"));
        if (c.ranged) {
            EXPECT_GE(rangedAfter - rangedBefore, 2u); // the tail, then the runs
            if (c.damaged)
                EXPECT_GT(sentAfter - sentBefore, sample.size());
            else
                EXPECT_LT(sentAfter - sentBefore, size / 4);
        } else {
            EXPECT_GE(sentAfter - sentBefore, size);
        }
        EXPECT_EQ(fs::exists(installer.stagingFolder())
                      ? std::distance(fs::directory_iterator(installer.stagingFolder()), {})
                      : 0,
                  0);
    }
}

TEST_F(KeeperEndToEnd, AFailedReportGoesOutAgainWithTheNextCheck) {
    admin("hold", holdBody("tidal-chorus", "0.9.1"));
    admin("fail", {{"endpoint", "installs"}, {"status", 500}, {"count", 1}});
    EXPECT_EQ(keeper->check().placed, std::vector<std::string>{"tidal-chorus-0.9.1"});
    EXPECT_EQ(reports(), json::array());

    EXPECT_EQ(keeper->check(), Outcome{}); // not modified, but the report goes out
    EXPECT_EQ(reports(), json::parse(R"([["tidal-chorus-0.9.1"]])"));
}

TEST_F(KeeperEndToEnd, ASignedOutComputerEndsInSignedOutWithTheServicesWords) {
    admin("hold", holdBody("tidal-chorus", "0.9.1"));
    keeper->check();
    admin("sign-out", {{"computer_id", computerId}});
    try {
        keeper->check();
        ADD_FAILURE() << "the check went through";
    } catch (const ServerError& error) {
        auto* signedOut = std::get_if<ServerError::SignedOut>(&error.value());
        ASSERT_NE(signedOut, nullptr) << error.errorDescription();
        EXPECT_FALSE(signedOut->refusal.message.empty());
        EXPECT_NE(signedOut->refusal.message, "sign in again"); // the service's own words
    }
    EXPECT_TRUE(fs::is_directory(folders.components.value() / "TidalChorus.component")); // nothing is removed
}

} // namespace
} // namespace vorlanti
