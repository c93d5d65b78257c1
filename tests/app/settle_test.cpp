// What a change cut short left is settled at the application's start and at the start of every check, before
// the check's first request, whatever the service then answers; what cannot be settled is a note of its own.

#include "app/world.h"
#include "support/killed_change.h"

#include <atomic>
#include <gtest/gtest.h>

namespace vorlanti {
namespace {

using namespace test;

// The menu's informing lines.
std::vector<std::string> lines(HelperApp& app) {
    std::vector<std::string> titles;
    for (const StatusMenu::Item& item : app.menu().items)
        titles.push_back(item.title);
    return titles;
}

bool settled(const World& w) {
    return w.home.stagingEntries().empty() && !fs::exists(w.home.component("Foo.component"));
}

TEST(Settling, AtTheStartSignedOutWithoutTheService) {
    World w;
    killedAfterMoveIn(w.home);
    HelperApp& app = w.launch();
    EXPECT_TRUE(settled(w));
    EXPECT_FALSE(app.cycle().unsettled());
    EXPECT_EQ(w.service->count(computerRoute) + w.checks(), 0);
}

TEST(Settling, EveryCheckSettlesBeforeItsFirstRequestWhateverTheAnswer) {
    struct Row {
        const char* name;
        std::optional<int> status; // the computer details' answer, or a network error
        bool signsOut;
    };
    const Row rows[] = {
        {"unreachable", std::nullopt, false}, {"status 500", 500, false}, {"signed out", 401, true}};
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        World w;
        std::vector<bool> settledWhenAsked;
        w.service->always(computerRoute, [&](const Request&) -> Reply {
            settledWhenAsked.push_back(settled(w));
            if (!row.status)
                throw TransportError(7, "Failed to connect to vorlanti.example");
            return Reply{*row.status == 401 ? R"({"detail":"signed-out: Removed."})" : "",
                         Response{*row.status, {}}};
        });
        killedAfterMoveIn(w.home);
        HelperApp& app = w.launch("cred");
        if (!row.signsOut) {
            // The change cut short anew while the helper runs: the next check settles it too.
            killedAfterMoveIn(w.home);
            w.advance(300s);
        }
        EXPECT_EQ(settledWhenAsked, std::vector<bool>(row.signsOut ? 1 : 2, true));
        EXPECT_TRUE(settled(w));
        EXPECT_FALSE(app.cycle().unsettled());
    }
}

TEST(Settling, WhatCannotBeSettledIsANoteOfItsOwnUntilItIs) {
    World w;
    auto stuck = std::make_shared<std::atomic<bool>>(true);
    // The bundle the change placed cannot be taken out, so the change can be neither finished nor undone.
    w.makers.files = FileSystem([stuck](FileOp op, const fs::path&) -> std::error_code {
        if (*stuck && op == FileOp::remove)
            return std::make_error_code(std::errc::permission_denied);
        return {};
    });
    w.service->always(pluginsRoute, 500);
    killedAfterMoveIn(w.home);
    HelperApp& app = w.launch("cred");

    ASSERT_TRUE(app.cycle().unsettled());
    const std::string note = *app.cycle().unsettled();
    EXPECT_TRUE(note.starts_with("An install that was cut short could not be finished or undone: Foo: "))
        << note;
    EXPECT_TRUE(note.ends_with(". Vorlanti Helper tries again at the next check.")) << note;
    ASSERT_TRUE(app.cycle().problem());
    EXPECT_TRUE(app.cycle().problem()->starts_with("Could not check with Vorlanti"))
        << *app.cycle().problem();
    const auto shown = lines(app);
    EXPECT_NE(std::find(shown.begin(), shown.end(), note), shown.end());
    EXPECT_GE(w.statusItem.attentions, 1);

    // A check that fails again does not replace it.
    w.advance(300s);
    EXPECT_EQ(app.cycle().unsettled(), note);

    // Once the change can be undone, the next check's settling does so, and the note goes.
    *stuck = false;
    w.advance(300s);
    EXPECT_TRUE(settled(w));
    EXPECT_FALSE(app.cycle().unsettled());
    const auto after = lines(app);
    EXPECT_EQ(std::find(after.begin(), after.end(), note), after.end());
}

} // namespace
} // namespace vorlanti
