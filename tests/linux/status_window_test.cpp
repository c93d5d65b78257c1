// The window standing in for a tray that is not there: the status window with the menu's content.

#include "app/world.h"
#include "desktop_session.h"
#include "linux/status_item_linux.h"
#include "models/model_values.h"
#include "models/words.h"

#include <QAbstractButton>
#include <QCheckBox>
#include <QGuiApplication>
#include <QLabel>
#include <QTest>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <gtest/gtest.h>
#include <mutex>
#include <random>
#include <xcb/xcb.h>

namespace vorlanti {
namespace {

using namespace std::chrono_literals;

// What the window shows, top to bottom: every text ("[x] " before a checked box, "[ ] " an unchecked one)
// with separators as "-", and the commands by title.
struct Shown {
    std::vector<std::string> texts;
    std::map<std::string, QAbstractButton*> commands;
};

Shown shown(LinkWindowWidget& window) {
    std::vector<QWidget*> widgets;
    for (QWidget* widget : window.findChildren<QWidget*>())
        if (widget->isVisibleTo(&window) &&
            (widget->objectName() == "line" || widget->objectName() == "separator" ||
             widget->objectName() == "command"))
            widgets.push_back(widget);
    std::sort(widgets.begin(), widgets.end(), [&](QWidget* a, QWidget* b) {
        return a->mapTo(&window, QPoint()).y() < b->mapTo(&window, QPoint()).y();
    });
    Shown result;
    for (QWidget* widget : widgets) {
        if (auto* label = qobject_cast<QLabel*>(widget)) {
            result.texts.push_back(label->text().toStdString());
        } else if (auto* button = qobject_cast<QAbstractButton*>(widget)) {
            const std::string title = button->text().replace("&&", "&").toStdString();
            const auto* box = qobject_cast<QCheckBox*>(button);
            result.texts.push_back((box ? (box->isChecked() ? "[x] " : "[ ] ") : "") + title);
            result.commands[title] = button;
        } else {
            result.texts.push_back("-");
        }
    }
    return result;
}

// The menu's items as the window should show them.
std::vector<std::string> expected(const StatusMenu& menu) {
    std::vector<std::string> texts;
    for (const StatusMenu::Item& item : menu.items)
        texts.push_back(item.separator ? "-"
                        : item.on      ? (*item.on ? "[x] " : "[ ] ") + item.title
                                       : item.title);
    return texts;
}

void screenshot(LinkWindowWidget& window, const std::string& name) {
    const std::filesystem::path folder = std::filesystem::path(VORLANTI_ARTEFACTS) / "status-window";
    std::filesystem::create_directories(folder);
    test::pumpUntil([] { return false; }, 1);
    EXPECT_TRUE(window.grab().save(QString::fromStdString((folder / (name + ".png")).string())));
}

// The application's side: a state behind the menu, and the commands chosen.
struct App {
    StatusMenu::State state;
    std::vector<StatusMenu::Item> chosen;
    App() {
        state.website = test::url("https://vorlanti.example/");
        state.now = std::chrono::system_clock::now();
        state.standing = Standing::signedOut("This computer was signed out of your Vorlanti account.");
        state.keychainNote = "The keychain is locked or unavailable, so the saved sign-in could not be read.";
    }
    std::function<StatusMenu()> menu() {
        return [this] { return StatusMenu(state); };
    }
    std::function<void(const StatusMenu::Item&)> choose() {
        return [this](const StatusMenu::Item& item) { chosen.push_back(item); };
    }
    // What the item told of the menu or the window coming into view and leaving it.
    std::vector<bool> inViews;
    std::function<void(bool)> inView() {
        return [this](bool open) { inViews.push_back(open); };
    }
};

TEST(StatusWindow, WithNoTrayTheWindowOffersWhatTheMenuDoesAndFollowsIt) {
    App app;
    WidgetLinkWindow window;
    TrayStatusItem item(window, 300ms);
    item.show(app.menu(), app.choose(), app.inView());
    // Nothing during the grace a desktop's tray gets to come up.
    EXPECT_FALSE(window.visible());
    ASSERT_TRUE(test::pumpUntil([&] { return window.visible(); }, 10));
    EXPECT_TRUE(window.standingIn());
    EXPECT_EQ(item.tray()->icon(), nullptr);
    EXPECT_EQ(shown(window.widget()).texts, expected(StatusMenu(app.state)));
    EXPECT_EQ(app.inViews, std::vector<bool>{true});
    screenshot(window.widget(), "signed-out");

    // Its commands are the menu's.
    QTest::mouseClick(shown(window.widget()).commands.at("Sign In…"), Qt::LeftButton);
    QTest::mouseClick(shown(window.widget()).commands.at("Start at Login"), Qt::LeftButton);
    ASSERT_TRUE(test::pumpUntil([&] { return app.chosen.size() == 2; }));
    EXPECT_EQ(app.chosen[0].action, StatusMenu::Item::Action::signIn);
    EXPECT_EQ(app.chosen[1].action, StatusMenu::Item::Action::toggleLogin);

    // It follows the state as the menu would, with everything a signed-in menu shows.
    app.state.standing = Standing::signedIn(test::computer());
    app.state.held = 3;
    app.state.lastChecked = app.state.now - 2min;
    app.state.notice = "A new build of Alpha is installed. Reopen Logic Pro to use it.";
    app.state.checkProblem = "Could not check with Vorlanti (the server answered HTTP status 503). Trying "
                             "again in 5 minutes.";
    app.state.loginEnabled = true;
    item.refresh();
    EXPECT_EQ(shown(window.widget()).texts, expected(StatusMenu(app.state)));
    screenshot(window.widget(), "signed-in");

    // Closing hides it; the link screen the application draws meanwhile does not replace it; asking for
    // attention, or showing the window, brings it back.
    window.close();
    EXPECT_FALSE(window.visible());
    EXPECT_EQ(app.inViews, (std::vector<bool>{true, false}));
    window.draw(LinkScreen(app.state.standing, Words::of(Platform::linuxDesktop)));
    item.attention();
    EXPECT_TRUE(window.visible());
    EXPECT_EQ(app.inViews, (std::vector<bool>{true, false, true}));
    EXPECT_EQ(shown(window.widget()).texts, expected(StatusMenu(app.state)));
    window.close();
    window.show();
    EXPECT_TRUE(window.visible());
    EXPECT_EQ(shown(window.widget()).texts, expected(StatusMenu(app.state)));
}

// A line that changes only its text is changed in place: the window keeps its widgets, and with them the
// focus.
TEST(StatusWindow, ANewTextIsSetInPlace) {
    App app;
    app.state.standing = Standing::signedIn(test::computer());
    app.state.lastChecked = app.state.now - 5s;
    WidgetLinkWindow window;
    TrayStatusItem item(window, 300ms);
    item.show(app.menu(), app.choose(), app.inView());
    ASSERT_TRUE(test::pumpUntil([&] { return window.visible(); }, 10));
    Shown before = shown(window.widget());
    before.commands.at("Start at Login")->setFocus();

    app.state.now += 2min;
    app.state.installing = InstallProgress{.pluginName = "Driftwood Delay", .done = 340'000'000};
    item.refresh(); // a new line: drawn afresh
    app.state.installing->done = 900'000'000;
    const Shown grown = shown(window.widget());
    grown.commands.at("Start at Login")->setFocus();
    item.refresh();
    const Shown after = shown(window.widget());
    EXPECT_EQ(after.texts, expected(StatusMenu(app.state)));
    EXPECT_EQ(after.commands, grown.commands);
    EXPECT_NE(grown.commands, before.commands);
    EXPECT_EQ(window.widget().focusWidget(), after.commands.at("Start at Login"));
}

// The application behind the status window, on a clock moved by hand: left open, the window keeps its
// "Last checked" line true; closed, nothing is timed for it.
TEST(StatusWindow, LeftOpenItsCheckLineKeepsUpWithTheClock) {
    test::World w;
    w.platform = Platform::linuxDesktop;
    WidgetLinkWindow window;
    TrayStatusItem item(window, 300ms);
    w.statusItemSeam = &item;
    w.windowSeam = &window;
    HelperApp& app = w.launch("cred");
    ASSERT_TRUE(test::pumpUntil([&] { return window.standingIn() && window.visible(); }, 10));
    w.settle([&] { return app.cycle().lastChecked().has_value(); });
    auto checkLine = [&] {
        for (const std::string& text : shown(window.widget()).texts)
            if (text.starts_with("Last checked"))
                return text;
        return std::string("none");
    };
    EXPECT_EQ(checkLine(), "Last checked 0 seconds ago");
    const std::pair<std::chrono::seconds, std::string> steps[] = {
        {7s, "Last checked 7 seconds ago"},
        {58s, "Last checked 1 minute ago"}, // 65 seconds
        {55s, "Last checked 2 minutes ago"},
    };
    for (const auto& [by, line] : steps) {
        w.advance(by);
        EXPECT_EQ(checkLine(), line);
    }

    const std::size_t open = w.clock.pending();
    window.close();
    w.settle();
    EXPECT_EQ(w.clock.pending(), open - 1);
    window.show();
    w.settle();
    EXPECT_EQ(w.clock.pending(), open);
}

// Downloads whose answers tell their length; with `held`, each body waits to be let go.
class TestDownloads : public test::Downloads {
public:
    Reply send(const Request& request, std::stop_token stop) override {
        Reply reply = Downloads::send(request, stop);
        reply.response.headers.add("Content-Length", std::to_string(reply.body.size()));
        return reply;
    }
    Response sendInto(const Request& request, BodySink& sink, std::stop_token stop) override {
        Reply reply = send(request, stop);
        if (!sink.accept(reply.response))
            return reply.response;
        constexpr std::size_t piece = 1'000'000;
        for (std::size_t at = 0; at < reply.body.size(); at += piece) {
            // The first pieces go at once; the rest wait until the test lets them go.
            if (at >= 2 * piece) {
                std::unique_lock lock(mutex_);
                if (!released_.wait(lock, stop, [&] { return !held; }))
                    throw Cancelled();
            }
            sink.write(std::string_view(reply.body).substr(at, piece));
        }
        return reply.response;
    }
    void release() {
        std::lock_guard lock(mutex_);
        held = false;
        released_.notify_all();
    }
    bool held = true;

private:
    std::mutex mutex_;
    std::condition_variable_any released_;
};

// Bytes that do not compress, so that an archive is as large as what it holds.
std::string noise(std::size_t size) {
    std::string bytes(size, '\0');
    std::mt19937_64 random(7);
    for (std::size_t i = 0; i + 8 <= size; i += 8) {
        const std::uint64_t word = random();
        std::memcpy(bytes.data() + i, &word, 8);
    }
    return bytes;
}

// What the window shows while a large plug-in waits for an unmetered connection, and while another installs
// gently beside an open music program; each is kept as a screenshot.
TEST(StatusWindow, ShowsAPlugInWaitingForAnUnmeteredConnectionAndAGentleInstall) {
    test::World w;
    w.platform = Platform::linuxDesktop;
    auto downloads = std::make_shared<TestDownloads>();
    w.home.downloads = downloads;
    std::vector<test::ZipEntry> big = test::bundle("CathedralReverb.component", "c1");
    big.push_back({.name = "CathedralReverb.component/Contents/Resources/Impulses.bin",
                   .data = noise(1'200'000'000 / 20)});
    std::vector<test::ZipEntry> small = test::bundle("DriftwoodDelay.component", "d1");
    small.push_back(
        {.name = "DriftwoodDelay.component/Contents/Resources/Tape.bin", .data = noise(12'000'000)});
    downloads->serve("https://cdn.example/cathedral.zip", test::zipOf(big));
    downloads->serve("https://cdn.example/driftwood.zip", test::zipOf(small));
    w.service->always(
        test::pluginsRoute, 200,
        R"({"version":"v1","plugins":[)"
        R"({"plugin_id":"cathedral","name":"Cathedral Reverb","build_id":"c1","downloads":{"au":"https://cdn.example/cathedral.zip"}},)"
        R"({"plugin_id":"driftwood","name":"Driftwood Delay","build_id":"d1","downloads":{"au":"https://cdn.example/driftwood.zip"}}]})");
    w.network.isMetered = true;
    w.running.apps = {{.name = "ardour-7.3.0~ds0"}};
    WidgetLinkWindow window;
    TrayStatusItem item(window, 300ms);
    w.statusItemSeam = &item;
    w.windowSeam = &window;
    w.keychains.items[test::serviceBase] = "cred";
    HelperApp& app = w.make();
    app.launch();
    const auto showsLine = [&](const std::string& beginning) {
        return test::pumpUntil(
            [&] {
                w.clock.advance(50ms);
                for (const std::string& text : shown(window.widget()).texts)
                    if (text.starts_with(beginning))
                        return true;
                return false;
            },
            20);
    };
    const auto texts = [&] {
        std::string all;
        for (const std::string& text : shown(window.widget()).texts)
            all += text + "\n";
        return all;
    };
    ASSERT_TRUE(showsLine("Installing Driftwood Delay gently while Ardour is open: ")) << texts();
    EXPECT_TRUE(app.cycle().gentle().pace()->rate().has_value());
    screenshot(window.widget(), "installing-gently");

    downloads->release();
    ASSERT_TRUE(showsLine("Waiting for an unmetered connection to install Cathedral Reverb (60 MB)"))
        << texts();
    EXPECT_FALSE(app.cycle().running());
    screenshot(window.widget(), "waiting-for-unmetered");
    w.settle();
}

TEST(StatusWindow, ATrayThatAppearsLaterTakesOver) {
    App app;
    WidgetLinkWindow window;
    window.draw(LinkScreen(app.state.standing, Words::of(Platform::linuxDesktop)));
    TrayStatusItem item(window, 300ms);
    item.show(app.menu(), app.choose(), app.inView());
    ASSERT_TRUE(test::pumpUntil([&] { return window.standingIn() && window.visible(); }, 10));

    test::FakeDesktop desktop({"--watcher"});
    ASSERT_TRUE(test::pumpUntil([&] { return item.tray()->icon() && !desktop.items().isEmpty(); }));
    EXPECT_FALSE(window.standingIn());
    // The open window shows the link screen again, and asking for attention no longer brings it forward.
    EXPECT_EQ(shown(window.widget()).commands.size(), 0u);
    window.close();
    item.attention();
    EXPECT_FALSE(window.visible());
}

TEST(StatusWindow, WhenTheTrayGoesAwayTheWindowComesForward) {
    App app;
    WidgetLinkWindow window;
    TrayStatusItem item(window, 300ms);
    auto desktop = std::make_unique<test::FakeDesktop>(QStringList{"--watcher"});
    item.show(app.menu(), app.choose(), app.inView());
    ASSERT_TRUE(test::pumpUntil([&] { return item.tray()->icon() != nullptr; }));
    test::pumpUntil([] { return false; }, 1);
    EXPECT_FALSE(window.visible());
    EXPECT_FALSE(window.standingIn());

    desktop.reset();
    ASSERT_TRUE(test::pumpUntil([&] { return window.visible(); }, 10));
    EXPECT_TRUE(window.standingIn());
    EXPECT_EQ(item.tray()->icon(), nullptr);
    EXPECT_EQ(shown(window.widget()).texts, expected(StatusMenu(app.state)));
}

// An XEmbed system tray as far as finding one goes: a window that owns the tray selection of the first
// screen.
class XEmbedTray {
public:
    XEmbedTray() {
        connection_ = qGuiApp->nativeInterface<QNativeInterface::QX11Application>()->connection();
        xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(connection_)).data;
        window_ = xcb_generate_id(connection_);
        xcb_create_window(connection_, XCB_COPY_FROM_PARENT, window_, screen->root, 0, 0, 1, 1, 0,
                          XCB_WINDOW_CLASS_INPUT_ONLY, XCB_COPY_FROM_PARENT, 0, nullptr);
        const char name[] = "_NET_SYSTEM_TRAY_S0";
        xcb_intern_atom_reply_t* atom = xcb_intern_atom_reply(
            connection_, xcb_intern_atom(connection_, 0, sizeof name - 1, name), nullptr);
        xcb_set_selection_owner(connection_, window_, atom->atom, XCB_CURRENT_TIME);
        std::free(atom);
        xcb_flush(connection_);
    }
    ~XEmbedTray() {
        xcb_destroy_window(connection_, window_);
        xcb_flush(connection_);
    }

private:
    xcb_connection_t* connection_;
    xcb_window_t window_;
};

TEST(StatusWindow, AnXEmbedTrayCountsAsATray) {
    App app;
    WidgetLinkWindow window;
    TrayStatusItem item(window, 300ms);
    auto tray = std::make_unique<XEmbedTray>();
    item.show(app.menu(), app.choose(), app.inView());
    ASSERT_TRUE(test::pumpUntil([&] { return item.tray()->available(); }, 10));
    test::pumpUntil([] { return false; }, 1);
    EXPECT_FALSE(window.visible());

    tray.reset();
    ASSERT_TRUE(test::pumpUntil([&] { return window.visible(); }, 10));
    EXPECT_TRUE(window.standingIn());
    EXPECT_FALSE(item.tray()->available());

    // The X server reports a new owner of the selection: the tray that comes back takes over again.
    tray = std::make_unique<XEmbedTray>();
    ASSERT_TRUE(test::pumpUntil([&] { return item.tray()->available(); }, 10));
    EXPECT_FALSE(window.standingIn());
}

} // namespace
} // namespace vorlanti
