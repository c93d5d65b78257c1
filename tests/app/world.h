/*
 * Sets up a whole HelperApp for a test, along with the routes and answer bodies that tests of
 * single parts use too. World scripts the service's standing answers when constructed; launch()
 * then fills the keychain, builds the application, starts it and lets it settle. From there a test
 * changes a fake, moves the clock with advance() and looks at the application or at what the fakes
 * recorded. Anything the application takes over at construction has to be set before make() or
 * launch().
 */
#pragma once

#include "app/fakes.h"
#include "helper_app.h"
#include "support/install_fixtures.h"
#include "tasks.h"

#include <QCoreApplication>
#include <QThreadPool>
#include <chrono>
#include <gtest/gtest.h>
#include <memory>
#include <optional>
#include <string>
#include <thread>

// The application with fakes behind every seam, a scripted service and a temporary home.
namespace vorlanti::test {

using namespace std::chrono_literals;

// Method and path together are the key: the same string scripts an answer and later counts or
// fetches the requests.
inline const std::string computerRoute = "GET api/helper/computer";
inline const std::string pluginsRoute = "GET api/helper/plugins";
inline const std::string installsRoute = "POST api/helper/installs";
inline const std::string codesRoute = "POST api/helper/codes";
inline const std::string tokenRoute = "POST api/helper/token";
inline const std::string pushRoute = "PUT api/helper/push-token";

// The user code goes into the JSON unescaped, so it must not contain quotes or backslashes.
// "WXYZ-1234" gives the device code "dev-WXYZ-1234" and a link ending in "?code=WXYZ-1234".
inline std::string codeBody(const std::string& userCode = "WXYZ-1234", long long interval = 5) {
    return R"({"device_code":"dev-)" + userCode + R"(","user_code":")" + userCode +
           R"(","verification_uri_complete":"https://vorlanti.example/link?code=)" + userCode +
           R"(","expires_in":900,"interval":)" + std::to_string(interval) + "}";
}
// The parsed counterpart of codeBody() for the same arguments. Tests compare the two for equality,
// so a change to one needs the same change in the other.
inline SignInCode signInCode(const std::string& userCode = "WXYZ-1234", long long interval = 5) {
    return {.deviceCode = "dev-" + userCode,
            .userCode = userCode,
            .verificationUriComplete = url("https://vorlanti.example/link?code=" + userCode),
            .expiresIn = 900,
            .interval = interval};
}
inline const std::string computerBody =
    R"({"computer_id":"c-1","name":"Studio Laptop","account":"ana@example.com"})";
inline ThisComputer thisComputer() {
    return {.computerId = "c-1", .name = "Studio Laptop", .account = "ana@example.com"};
}
// An empty description leaves the error_description field out altogether instead of sending it
// empty.
inline std::string pending(const std::string& description = "") {
    return description.empty()
               ? R"({"error":"authorization_pending"})"
               : R"({"error":"authorization_pending","error_description":")" + description + R"("})";
}

inline QCoreApplication& qt() {
    // A desktop test has its own QApplication.
    if (QCoreApplication* running = QCoreApplication::instance()) {
        return *running;
    }
    // QCoreApplication keeps referring to argc and argv for as long as it exists, so they are
    // static like the application itself.
    static int argc = 1;
    static char name[] = "app_test";
    static char* argv[] = {name, nullptr};
    static QCoreApplication application(argc, argv);
    return application;
}

// Builds the real Server, Installer and Keeper on top of the fake service and the temporary home,
// and records the addresses and credentials they were asked for. The home is held by reference and
// must outlive this object.
class TestMakers : public Makers {
public:
    TestMakers(std::shared_ptr<FakeService> service, const Home& home)
        : service_(std::move(service)), home_(home) {}
    Server server(const Url& address) override {
        addresses.push_back(address.absoluteString());
        return Server(address, service_);
    }
    // Uses `files` as it is at the moment of the call, so a file system that fails on purpose must
    // be set before the application asks for its installer.
    Installer installer() override { return home_.installer(files); }
    std::shared_ptr<Keeper> keeper(Server server, Installer installer, std::string credential) override {
        // Recorded before the next statement moves the credential away.
        credentials.push_back(credential);
        return std::make_shared<Keeper>(std::move(server), std::move(installer), std::move(credential));
    }

    FileSystem files;
    std::vector<std::string> addresses;
    std::vector<std::string> credentials;

private:
    std::shared_ptr<FakeService> service_;
    const Home& home_;
};

class World {
public:
    World() {
        qt();
        service->always(codesRoute, 201, codeBody());
        service->always(tokenRoute, 400, pending());
        service->always(computerRoute, 200, computerBody);
        service->always(pluginsRoute, 200, R"({"version":"v1","plugins":[]})");
        service->always(installsRoute, 204);
        service->always(pushRoute, 204);
    }
    // The application goes first, while the fakes it refers to are still alive. Settling then
    // gives its cancelled tasks the event loop turns they need to end.
    ~World() {
        app_.reset();
        // Every task ends once cancelled; none may be left behind.
        settle([] { return tasksInFlight() == 0; });
        EXPECT_EQ(tasksInFlight(), 0);
    }
    // The application and the makers hold references into this object, and a copy would still
    // point at the original's members.
    World(const World&) = delete;
    World& operator=(const World&) = delete;

    // Makes the application and runs its start-up, with this credential in the keychain.
    HelperApp& launch(std::optional<std::string> credential = std::nullopt) {
        // Without a credential the keychain is left as it is, so an item a test put there
        // beforehand stays.
        if (credential) {
            keychains.items[serviceBase] = *credential;
        }
        make();
        app_->launch();
        settle();
        return *app_;
    }
    // Makes the application without starting it.
    HelperApp& make() {
        // On a second call the new application is built before the assignment destroys the old
        // one, so both exist for a moment.
        app_ = std::make_unique<HelperApp>(
            HelperApp::Desktop{statusItemSeam ? *statusItemSeam : statusItem,
                               windowSeam ? *windowSeam : window, notifications, pages, running, machine,
                               keychains, push, updater, wake, clock, settings, loginPlace, makers, network},
            HelperApp::Identity{.identifier = "com.vorlanti.Helper",
                                .home = home.root.path(),
                                .serviceAddress = serviceBase,
                                .platform = platform});
        return *app_;
    }
    // Valid after make() or launch(); before that there is no application to refer to.
    HelperApp& app() { return *app_; }

    // Runs the event loop until no task has work on either thread pool (requests held by the fake service
    // aside) and `until` holds.
    void settle(const std::function<bool()>& until = [] { return true; }) {
        const auto deadline = std::chrono::steady_clock::now() + 20s;
        // One idle reading is not enough, because a result just delivered to the event loop may
        // start new work. Three idle passes in a row are needed: idle, idle, busy starts again
        // from zero.
        int quiet = 0;
        while (quiet < 3) {
            QCoreApplication::processEvents(QEventLoop::AllEvents);
            QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
            const int working =
                QThreadPool::globalInstance()->activeThreadCount() + installPool().activeThreadCount();
            // A request the fake service holds back keeps its pool thread busy. With one held and
            // nothing else running, 1 <= 1 counts as quiet; a second busy thread makes it 2 and
            // the loop goes on.
            if (working <= service->waiting() && until()) {
                ++quiet;
            } else {
                quiet = 0;
                std::this_thread::sleep_for(1ms);
            }
            if (std::chrono::steady_clock::now() > deadline) {
                // Marks the test as failed but does not stop it: the caller carries on with the
                // application as it is.
                ADD_FAILURE() << "the application did not settle";
                return;
            }
        }
    }
    // Moves the clock and lets whatever that started run.
    void advance(std::chrono::milliseconds by) {
        clock.advance(by);
        settle();
    }

    // Checks run so far: each fetches the holdings once.
    int checks() const { return service->count(pluginsRoute); }

    // The texts are the macOS ones unless a test asks for another desktop's.
    Platform platform = Platform::macOS;
    Home home{Platform::macOS};
    std::shared_ptr<FakeService> service = std::make_shared<FakeService>();
    // Follows the service and the home because it is constructed from both.
    TestMakers makers{service, home};
    ManualClock clock;
    FakeStatusItem statusItem;
    FakeLinkWindow window;
    // The desktop's own status item and window in place of the fakes, where a test gives them.
    StatusItem* statusItemSeam = nullptr;
    // Neither pointer is owned. They are read in make(), and what they point to must outlive the
    // application.
    LinkWindow* windowSeam = nullptr;
    FakeNotifications notifications;
    FakePages pages;
    FakeRunningApps running;
    FakeMachine machine;
    FakeKeychains keychains;
    FakePush push;
    FakeUpdater updater;
    FakeWake wake;
    FakeSettings settings;
    FakeLoginPlace loginPlace;
    FakeNetwork network;

private:
    // Declared last, so that it would be destroyed before the fakes above, which it holds on to.
    std::unique_ptr<HelperApp> app_;
};

} // namespace vorlanti::test
