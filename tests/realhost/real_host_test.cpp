// What real music programs make of the demo catalogue once vorlanti-check has placed it, as the helper of
// this platform does, from the sandbox service: Ardour's VST3 scanner loads every placed .vst3, lilv's tools
// find every placed .lv2 and its module, and a small LV2 host runs each one.

#include "service/server.h"
#include "service/web.h"
#include "support/files.h"
#include "support/sandbox_process.h"
#include "support/temp_folder.h"
#include "support/test_authority.h"
#include "support/tool_run.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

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

// Control runs one way: hold the plug-ins, sign in, let the check place them, then point host
// programs at the result. The early steps use ASSERT because nothing after them means anything
// once one has failed.
TEST(RealHost, LoadsEveryPluginTheCheckPlaced) {
    TempFolder keys("realhost-keys");
    TempFolder home("realhost-home");
    const test::TestAuthority root("Real Host Root");
    const test::Identity signer = root.issue(team);
    writeFile(keys / "signer.pem", signer.certificate);
    writeFile(keys / "signer.key", signer.key);
    writeFile(keys / "anchors.pem", root.certificate());

    // The sandbox reads the key files as it starts, so they are written first. With --auto-approve
    // nobody has to confirm the sign-in below.
    SandboxProcess sandbox(VORLANTI_SANDBOX,
                           {"--bundles", catalogue.string(), "--cert", (keys / "signer.pem").string(),
                            "--key", (keys / "signer.key").string(), "--auto-approve"});
    auto web = std::make_shared<Web>();
    for (const CataloguePlugin& plugin : demo) {
        // The hold.json is posted byte for byte, so the file in the catalogue is itself the
        // request body under test.
        const Reply reply = web->send(Request{.url = sandbox.url("admin/hold"),
                                              .method = "POST",
                                              .headers = {{"Content-Type", "application/json"}},
                                              .body = test::readFile(catalogue / plugin.holdPath)});
        ASSERT_EQ(reply.response.status, 200) << reply.body;
    }
    Server server(sandbox.url(), web);
    // One poll is enough, since the sandbox approves by itself; without the flag this step would
    // be Waiting and the next line would stop the test.
    const SignInStep step = server.poll(server.startSignIn("hw-realhost", "Real Host"));
    ASSERT_TRUE(std::holds_alternative<SignInStep::SignedIn>(step.value));
    const std::string credential = std::get<SignInStep::SignedIn>(step.value).credential;

    // Every program below runs in the temporary home: hosts keep caches and settings there.
    const std::map<std::string, std::optional<std::string>> environment = {
        {"HOME", home.path().string()},
        {"XDG_CONFIG_HOME", (home / ".config").string()},
        {"XDG_DATA_HOME", (home / ".local/share").string()},
        {"XDG_CACHE_HOME", (home / ".cache").string()},
        {"LV2_PATH", {}},
        {"VST3_PATH", {}},
    };
    const ToolRun check = runTool(VORLANTI_CHECK,
                                  {"--server", sandbox.base(), "--credential", credential, "--anchors",
                                   (keys / "anchors.pem").string(), "--team", team, "--home",
                                   home.path().string(), "--layout", "linux"},
                                  environment);
    ASSERT_EQ(check.status, 0) << check.out << check.err;
    // Parsed only after the exit status was asserted, so a failed run shows its output instead of
    // a JSON parse error.
    const json outcome = json::parse(check.out);
    EXPECT_EQ(outcome["failed"], json::array()) << check.out;
    // The home starts empty, so each of the three demo plug-ins has to count as a change.
    EXPECT_EQ(outcome["changed"].size(), demo.size()) << check.out;

    // Run once before the loop, after everything is placed; each plug-in is then looked up in this
    // one listing.
    const ToolRun listed = runTool(VORLANTI_LV2LS, {}, environment);
    EXPECT_EQ(listed.status, 0) << listed.err;
    std::cout << "lv2ls:\n" << listed.out;

    for (const CataloguePlugin& plugin : demo) {
        SCOPED_TRACE(plugin.name);
        const fs::path vst3 = home / ".vst3" / (plugin.bundle + ".vst3");
        const fs::path lv2 = home / ".lv2" / (plugin.bundle + ".lv2");

        // A copy, so that Ardour's libraries are put in front of the scanner alone and the LV2
        // tools keep loading their own.
        auto scannerEnvironment = environment;
        scannerEnvironment["LD_LIBRARY_PATH"] = VORLANTI_ARDOUR_LIBRARIES;
        const ToolRun scan = runTool(VORLANTI_VST3_SCANNER, {vst3.string()}, scannerEnvironment);
        std::cout << "ardour-vst3-scanner " << vst3.string() << " (exit " << scan.status << "):\n"
                  << scan.out << scan.err;
        EXPECT_EQ(scan.status, 0);
        // Both streams are searched, so it does not matter which one the scanner reports on.
        EXPECT_TRUE(contains(scan.out + scan.err, "Found Plugin: " + plugin.name));

        // The newline ties the match to the end of a line; a longer URI that merely begins with
        // this one would not pass.
        EXPECT_TRUE(contains(listed.out, plugin.uri + "\n"));
        const ToolRun info = runTool(VORLANTI_LV2INFO, {plugin.uri}, environment);
        EXPECT_EQ(info.status, 0) << info.err;
        // For Driftwood Delay this ends in .lv2/DriftwoodDelay.lv2/DriftwoodDelay_dsp.so, which
        // shows lilv resolved the module inside the placed bundle and not in some other LV2
        // folder.
        const std::string binary = "file://" + (lv2 / (plugin.bundle + "_dsp.so")).string();
        EXPECT_TRUE(contains(info.out, "Binary:            " + binary)) << info.out;
        // Prints the part before the first port. If there is no such text, find gives npos and
        // substr keeps the whole output.
        std::cout << "lv2info " << plugin.uri << ": " << info.out.substr(0, info.out.find("\tPort 0"))
                  << "\n";

        const ToolRun ran = runTool(VORLANTI_LV2_TEST_HOST, {lv2.string()}, environment);
        EXPECT_EQ(ran.status, 0) << ran.out << ran.err;
        std::cout << "lv2-test-host: " << ran.out;
    }
    EXPECT_EQ(sandbox.stop(), 0);
}

} // namespace
} // namespace vorlanti
