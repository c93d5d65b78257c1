#pragma once

#include "desktop.h"
#include "models/link_screen.h"
#include "models/status_menu.h"

#include <QWidget>
#include <functional>
#include <optional>
#include <vector>

class QLabel;
class QVBoxLayout;

namespace vorlanti {

// The link window: a small floating window that draws one `LinkScreen` at a time and reports the pressed
// button's action. Closing only hides it, so it can be shown again any number of times.
class LinkWindowWidget : public QWidget {
    Q_OBJECT
public:
    explicit LinkWindowWidget(QWidget* parent = nullptr);

    // What a button press does; nothing until the application sets it.
    std::function<void(const LinkScreen::Action&)> act = [](const LinkScreen::Action&) {};

    // Replaces the whole content with the screen: a bold heading 2 points above the system size, each line as
    // its own label wrapped at 380, the code large in a selectable monospaced label, and the buttons in a row
    // of width 380, right-aligned, the first at the right edge and pressed by Return. All texts are shown as
    // plain text, never read as markup.
    void draw(const LinkScreen& screen);

    // Replaces the whole content with the status menu's: the window stands in for a tray that is not there.
    // Informing items are wrapped labels, separators thin lines, a checkable command a check box and every
    // other command a button; choosing one calls `chosen` with the item, from the event loop. A menu that
    // differs from the one showing only in the texts of informing items changes those labels' texts and
    // nothing else, so that the focus, the pointer and a screen reader stay where they are.
    void drawStatus(const StatusMenu& menu, std::function<void(const StatusMenu::Item&)> chosen);

    // Centres the window on its screen and brings it to the front with the keyboard focus. A desktop that
    // guards the focus gives it only with the `activationToken` of the launch that asked for the window
    // (XDG_ACTIVATION_TOKEN on Wayland, DESKTOP_STARTUP_ID on X11); without one the window is only asked
    // to come forward.
    void present(const QString& activationToken = {});

    // The actions of the last drawn screen's buttons, in button order.
    const std::vector<LinkScreen::Action>& actions() const { return actions_; }

    // Presses the button at `index` of the last drawn screen.
    void press(std::size_t index);

    static constexpr int windowWidth = 420;
    static constexpr int textWidth = 380;

signals:
    // The window came into view (shown, or restored from a minimised state), or left it.
    void inView(bool shown);

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;
    void showEvent(QShowEvent* event) override;
    void hideEvent(QHideEvent* event) override;

private:
    void activate(const QString& token);
    // Takes the current content out (it goes once control is back in the event loop) and starts a new one.
    QVBoxLayout* replaceContent();

    QVBoxLayout* frame_;
    QWidget* content_ = nullptr;
    // The status menu the content shows, with the label of each informing item (null for every other);
    // none while it shows a link screen.
    std::optional<StatusMenu> status_;
    std::vector<QLabel*> statusLabels_;
    std::vector<LinkScreen::Action> actions_;
    // The token to activate with once the window is mapped.
    QString pendingToken_;
};

// The link window's seam. While there is no tray to show the icon, it stands in for the icon as the status
// window: it shows the status menu's content instead of the link screen and follows it as the menu would.
class WidgetLinkWindow : public LinkWindow {
public:
    void draw(const LinkScreen& screen) override;
    void show() override;
    void close() override { window_.close(); }
    bool visible() const override { return window_.isVisible(); }
    void setAct(std::function<void(const LinkScreen::Action&)> act) override { window_.act = std::move(act); }
    LinkWindowWidget& widget() { return window_; }
    // The next `show` activates the window with this launch's token (see LinkWindowWidget::present).
    void activateWith(QString token) { token_ = std::move(token); }

    // Makes the window the status window, drawn from `menu`, or (with no menu) the link window again.
    void standIn(std::function<StatusMenu()> menu, std::function<void(const StatusMenu::Item&)> chosen);
    bool standingIn() const { return static_cast<bool>(menu_); }
    // Draws the status window again when it is one.
    void refresh();

private:
    LinkWindowWidget window_;
    std::optional<LinkScreen> screen_;
    std::function<StatusMenu()> menu_;
    std::function<void(const StatusMenu::Item&)> chosen_;
    StatusMenu drawn_;
    QString token_;
};

} // namespace vorlanti
