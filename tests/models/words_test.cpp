// Every text that names something of the desktop, in the words of each platform: the macOS texts exactly as
// they have always read, and Linux texts that speak of this computer, the panel and the desktop's settings.

#include "models/link_screen.h"
#include "models/model_values.h"
#include "models/music_programs.h"
#include "models/notes.h"
#include "models/status_menu.h"

#include <functional>
#include <gtest/gtest.h>

namespace vorlanti {
namespace {

// Both tests below read the same rows through these two sets of words, so a text is stated once
// for each platform.
const Words& mac = Words::of(Platform::macOS);
const Words& linuxWords = Words::of(Platform::linuxDesktop);

struct Row {
    const char* what;
    // A function rather than a finished string, because one row is worked out with either set of
    // words. The second test runs it again with the Linux words to scan the result.
    std::function<std::string(const Words&)> text;
    std::string macOS;
    // The underscore matters: compilers in GNU mode on Linux define plain linux as a macro for 1,
    // which would turn the member name into a number.
    std::string linux_;
};

// The screen must have at least one line, as front() on an empty vector is undefined. When signing
// in with a problem, the problem comes first, so the row for the approve text uses a code without
// one. The string is copied out before the temporary screen is destroyed.
std::string firstLine(const Standing& standing, const Words& words) {
    return LinkScreen(standing, words).lines.front();
}

// The table is built on the first call and then kept until the program ends, so both tests can
// hold references into it. Building it inside the function also puts off the work until a test
// asks for it. To cover another text that differs by platform, add a row: both tests then pick it
// up.
const std::vector<Row>& rows() {
    static const std::vector<Row> table = {
        {"link heading", [](const Words& w) { return LinkScreen(Standing::signedOut(), w).heading; },
         "Link this Mac to Vorlanti", "Link this computer to Vorlanti"},
        {"not linked", [](const Words& w) { return firstLine(Standing::signedOut(), w); },
         "This Mac is not linked to your Vorlanti account yet.",
         "This computer is not linked to your Vorlanti account yet."},
        {"approve", [](const Words& w) { return firstLine(Standing::signingIn(test::code()), w); },
         "Your browser has opened a Vorlanti page. Approve this Mac there if the page shows this code:",
         "Your browser has opened a Vorlanti page. Approve this computer there if the page shows this code:"},
        {"linked heading", [](const Words& w) { return LinkScreen(Standing::signedIn(), w).heading; },
         "This Mac is linked to your Vorlanti account.", "This computer is linked to your Vorlanti account."},
        {"linked line", [](const Words& w) { return firstLine(Standing::signedIn(test::computer()), w); },
         "Your plugins arrive in your plugin folders by themselves. Vorlanti Helper keeps working from its "
         "icon "
         "in the menu bar.",
         "Your plugins arrive in your plugin folders by themselves. Vorlanti Helper keeps working from its "
         "icon "
         "in the panel."},
        {"withdrawal notice",
         [](const Words& w) {
             // The result is dereferenced without a check, so the arguments have to be ones that
             // give a notice. The reason lands after "because" and the program name after
             // "Reopen", the same on both platforms; only the word for the computer changes.
             const WithdrawnBuild build{.pluginId = "p", .buildId = "b", .reason = "it was recalled"};
             return *MusicPrograms::withdrawnNotice({build}, {}, {"Bitwig Studio"}, w);
         },
         "Vorlanti removed A plugin from this Mac because it was recalled. Reopen Bitwig Studio now.",
         "Vorlanti removed A plugin from this computer because it was recalled. Reopen Bitwig Studio now."},
        {"no hardware identifier", [](const Words& w) { return Notes::noHardwareId(w); },
         "This Mac did not give its hardware identifier, so it cannot sign in.",
         "This computer did not give its hardware identifier, so it cannot sign in."},
        {"credential not kept", [](const Words& w) { return Notes::notKept(w); },
         "The keychain refused to keep this Mac's sign-in, so it will ask again next time.",
         "The keyring refused to keep this computer's sign-in, so it will ask again next time."},
        {"credential store unreadable", [](const Words& w) { return Notes::credentialUnread(w); },
         "The keychain is locked or unavailable, so the saved sign-in could not be read. Unlock it, or sign in "
         "again; it is read again at the next check.",
         "The keyring is locked or unavailable, so the saved sign-in could not be read. Unlock it, or sign in "
         "again; it is read again at the next check."},
        {"login not moved", [](const Words& w) { return Notes::loginNotMoved(w, "not allowed"); },
         "Start at Login could not be moved to macOS's login items (not allowed).",
         "Start at Login could not be moved to the desktop's autostart settings (not allowed)."},
        {"push refused", [](const Words& w) { return Notes::pushRefused(w, "no network"); },
         "New plugins arrive at the next 5-minute check, since Apple's push service refused this Mac (no "
         "network).",
         "New plugins arrive at the next 5-minute check, since the push service refused this computer (no "
         "network)."},
        {"push token not taken", [](const Words& w) { return Notes::pushTokenNotTaken(w, "HTTP 500"); },
         "New plugins arrive at the next 5-minute check, since Vorlanti did not take this Mac's push token "
         "(HTTP 500).",
         "New plugins arrive at the next 5-minute check, since Vorlanti did not take this computer's push "
         "token "
         "(HTTP 500)."},
        {"plug-in not available", [](const Words& w) { return Notes::unavailable(w, "Organ"); },
         "Organ is not available for this Mac.", "Organ is not available for this computer."},
        {"computer name when the system gives none", [](const Words& w) { return w.fallbackName; }, "Mac",
         "Linux computer"},
    };
    return table;
}

TEST(Words, EveryTextThatDiffersByPlatform) {
    for (const Row& row : rows()) {
        // The whole text is compared, not just the words that differ, so a change to the shared
        // part of a sentence has to be made in both columns of its row.
        EXPECT_EQ(row.text(mac), row.macOS) << row.what;
        EXPECT_EQ(row.text(linuxWords), row.linux_) << row.what;
    }
}

// Whatever a Linux user can read in the link window, the notes or a notice: none of it names Apple's
// computer, its menu bar, its login items or Apple.
TEST(Words, NoLinuxTextNamesTheMacOrApple) {
    std::vector<std::string> texts;
    // The rows bring in the notes and the withdrawal notice, which the screens and menus built
    // further down do not contain.
    for (const Row& row : rows())
        texts.push_back(row.text(linuxWords));
    // With and without a payload, since a payload can add text: a note replaces the first line,
    // and a problem with a link adds both a line and a button.
    const Standing standings[] = {
        Standing::signedOut(),
        Standing::signedOut("a note"),
        Standing::signingIn(test::code()),
        Standing::signingIn(test::code(), test::withLink()),
        Standing::signedIn(),
        Standing::signedIn(test::computer()),
    };
    for (const Standing& standing : standings) {
        const LinkScreen screen(standing, linuxWords);
        // Heading, lines and button titles are collected; the sign-in code is not, as it is no
        // wording. Text from the fixtures, such as a problem's message, is scanned as well, so it
        // too must be free of the words listed below.
        texts.push_back(screen.heading);
        texts.insert(texts.end(), screen.lines.begin(), screen.lines.end());
        for (const LinkScreen::Button& button : screen.buttons)
            texts.push_back(button.title);
        // Only the standing is set, so the menu has no notes, notice or check problem and its own
        // titles are what gets scanned. Separators are included, which does no harm to a search
        // for words.
        for (const StatusMenu::Item& item : StatusMenu(StatusMenu::State{.standing = standing}).items)
            texts.push_back(item.title);
    }
    // The search is for plain substrings and minds upper and lower case, which is why the login
    // items are listed in two spellings. It also means that "Mac" would be found inside a longer
    // word such as "Machine", so a new Linux text with such a word would fail here.
    for (const std::string& text : texts)
        for (const char* word :
             {"Mac", "menu bar", "Login Items", "login items", "Apple", "macOS", "keychain"})
            EXPECT_EQ(text.find(word), std::string::npos) << text;
}

} // namespace
} // namespace vorlanti
