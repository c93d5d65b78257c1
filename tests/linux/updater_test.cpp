#include "desktop_session.h"
#include "linux/updater_linux.h"
#include "support/temp_folder.h"

#include <fstream>
#include <gtest/gtest.h>
#include <sys/stat.h>

namespace vorlanti {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// An executable file standing in for the installed helper.
fs::path executableIn(const test::TempFolder& folder, const std::string& name = "vorlanti-helper") {
    const fs::path path = folder / name;
    std::ofstream(path) << "#!/bin/sh\n";
    fs::permissions(path, fs::perms::owner_all);
    return path;
}

// An updater of a packaged helper at `executable`, whose PackageKit is the fake on the test's session bus.
struct Updating {
    explicit Updating(fs::path executable, bool packaged = true)
        : updater({.executable = std::move(executable),
                   .packaged = packaged,
                   .restart = [this] { ++restarts; },
                   .bus = QDBusConnection::sessionBus(),
                   .settle = 100ms,
                   .returnWithin = 1s}) {}
    bool start() {
        return updater.start({.ready =
                                  [this](std::function<void()> installNow) {
                                      ++readies;
                                      installNow();
                                  },
                              .changed = [this] { ++changes; },
                              .removed = [this] { ++removals; }});
    }
    int restarts = 0;
    int readies = 0;
    int removals = 0;
    int changes = 0;
    PackageUpdater updater;
};

TEST(PackageUpdater, TheCommandIsOfferedOnlyToAPackagedHelperWhenPackageKitAnswers) {
    test::TempFolder folder;
    {
        test::FakeDesktop desktop({"--packagekit=current"});
        Updating built(executableIn(folder), false);
        EXPECT_FALSE(built.start());
        Updating packaged(executableIn(folder));
        ASSERT_TRUE(packaged.start());
        ASSERT_TRUE(test::pumpUntil([&] { return packaged.updater.offered(); }));
        EXPECT_EQ(packaged.changes, 1);
    }
    // No PackageKit on the bus, or one that never answers: no command, and nothing waits for it.
    for (const QStringList& services : {QStringList{}, QStringList{"--packagekit=silent"}}) {
        SCOPED_TRACE(services.join(' ').toStdString());
        std::optional<test::FakeDesktop> desktop;
        if (!services.isEmpty())
            desktop.emplace(services);
        Updating packaged(executableIn(folder));
        const auto started = std::chrono::steady_clock::now();
        ASSERT_TRUE(packaged.start());
        bool ticked = false;
        QTimer::singleShot(50, [&] { ticked = true; });
        EXPECT_TRUE(test::pumpUntil([&] { return ticked; }, 2));
        EXPECT_LT(std::chrono::steady_clock::now() - started, 1s);
        test::pumpUntil([] { return false; }, 1);
        EXPECT_FALSE(packaged.updater.offered());
    }
}

TEST(PackageUpdater, EachOutcomeOfAnUpdateIsItsResult) {
    struct Case {
        const char* how;
        UpdateResult result;
        bool updates;      // UpdatePackages was asked for, of the helper's package alone
        bool lists = true; // the lists were refreshed, so the updates were asked for
    };
    // A failure is told in one short clause from PackageKit's error code, never in apt's words.
    const Case cases[] = {
        {"current", {UpdateResult::Kind::upToDate, ""}, false},
        {"newer", {UpdateResult::Kind::updated, ""}, true},
        {"refused", {UpdateResult::Kind::refused, ""}, true},
        {"failed", {UpdateResult::Kind::failed, "its repository could not be reached"}, true},
        {"locked",
         {UpdateResult::Kind::failed, "another program is installing software; try again once it is done"},
         true},
        {"full", {UpdateResult::Kind::failed, "there is not enough free disk space"}, true},
        {"unsigned",
         {UpdateResult::Kind::failed, "its repository's signature could not be checked"},
         false,
         false},
    };
    test::TempFolder folder;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.how);
        test::FakeDesktop desktop({QString("--packagekit=") + c.how});
        Updating packaged(executableIn(folder));
        ASSERT_TRUE(packaged.start());
        ASSERT_TRUE(test::pumpUntil([&] { return packaged.updater.offered(); }));

        packaged.updater.checkForUpdates();
        EXPECT_TRUE(packaged.updater.busy());
        EXPECT_EQ(packaged.updater.result(), std::nullopt);
        ASSERT_TRUE(test::pumpUntil([&] { return !packaged.updater.busy(); }));
        EXPECT_EQ(packaged.updater.result(), c.result);

        const QStringList calls = desktop.call("PackageKitCalls").arguments().value(0).toStringList();
        // The lists are refreshed first, and the desktop's agent may ask the user for rights.
        ASSERT_GE(calls.size(), 3);
        EXPECT_EQ(calls.mid(0, 3),
                  (QStringList{"CreateTransaction", "SetHints interactive=true", "RefreshCache 0"}));
        EXPECT_EQ(calls.contains("GetUpdates 2"), c.lists);
        const QStringList updates = calls.filter("UpdatePackages");
        if (c.updates)
            // Only trusted packages, and only the helper's own.
            EXPECT_EQ(updates, QStringList{"UpdatePackages 2 vorlanti-helper;0.1.1;amd64;vorlanti"});
        else
            EXPECT_TRUE(updates.isEmpty());
        // Nothing restarts here: that is the executable watcher's business once the package is replaced.
        EXPECT_EQ(packaged.restarts, 0);
    }
}

TEST(PackageUpdater, TheCommandIsBusyUntilTheUpdateEndsAndAskingAgainMeanwhileDoesNothing) {
    test::TempFolder folder;
    test::FakeDesktop desktop({"--packagekit=held"});
    Updating packaged(executableIn(folder));
    ASSERT_TRUE(packaged.start());
    ASSERT_TRUE(test::pumpUntil([&] { return packaged.updater.offered(); }));
    packaged.updater.checkForUpdates();
    auto calls = [&] { return desktop.call("PackageKitCalls").arguments().value(0).toStringList(); };
    ASSERT_TRUE(test::pumpUntil([&] { return !calls().filter("UpdatePackages").isEmpty(); }));
    test::pumpUntil([] { return false; }, 1);
    EXPECT_TRUE(packaged.updater.busy());
    const qsizetype before = calls().size();
    packaged.updater.checkForUpdates();
    test::pumpUntil([] { return false; }, 1);
    EXPECT_EQ(calls().size(), before);

    desktop.call("FinishUpdate");
    ASSERT_TRUE(test::pumpUntil([&] { return !packaged.updater.busy(); }));
    EXPECT_EQ(packaged.updater.result(), (UpdateResult{UpdateResult::Kind::updated, ""}));
}

TEST(PackageUpdater, AnotherBuildRenamedOverTheExecutableIsReadyOnce) {
    test::TempFolder folder;
    const fs::path executable = executableIn(folder);
    Updating packaged(executable);
    ASSERT_TRUE(packaged.start());

    // Its neighbours changing, or the running file touched in place, is no new build.
    executableIn(folder, "vorlanti-codesign");
    ::chmod(executable.c_str(), 0755);
    test::pumpUntil([] { return false; }, 1);
    EXPECT_EQ(packaged.readies, 0);

    // The package manager's way: unpack beside it, then rename over it; its signature follows.
    const fs::path unpacked = executableIn(folder, "vorlanti-helper.dpkg-new");
    fs::rename(unpacked, executable);
    std::ofstream(folder / "vorlanti-helper.codesig") << "signature";
    ASSERT_TRUE(test::pumpUntil([&] { return packaged.readies == 1; }));
    EXPECT_EQ(packaged.restarts, 1);

    fs::rename(executableIn(folder, "vorlanti-helper.dpkg-new"), executable);
    test::pumpUntil([] { return false; }, 1);
    EXPECT_EQ(packaged.readies, 1);
}

// The package manager purging the package deletes the executable; one that comes back in time (a new build
// unpacked in its place) is an update as ever.
TEST(PackageUpdater, AnExecutableRemovedForGoodIsToldOnceAndOneBackInTimeIsAnotherBuild) {
    {
        test::TempFolder folder;
        const fs::path executable = executableIn(folder);
        Updating packaged(executable);
        ASSERT_TRUE(packaged.start());
        fs::remove(executable);
        ASSERT_TRUE(test::pumpUntil([&] { return packaged.removals == 1; }));
        test::pumpUntil([] { return false; }, 1);
        EXPECT_EQ(packaged.removals, 1);
        EXPECT_EQ(packaged.readies, 0);
    }
    {
        test::TempFolder folder;
        const fs::path executable = executableIn(folder);
        Updating packaged(executable);
        ASSERT_TRUE(packaged.start());
        // Held open, as a running program holds its executable, so that the new build cannot be given the
        // removed one's inode.
        const std::ifstream running(executable);
        fs::remove(executable);
        bool back = false;
        QTimer::singleShot(300, [&] {
            executableIn(folder);
            back = true;
        });
        ASSERT_TRUE(test::pumpUntil([&] { return packaged.readies == 1; }));
        EXPECT_TRUE(back);
        test::pumpUntil([] { return false; }, 2);
        EXPECT_EQ(packaged.removals, 0);
    }
}

} // namespace
} // namespace vorlanti
