/*
 * Runs a SignIn against a fake service, keychain, machine and page opener, with Signing as the
 * host that records standings, credentials and requests to show the link. The token route keeps
 * answering that approval is pending, so a sign-in goes on waiting until a test scripts another
 * answer. Keychain and service work is finished by pumping the event loop, and polling moves on
 * with the manual clock.
 */
#include "app/parts.h"
#include "sign_in.h"

#include <gtest/gtest.h>

namespace vorlanti {
namespace {

using namespace std::chrono_literals;
using namespace test;

// The part's host, recording what the sign-in asked of the application.
struct Signing : SignIn::Host {
    Signing() {
        qt();
        service->always(codesRoute, 201, codeBody());
        service->always(tokenRoute, 400, pending());
        // Given before any test begins, because readAtLaunch() and forget() work on this keychain.
        signIn.useKeychain(keychains.keychain(serviceBase, "com.vorlanti.Helper"));
    }
    // Stopping comes first, since a sign-in still polling would keep its task in flight. The
    // members are still alive while the remaining tasks end.
    ~Signing() override {
        signIn.stop();
        expectNoTasksLeft();
    }
    const std::optional<Server>& server() const override { return server_; }
    void setStanding(Standing given) override { standing = std::move(given); }
    void showLink() override { ++linkShown; }
    void signedIn(const std::string& credential) override { credentials.push_back(credential); }
    void changed() override {}

    // Moving the clock fires the timers that are due; pumping then lets the requests they started
    // finish.
    void advance(std::chrono::milliseconds by) {
        clock.advance(by);
        pumpUntil();
    }

    std::shared_ptr<FakeService> service = std::make_shared<FakeService>();
    std::optional<Server> server_ = Server(url(serviceBase), service);
    FakeMachine machine;
    FakePages pages;
    ManualClock clock;
    FakeKeychains keychains;
    Standing standing;
    int linkShown = 0;
    std::vector<std::string> credentials;
    // Last, so that the fakes it refers to are constructed before it and destroyed after it.
    SignIn signIn{
        *this, {.machine = machine, .pages = pages, .clock = clock}, Words::of(Platform::linuxDesktop)};
};

TEST(SignInPart, AStoreThatCannotBeReadIsTheNoteAndIsReadAgainWhenAsked) {
    Signing s;
    s.keychains.unreadable = true;
    s.signIn.readAtLaunch();
    pumpUntil();
    EXPECT_EQ(s.signIn.note(), s.signIn.unreadNote());
    EXPECT_TRUE(s.signIn.unread());
    EXPECT_EQ(s.service->count(codesRoute), 0); // no second link of this computer behind the user's back

    s.keychains.unreadable = false;
    s.keychains.items[serviceBase] = "cred-1";
    s.signIn.readAgain();
    pumpUntil();
    EXPECT_EQ(s.credentials, std::vector<std::string>{"cred-1"});
    EXPECT_EQ(s.signIn.note(), std::nullopt);
    // Read, it is not read again.
    s.signIn.readAgain();
    pumpUntil();
    // One read is the failed one at launch, the other the first readAgain(). The second
    // readAgain() added none.
    EXPECT_EQ(s.keychains.calls, (std::vector<std::string>{"read", "read"}));
}

TEST(SignInPart, AnApprovedCodeSignsInAndTheKeychainKeepsTheCredentialOrTheNoteSaysItDidNot) {
    for (const bool refuse : {false, true}) {
        Signing s;
        s.keychains.refuseSaves = refuse;
        s.signIn.readAtLaunch(); // nothing in the keychain: a sign-in starts
        pumpUntil();
        EXPECT_EQ(s.standing, Standing::signingIn(signInCode()));
        EXPECT_EQ(s.pages.opened, std::vector<std::string>{"https://vorlanti.example/link?code=WXYZ-1234"});
        s.service->answer(tokenRoute, 200, R"({"access_token":"cred-9"})");
        // Five seconds is the interval codeBody() gives by default, so the clock just reaches the
        // next poll, which gets the approval.
        s.advance(5s);
        // The credential reaches the host in both rounds: a refused save costs the keeping, not
        // the sign-in.
        EXPECT_EQ(s.credentials, std::vector<std::string>{"cred-9"});
        EXPECT_EQ(s.keychains.calls.back(), "save cred-9");
        EXPECT_EQ(s.signIn.note(),
                  refuse ? std::optional(Notes::notKept(Words::of(Platform::linuxDesktop))) : std::nullopt);
    }
}

TEST(SignInPart, WithoutAHardwareIdentifierNothingReachesTheServiceAndForgettingRemovesTheItem) {
    Signing s;
    s.machine.id.reset();
    s.signIn.start();
    pumpUntil();
    EXPECT_EQ(s.standing, Standing::signedOut(Notes::noHardwareId(Words::of(Platform::linuxDesktop))));
    EXPECT_EQ(s.linkShown, 1);
    EXPECT_EQ(s.service->count(codesRoute), 0);

    // Put there directly, because the sign-in above ended before there was a credential to save.
    s.keychains.items[serviceBase] = "cred-1";
    s.signIn.forget();
    pumpUntil();
    EXPECT_FALSE(s.keychains.items.contains(serviceBase));
}

} // namespace
} // namespace vorlanti
