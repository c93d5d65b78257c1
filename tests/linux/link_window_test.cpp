/*
 * Puts the link window on a real display and compares what its widgets show with the LinkScreen
 * they were drawn from, which supplies the expected texts, buttons and actions. Each test builds a
 * LinkScreen from a Standing and the Linux wording, draws and presents it, and waits until the
 * window is exposed before reading positions and sizes. The helper drawn() then turns the widget
 * tree into an ordered view to check. Clicks and key presses go in through QTest and come back out
 * through the window's act callback.
 */
#include "desktop_session.h"
#include "linux/link_window_linux.h"
#include "models/model_values.h"

#include <QApplication>
#include <QFontInfo>
#include <QLabel>
#include <QPushButton>
#include <QTest>
#include <filesystem>
#include <gtest/gtest.h>

namespace vorlanti {
namespace {

const Words& linuxWords = Words::of(Platform::linuxDesktop);

// The labels and buttons the window shows, top to bottom and left to right.
struct Drawn {
    QLabel* heading = nullptr;
    std::vector<QLabel*> lines;
    // Stays null when the window shows no label of that name, which the tests compare with the
    // screen having no code.
    QLabel* code = nullptr;
    std::vector<QPushButton*> buttons; // left to right
};

// Tells labels apart by object name: any visible label not called "heading" or "code" counts as a
// line. The window keeps owning the widgets, so take a new Drawn after each draw instead of
// holding on to an old one.
Drawn drawn(LinkWindowWidget& window) {
    Drawn result;
    std::vector<QLabel*> labels;
    for (QLabel* label : window.findChildren<QLabel*>())
        if (label->isVisibleTo(&window))
            labels.push_back(label);
    // Qt returns children in tree order, not in layout order, so position decides. y() is relative
    // to the parent widget, so the order holds for labels that share one.
    std::sort(labels.begin(), labels.end(), [](QLabel* a, QLabel* b) { return a->y() < b->y(); });
    for (QLabel* label : labels) {
        if (label->objectName() == "heading")
            result.heading = label;
        else if (label->objectName() == "code")
            result.code = label;
        else
            result.lines.push_back(label);
    }
    for (QPushButton* button : window.findChildren<QPushButton*>())
        if (button->isVisibleTo(&window))
            result.buttons.push_back(button);
    std::sort(result.buttons.begin(), result.buttons.end(),
              [](QPushButton* a, QPushButton* b) { return a->x() < b->x(); });
    return result;
}

// Kept under the build folder, to look at.
void screenshot(LinkWindowWidget& window, const std::string& name) {
    const std::filesystem::path folder = std::filesystem::path(VORLANTI_ARTEFACTS) / "link-window";
    // Saving a picture does not create missing folders.
    std::filesystem::create_directories(folder);
    EXPECT_TRUE(window.grab().save(QString::fromStdString((folder / (name + ".png")).string())));
}

TEST(LinkWindow, DrawsEveryScreenWithItsLayout) {
    struct Case {
        std::string name;
        Standing standing;
    };
    // One window draws all of these in turn, so a label or button left over from the previous
    // screen shows up as a wrong count.
    const std::vector<Case> cases = {
        {"signed-out", Standing::signedOut()},
        {"signed-out-note",
         Standing::signedOut("Could not reach Vorlanti (couldn't connect to server). Sign in again.")},
        {"signing-in", Standing::signingIn(test::code("WDJB-MJHT"))},
        {"signing-in-problem", Standing::signingIn(test::code("WDJB-MJHT"), test::withoutLink())},
        {"signing-in-problem-link", Standing::signingIn(test::code("WDJB-MJHT"), test::withLink())},
        {"signed-in", Standing::signedIn(test::computer())},
    };
    LinkWindowWidget window;
    EXPECT_EQ(window.windowTitle(), "Vorlanti Helper");
    EXPECT_TRUE(window.windowFlags() & Qt::WindowStaysOnTopHint);
    EXPECT_TRUE(window.windowFlags() & Qt::WindowCloseButtonHint);
    EXPECT_FALSE(window.windowFlags() & Qt::WindowMinimizeButtonHint);
    EXPECT_FALSE(window.isVisible());

    std::vector<LinkScreen::Action> acted;
    window.act = [&](const LinkScreen::Action& action) { acted.push_back(action); };
    // The heading is measured against the desktop's own font, so the check holds on any machine:
    // with a 10 point font it must be 12.
    const QFont system = QApplication::font();

    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const LinkScreen screen(c.standing, linuxWords);
        window.draw(screen);
        window.present();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
        const Drawn view = drawn(window);

        EXPECT_EQ(window.width(), 420);
        ASSERT_NE(view.heading, nullptr);
        EXPECT_EQ(view.heading->text().toStdString(), screen.heading);
        EXPECT_TRUE(view.heading->font().bold());
        EXPECT_DOUBLE_EQ(view.heading->font().pointSizeF(), system.pointSizeF() + 2);
        EXPECT_EQ(view.heading->x(), 20);
        EXPECT_EQ(view.heading->y(), 20);

        ASSERT_EQ(view.lines.size(), screen.lines.size());
        for (std::size_t i = 0; i < view.lines.size(); ++i) {
            EXPECT_EQ(view.lines[i]->text().toStdString(), screen.lines[i]);
            EXPECT_TRUE(view.lines[i]->wordWrap());
            // The window's 420 less a margin of 20 on each side.
            EXPECT_EQ(view.lines[i]->width(), 380);
            EXPECT_EQ(view.lines[i]->textFormat(), Qt::PlainText);
            EXPECT_LE(view.lines[i]->sizeHint().width(), 380);
        }

        ASSERT_EQ(view.code != nullptr, screen.code.has_value());
        if (view.code) {
            EXPECT_EQ(view.code->text().toStdString(), *screen.code);
            EXPECT_EQ(view.code->font().pointSize(), 28);
            EXPECT_EQ(view.code->font().weight(), QFont::Medium);
            // QFontInfo describes the font that was actually matched, where QFont only repeats
            // what was asked for.
            EXPECT_TRUE(QFontInfo(view.code->font()).fixedPitch());
            EXPECT_TRUE(view.code->textInteractionFlags() & Qt::TextSelectableByMouse);
            EXPECT_FALSE(view.code->wordWrap());
            // The code sits under every line.
            EXPECT_GT(view.code->y(), view.lines.back()->y());
        }

        // Right-aligned, the first button at the right edge (20 from the window's), the rest to its left.
        ASSERT_EQ(view.buttons.size(), screen.buttons.size());
        // The screen lists its buttons from the right, the view from the left: with two buttons,
        // screen button 0 is view button 1 and the other way round.
        for (std::size_t i = 0; i < screen.buttons.size(); ++i)
            EXPECT_EQ(view.buttons[view.buttons.size() - 1 - i]->text().toStdString(),
                      screen.buttons[i].title);
        const QPushButton* first = view.buttons.back();
        EXPECT_EQ(first->mapTo(&window, QPoint(first->width(), 0)).x(), 400);
        EXPECT_TRUE(first->isDefault());
        // The window must end 20 below the buttons, so a height kept from a taller earlier screen
        // fails here.
        EXPECT_EQ(window.height(), first->mapTo(&window, QPoint(0, first->height())).y() + 20);

        // Return presses the first button.
        acted.clear();
        // Sent to the window and not to the button, so it only works through the default button.
        QTest::keyClick(&window, Qt::Key_Return);
        ASSERT_EQ(acted.size(), 1u);
        EXPECT_EQ(acted[0], screen.buttons[0].action);
        // Every button reports its own action.
        if (view.buttons.size() > 1) {
            acted.clear();
            // The leftmost button is the last in the screen's list; the rightmost was covered by
            // Return.
            QTest::mouseClick(view.buttons.front(), Qt::LeftButton);
            ASSERT_EQ(acted.size(), 1u);
            EXPECT_EQ(acted[0], screen.buttons.back().action);
        }
        screenshot(window, c.name);
    }
}

TEST(LinkWindow, ShowsServiceTextsAsPlainTextAndWrapsLongOnes) {
    LinkWindowWidget window;
    // Holds tags, an entity and a 300-letter word with no place to break. The label's text() gives
    // back the raw string even when it is shown as rich text, so the format is checked as well.
    const std::string note = "<b>Ember</b> &amp; <a href=\"https://evil.example/\">click here</a> " +
                             std::string(300, 'x') +
                             " and more words to wrap over several lines of the window";
    window.draw(LinkScreen(Standing::signedOut(note), linuxWords));
    window.present();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
    const Drawn view = drawn(window);
    ASSERT_EQ(view.lines.size(), 1u);
    EXPECT_EQ(view.lines[0]->text().toStdString(), note);
    EXPECT_EQ(view.lines[0]->textFormat(), Qt::PlainText);
    EXPECT_EQ(window.width(), 420);
    // Taller than three lines of text, so the note did wrap, while the width above shows that the
    // long word did not stretch the window.
    EXPECT_GT(view.lines[0]->height(), 3 * view.lines[0]->fontMetrics().height());
    screenshot(window, "long-plain-note");
}

TEST(LinkWindow, ClosesAndShowsAgainAndARedrawFromAButtonIsSafe) {
    LinkWindowWidget window;
    int presses = 0;
    // A press that draws a new screen, as "Sign In Again" does once the code arrives.
    window.act = [&](const LinkScreen::Action&) {
        ++presses;
        // Runs while the pressed button is still handling its click, so the redraw must not
        // destroy that button before the handler returns.
        window.draw(LinkScreen(Standing::signingIn(test::code()), linuxWords));
    };
    window.draw(LinkScreen(Standing::signedOut("Sign in again."), linuxWords));
    window.present();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
    QTest::mouseClick(drawn(window).buttons.back(), Qt::LeftButton);
    QCoreApplication::processEvents();
    EXPECT_EQ(presses, 1);
    EXPECT_EQ(drawn(window).buttons.back()->text(), "Open the Page Again");
    // Two draws have happened by now; a draw that added an action each time would leave more than
    // one.
    EXPECT_EQ(window.actions().size(), 1u);

    // Closing must only hide the window: it lives on the stack here, and the same object is drawn
    // and presented again below.
    window.close();
    QCoreApplication::processEvents();
    EXPECT_FALSE(window.isVisible());
    window.draw(LinkScreen(Standing::signedIn(), linuxWords));
    window.present();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
    EXPECT_TRUE(window.isVisible());
    EXPECT_EQ(drawn(window).buttons.back()->text(), "Done");
    // Centred on the screen.
    const QRect area = window.screen()->availableGeometry();
    // The tolerance of 2 pixels allows for rounding, since QRect::center() gives whole numbers.
    EXPECT_NEAR(window.geometry().center().x(), area.center().x(), 2);
    EXPECT_NEAR(window.geometry().center().y(), area.center().y(), 2);
}

} // namespace
} // namespace vorlanti
