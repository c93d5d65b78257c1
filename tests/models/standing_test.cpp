/*
 * Pins down when two sign-in states count as equal and what the link window shows for each. The
 * equality tests compare standings built from shared fixtures such as code() and computer(), some
 * with one field changed. The last test turns standings into a LinkScreen and compares its
 * heading, lines, code and buttons with a table. One loop runs through each table, so the label in
 * what is printed with a failure to tell which row it was.
 */
#include "model_values.h"
#include "models/link_screen.h"
#include "models/standing.h"

#include <gtest/gtest.h>
#include <vector>

namespace vorlanti {
namespace {

using namespace vorlanti::test;
using Action = LinkScreen::Action;

TEST(Standing, StartsSignedOutWithoutANote) {
    EXPECT_EQ(Standing{}, Standing::signedOut());
    // An empty note is still a note. A comparison that took "" for no note would fail here, and
    // the screen needs the difference to choose between Sign In and Sign In Again.
    EXPECT_NE(Standing{}, Standing::signedOut(""));
}

TEST(Standing, EqualOnlyWithTheSameCaseAndEqualPayloads) {
    // Each variant copies a fixture and changes one field, so an unequal result can only come from
    // that field. The fixture must not already hold the new value: were the interval of code() 6,
    // the row for it would compare two equal standings and fail.
    SignInCode otherInterval = code();
    otherInterval.interval = 6;
    SignInCode otherAddress = code();
    otherAddress.verificationUriComplete = url("https://vorlanti.example/link?code=other");
    Refusal otherLink = withLink();
    otherLink.link = url("https://vorlanti.example/elsewhere");
    ThisComputer renamed = computer();
    renamed.name = "Other";

    struct Case {
        const char* what;
        Standing a;
        Standing b;
        bool equal;
    };
    const Case cases[] = {
        {"same note", Standing::signedOut("gone"), Standing::signedOut("gone"), true},
        {"other note", Standing::signedOut("gone"), Standing::signedOut("left"), false},
        {"note against none", Standing::signedOut("gone"), Standing::signedOut(), false},
        {"same code and problem", Standing::signingIn(code(), withLink()),
         Standing::signingIn(code(), withLink()), true},
        {"other user code", Standing::signingIn(code("A")), Standing::signingIn(code("B")), false},
        {"other interval", Standing::signingIn(code()), Standing::signingIn(otherInterval), false},
        {"other address", Standing::signingIn(code()), Standing::signingIn(otherAddress), false},
        {"problem against none", Standing::signingIn(code(), withoutLink()), Standing::signingIn(code()),
         false},
        {"problem with another link", Standing::signingIn(code(), withLink()),
         Standing::signingIn(code(), otherLink), false},
        {"no computer twice", Standing::signedIn(), Standing::signedIn(), true},
        {"same computer", Standing::signedIn(computer()), Standing::signedIn(computer()), true},
        {"computer against none", Standing::signedIn(computer()), Standing::signedIn(), false},
        {"other computer name", Standing::signedIn(computer()), Standing::signedIn(renamed), false},
        {"account against none", Standing::signedIn(computer()), Standing::signedIn(computer(std::nullopt)),
         false},
        {"signed out against signed in", Standing::signedOut(), Standing::signedIn(), false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.a == c.b, c.equal) << c.what;
        // Comparing the other way round as well catches an operator that looks at the payload of
        // one side only, as it might for a problem against none.
        EXPECT_EQ(c.b == c.a, c.equal) << c.what;
    }
}

TEST(LinkScreen, OfEveryStanding) {
    const std::string heading = "Link this Mac to Vorlanti";
    const std::string approve =
        "Your browser has opened a Vorlanti page. Approve this Mac there if the page shows this code:";
    // The address carries the user code of the code() fixture, WXYZ-1234, so this button and the
    // expected code in the table have to change together with it.
    const LinkScreen::Button openAgain{"Open the Page Again",
                                       {Action::Open{url("https://vorlanti.example/link?code=WXYZ-1234")}}};
    const LinkScreen::Button linked{"Done", {Action::Close{}}};
    const std::vector<std::string> linkedLines{"Your plugins arrive in your plugin folders by themselves. "
                                               "Vorlanti Helper keeps working from its icon in "
                                               "the menu bar."};
    const std::string linkedHeading = "This Mac is linked to your Vorlanti account.";

    struct Case {
        const char* what;
        Standing standing;
        std::string heading;
        std::vector<std::string> lines;
        std::optional<std::string> code;
        // Vectors compare in order, so the table also fixes which button comes first: with a
        // linked problem, the one for removing a computer stands before the one that opens the
        // page again.
        std::vector<LinkScreen::Button> buttons;
    };
    const Case cases[] = {
        {"signed out, no note",
         Standing::signedOut(),
         heading,
         {"This Mac is not linked to your Vorlanti account yet."},
         std::nullopt,
         {{"Sign In", {Action::SignIn{}}}}},
        {"signed out, a note",
         Standing::signedOut("The sign-in code ran out. Sign in again."),
         heading,
         {"The sign-in code ran out. Sign in again."},
         std::nullopt,
         {{"Sign In Again", {Action::SignIn{}}}}},
        {"signed out, an empty note",
         Standing::signedOut(""),
         heading,
         {""},
         std::nullopt,
         {{"Sign In Again", {Action::SignIn{}}}}},
        {"signing in, no problem", Standing::signingIn(code()), heading, {approve}, "WXYZ-1234", {openAgain}},
        {"signing in, problem without a link",
         Standing::signingIn(code(), withoutLink()),
         heading,
         {"Waiting for the account owner.", approve},
         "WXYZ-1234",
         {openAgain}},
        {"signing in, problem with a link",
         Standing::signingIn(code(), withLink()),
         heading,
         {"Too many computers. Remove one at https://vorlanti.example/computers", approve},
         "WXYZ-1234",
         {{"Remove a Computer…", {Action::Open{url("https://vorlanti.example/computers")}}}, openAgain}},
        {"signed in, no computer", Standing::signedIn(), linkedHeading, linkedLines, std::nullopt, {linked}},
        {"signed in, a computer",
         Standing::signedIn(computer()),
         linkedHeading,
         linkedLines,
         std::nullopt,
         {linked}},
    };
    for (const Case& c : cases) {
        // The expected texts say Mac and menu bar, so the screen has to be built with the macOS
        // words.
        const LinkScreen screen(c.standing, Words::of(Platform::macOS));
        EXPECT_EQ(screen.heading, c.heading) << c.what;
        EXPECT_EQ(screen.lines, c.lines) << c.what;
        EXPECT_EQ(screen.code, c.code) << c.what;
        EXPECT_EQ(screen.buttons, c.buttons) << c.what;
    }
}

} // namespace
} // namespace vorlanti
