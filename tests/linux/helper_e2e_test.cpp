// The real helper executable against the sandbox, in a private desktop session: a virtual display, a private
// session bus with fake desktop services (tray watcher, notification server, logind), and, where a test asks
// for it, gnome-keyring as the Secret Service. Everything is watched from outside, as a person would: the
// sandbox's state, the plug-in folders, the tray menu read over D-Bus, the notifications, a screenshot.

#include "desktop_session.h"
#include "helper_app.h"
#include "support/sandbox_process.h"
#include "support/temp_folder.h"

#include <QDBusConnection>
#include <QElapsedTimer>
#include <QGuiApplication>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QPixmap>
#include <QProcess>
#include <QScreen>
#include <csignal>
#include <cstdio>
#include <fstream>
#include <gtest/gtest.h>
#include <httplib.h>
#include <nlohmann/json.hpp>
#include <sys/stat.h>
#include <unistd.h>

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

    // Sets one variable of the helper's environment before it starts ("" for a value takes it out).
    void set(const QString& name, const QString& value) {
        auto environment = process_.processEnvironment();
        if (value.isEmpty())
            environment.remove(name);
        else
            environment.insert(name, value);
        process_.setProcessEnvironment(environment);
    }
    // Runs the helper with its event loop's latency probe (latency_probe.cpp), whose reports `latency`
    // reads from its standard error; everything else it writes there is passed on.
    void probeLatency() {
        set("VORLANTI_E2E_LATENCY", "1");
        process_.setProcessChannelMode(QProcess::ForwardedOutputChannel);
    }
    // The probe's last report: ticks so far, the latest a tick came, the most of that which was the loop's
    // own doing, and the same once started, in milliseconds (-1: no report).
    struct Latency {
        long ticks = 0;
        long late = -1;
        long ownLate = -1;
        long startedOwnLate = -1;
    };
    // Tells the probe that the start-up is over.
    void started() { ::kill(static_cast<pid_t>(process_.processId()), SIGUSR1); }
    Latency latency() {
        for (const QByteArray& line : process_.readAllStandardError().split('\n')) {
            Latency seen;
            if (std::sscanf(
                    line.constData(),
                    "event-loop-probe ticks=%ld max-late-ms=%ld max-own-late-ms=%ld started-own-late-ms=%ld",
                    &seen.ticks, &seen.late, &seen.ownLate, &seen.startedOwnLate) == 4)
                latency_ = seen;
            else if (!line.isEmpty())
                std::fprintf(stderr, "%s\n", line.constData());
        }
        return latency_;
    }

private:
    fs::path home_;
    QProcess process_;
    Latency latency_;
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

    // Each plug-in's VST3 bundle is in ~/.vst3, its LV2 bundle in ~/.lv2 and its CLAP module in
    // ~/.clap/Vorlanti, where Linux hosts look.
    bool bundlesPlaced(const std::vector<std::string>& names) {
        for (const std::string& name : names)
            if (!fs::exists(home / ".vst3" / (name + ".vst3")) ||
                !fs::exists(home / ".lv2" / (name + ".lv2")) ||
                !fs::is_regular_file(home / ".clap/Vorlanti" / (name + ".clap")))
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
                         !path.ends_with("/lv2.zip") && !path.ends_with("/clap.zip"))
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
    EXPECT_FALSE(fs::exists(home / ".clap/Vorlanti/TidalChorus.clap"));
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

TEST_F(HelperEndToEnd, HungDesktopServicesNeverStallTheEventLoop) {
    test::Keyring keyring(QString::fromStdString(keyringData.path().string()),
                          QString::fromStdString(runtime.path().string()));
    // A tray watcher, a notification server and logind that take every call and never answer one.
    test::FakeDesktop desktop({"--watcher", "--notifications", "--logind", "--silent"});
    Helper helper(home.path(), processes.path(), false);
    helper.probeLatency();
    const QDeadlineTimer thirtySeconds(30000);
    helper.start();

    // It starts and signs in (the link window shows the code), checks and installs (its notices go to the
    // hung server), and a second launch brings forward the window that shows the menu, since no tray answers.
    std::vector<json> codes;
    ASSERT_TRUE(test::pumpUntil([&] { return !(codes = service.pendingCodes()).empty(); }, 30));
    ASSERT_TRUE(test::pumpUntil(windowViewable, 20));
    test::pumpUntil([] { return false; }, 1); // its first paint
    helper.started();
    service.admin("approve", {{"code", codes.front()["user_code"]}});
    ASSERT_TRUE(test::pumpUntil([&] { return bundlesPlaced({"DriftwoodDelay", "TidalChorus"}); }, 60));
    {
        Helper second(home.path(), processes.path());
        ASSERT_TRUE(test::pumpUntil([&] { return second.process().state() == QProcess::NotRunning; }, 20));
        EXPECT_EQ(second.process().exitCode(), 0);
    }
    EXPECT_TRUE(test::pumpUntil(windowViewable, 10));
    test::pumpUntil([&] { return thirtySeconds.hasExpired(); }, 40);
    test::pumpUntil([] { return false; }, 2); // the probe's report of the last second

    // The hung services were asked, and the 10 ms timer ran throughout. A call that waited on one of them
    // would stall the loop for the bus's 25 s timeout, all of it the loop's own doing. What other programs
    // cost it (its wait for a CPU) is left out, so the bounds hold on a busy machine; what they still
    // lengthen (the X server's answers, the disk) and a sanitized build's first window keep them above 50 ms:
    // on two shared cores at a load of 6 to 11 its own doing came to 70-430 ms while starting and 20-170 ms
    // after (the whole lateness up to about a second).
    EXPECT_GT(desktop.call("Taken").arguments().value(0).toInt(), 0);
    const auto [ticks, late, ownLate, startedOwnLate] = helper.latency();
    std::printf(
        "event loop: %ld ticks, the latest %ld ms late, %ld ms of it its own doing; once started %ld ms\n",
        ticks, late, ownLate, startedOwnLate);
    EXPECT_GT(ticks, 1000);
    EXPECT_GE(late, 0);
    EXPECT_LE(ownLate, 1000);
    EXPECT_LE(startedOwnLate, 500);
}

// The voluntary context switches of a process's main thread so far: each one is a wake-up after a wait.
long wakeUps(qint64 pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);)
        if (line.starts_with("voluntary_ctxt_switches:"))
            return std::stol(line.substr(line.find(':') + 1));
    return -1;
}

TEST_F(HelperEndToEnd, IdleBetweenChecksTheHelperSleeps) {
    test::Keyring keyring(QString::fromStdString(keyringData.path().string()),
                          QString::fromStdString(runtime.path().string()));
    // A tray host is present, so the icon is up; no XEmbed tray is looked for again and again.
    test::FakeDesktop desktop({"--watcher", "--notifications", "--logind"});
    Helper helper(home.path(), processes.path());
    linkAndInstall(desktop);
    // The first check's notices and the host's reading of the menu are over; the next check is minutes away.
    test::pumpUntil([] { return false; }, 5);
    const qint64 pid = helper.process().processId();
    const long before = wakeUps(pid);
    test::pumpUntil([] { return false; }, 60);
    const long after = wakeUps(pid);
    ASSERT_GE(before, 0);
    std::printf("idle helper: %ld wake-ups of its main thread in 60 s\n", after - before);
    EXPECT_LE(after - before, 5);
}

// A headless sway for one test, in a runtime folder of its own; every window floats, so that the newest
// lies over the others, and a valid activation request gives the window the focus.
class Sway {
public:
    explicit Sway(const fs::path& runtime) : runtime_(runtime) {
        ::chmod(runtime.c_str(), 0700);
        std::ofstream(runtime / "config") << "xwayland disable\n"
                                             "focus_on_window_activation focus\n"
                                             "for_window [shell=\"xdg_shell\"] floating enable\n";
        auto environment = QProcessEnvironment::systemEnvironment();
        for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY", "SWAYSOCK", "I3SOCK"})
            environment.remove(name);
        environment.insert("XDG_RUNTIME_DIR", QString::fromStdString(runtime.string()));
        environment.insert("WLR_BACKENDS", "headless");
        environment.insert("WLR_RENDERER", "pixman");
        environment.insert("WLR_LIBINPUT_NO_DEVICES", "1");
        process_.setProcessEnvironment(environment);
        process_.setProcessChannelMode(QProcess::ForwardedOutputChannel); // its log stays out of the way
        process_.setStandardErrorFile(QString::fromStdString((runtime / "sway.log").string()));
        const QString config = QString::fromStdString((runtime / "config").string());
        if (::getuid() == 0) {
            // sway refuses to run as root: it runs as nobody, in a runtime folder of nobody's.
            ::chown(runtime.c_str(), 65534, 65534);
            process_.start("setpriv",
                           {"--reuid=65534", "--regid=65534", "--clear-groups", "sway", "--config", config});
        } else {
            process_.start("sway", {"--config", config});
        }
        if (!process_.waitForStarted(10000))
            throw std::runtime_error("sway did not start");
        const bool ready = test::pumpUntil(
            [&] {
                for (const auto& entry : fs::directory_iterator(runtime)) {
                    const std::string name = entry.path().filename().string();
                    if (name.starts_with("wayland-") && !name.ends_with(".lock"))
                        display_ = QString::fromStdString(name);
                    if (name.starts_with("sway-ipc."))
                        socket_ = QString::fromStdString(entry.path().string());
                }
                return !display_.isEmpty() && !socket_.isEmpty();
            },
            20);
        if (!ready)
            throw std::runtime_error("sway did not open its sockets");
    }
    ~Sway() {
        process_.terminate();
        if (!process_.waitForFinished(5000))
            process_.kill();
        process_.waitForFinished(5000);
    }

    // Runs a program as a client of this compositor.
    void client(QProcess& process, const QString& program, const QStringList& arguments = {}) const {
        process.setProcessEnvironment(environment(QProcessEnvironment::systemEnvironment()));
        process.start(program, arguments);
    }
    QProcessEnvironment environment(QProcessEnvironment base) const {
        base.insert("XDG_RUNTIME_DIR", QString::fromStdString(runtime_.string()));
        base.insert("WAYLAND_DISPLAY", display_);
        base.insert("QT_QPA_PLATFORM", "wayland");
        base.remove("DISPLAY");
        return base;
    }

    // The app id (or, without one, the title) of the focused window, and of the topmost floating one.
    std::pair<QString, QString> focusedAndTop() const {
        QProcess message;
        message.start("swaymsg", {"-s", socket_, "-r", "-t", "get_tree"});
        message.waitForFinished(10000);
        const QJsonObject tree = QJsonDocument::fromJson(message.readAllStandardOutput()).object();
        QString focused, top;
        const std::function<void(const QJsonObject&)> walk = [&](const QJsonObject& node) {
            const auto name = [](const QJsonObject& window) {
                return window["app_id"].isString() ? window["app_id"].toString() : window["name"].toString();
            };
            if (node["focused"].toBool() && node["type"].toString() == "floating_con")
                focused = name(node);
            const QJsonArray floating = node["floating_nodes"].toArray();
            if (!floating.isEmpty())
                top = name(floating.last().toObject());
            for (const QJsonValue child : node["nodes"].toArray())
                walk(child.toObject());
            for (const QJsonValue child : floating)
                walk(child.toObject());
        };
        walk(tree);
        return {focused, top};
    }

private:
    fs::path runtime_;
    QProcess process_;
    QString display_;
    QString socket_;
};

TEST_F(HelperEndToEnd, ASecondLaunchRaisesTheWindowOnWaylandWithTheLaunchersToken) {
    test::TempFolder swayRuntime{"vorlanti-e2e-sway"};
    Sway sway(swayRuntime.path());
    const std::pair<QString, QString> helperOnTop{VORLANTI_APP_ID, VORLANTI_APP_ID};
    auto onWayland = [&](Helper& helper) {
        const QProcessEnvironment environment = sway.environment(helper.process().processEnvironment());
        for (const char* name : {"XDG_RUNTIME_DIR", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM"})
            helper.set(name, environment.value(name));
        helper.set("DISPLAY", "");
    };

    // With no tray, the helper's window stands in for its menu, and comes up focused.
    Helper helper(home.path(), processes.path(), false);
    onWayland(helper);
    helper.start();
    ASSERT_TRUE(test::pumpUntil([&] { return sway.focusedAndTop() == helperOnTop; }, 30));

    // Another program's window opens over it and takes the focus.
    QProcess other;
    sway.client(other, "weston-flower");
    ASSERT_TRUE(test::pumpUntil(
        [&] {
            const auto [focused, top] = sway.focusedAndTop();
            return focused != VORLANTI_APP_ID && top != VORLANTI_APP_ID;
        },
        20));

    auto launchAgain = [&](const QString& token) {
        Helper second(home.path(), processes.path(), false);
        onWayland(second);
        second.set("XDG_ACTIVATION_TOKEN", token);
        second.start();
        EXPECT_TRUE(test::pumpUntil([&] { return second.process().state() == QProcess::NotRunning; }, 20));
        EXPECT_EQ(second.process().exitCode(), 0);
    };
    // A launch without a token may not take the focus from the window the user is in.
    launchAgain("");
    test::pumpUntil([] { return false; }, 2);
    EXPECT_NE(sway.focusedAndTop().first, VORLANTI_APP_ID);

    // A launcher's token, passed on to the first instance, brings its window forward with the focus.
    QProcess tokenRequest;
    sway.client(tokenRequest, VORLANTI_ACTIVATION_TOKEN);
    ASSERT_TRUE(tokenRequest.waitForFinished(10000));
    const QString token = QString::fromUtf8(tokenRequest.readAllStandardOutput()).trimmed();
    ASSERT_FALSE(token.isEmpty());
    // (sway 1.7 keeps the floating windows' order on an activation; the focus is what the token grants.)
    launchAgain(token);
    EXPECT_TRUE(test::pumpUntil([&] { return sway.focusedAndTop().first == VORLANTI_APP_ID; }, 10));

    other.kill();
    other.waitForFinished(5000);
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

// Quit from the menu, and then the logout's SIGTERM, each in the middle of a large download (1 GiB, sent
// slowly): the helper ends within moments, and what the stopped placing began is gone by the next start,
// which places everything and says nothing of it. The exit bound is generous: it tells a helper that stops
// from one that waits for its download, not a fast exit from a slow one.
TEST_F(HelperEndToEnd, QuitOrLogoutDuringALargeDownloadEndsAtOnceAndLeavesNothingBehind) {
    test::Keyring keyring(QString::fromStdString(keyringData.path().string()),
                          QString::fromStdString(runtime.path().string()));
    test::FakeDesktop desktop({"--watcher", "--notifications", "--logind"});
    service.admin("downloads", {{"pace", 4'000'000}, {"pad_to", std::uint64_t{1} << 30}});
    const fs::path staging = home / ".local/share/Vorlanti/Staging";
    const auto sent = [&] { return service.state()["downloads"]["body_bytes"].get<std::uint64_t>(); };
    // Whatever a placing leaves in the staging area beyond the downloads kept to be resumed.
    const auto leftInStaging = [&] {
        std::vector<std::string> left;
        if (fs::exists(staging))
            for (const auto& entry : fs::directory_iterator(staging))
                if (entry.path().filename() != "Partial")
                    left.push_back(entry.path().filename().string());
        return left;
    };

    struct Case {
        const char* name;
        bool quit; // from the menu; otherwise SIGTERM
    };
    for (const Case& c : {Case{"Quit", true}, Case{"SIGTERM", false}}) {
        SCOPED_TRACE(c.name);
        Helper helper(home.path(), processes.path());
        if (c.quit) {
            std::vector<json> codes;
            ASSERT_TRUE(test::pumpUntil([&] { return !(codes = service.pendingCodes()).empty(); }, 30));
            service.admin("approve", {{"code", codes.front()["user_code"]}});
        }
        // Signed in (at the second start from the keyring), the first check is downloading.
        const std::uint64_t before = sent();
        ASSERT_TRUE(test::pumpUntil([&] { return sent() > before + 2'000'000; }, 60));

        QElapsedTimer exiting;
        if (c.quit) {
            ASSERT_TRUE(menuShows(desktop, "Quit Vorlanti Helper"));
            exiting.start();
            choose(desktop, "Quit Vorlanti Helper");
        } else {
            exiting.start();
            helper.process().terminate();
        }
        ASSERT_TRUE(test::pumpUntil([&] { return helper.process().state() == QProcess::NotRunning; }, 10));
        const qint64 took = exiting.elapsed();
        std::fprintf(stderr, "%s during a download: the helper ended after %lld ms\n", c.name,
                     static_cast<long long>(took));
        EXPECT_LT(took, 2000);
        if (c.quit) {
            EXPECT_EQ(helper.process().exitStatus(), QProcess::NormalExit);
            EXPECT_EQ(helper.process().exitCode(), 0);
            // Stopped where it was and undone: nothing but what a later download may resume from.
            EXPECT_EQ(leftInStaging(), std::vector<std::string>{});
        }
        // Nothing was placed, and the download ended with the helper.
        EXPECT_FALSE(bundlesPlaced({"DriftwoodDelay"}) || bundlesPlaced({"TidalChorus"}));
        const std::uint64_t atEnd = sent();
        test::pumpUntil([] { return false; }, 1);
        EXPECT_LT(sent() - atEnd, 600'000u); // what was under way in the sockets
    }

    // The next start, with downloads plain again (and their validator changed, so that no kept bytes of the
    // padded file are resumed), settles what the SIGTERM left, places everything and tells nobody of the
    // stopped placings.
    service.admin("downloads", {{"pace", nullptr}, {"pad_to", nullptr}, {"validator", "plain"}});
    Helper helper(home.path(), processes.path());
    ASSERT_TRUE(test::pumpUntil([&] { return bundlesPlaced({"DriftwoodDelay", "TidalChorus"}); }, 60));
    ASSERT_TRUE(menuShows(desktop, "Holds 2 plugins"));
    EXPECT_EQ(leftInStaging(), std::vector<std::string>{});
    for (const std::string& label : menu(desktop))
        EXPECT_EQ(label.find("Could not install"), std::string::npos) << label;
    EXPECT_TRUE(desktop.received().isEmpty());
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
