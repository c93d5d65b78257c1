// Several plug-ins placed in one apply: their downloads overlap, their swaps keep the holdings' order.

#include "support/install_fixtures.h"

#include <condition_variable>
#include <gtest/gtest.h>
#include <mutex>

namespace vorlanti {
namespace {

using namespace test;
using namespace std::chrono_literals;

// Serves archives by address, holding each answer until as many downloads are open as may be, or every
// download has begun, and counting the most open at once.
class Gate : public Transport {
public:
    Gate(std::size_t downloads, std::size_t allowed) : downloads_(downloads), allowed_(allowed) {}
    void serve(const std::string& url, std::string body, int status = 200) {
        answers_[url] = Reply{std::move(body), Response{status, {}}};
    }
    Reply send(const Request& request, std::stop_token) override {
        const Reply reply = answers_.at(request.url.absoluteString());
        std::unique_lock lock(mutex_);
        ++begun_;
        if (reply.response.status == 200) {
            most_ = std::max(most_, ++open_);
            changed_.notify_all();
            // A bound, not a pace: the gate opens at once unless more downloads overlap than may.
            changed_.wait_for(lock, 10s, [&] { return open_ >= allowed_ || begun_ == downloads_; });
            --open_;
        }
        changed_.notify_all();
        return reply;
    }
    std::size_t most() const {
        std::lock_guard lock(mutex_);
        return most_;
    }

private:
    std::map<std::string, Reply> answers_;
    const std::size_t downloads_;
    const std::size_t allowed_;
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::size_t begun_ = 0;
    std::size_t open_ = 0;
    std::size_t most_ = 0;
};

TEST(PlaceAll, UpToFourDownloadAtOnceAndEachIsSwappedInTheHoldingsOrder) {
    Home home{Platform::macOS};
    constexpr std::size_t count = 7;
    auto gate = std::make_shared<Gate>(count, 4);
    Holdings holdings;
    for (std::size_t i = 0; i < count; ++i) {
        const std::string name = "P" + std::to_string(i);
        const std::string address = "https://cdn.example/" + name + ".zip";
        // One of them fails; the others are placed all the same.
        gate->serve(address, bundleZip(name + ".vst3", "b1"), i == 2 ? 404 : 200);
        holdings.plugins.push_back(
            held("p" + std::to_string(i), "b" + std::to_string(i), {{"vst3", address}}, name));
    }
    const Outcome outcome = Installer(home.folders, gate, home.verdict).apply(holdings);

    EXPECT_EQ(gate->most(), 4u);
    EXPECT_EQ(outcome.placed, (std::vector<std::string>{"b0", "b1", "b3", "b4", "b5", "b6"}));
    EXPECT_EQ(outcome.failed, std::vector<std::string>{"P2"});
    ASSERT_EQ(outcome.reasons.size(), 1u);
    EXPECT_TRUE(outcome.reasons.front().starts_with("P2: ")) << outcome.reasons.front();
    EXPECT_EQ(home.record().size(), count - 1);
    for (std::size_t i = 0; i < count; ++i)
        EXPECT_EQ(fs::is_directory(home.vst3("P" + std::to_string(i) + ".vst3")), i != 2) << i;
    EXPECT_TRUE(home.stagingEntries().empty());
}

} // namespace
} // namespace vorlanti
