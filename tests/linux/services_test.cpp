#include "desktop_session.h"
#include "linux/keychain_linux.h"
#include "linux/network_linux.h"
#include "linux/notifications_linux.h"
#include "linux/single_instance_linux.h"
#include "linux/wake_linux.h"
#include "support/temp_folder.h"

#include <QCoroSignal>
#include <QCoroTask>
#include <QtConcurrent>
#include <fstream>
#include <gtest/gtest.h>
#include <qt6keychain/keychain.h>
#include <sys/stat.h>

namespace vorlanti {

void PrintTo(const KeychainRead& read, std::ostream* out) {
    *out << (read.unreadable ? "cannot read" : read.credential ? "found " + *read.credential : "none");
}

namespace {

namespace fs = std::filesystem;

TEST(Notifications, EachNoticeIsANewNotificationTitledVorlanti) {
    test::FakeDesktop desktop({"--notifications"});
    BusNotifications notifications;
    notifications.post("notice", "Vorlanti",
                       "A new build of Ember <Tide> & Co is installed. Reopen REAPER to use it.");
    notifications.post("notice", "Vorlanti",
                       "Vorlanti removed A plugin from this computer because it was recalled.");
    QJsonArray received;
    ASSERT_TRUE(test::pumpUntil([&] { return (received = desktop.received()).size() == 2; }));
    for (const QJsonValue value : received) {
        EXPECT_EQ(value["summary"].toString(), "Vorlanti");
        EXPECT_EQ(value["replaces"].toInt(), 0);
        EXPECT_EQ(value["app"].toString(), "Vorlanti Helper");
    }
    // This server reads bodies as markup, so what came from the service is escaped; order is kept.
    EXPECT_EQ(received[0].toObject()["body"].toString(),
              "A new build of Ember &lt;Tide&gt; &amp; Co is installed. Reopen REAPER to use it.");
    EXPECT_EQ(received[1].toObject()["body"].toString(),
              "Vorlanti removed A plugin from this computer because it was recalled.");
}

TEST(Notifications, AServerWithoutMarkupGetsTheTextAsItIs) {
    test::FakeDesktop desktop({"--notifications", "--plain-bodies"});
    BusNotifications notifications;
    notifications.post("notice", "Vorlanti", "Ember <Tide> & Co");
    QJsonArray received;
    ASSERT_TRUE(test::pumpUntil([&] { return (received = desktop.received()).size() == 1; }));
    EXPECT_EQ(received[0].toObject()["body"].toString(), "Ember <Tide> & Co");
}

TEST(Notifications, NoServerIsNoNotificationAndNoHarm) {
    BusNotifications notifications;
    notifications.post("notice", "Vorlanti", "nobody listens");
    test::pumpUntil([] { return false; }, 1);
}

// Temporary folders for a keyring's files.
struct KeyringFolders {
    test::TempFolder data{"vorlanti-keyring"};
    test::TempFolder runtime{"vorlanti-runtime"};
    KeyringFolders() { ::chmod(runtime.path().c_str(), 0700); }
};

TEST(Keychain, TheCredentialSurvivesARestartWithAnUnlockedKeyring) {
    KeyringFolders folders;
    test::Keyring keyring(QString::fromStdString(folders.data.path().string()),
                          QString::fromStdString(folders.runtime.path().string()));
    const QString server = "http://127.0.0.1:8080/";
    {
        SecretKeychain keychain(VORLANTI_APP_ID, server);
        EXPECT_EQ(QCoro::waitFor(keychain.read()), KeychainRead::none());
        EXPECT_TRUE(QCoro::waitFor(keychain.save("first-token")));
        // Saving again replaces the item.
        EXPECT_TRUE(QCoro::waitFor(keychain.save("token-ü-2")));
    }
    // A new store, as after a restart, finds it; another server address keeps its own item.
    SecretKeychain again(VORLANTI_APP_ID, server);
    EXPECT_EQ(QCoro::waitFor(again.read()), KeychainRead::found("token-ü-2"));
    SecretKeychain other(VORLANTI_APP_ID, "http://127.0.0.1:9090/");
    EXPECT_EQ(QCoro::waitFor(other.read()), KeychainRead::none());

    QCoro::waitFor(again.remove());
    EXPECT_EQ(QCoro::waitFor(again.read()), KeychainRead::none());
    // Deleting what is not there is no failure anyone sees.
    QCoro::waitFor(again.remove());
}

// What another Secret Service tool reads for the helper's item.
std::string lookedUp(const QString& account) {
    QProcess tool;
    tool.start("secret-tool", {"lookup", "user", account, "server", VORLANTI_APP_ID});
    tool.waitForFinished(20000);
    return tool.readAllStandardOutput().toStdString();
}

TEST(Keychain, TheCredentialIsKeptAsTextAndAnItemInTheEarlierBase64FormIsStillRead) {
    KeyringFolders folders;
    test::Keyring keyring(QString::fromStdString(folders.data.path().string()),
                          QString::fromStdString(folders.runtime.path().string()));
    const QString server = "http://127.0.0.1:8080/";
    SecretKeychain keychain(VORLANTI_APP_ID, server);
    ASSERT_TRUE(QCoro::waitFor(keychain.save("token-ü-1")));
    EXPECT_EQ(lookedUp(server), "token-ü-1");

    // An item as earlier versions wrote it: the credential's bytes, base64-encoded by QtKeychain.
    const QString earlier = "http://127.0.0.1:9090/";
    auto* job = new QKeychain::WritePasswordJob(VORLANTI_APP_ID);
    job->setKey(earlier);
    job->setInsecureFallback(false);
    job->setBinaryData(QByteArray("token-old"));
    job->start();
    QCoro::waitFor(qCoro(job, &QKeychain::Job::finished));
    ASSERT_EQ(lookedUp(earlier), QByteArray("token-old").toBase64().toStdString());
    EXPECT_EQ(QCoro::waitFor(SecretKeychain(VORLANTI_APP_ID, earlier).read()),
              KeychainRead::found("token-old"));
    // Saving again rewrites it as text.
    SecretKeychain rewritten(VORLANTI_APP_ID, earlier);
    ASSERT_TRUE(QCoro::waitFor(rewritten.save("token-old")));
    EXPECT_EQ(lookedUp(earlier), "token-old");
    EXPECT_EQ(QCoro::waitFor(rewritten.read()), KeychainRead::found("token-old"));
}

TEST(Keychain, ALockedKeyringIsNotTakenForNoItem) {
    KeyringFolders folders;
    const QString data = QString::fromStdString(folders.data.path().string());
    const QString runtime = QString::fromStdString(folders.runtime.path().string());
    const QString server = "http://127.0.0.1:8080/";
    {
        test::Keyring keyring(data, runtime);
        ASSERT_TRUE(QCoro::waitFor(SecretKeychain(VORLANTI_APP_ID, server).save("token-1")));
    }
    // The same keyring after a new login, started without its password: locked.
    test::Keyring locked(data, runtime, false);
    EXPECT_EQ(QCoro::waitFor(SecretKeychain(VORLANTI_APP_ID, server).read()), KeychainRead::cannotRead());
}

TEST(Keychain, WithoutASecretServiceNothingIsStoredAnywhere) {
    test::TempFolder home;
    const QByteArray savedHome = qgetenv("HOME"), savedConfig = qgetenv("XDG_CONFIG_HOME");
    qputenv("HOME", QByteArray::fromStdString(home.path().string()));
    qputenv("XDG_CONFIG_HOME", QByteArray::fromStdString((home / ".config").string()));

    SecretKeychain keychain(VORLANTI_APP_ID, "http://127.0.0.1:8080/");
    EXPECT_FALSE(QCoro::waitFor(keychain.save("secret-token")));
    // Without a Secret Service the store cannot be read, which is not the same as having no item.
    EXPECT_EQ(QCoro::waitFor(keychain.read()), KeychainRead::cannotRead());

    // No plain-text fallback: the token was written nowhere under the home folder.
    for (const auto& entry : fs::recursive_directory_iterator(home.path())) {
        if (!entry.is_regular_file())
            continue;
        std::ifstream in(entry.path(), std::ios::binary);
        const std::string bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
        EXPECT_EQ(bytes.find("secret-token"), std::string::npos) << entry.path();
    }
    qputenv("HOME", savedHome);
    if (savedConfig.isNull())
        qunsetenv("XDG_CONFIG_HOME");
    else
        qputenv("XDG_CONFIG_HOME", savedConfig);
}

TEST(SingleInstance, TheSecondInstanceFindsTheLockAndAsksTheFirstToShow) {
    test::TempFolder support;
    const fs::path lock = support / "Support/helper.lock";
    SingleInstance first(lock, "com.vorlanti.HelperTest");
    ASSERT_TRUE(first.claim());
    QStringList shown;
    QObject::connect(&first, &SingleInstance::showRequested, [&](const QString& token) { shown << token; });

    {
        SingleInstance second(lock, "com.vorlanti.HelperTest");
        EXPECT_FALSE(second.claim());
        // The first instance answers from this thread's event loop, so the second asks from another thread.
        // The launcher's token reaches the first instance as it was given, and a launch without one asks too.
        for (const QString token : {"sway/wayland-1/7", ""}) {
            auto asked = QtConcurrent::run([&] { return second.askToShow(token, std::chrono::seconds(5)); });
            ASSERT_TRUE(test::pumpUntil([&] { return asked.isFinished(); }));
            EXPECT_TRUE(asked.result());
        }
        EXPECT_EQ(shown, QStringList({"sway/wayland-1/7", ""}));
    }

    // Nobody to ask: no answer, after the patience runs out.
    SingleInstance lonely(support / "other.lock", "com.vorlanti.HelperNobody");
    auto asked =
        QtConcurrent::run([&] { return lonely.askToShow(QString(), std::chrono::milliseconds(300)); });
    ASSERT_TRUE(test::pumpUntil([&] { return asked.isFinished(); }));
    EXPECT_FALSE(asked.result());
}

TEST(SingleInstance, TheLockIsFreeAgainOnceTheFirstInstanceIsGone) {
    test::TempFolder support;
    const fs::path lock = support / "helper.lock";
    {
        SingleInstance first(lock, "com.vorlanti.HelperTest2");
        ASSERT_TRUE(first.claim());
    }
    SingleInstance next(lock, "com.vorlanti.HelperTest2");
    EXPECT_TRUE(next.claim());
}

TEST(Wake, OnlyTheEndOfSleepCounts) {
    test::FakeDesktop desktop({"--logind"});
    // The fake logind lives on the session bus of the test.
    LogindWakeObserver wake(QDBusConnection::sessionBus());
    int woke = 0;
    wake.observe([&] { ++woke; });
    desktop.call("Sleep", {true});
    desktop.call("Sleep", {false});
    ASSERT_TRUE(test::pumpUntil([&] { return woke == 1; }));
    desktop.call("Sleep", {true});
    test::pumpUntil([] { return false; }, 1);
    EXPECT_EQ(woke, 1);
}

// NetworkManager's Metered property: "yes" and "guess yes" are metered, the value it has at the start counts,
// and a change reaches the helper without its asking. The fake lives on the test's session bus, which stands
// for the system bus here.
TEST(Network, MeteredIsNetworkManagersYesOrGuessYesAndFollowsItsChanges) {
    test::FakeDesktop desktop({"--networkmanager=3"});
    SystemNetwork network(QDBusConnection::sessionBus());
    ASSERT_TRUE(test::pumpUntil([&] { return network.metered(); })) << "guess yes";
    const struct {
        unsigned value;
        bool metered;
    } cases[] = {{2, false}, {1, true}, {4, false}, {3, true}, {0, false}};
    for (const auto& c : cases) {
        desktop.call("SetMetered", {c.value});
        EXPECT_TRUE(test::pumpUntil([&] { return network.metered() == c.metered; })) << c.value;
    }
}

} // namespace
} // namespace vorlanti
