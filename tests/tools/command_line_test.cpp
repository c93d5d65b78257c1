/*
 * Runs the helper and the three command-line tools as separate processes and judges them by exit
 * status, by pieces of standard output and error, and by what they leave on disk. Most tests walk
 * a table of cases, each giving arguments and expected results, and pass every row through the
 * same run-and-compare loop. The helper runs inside a throwaway home whose listing is compared
 * before and after; the other tools share a fixture that issues certificates and keys into a
 * temporary folder. The longest test also starts a sandbox service, signs in to it once and uses
 * that credential for a series of checks, so the order of its rows matters.
 */
#include "service/server.h"
#include "service/web.h"
#include "support/files.h"
#include "support/killed_change.h"
#include "support/sandbox_process.h"
#include "support/temp_folder.h"
#include "support/test_authority.h"
#include "support/tool_run.h"
#include "vorlanti_version.h"

#include <algorithm>
#include <fcntl.h>
#include <filesystem>
#include <functional>
#include <gtest/gtest.h>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <sys/file.h>
#include <unistd.h>
#include <vector>

namespace vorlanti {
namespace {

namespace fs = std::filesystem;
using test::runTool;
using test::TempFolder;
using test::ToolRun;
using test::writeFile;
using Variables = std::map<std::string, std::optional<std::string>>;

// An empty part is found at position 0 of any text, so a table row that leaves its expected output
// as "" makes no claim about that stream.
bool contains(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

// Every entry under a folder with its kind, size and change time: equal listings mean nothing was made,
// removed or written.
std::map<std::string, std::string> listing(const fs::path& root) {
    // The map sorts by relative path, so two listings compare equal whatever order the iterator
    // visits the entries in.
    std::map<std::string, std::string> entries;
    for (const fs::directory_entry& entry : fs::recursive_directory_iterator(root)) {
        // The status is that of the entry itself, so a symbolic link is recorded as a link and not
        // as the thing it points to.
        const fs::file_status status = entry.symlink_status();
        std::string what = std::to_string(static_cast<int>(status.type()));
        // Only regular files are asked for a size; for a folder, file_size has no portable answer
        // and may throw.
        if (fs::is_regular_file(status))
            what += " " + std::to_string(entry.file_size());
        // The time catches a file rewritten with the same content. Creating and deleting a file
        // inside a subfolder shows too, because both steps change that subfolder's own time.
        what += " " + std::to_string(entry.last_write_time().time_since_epoch().count());
        entries[fs::relative(entry.path(), root).string()] = what;
    }
    return entries;
}

// A home and the XDG folders in it, with something in each, as the helper's environment.
struct Home {
    // Declared before the variables because the constructor reads its path to fill them; the
    // folder must live as long as any run that uses those variables.
    TempFolder folder{"command-line-home"};
    Variables variables;

    Home() {
        const fs::path root = folder.path();
        writeFile(root / ".config/Vorlanti/Helper.conf", "[General]\nserver=http://127.0.0.1:9/\n");
        writeFile(root / ".local/share/keep", "");
        writeFile(root / ".cache/keep", "");
        fs::create_directories(root / "runtime");
        // The XDG rules want the runtime folder open to its owner alone, and Qt warns about other
        // permissions. Such a warning would be an extra line on standard error, where failing runs
        // are held to exactly one.
        fs::permissions(root / "runtime", fs::perms::owner_all);
        // TMPDIR points inside the home as well, so a temporary file left behind by the helper
        // appears in the listing and not somewhere unnoticed.
        variables = {{"HOME", root.string()},
                     {"XDG_CONFIG_HOME", (root / ".config").string()},
                     {"XDG_DATA_HOME", (root / ".local/share").string()},
                     {"XDG_CACHE_HOME", (root / ".cache").string()},
                     {"XDG_RUNTIME_DIR", (root / "runtime").string()},
                     {"TMPDIR", (root / "runtime").string()}};
    }
    // Works on a copy, so the home's own set stays as built. An entry in more replaces one of the
    // same name, and an entry without a value is passed on as such, which is how the cases take
    // DISPLAY or the bus address away.
    Variables with(const Variables& more) const {
        Variables all = variables;
        for (const auto& [name, value] : more)
            all[name] = value;
        return all;
    }
};

TEST(HelperCommandLine, AnswersWithoutTouchingTheDisk) {
    struct Case {
        const char* name;
        std::vector<std::string> arguments;
        Variables environment;
        int status;
        std::string out; // a part of standard output
        std::string err; // a part of standard error
    };
    // The newline belongs to the expected text: it pins the end of the version, so anything
    // printed after it on the same line fails the match.
    const std::string version = std::string("vorlanti-helper ") + VORLANTI_VERSION + "\n";
    const Variables desktop = {{"QT_QPA_PLATFORM", "offscreen"}};
    // With all of these cleared, nothing from the desktop the tests happen to run on can help, and
    // a platform can come only from the arguments.
    const Variables noDesktop = {
        {"DISPLAY", {}}, {"WAYLAND_DISPLAY", {}}, {"QT_QPA_PLATFORM", {}}, {"DBUS_SESSION_BUS_ADDRESS", {}}};
    // Status 0 is an answer, 2 a command line that is refused, and 1 a sound command line in
    // surroundings the helper cannot start in. The rows also fix the order of the last kind: the
    // display is examined before the session bus, so a run that gets as far as "no session bus"
    // has accepted its platform.
    const std::vector<Case> cases = {
        {"help", {"--help"}, desktop, 0, "Usage: ", ""},
        {"help with no desktop at all",
         {"--help"},
         {{"DISPLAY", {}}, {"DBUS_SESSION_BUS_ADDRESS", {}}},
         0,
         "--version",
         ""},
        {"version", {"--version"}, desktop, 0, version, ""},
        {"unknown option", {"--server=http://x/"}, desktop, 2, "", "Unknown option 'server'"},
        {"an argument", {"extra"}, desktop, 2, "", "unexpected argument extra"},
        {"no display",
         {},
         {{"DISPLAY", {}}, {"WAYLAND_DISPLAY", {}}, {"QT_QPA_PLATFORM", {}}},
         1,
         "",
         "vorlanti-helper: no display"},
        {"a display that cannot be reached",
         {},
         {{"DISPLAY", ":4711"}, {"WAYLAND_DISPLAY", {}}, {"QT_QPA_PLATFORM", "xcb"}},
         1,
         "",
         "vorlanti-helper: cannot open the display"},
        {"no session bus",
         {},
         {{"QT_QPA_PLATFORM", "offscreen"}, {"DBUS_SESSION_BUS_ADDRESS", {}}},
         1,
         "",
         "vorlanti-helper: no session bus"},
        // Qt's own options work as Qt documents them, with one dash or two: with no display at all, the
        // offscreen platform they name gets as far as the missing bus.
        {"-platform", {"-platform", "offscreen"}, noDesktop, 1, "", "vorlanti-helper: no session bus"},
        {"--platform", {"--platform", "offscreen"}, noDesktop, 1, "", "vorlanti-helper: no session bus"},
        {"-platform without its value", {"-platform"}, noDesktop, 2, "", "Missing value after '-platform'"},
        {"-platform=",
         {"-platform=offscreen"},
         noDesktop,
         2,
         "",
         "give -platform and its value as two words"},
        {"a Qt option it does not offer", {"-qwindowgeometry", "1x1"}, desktop, 2, "", "'qwindowgeometry'"},
        {"help-all", {"--help-all"}, desktop, 0, "  --platform <name[:options]>", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each row gets a fresh home, and its listing is taken after the home is filled and before
        // the tool starts, so any difference afterwards comes from that one run.
        Home home;
        const auto before = listing(home.folder.path());
        const ToolRun run = runTool(VORLANTI_HELPER, c.arguments, home.with(c.environment));
        EXPECT_EQ(run.status, c.status) << run.err;
        EXPECT_TRUE(contains(run.out, c.out)) << run.out;
        EXPECT_TRUE(contains(run.err, c.err)) << run.err;
        // A failed start must say its one sentence and nothing else; a library's warning beside it
        // would raise the count of newlines to 2.
        if (c.status == 1) {
            EXPECT_EQ(std::count(run.err.begin(), run.err.end(), '\n'), 1) << run.err;
        }
        // No settings, no support folder, no autostart entry, no lock.
        EXPECT_EQ(listing(home.folder.path()), before);
    }
    // --help shows the helper's own options; Qt's are left to --help-all.
    const ToolRun help = runTool(VORLANTI_HELPER, {"--help"}, Home().with(desktop));
    EXPECT_TRUE(contains(help.out, "--help-all")) << help.out;
    // This looks for the bare word, so the helper's own option descriptions cannot use "platform"
    // either without failing here.
    EXPECT_FALSE(contains(help.out, "platform")) << help.out;
}

// Gives each test a fresh folder with a certificate, its key, a key that does not belong to it,
// and the root certificate that anchors them.
class Tools : public ::testing::Test {
protected:
    void SetUp() override {
        const test::TestAuthority authority("Command Line Root");
        const test::Identity signer = authority.issue("CMDLINE001");
        // Issued by the same authority under the same name as the signer, so other.key is a
        // well-formed key whose only fault is that it does not match signer.pem. That leaves the
        // mismatch as the one reason to refuse it.
        const test::Identity other = authority.issue("CMDLINE001");
        writeFile(folder / "signer.pem", signer.certificate);
        writeFile(folder / "signer.key", signer.key);
        writeFile(folder / "other.key", other.key);
        writeFile(folder / "anchors.pem", authority.certificate());
    }
    // Only builds the path and does not look whether the file exists, which is why it can also
    // name a file that is meant to be missing.
    std::string file(const std::string& name) const { return (folder / name).string(); }

    TempFolder folder{"command-line"};
};

TEST_F(Tools, AnswerHelpAndVersionAndNameWhatIsWrong) {
    struct Case {
        const char* program;
        std::vector<std::string> arguments;
        int status;
        std::string out;
        std::string err;
    };
    const std::string missing = file("missing.pem");
    // Help goes to standard output with status 0. A wrong command line gives status 2 and the
    // usage on standard error; the "\nusage:" in the expected text means the message ends right
    // after the option it names. Status 1 is for options that are well formed but name files that
    // cannot be used.
    const std::vector<Case> cases = {
        {VORLANTI_CHECK, {"--help"}, 0, "usage: vorlanti-check", ""},
        {VORLANTI_SANDBOX, {"--help"}, 0, "usage: vorlanti-sandbox", ""},
        {VORLANTI_CODESIGN, {"--help"}, 0, "usage: vorlanti-codesign", ""},
        {VORLANTI_CODESIGN, {"sign", "--help"}, 0, "usage: vorlanti-codesign", ""},
        {VORLANTI_CHECK, {"--version"}, 0, std::string("vorlanti-check ") + VORLANTI_VERSION + "\n", ""},
        {VORLANTI_SANDBOX, {"--version"}, 0, std::string("vorlanti-sandbox ") + VORLANTI_VERSION + "\n", ""},
        {VORLANTI_CODESIGN,
         {"--version"},
         0,
         std::string("vorlanti-codesign ") + VORLANTI_VERSION + "\n",
         ""},
        // A misspelt option is named, not the option it was meant to be.
        {VORLANTI_CHECK, {"--sever", "http://127.0.0.1:9/"}, 2, "", "unknown option --sever\nusage:"},
        {VORLANTI_SANDBOX, {"--bundels", "x", "--cert", "c"}, 2, "", "unknown option --bundels\nusage:"},
        {VORLANTI_CODESIGN, {"sign", "--crt", "c", "--key", "k", "p"}, 2, "", "unknown option --crt\nusage:"},
        {VORLANTI_CHECK, {"--server", "http://127.0.0.1:9/"}, 2, "", "--credential is missing\nusage:"},
        // A file that is not there cannot be read; it does not "hold no certificate".
        {VORLANTI_CHECK,
         {"--server", "http://127.0.0.1:9/", "--credential", "c", "--team", "T", "--anchors", missing},
         1,
         "",
         missing + ": cannot be read (No such file or directory)"},
        {VORLANTI_CODESIGN, {"verify", "--anchors", missing, file("signer.pem")}, 1, "", ": cannot be read"},
        {VORLANTI_SANDBOX,
         {"--bundles", VORLANTI_CATALOGUE, "--cert", missing, "--key", file("signer.key")},
         1,
         "",
         missing + ": cannot be read"},
        // The sandbox refuses a key of another certificate at once, rather than failing every download.
        {VORLANTI_SANDBOX,
         {"--bundles", VORLANTI_CATALOGUE, "--cert", file("signer.pem"), "--key", file("other.key")},
         1,
         "",
         "not the private key of"},
        {VORLANTI_CODESIGN,
         {"sign", "--cert", file("signer.pem"), "--key", file("other.key"), file("anchors.pem")},
         1,
         "",
         "not the private key of"},
    };
    for (const Case& c : cases) {
        // These rows have no name of their own, so the argument list identifies the one that
        // failed.
        SCOPED_TRACE(::testing::PrintToString(c.arguments));
        const ToolRun run = runTool(c.program, c.arguments);
        EXPECT_EQ(run.status, c.status) << run.err;
        EXPECT_TRUE(contains(run.out, c.out)) << run.out;
        EXPECT_TRUE(contains(run.err, c.err)) << run.err;
        // These runs fail on their files before any check begins, so standard output stays empty.
        // A check that did begin reports its error there as JSON, as the next test expects.
        if (c.status == 1) {
            EXPECT_EQ(run.out, "");
        }
    }
}

TEST_F(Tools, CheckRemovesItsTemporaryHomeUnlessToldToKeepIt) {
    // Starts empty and serves only this test, so whatever is found in it afterwards was left by
    // the tool.
    TempFolder temporary("command-line-tmp");
    // Nothing listens on the discard port, so the check fails at once, after the home was made.
    const std::vector<std::string> arguments = {
        "--server", "http://127.0.0.1:9/", "--credential",     "c", "--team",
        "T",        "--anchors",           file("anchors.pem")};
    // No --home is given, so the tool makes one of its own, and TMPDIR decides where.
    const Variables environment = {{"TMPDIR", temporary.path().string()}};

    ToolRun run = runTool(VORLANTI_CHECK, arguments, environment);
    EXPECT_EQ(run.status, 1) << run.err;
    EXPECT_TRUE(contains(run.out, "{\"error\":")) << run.out;
    EXPECT_TRUE(fs::is_empty(temporary.path()));

    std::vector<std::string> keeping = arguments;
    keeping.push_back("--keep-home");
    run = runTool(VORLANTI_CHECK, keeping, environment);
    EXPECT_EQ(run.status, 1) << run.err;
    std::vector<fs::path> kept;
    for (const fs::directory_entry& entry : fs::directory_iterator(temporary.path()))
        kept.push_back(entry.path());
    // Exactly one entry means the home was kept and no other temporary file was. It has to be an
    // ASSERT, since front() on an empty vector is undefined.
    ASSERT_EQ(kept.size(), 1u);
    EXPECT_TRUE(contains(run.err, "the home is kept in " + kept.front().string())) << run.err;
    EXPECT_TRUE(fs::is_directory(kept.front()));
}

// Status 0 means everything went well, 3 that the check ran but a plug-in was refused or failed, 1
// that the check could not be carried out, and 2 that the command line was refused.
TEST_F(Tools, CheckExitSaysHowTheCheckEnded) {
    // With --auto-approve no person has to confirm the sign-in, so the single poll further down
    // can already return the credential.
    test::SandboxProcess sandbox(VORLANTI_SANDBOX,
                                 {"--bundles", VORLANTI_CATALOGUE, "--cert", file("signer.pem"), "--key",
                                  file("signer.key"), "--auto-approve"});
    auto web = std::make_shared<Web>();
    // A failed ASSERT leaves only this lambda, not the test around it: the failure is recorded and
    // the test goes on. ASSERT also requires the lambda to return nothing.
    auto admin = [&](const std::string& verb, const nlohmann::json& body) {
        const Reply reply = web->send(Request{.url = sandbox.url("admin/" + verb),
                                              .method = "POST",
                                              .headers = {{"Content-Type", "application/json"}},
                                              .body = body.dump()});
        ASSERT_EQ(reply.response.status, 200) << verb << ": " << reply.body;
    };
    // Every build of the catalogue, in order: each plug-in ends up held in its last one.
    std::vector<fs::path> holds;
    for (const fs::directory_entry& entry : fs::recursive_directory_iterator(VORLANTI_CATALOGUE))
        if (entry.path().filename() == "hold.json")
            holds.push_back(entry.path());
    // Folder iteration has no fixed order, so without the sort a different build could be the last
    // one held. Names compare as text: a folder called 10 comes before one called 2.
    std::sort(holds.begin(), holds.end());
    // Stops here if the catalogue has no holds, since the rows below would otherwise fail for a
    // reason that is hard to see.
    ASSERT_FALSE(holds.empty());
    for (const fs::path& hold : holds)
        admin("hold", nlohmann::json::parse(test::readFile(hold)));
    const Server server(sandbox.url(), web);
    const SignInStep step = server.poll(server.startSignIn("hw-check", "Check"));
    // Points into step, so step has to stay alive and unchanged for as long as the lambdas below
    // read the credential.
    const auto* signedIn = std::get_if<SignInStep::SignedIn>(&step.value);
    ASSERT_NE(signedIn, nullptr);

    TempFolder homes("command-line-homes");
    // A plain file where a folder would be needed; the last check of this test asks for a home
    // beneath it.
    writeFile(homes / "a-file", "");
    auto check = [&](const std::string& server, const std::string& team, const fs::path& home,
                     std::vector<std::string> more = {}) {
        std::vector<std::string> arguments = {
            "--server", server, "--credential", signedIn->credential, "--anchors", file("anchors.pem"),
            "--team",   team,   "--home",       home.string(),        "--layout",  "macos"};
        // The sandbox's catalogue holds macOS builds, which only the macOS layout places.
        arguments.insert(arguments.end(), more.begin(), more.end());
        return runTool(VORLANTI_CHECK, arguments);
    };
    struct Case {
        const char* name;
        // Runs just before the row's tool, not when the table is built, so a change to the sandbox
        // does not reach the rows above it.
        std::function<void()> before;
        std::string server;
        std::string team;
        std::vector<std::string> more;
        int status;
        std::string err; // a part of standard error
    };
    const std::string ours = "CMDLINE001";
    // The rows share one sandbox and one credential, so their order counts. The sign-out ends the
    // credential's use and therefore comes after the rows that need it; the rows below it are
    // refused for their address before a request is sent. The injected 500 has a count of 1, and
    // that one failed download is enough for status 3.
    const std::vector<Case> cases = {
        {"every plug-in placed, then nothing to do", [] {}, sandbox.base(), ours, {"--checks", "2"}, 0, ""},
        {"every plug-in refused: signed by another team", [] {}, sandbox.base(), "OTHERTEAM", {}, 3, ""},
        {"one download fails",
         [&] {
             admin("fail", {{"endpoint", "downloads"}, {"status", 500}, {"count", 1}});
         },
         sandbox.base(),
         ours,
         {},
         3,
         ""},
        {"nothing listens", [] {}, "http://127.0.0.1:9/", ours, {}, 1, ""},
        {"signed out",
         [&] {
             admin("sign-out", {{"computer_id", server.computer(signedIn->credential).computerId}});
         },
         sandbox.base(),
         ours,
         {},
         1,
         ""},
        // Addresses no request would be sent to are a mistake in the command line, named as such.
        {"not an address",
         [] {},
         "vorlanti.example",
         ours,
         {},
         2,
         "--server vorlanti.example is not an absolute URL"},
        {"not http", [] {}, "ftp://127.0.0.1/", ours, {}, 2, "--server ftp://127.0.0.1/: "},
        {"plain http to another computer",
         [] {},
         "http://vorlanti.example/",
         ours,
         {},
         2,
         "--server http://vorlanti.example/: "},
        {"no host", [] {}, "https:///v1/", ours, {}, 2, "--server https:///v1/"},
    };
    int round = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        c.before();
        // Rows get homes "1", "2" and so on, so a plug-in placed by one row cannot turn the next
        // into a check with nothing to do. The folder is not created here, because the test for
        // status 2 relies on it not existing.
        const fs::path home = homes / std::to_string(++round);
        const ToolRun run = check(c.server, c.team, home, c.more);
        EXPECT_EQ(run.status, c.status) << run.out << run.err;
        EXPECT_TRUE(contains(run.err, c.err)) << run.err;
        if (c.status == 2) {
            EXPECT_EQ(run.out, "");
            EXPECT_FALSE(fs::exists(home)) << "a refused command line touched the home";
        }
    }

    // A home that cannot be made is named by its option, not by the library's words alone.
    const ToolRun run = check(sandbox.base(), ours, homes / "a-file" / "home");
    // The credential was signed out by an earlier row, yet the message expected is about the home:
    // the tool prepares the home before it turns to the service.
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.out, "");
    EXPECT_TRUE(contains(run.err, "vorlanti-check: --home " + (homes / "a-file" / "home").string() +
                                      " cannot be used: Not a directory"))
        << run.err;
}

TEST_F(Tools, CheckLeavesAHomeAloneWhileAHelperHoldsIt) {
    TempFolder home("command-line-home");
    // This is where the helper's data lies under the linux layout, so it has to agree with the
    // --layout given below.
    const fs::path support = home / ".local/share/Vorlanti";
    fs::create_directories(support);
    // The lock a running helper holds for the life of its process.
    const int held = ::open((support / "Helper.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_GE(held, 0);
    // The lock belongs to the open file, so the tool conflicts with it when it opens the same path
    // for itself. Closing the descriptor releases it, provided no other process has inherited a
    // copy, which O_CLOEXEC prevents for programs started from here.
    ASSERT_EQ(::flock(held, LOCK_EX | LOCK_NB), 0);
    const std::vector<std::string> arguments = {"--server",  "http://127.0.0.1:9/", "--credential",
                                                "c",         "--team",              "T",
                                                "--anchors", file("anchors.pem"),   "--home",
                                                home.path().string(), "--layout",   "linux"};

    ToolRun run = runTool(VORLANTI_CHECK, arguments, {});
    EXPECT_EQ(run.status, 1) << run.err;
    // Both runs end with status 1, so the output tells them apart: empty when the lock stops the
    // tool, a JSON error once the check has started.
    EXPECT_EQ(run.out, "");
    EXPECT_TRUE(contains(run.err, "a helper is running on this home")) << run.err;

    // Once the helper has gone, the check runs (and fails here only because nothing listens).
    ::close(held);
    // Helper.lock is still on disk at this point. Only the lock on it is gone, so the file's mere
    // presence must not count as a running helper.
    run = runTool(VORLANTI_CHECK, arguments, {});
    EXPECT_EQ(run.status, 1) << run.err;
    EXPECT_TRUE(contains(run.out, "{\"error\":")) << run.out;
}

// What a change cut short left is settled at the start, before any request: here the service cannot even be
// reached.
TEST_F(Tools, CheckSettlesWhatAChangeCutShortLeftWithoutTheService) {
    // This is the test library's Home, laid out for a platform, not the struct of the same name
    // above.
    const test::Home cut{Platform::macOS};
    // Leaves the home as a change killed after its move-in would, and returns the staging folder
    // that change left behind.
    const fs::path staging = test::killedAfterMoveIn(cut);
    const ToolRun run = runTool(VORLANTI_CHECK, {"--server", "http://127.0.0.1:9/", "--credential", "c",
                                                 "--team", "T", "--anchors", file("anchors.pem"), "--home",
                                                 cut.root.path().string(), "--layout", "macos"});
    EXPECT_EQ(run.status, 1) << run.err;
    // The JSON error shows that the tool got past the leftovers and went on to try the service.
    EXPECT_TRUE(contains(run.out, "{\"error\":")) << run.out;
    EXPECT_FALSE(fs::exists(staging));
    // The change is undone, not completed: the component that had been moved in goes away together
    // with the staging folder.
    EXPECT_FALSE(fs::exists(cut.component("Foo.component")));
    EXPECT_FALSE(contains(run.err, "could not be finished or undone")) << run.err;
}

} // namespace
} // namespace vorlanti
