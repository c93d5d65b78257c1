// The real helper executable against the sandbox, in a private desktop session: a virtual display, a private
// session bus with fake desktop services (tray watcher, notification server, logind), and, where a test asks
// for it, gnome-keyring as the Secret Service. Everything is watched from outside, as a person would: the
// sandbox's state, the plug-in folders, the tray menu read over D-Bus, the notifications, a screenshot.

#include "desktop_session.h"
#include "helper_app.h"
#include "support/sandbox_process.h"
#include "support/temp_folder.h"

#include <QDBusConnection>
#include <QGuiApplication>
#include <QPixmap>
#include <QProcess>
#include <QScreen>
#include <fstream>
#include <gtest/gtest.h>
#include <httplib.h>
#include <nlohmann/json.hpp>
#include <sys/stat.h>

namespace vorlanti {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;

// The sandbox with the demo catalogue, its bundles signed by the team the e2e helper trusts.
class Service {
public:
    Service()
        : process_(VORLANTI_SANDBOX, {"--bundles", VORLANTI_CATALOGUE, "--cert",
                                      VORLANTI_E2E_CA "/signer.pem", "--key", VORLANTI_E2E_CA "/signer.key"}),
          client_("127.0.0.1", process_.port()) {}

    const std::string& base() const { return process_.base(); }

    json admin(const std::string& verb, const json& body) {
        const auto reply = client_.Post("/admin/" + verb, body.dump(), "application/json");
        if (!reply || reply->status != 200)
            throw std::runtime_error("admin/" + verb + " failed");
        return json::parse(reply->body);
    }
    json state() {
        const auto reply = client_.Get("/admin/state");
        if (!reply || reply->status != 200)
            throw std::runtime_error("admin/state failed");
        return json::parse(reply->body);
    }
    void hold(const std::string& build) {
        std::ifstream in(fs::path(VORLANTI_CATALOGUE) / build / "hold.json");
        admin("hold", json::parse(in));
    }
    std::vector<json> pendingCodes() {
        std::vector<json> codes;
        const json now = state();
        for (const json& code : now["codes"])
            if (code["state"] == "pending")
                codes.push_back(code);
        return codes;
    }
    // Every build id the computers have reported.
    std::set<std::string> reported() {
        std::set<std::string> builds;
        const json now = state();
        for (const json& computer : now["computers"])
            for (const json& report : computer["reports"])
                for (const json& build : report)
                    builds.insert(build.get<std::string>());
        return builds;
    }
    // How many requests with this method and path the sandbox has seen.
    std::size_t seen(const std::string& method, const std::string& path) {
        std::size_t count = 0;
        const json now = state();
        for (const json& request : now["requests"])
            count += request["method"] == method && request["path"] == path;
        return count;
    }

private:
    test::SandboxProcess process_;
    httplib::Client client_;
};

// A program the test runs for the length of a test: a copy of sleep under the given name, so that it shows in
// the process list as that program, with the given environment variables.
class Program {
public:
    Program(const fs::path& folder, const std::string& name, const QStringList& variables = {}) {
        fs::copy_file("/bin/sleep", folder / name, fs::copy_options::overwrite_existing);
        auto environment = QProcessEnvironment::systemEnvironment();
        for (const QString& variable : variables)
            environment.insert(variable.section('=', 0, 0), variable.section('=', 1));
        process_.setProcessEnvironment(environment);
        process_.start(QString::fromStdString((folder / name).string()), {"600"});
        if (!process_.waitForStarted(10000))
            throw std::runtime_error("could not run " + name);
    }
    ~Program() {
        process_.kill();
        process_.waitForFinished(5000);
    }
    // Puts the program into a process view: a folder of links to the /proc entries the helper may see.
    void showIn(const fs::path& view) const {
        const std::string pid = std::to_string(process_.processId());
        fs::create_directory_symlink("/proc/" + pid, view / pid);
    }

private:
    QProcess process_;
};

// One run of the helper with a temporary home whose "server" setting is the sandbox. It sees only the
// processes linked into `processes`, never the machine's own.
class Helper {
public:
    Helper(const fs::path& home, const fs::path& processes, bool startNow = true) : home_(home) {
        auto environment = QProcessEnvironment::systemEnvironment();
        const QString h = QString::fromStdString(home.string());
        environment.insert("VORLANTI_E2E_PROC", QString::fromStdString(processes.string()));
        environment.insert("HOME", h);
        environment.insert("XDG_CONFIG_HOME", h + "/.config");
        environment.insert("XDG_CACHE_HOME", h + "/.cache");
        environment.insert("XDG_DATA_HOME", h + "/.local/share");
        // logind is faked on the session bus, so the helper's system bus is that bus.
        environment.insert("DBUS_SYSTEM_BUS_ADDRESS", environment.value("DBUS_SESSION_BUS_ADDRESS"));
        // No browser opens in tests.
        environment.insert("BROWSER", "true");
        // Fontconfig keeps its caches to the end of the process.
        environment.insert("LSAN_OPTIONS", "suppressions=" VORLANTI_LSAN_SUPPRESSIONS);
        process_.setProcessEnvironment(environment);
        process_.setProgram(VORLANTI_E2E_HELPER);
        process_.setProcessChannelMode(QProcess::ForwardedChannels);
        if (startNow)
            start();
    }
    ~Helper() { stop(); }

    void start() {
        process_.start();
        if (!process_.waitForStarted(10000))
            throw std::runtime_error("the helper did not start");
    }
    void stop() {
        if (process_.state() == QProcess::NotRunning)
            return;
        process_.terminate();
        test::pumpUntil([&] { return process_.state() == QProcess::NotRunning; }, 10);
        if (process_.state() != QProcess::NotRunning) {
            process_.kill();
            process_.waitForFinished(5000);
        }
    }
    QProcess& process() { return process_; }

private:
    fs::path home_;
    QProcess process_;
};

// The menu entries' labels, top to bottom (separators as "-"), as a host reads them.
std::vector<std::string> menu(test::FakeDesktop& desktop) {
    std::vector<std::string> labels;
    for (const QJsonValue child : desktop.menu()["children"].toArray()) {
        const QJsonObject node = child.toObject();
        if (node["type"].toString() == "separator")
            labels.push_back("-");
        else
            labels.push_back(node["label"]
                                 .toString()
                                 .replace("__", "\x01")
                                 .remove('_')
                                 .replace('\x01', '_')
                                 .toStdString());
    }
    return labels;
}

bool contains(const std::vector<std::string>& labels, const std::string& label) {
    return std::find(labels.begin(), labels.end(), label) != labels.end();
}

// Waits until the helper's tray menu shows `label`.
bool menuShows(test::FakeDesktop& desktop, const std::string& label, int seconds = 30) {
    return test::pumpUntil([&] { return contains(menu(desktop), label); }, seconds);
}

class HelperEndToEnd : public ::testing::Test {
protected:
    HelperEndToEnd() {
        ::chmod(runtime.path().c_str(), 0700);
        fs::create_directories(home / ".config/Vorlanti");
        std::ofstream(home / ".config/Vorlanti/Helper.conf")
            << "[General]\nserver=" << service.base() << "\nwebsite=" << service.base() << "\n";
        service.hold("driftwood-delay/1.0.0");
        service.hold("tidal-chorus/0.9.1");
    }

    // Each plug-in's VST3 bundle is in ~/.vst3 and its LV2 bundle in ~/.lv2, where Linux hosts look.
    bool bundlesPlaced(const std::vector<std::string>& names) {
        for (const std::string& name : names)
            if (!fs::exists(home / ".vst3" / (name + ".vst3")) ||
                !fs::exists(home / ".lv2" / (name + ".lv2")))
                return false;
        return true;
    }

    // Audio Units do not exist on Linux: nothing of them is fetched or placed.
    void expectNoAudioUnits() {
        EXPECT_FALSE(fs::exists(home / "Library"));
        const json now = service.state();
        for (const json& request : now["requests"]) {
            const std::string path = request["path"];
            EXPECT_FALSE(path.starts_with("/downloads/") && !path.ends_with("/vst3.zip") &&
                         !path.ends_with("/lv2.zip"))
                << path;
        }
    }

    // Signs in from the first launch: the code shows, the sandbox approves it, the plug-ins arrive.
    void linkAndInstall(test::FakeDesktop& desktop) {
        std::vector<json> codes;
        ASSERT_TRUE(test::pumpUntil([&] { return !(codes = service.pendingCodes()).empty(); }, 30));
        const std::string userCode = codes.front()["user_code"];
        ASSERT_TRUE(menuShows(desktop, "Your code: " + userCode));
        // What a person sees on the screen: the link window with the code.
        screenshot("first-launch");
        service.admin("approve", {{"code", userCode}});
        ASSERT_TRUE(test::pumpUntil([&] { return bundlesPlaced({"DriftwoodDelay", "TidalChorus"}); }, 60));
        ASSERT_TRUE(test::pumpUntil(
            [&] {
                const auto builds = service.reported();
                return builds.contains("driftwood-delay-1.0.0") && builds.contains("tidal-chorus-0.9.1");
            },
            30));
        ASSERT_TRUE(menuShows(desktop, "Holds 2 plugins"));
        // There is no push service on Linux, so nothing is said of one; and no text names the Mac or Apple.
        for (const std::string& label : menu(desktop))
            for (const char* word : {"push", "Mac", "Apple", "menu bar", "macOS"})
                EXPECT_EQ(label.find(word), std::string::npos) << label;
    }

    void screenshot(const std::string& name) {
        const fs::path folder = fs::path(VORLANTI_ARTEFACTS) / "e2e";
        fs::create_directories(folder);
        // Let the window draw before the screen is taken.
        test::pumpUntil([] { return false; }, 1);
        const QPixmap screen = QGuiApplication::primaryScreen()->grabWindow(0);
        EXPECT_TRUE(screen.save(QString::fromStdString((folder / (name + ".png")).string())));
    }

    test::TempFolder home{"vorlanti-e2e-home"};
    test::TempFolder keyringData{"vorlanti-e2e-keyring"};
    test::TempFolder runtime{"vorlanti-e2e-runtime"};
    // The processes the helper sees, and a folder for the programs the tests run.
    test::TempFolder processes{"vorlanti-e2e-proc"};
    test::TempFolder programs{"vorlanti-e2e-programs"};
    Service service;
};

TEST_F(HelperEndToEnd, LinksInstallsRestartsFromTheKeyringWithdrawsAndIsSignedOut) {
    test::Keyring keyring(QString::fromStdString(keyringData.path().string()),
                          QString::fromStdString(runtime.path().string()));
    test::FakeDesktop desktop({"--watcher", "--notifications", "--logind"});

    // First launch, no credential: a code, approved on the service; the plug-ins arrive and are reported.
    auto helper = std::make_unique<Helper>(home.path(), processes.path());
    linkAndInstall(desktop);
    EXPECT_TRUE(fs::exists(home / ".local/share/Vorlanti/Installed.json"));
    expectNoAudioUnits();
    // The first launch turned on start at login: an autostart entry that runs this executable.
    std::ifstream autostart(home / ".config/autostart/com.vorlanti.Helper.desktop");
    const std::string entry{std::istreambuf_iterator<char>(autostart), std::istreambuf_iterator<char>()};
    EXPECT_NE(entry.find("\nExec=" + std::string(VORLANTI_E2E_HELPER) + "\n"), std::string::npos) << entry;

    // A second launch finds the first, asks it to show the link window, and ends (0: the first answered).
    {
        Helper second(home.path(), processes.path());
        ASSERT_TRUE(test::pumpUntil([&] { return second.process().state() == QProcess::NotRunning; }, 20));
        EXPECT_EQ(second.process().exitCode(), 0);
        EXPECT_EQ(helper->process().state(), QProcess::Running);
        screenshot("second-launch");
    }

    // A restart signs in from the keyring: no new code, and the service is asked with the kept credential.
    helper.reset();
    const std::size_t codesBefore = service.state()["codes"].size();
    const std::size_t listsBefore = service.seen("GET", "/api/helper/plugins");
    helper = std::make_unique<Helper>(home.path(), processes.path());
    ASSERT_TRUE(
        test::pumpUntil([&] { return service.seen("GET", "/api/helper/plugins") > listsBefore; }, 30));
    ASSERT_TRUE(menuShows(desktop, "Holds 2 plugins"));
    EXPECT_EQ(service.state()["codes"].size(), codesBefore);
    EXPECT_TRUE(
        menuShows(desktop, "This computer: " + service.state()["computers"][0]["name"].get<std::string>()));

    // A withdrawal, seen at the check after the computer wakes (more than a minute after the last check):
    // the bundle goes and the user is told. Bitwig Studio, started by the test, is named as open; Studio One,
    // running on the machine outside the helper's view, is not.
    Program studioOne(programs.path(), "Studio One");
    Program bitwig(programs.path(), "bitwig-studio", {"FLATPAK_ID=com.bitwig.BitwigStudio"});
    bitwig.showIn(processes.path());
    service.admin("withdraw", {{"plugin_id", "tidal-chorus"}, {"reason", "it was recalled"}});
    test::pumpUntil([] { return false; }, 62);
    desktop.call("Sleep", {true});
    desktop.call("Sleep", {false});
    ASSERT_TRUE(test::pumpUntil([&] { return !fs::exists(home / ".vst3/TidalChorus.vst3"); }, 30));
    EXPECT_FALSE(fs::exists(home / ".lv2/TidalChorus.lv2"));
    EXPECT_TRUE(bundlesPlaced({"DriftwoodDelay"}));
    const std::string notice =
        "Vorlanti removed Tidal Chorus from this computer because it was recalled. Reopen Bitwig Studio now.";
    // The install notices of earlier checks were received too: wait for this one to be the last.
    QJsonArray received;
    test::pumpUntil(
        [&] {
            received = desktop.received();
            return !received.isEmpty() &&
                   received.last().toObject()["body"].toString().toStdString() == notice;
        },
        20);
    ASSERT_FALSE(received.isEmpty());
    EXPECT_EQ(received.last().toObject()["summary"].toString(), "Vorlanti");
    EXPECT_EQ(received.last().toObject()["body"].toString().toStdString(), notice);
    EXPECT_TRUE(menuShows(desktop, notice));

    // The service signs the computer out: the next check (here the one at the next launch) ends in the
    // signed-out note, and the credential is gone from the keyring.
    service.admin("sign-out", {{"computer_id", service.state()["computers"][0]["computer_id"]}});
    helper = std::make_unique<Helper>(home.path(), processes.path());
    const std::string note = "This computer was signed out of your Vorlanti account. Sign in again from the "
                             "helper, or see " +
                             service.base() + ".";
    ASSERT_TRUE(menuShows(desktop, note));
    EXPECT_TRUE(menuShows(desktop, "Sign In…"));
    helper.reset();
    const std::size_t codesAfterSignOut = service.state()["codes"].size();
    helper = std::make_unique<Helper>(home.path(), processes.path());
    ASSERT_TRUE(test::pumpUntil([&] { return service.state()["codes"].size() > codesAfterSignOut; }, 30));
}

// Whether the helper's window is on the screen, as the X server sees it.
bool windowViewable() {
    QProcess tree;
    tree.start("xwininfo", {"-root", "-tree"});
    tree.waitForFinished(10000);
    for (const QByteArray& line : tree.readAllStandardOutput().split('\n')) {
        if (!line.contains("\"Vorlanti Helper\""))
            continue;
        QProcess window;
        window.start("xwininfo", {"-id", QString::fromUtf8(line.trimmed().split(' ').value(0))});
        window.waitForFinished(10000);
        if (window.readAllStandardOutput().contains("Map State: IsViewable"))
            return true;
    }
    return false;
}

TEST_F(HelperEndToEnd, WithoutATrayTheWindowStandsInForTheMenu) {
    test::Keyring keyring(QString::fromStdString(keyringData.path().string()),
                          QString::fromStdString(runtime.path().string()));
    test::FakeDesktop desktop({"--notifications"});
    Helper helper(home.path(), processes.path());
    std::vector<json> codes;
    ASSERT_TRUE(test::pumpUntil([&] { return !(codes = service.pendingCodes()).empty(); }, 30));
    ASSERT_TRUE(test::pumpUntil(windowViewable, 20));
    // Past the grace a desktop's tray gets: the status window, with the code and every command of the menu.
    test::pumpUntil([] { return false; }, 4);
    EXPECT_TRUE(windowViewable());
    screenshot("no-tray-signing-in");
    service.admin("approve", {{"code", codes.front()["user_code"]}});
    ASSERT_TRUE(test::pumpUntil([&] { return bundlesPlaced({"DriftwoodDelay", "TidalChorus"}); }, 60));
    test::pumpUntil([] { return false; }, 2);
    EXPECT_TRUE(windowViewable());
    screenshot("no-tray-signed-in");
}

// Chooses the tray menu's entry with this label, as a person clicking it would.
void choose(test::FakeDesktop& desktop, const std::string& label) {
    for (const QJsonValue child : desktop.menu()["children"].toArray())
        if (child.toObject()["label"].toString().remove('_').toStdString() == label) {
            desktop.call("Click", {child.toObject()["id"].toInt()});
            return;
        }
    ADD_FAILURE() << "no menu entry " << label;
}

TEST_F(HelperEndToEnd, WithoutASecretServiceSignInStillWorksAndTheMenuSaysSo) {
    // A "website" setting with a typo is not used, and the menu says which address is used instead.
    std::ofstream(home / ".config/Vorlanti/Helper.conf")
        << "[General]\nserver=" << service.base() << "\nwebsite=htps://www.vorlanti.example/\n";
    test::FakeDesktop desktop({"--watcher", "--notifications"});
    Helper helper(home.path(), processes.path());
    // The store cannot be read, so whether a credential is kept there is unknown: no sign-in opens by itself.
    ASSERT_TRUE(menuShows(desktop, Notes::credentialUnread(Words::of(Platform::linuxDesktop))));
    EXPECT_TRUE(service.pendingCodes().empty());
    // The user signs in from the menu.
    choose(desktop, "Sign In…");
    linkAndInstall(desktop);
    EXPECT_TRUE(menuShows(
        desktop, "The keyring refused to keep this computer's sign-in, so it will ask again next time."));
    EXPECT_TRUE(menuShows(desktop,
                          "The \"website\" setting (htps://www.vorlanti.example/) is not an http or "
                          "https address, so Vorlanti Helper uses " VORLANTI_SERVICE_ADDRESS " instead."));
}

} // namespace
} // namespace vorlanti
