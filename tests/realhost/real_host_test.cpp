// What real music programs make of the demo catalogue once vorlanti-check has placed it, as the helper of
// this platform does, from the sandbox service: Ardour's VST3 scanner loads every placed .vst3, lilv's tools
// find every placed .lv2 and its module, a small LV2 host runs each one, and qtractor's plug-in scanner and a
// small CLAP host of our own load every placed .clap. A CLAP module that a host has loaded keeps running
// while the helper updates its file, and the withdrawn plug-in is gone for the host too.

#include "service/server.h"
#include "service/web.h"
#include "support/files.h"
#include "support/sandbox_process.h"
#include "support/temp_folder.h"
#include "support/test_authority.h"
#include "support/tool_run.h"

#include <chrono>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <thread>

namespace vorlanti {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using test::runTool;
using test::SandboxProcess;
using test::TempFolder;
using test::ToolRun;
using test::writeFile;

// Serves both as the sandbox's --bundles folder and as the base for each holdPath, so the bundles
// a hold.json names are looked up in the tree the body was read from.
const fs::path catalogue = VORLANTI_DEMO_CATALOGUE;
// Must be one value for both uses: the signing certificate is issued to this team, and
// vorlanti-check is told to expect it through --team.
const std::string team = "REALHOST01";

bool contains(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

// Every line of `text` that starts with `start`.
std::vector<std::string> linesStarting(const std::string& text, const std::string& start) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        if (line.starts_with(start))
            lines.push_back(line);
    return lines;
}

struct CataloguePlugin {
    std::string name;     // as hosts show it
    std::string bundle;   // the bundles' file name without the extension
    std::string uri;      // the LV2 plug-in's URI
    std::string holdPath; // its hold.json under the catalogue
};

// The size of this list is also the number of changes expected from the check, so a new entry
// raises that expectation with it.
const std::vector<CataloguePlugin> demo = {
    {"Driftwood Delay", "DriftwoodDelay", "https://vorlanti.example/plugins/driftwood-delay",
     "driftwood-delay/1.0.0/hold.json"},
    {"Ember Saturator", "EmberSaturator", "https://vorlanti.example/plugins/ember-saturator",
     "ember-saturator/2.3.0/hold.json"},
    {"Tidal Chorus", "TidalChorus", "https://vorlanti.example/plugins/tidal-chorus",
     "tidal-chorus/0.9.1/hold.json"},
};

// The sandbox serving a catalogue signed by a throw-away team, this computer signed in to it, and a home in
// which vorlanti-check places what the account holds, as the Linux helper does.
class Service {
public:
    explicit Service(const fs::path& bundles)
        : signer_(root_.issue(team)),
          sandbox_(VORLANTI_SANDBOX,
                   {"--bundles", bundles.string(), "--cert", (keys_ / "signer.pem").string(), "--key",
                    (keys_ / "signer.key").string(), "--auto-approve"}) {
        Server server(sandbox_.url(), web_);
        const SignInStep step = server.poll(server.startSignIn("hw-realhost", "Real Host"));
        if (!std::holds_alternative<SignInStep::SignedIn>(step.value))
            throw std::runtime_error("the sandbox did not sign this computer in");
        credential_ = std::get<SignInStep::SignedIn>(step.value).credential;
    }

    // Every program below runs in the temporary home: hosts keep caches and settings there, and find plug-ins
    // only where the helper put them.
    std::map<std::string, std::optional<std::string>> environment() const {
        return {
            {"HOME", home_.path().string()},
            {"XDG_CONFIG_HOME", (home_ / ".config").string()},
            {"XDG_DATA_HOME", (home_ / ".local/share").string()},
            {"XDG_CACHE_HOME", (home_ / ".cache").string()},
            {"LV2_PATH", {}},
            {"VST3_PATH", {}},
            {"CLAP_PATH", {}},
        };
    }
    const fs::path& home() const { return home_.path(); }

    // Posts a JSON body to the admin API; its status.
    int admin(const std::string& path, const std::string& body) {
        const Reply reply = web_->send(Request{.url = sandbox_.url("admin/" + path),
                                               .method = "POST",
                                               .headers = {{"Content-Type", "application/json"}},
                                               .body = body});
        EXPECT_EQ(reply.response.status, 200) << path << ": " << reply.body;
        return reply.response.status;
    }

    // One check of vorlanti-check in the home: what it changed.
    json check() {
        const ToolRun run = runTool(VORLANTI_CHECK,
                                    {"--server", sandbox_.base(), "--credential", credential_, "--anchors",
                                     (keys_ / "anchors.pem").string(), "--team", team, "--home",
                                     home_.path().string(), "--layout", "linux"},
                                    environment());
        EXPECT_EQ(run.status, 0) << run.out << run.err;
        return json::parse(run.out, nullptr, false);
    }

    int stop() { return sandbox_.stop(); }

private:
    // Written before the sandbox starts, which reads them.
    struct Keys {
        Keys(const test::TestAuthority& root, const test::Identity& signer) {
            writeFile(folder / "signer.pem", signer.certificate);
            writeFile(folder / "signer.key", signer.key);
            writeFile(folder / "anchors.pem", root.certificate());
        }
        TempFolder folder{"realhost-keys"};
    };

    const test::TestAuthority root_{"Real Host Root"};
    const test::Identity signer_;
    const Keys written_{root_, signer_};
    const fs::path& keys_ = written_.folder.path();
    TempFolder home_{"realhost-home"};
    SandboxProcess sandbox_;
    std::shared_ptr<Web> web_ = std::make_shared<Web>();
    std::string credential_;
};

// What qtractor's scanner says of the CLAP file at `path`: one "CLAP|name|...|path|index|hash" line per
// plug-in it loaded from it, nothing for a file it cannot load.
ToolRun clapScan(const Service& service, const fs::path& path) {
    return runTool(VORLANTI_CLAP_SCANNER, {}, service.environment(), "CLAP:" + path.string() + "\n");
}

TEST(RealHost, LoadsEveryPluginTheCheckPlaced) {
    Service service(catalogue);
    for (const CataloguePlugin& plugin : demo)
        ASSERT_EQ(service.admin("hold", test::readFile(catalogue / plugin.holdPath)), 200);
    const json outcome = service.check();
    EXPECT_EQ(outcome["failed"], json::array()) << outcome;
    EXPECT_EQ(outcome["changed"].size(), demo.size()) << outcome;
    const auto environment = service.environment();
    const fs::path& home = service.home();

    const ToolRun listed = runTool(VORLANTI_LV2LS, {}, environment);
    EXPECT_EQ(listed.status, 0) << listed.err;
    std::cout << "lv2ls:\n" << listed.out;

    for (const CataloguePlugin& plugin : demo) {
        SCOPED_TRACE(plugin.name);
        const fs::path vst3 = home / ".vst3" / (plugin.bundle + ".vst3");
        const fs::path lv2 = home / ".lv2" / (plugin.bundle + ".lv2");
        const fs::path clap = home / ".clap/Vorlanti" / (plugin.bundle + ".clap");

        auto scannerEnvironment = environment;
        scannerEnvironment["LD_LIBRARY_PATH"] = VORLANTI_ARDOUR_LIBRARIES;
        const ToolRun scan = runTool(VORLANTI_VST3_SCANNER, {vst3.string()}, scannerEnvironment);
        std::cout << "ardour-vst3-scanner " << vst3.string() << " (exit " << scan.status << "):\n"
                  << scan.out << scan.err;
        EXPECT_EQ(scan.status, 0);
        EXPECT_TRUE(contains(scan.out + scan.err, "Found Plugin: " + plugin.name));

        EXPECT_TRUE(contains(listed.out, plugin.uri + "\n"));
        const ToolRun info = runTool(VORLANTI_LV2INFO, {plugin.uri}, environment);
        EXPECT_EQ(info.status, 0) << info.err;
        const std::string binary = "file://" + (lv2 / (plugin.bundle + "_dsp.so")).string();
        EXPECT_TRUE(contains(info.out, "Binary:            " + binary)) << info.out;
        std::cout << "lv2info " << plugin.uri << ": " << info.out.substr(0, info.out.find("\tPort 0"))
                  << "\n";

        const ToolRun ran = runTool(VORLANTI_LV2_TEST_HOST, {lv2.string()}, environment);
        EXPECT_EQ(ran.status, 0) << ran.out << ran.err;
        std::cout << "lv2-test-host: " << ran.out;

        // The one file that hosts load, a regular file where they look.
        EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(clap)));
        const ToolRun clapScanned = clapScan(service, clap);
        std::cout << "qtractor_plugin_scan CLAP:" << clap.string() << " (exit " << clapScanned.status
                  << "):\n"
                  << clapScanned.out << clapScanned.err;
        const auto found = linesStarting(clapScanned.out, "CLAP|" + plugin.name + "|");
        ASSERT_EQ(found.size(), 1u) << clapScanned.out;
        EXPECT_TRUE(contains(found.front(), "|" + clap.string() + "|0|")) << found.front();

        const ToolRun hosted = runTool(VORLANTI_CLAP_TEST_HOST, {clap.string()}, environment);
        EXPECT_EQ(hosted.status, 0) << hosted.out << hosted.err;
        std::cout << "clap-test-host: " << hosted.out;
    }
    EXPECT_EQ(service.stop(), 0);
}

// A host that loaded a placed CLAP module and runs it while the helper updates the plug-in: the new file is
// moved in beside the loaded one, never written over it, so the host runs on and a fresh scan finds the new
// build. Once the build is withdrawn, the file is gone and the scanner finds nothing there.
TEST(RealHost, ALoadedClapModuleRunsOnThroughItsUpdateAndLeavesWithItsWithdrawal) {
    // The demo catalogue, with a second build of Driftwood Delay whose module differs from the first in its
    // last bytes (which a host's loader reads past).
    TempFolder bundles("realhost-catalogue");
    const fs::path first = "driftwood-delay/1.0.0/DriftwoodDelay.clap";
    const fs::path second = "driftwood-delay/1.0.1/DriftwoodDelay.clap";
    fs::create_directories(bundles / first.parent_path());
    fs::create_directories(bundles / second.parent_path());
    fs::copy(catalogue / first, bundles / first, fs::copy_options::recursive);
    fs::copy(catalogue / first, bundles / second, fs::copy_options::recursive);
    const fs::path module = "Contents/x86_64-linux/DriftwoodDelay.clap";
    const std::string updated = test::readFile(catalogue / first / module) + "build 1.0.1";
    writeFile(bundles / second / module, updated);
    const auto hold = [](const std::string& version, const fs::path& bundle) {
        return json{{"plugin_id", "driftwood-delay"},
                    {"build_id", "driftwood-delay-" + version},
                    {"name", "Driftwood Delay"},
                    {"bundles", {{"clap", bundle.string()}}}}
            .dump();
    };

    Service service(bundles.path());
    const fs::path placed = service.home() / ".clap/Vorlanti/DriftwoodDelay.clap";
    ASSERT_EQ(service.admin("hold", hold("1.0.0", first)), 200);
    EXPECT_EQ(service.check()["changed"], json::array({"Driftwood Delay"}));
    ASSERT_EQ(test::readFile(placed), test::readFile(catalogue / first / module));

    TempFolder signals("realhost-signals");
    ToolRun hosted{};
    std::thread host([&] {
        hosted = runTool(VORLANTI_CLAP_TEST_HOST,
                         {placed.string(), (signals / "ready").string(), (signals / "go").string()},
                         service.environment());
    });
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!fs::exists(signals / "ready") && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    const bool ready = fs::exists(signals / "ready");
    EXPECT_TRUE(ready) << "the host did not load the plug-in";

    if (ready) {
        EXPECT_EQ(service.admin("hold", hold("1.0.1", second)), 200);
        EXPECT_EQ(service.check()["changed"], json::array({"Driftwood Delay"}));
        EXPECT_EQ(test::readFile(placed), updated);
        const ToolRun scan = clapScan(service, placed);
        std::cout << "qtractor_plugin_scan after the update:\n" << scan.out << scan.err;
        EXPECT_EQ(linesStarting(scan.out, "CLAP|Driftwood Delay|").size(), 1u) << scan.out;
    }
    writeFile(signals / "go", "go");
    host.join();
    std::cout << "clap-test-host through the update (exit " << hosted.status << "):\n"
              << hosted.out << hosted.err;
    EXPECT_EQ(hosted.status, 0) << hosted.err;
    EXPECT_EQ(linesStarting(hosted.out, "ran again example.vorlanti.driftwood-delay").size(), 1u)
        << hosted.out;

    ASSERT_EQ(service.admin("withdraw", json{{"plugin_id", "driftwood-delay"},
                                             {"build_id", "driftwood-delay-1.0.1"},
                                             {"reason", "a fault"}}
                                            .dump()),
              200);
    EXPECT_EQ(service.check()["withdrawn"].size(), 1u);
    EXPECT_FALSE(fs::exists(fs::symlink_status(placed)));
    EXPECT_TRUE(fs::is_empty(placed.parent_path()));
    const ToolRun gone = clapScan(service, placed);
    EXPECT_EQ(gone.out, "");
    EXPECT_EQ(service.stop(), 0);
}

} // namespace
} // namespace vorlanti
