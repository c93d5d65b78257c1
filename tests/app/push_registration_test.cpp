/*
 * Checks when a push token is delivered to the service, given that the token and the signed-in
 * keeper can arrive in either order. Push plays the host: it holds the current keeper, records
 * sign-outs, and reads the deliveries back from the fake service's requests. Deliveries run as
 * tasks, so the tests pump the event loop before looking at the outcome.
 */
#include "app/parts.h"
#include "push_registration.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace vorlanti {
namespace {

using namespace test;

// The part's host: a service, and a Keeper the test replaces at will.
struct Push : PushRegistration::Host {
    Push() {
        qt();
        service->always(pushRoute, 204);
    }
    // This body runs before any member is destroyed, so the tasks end while the service, the
    // keeper and the host they may use still exist.
    ~Push() override {
        registration.stop();
        expectNoTasksLeft();
    }
    const std::shared_ptr<Keeper>& keeper() const override { return keeper_; }
    const std::optional<Server>& server() const override { return server_; }
    void signOut(const std::shared_ptr<Keeper>& keeper, const Refusal& refusal) override {
        signedOut.push_back({keeper, refusal.message});
    }
    void changed() override { ++changes; }

    // Makes a new Keeper object even for a credential used before. The registration learns of the
    // replacement through keeperChanged(), so keeper_ has to be set first.
    void signIn(const std::string& credential) {
        keeper_ = std::make_shared<Keeper>(*server_, home.installer(), credential);
        registration.keeperChanged();
    }
    // The tokens the service got, in lower-case hex, with the credential each came with.
    std::vector<std::pair<std::string, std::string>> sent() const {
        std::vector<std::pair<std::string, std::string>> found;
        for (const Request& request : service->requests(pushRoute)) {
            found.push_back({nlohmann::json::parse(*request.body)["token"],
                             std::string(request.headers.value("Authorization").value_or(""))});
        }
        return found;
    }

    Home home;
    std::shared_ptr<FakeService> service = std::make_shared<FakeService>();
    std::optional<Server> server_ = Server(url(serviceBase), service);
    std::shared_ptr<Keeper> keeper_;
    std::vector<std::pair<std::shared_ptr<Keeper>, std::string>> signedOut;
    int changes = 0;
    // Comes after the state that the host's overrides return, because it is handed *this while
    // Push is still being constructed.
    PushRegistration registration{*this, Words::of(Platform::linuxDesktop)};
};

TEST(PushRegistration, TheTokenWaitsForAKeeperAndGoesAgainForEachNewOne) {
    Push p;
    // Two hex digits a byte, with the leading zero kept: 0xab, 0x01 is expected as "ab01".
    p.registration.registered({0xab, 0x01});
    pumpUntil();
    EXPECT_TRUE(p.sent().empty());
    p.signIn("cred-1");
    pumpUntil([&] { return p.registration.taken(); });
    p.signIn("cred-2");
    // Checked before the event loop runs again: the change of keeper itself withdraws the earlier
    // success.
    EXPECT_FALSE(p.registration.taken());
    pumpUntil([&] { return p.registration.taken(); });
    EXPECT_EQ(p.sent(), (std::vector<std::pair<std::string, std::string>>{{"ab01", "Bearer cred-1"},
                                                                          {"ab01", "Bearer cred-2"}}));
    EXPECT_EQ(p.registration.note(), std::nullopt);
}

TEST(PushRegistration, AFailedDeliveryIsTheNoteUntilACheckReachesTheServiceAgain) {
    Push p;
    p.signIn("cred-1");
    // Answers one request. The next delivery gets the standing 204 from the constructor.
    p.service->answer(pushRoute, 500, R"({"detail":"busy"})");
    p.registration.registered({0x01});
    pumpUntil([&] { return p.registration.note().has_value(); });
    EXPECT_FALSE(p.registration.taken());
    p.registration.reached();
    pumpUntil([&] { return p.registration.taken(); });
    EXPECT_EQ(p.registration.note(), std::nullopt);
    // Once taken, a check that reaches the service sends nothing more.
    p.registration.reached();
    pumpUntil();
    // The two are the delivery answered with 500 and the one that was taken.
    EXPECT_EQ(p.sent().size(), 2u);
}

TEST(PushRegistration, ASignedOutAnswerSignsThatKeeperOutAndARefusalIsTheNote) {
    Push p;
    p.signIn("cred-1");
    p.service->answer(pushRoute, 401, R"({"detail":"signed-out: This computer was removed."})");
    p.registration.registered({0x01});
    pumpUntil([&] { return !p.signedOut.empty(); });
    // Compares pointers, so it has to be the very keeper the refused request was made for. The
    // host here records the sign-out and leaves keeper_ in place.
    EXPECT_EQ(p.signedOut.at(0).first, p.keeper_);

    p.registration.refused("no entitlement");
    EXPECT_EQ(p.registration.note(), Notes::pushRefused(Words::of(Platform::linuxDesktop), "no entitlement"));
}

} // namespace
} // namespace vorlanti
