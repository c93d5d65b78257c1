#include "linux/link_window_linux.h"

#include <QAbstractButton>
#include <QApplication>
#include <QCheckBox>
#include <QFontDatabase>
#include <QFrame>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QHideEvent>
#include <QLabel>
#include <QPushButton>
#include <QScreen>
#include <QShortcut>
#include <QShowEvent>
#include <QVBoxLayout>
#include <QWindow>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <utility>
#include <xcb/xcb.h>

namespace vorlanti {

namespace {

QLabel* plainLabel(const std::string& text, QWidget* parent) {
    auto* label = new QLabel(parent);
    // Messages come from the service: never let a label read them as rich text or links.
    label->setTextFormat(Qt::PlainText);
    label->setOpenExternalLinks(false);
    label->setText(QString::fromStdString(text));
    return label;
}

QLabel* wrappingLabel(const std::string& text, QWidget* parent) {
    QLabel* label = plainLabel(text, parent);
    label->setWordWrap(true);
    label->setFixedWidth(LinkWindowWidget::textWidth);
    return label;
}

// The X server time at which the launch happened, from the startup id's "_TIME<n>" ending.
std::optional<xcb_timestamp_t> launchTime(const QString& startupId) {
    const qsizetype at = startupId.lastIndexOf("_TIME");
    if (at < 0)
        return std::nullopt;
    bool read = false;
    const uint time = startupId.mid(at + 5).toUInt(&read);
    return read ? std::optional<xcb_timestamp_t>(time) : std::nullopt;
}

xcb_atom_t atom(xcb_connection_t* connection, const char* name) {
    xcb_intern_atom_reply_t* reply = xcb_intern_atom_reply(
        connection, xcb_intern_atom(connection, 0, static_cast<uint16_t>(std::strlen(name)), name), nullptr);
    const xcb_atom_t found = reply ? reply->atom : XCB_NONE;
    std::free(reply);
    return found;
}

// Asks an X11 window manager to activate `window` for the launch made at `time`: a window manager that
// prevents focus stealing lets it take the focus only when its user time is as new as the user's last
// action, and the launch is that action.
void activateOnX11(xcb_connection_t* connection, xcb_window_t window, xcb_timestamp_t time) {
    const xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(connection)).data;
    if (!screen)
        return;
    xcb_change_property(connection, XCB_PROP_MODE_REPLACE, window, atom(connection, "_NET_WM_USER_TIME"),
                        XCB_ATOM_CARDINAL, 32, 1, &time);
    xcb_client_message_event_t event{};
    event.response_type = XCB_CLIENT_MESSAGE;
    event.format = 32;
    event.window = window;
    event.type = atom(connection, "_NET_ACTIVE_WINDOW");
    event.data.data32[0] = 1; // asked by an application
    event.data.data32[1] = time;
    xcb_send_event(connection, 0, screen->root,
                   XCB_EVENT_MASK_SUBSTRUCTURE_REDIRECT | XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY,
                   reinterpret_cast<const char*>(&event));
    xcb_flush(connection);
}

} // namespace

LinkWindowWidget::LinkWindowWidget(QWidget* parent)
    : QWidget(parent, Qt::Window | Qt::CustomizeWindowHint | Qt::WindowTitleHint | Qt::WindowCloseButtonHint |
                          Qt::WindowStaysOnTopHint) {
    setWindowTitle("Vorlanti Helper");
    setAttribute(Qt::WA_DeleteOnClose, false);
    frame_ = new QVBoxLayout(this);
    frame_->setContentsMargins(0, 0, 0, 0);
    // The window takes exactly the size its content needs and cannot be resized.
    frame_->setSizeConstraint(QLayout::SetFixedSize);
    resize(windowWidth, 200);

    // Return presses the first button wherever the focus is, as a default button does.
    for (auto key : {Qt::Key_Return, Qt::Key_Enter}) {
        auto* shortcut = new QShortcut(QKeySequence(key), this);
        connect(shortcut, &QShortcut::activated, this, [this] {
            if (!actions_.empty())
                press(0);
        });
    }
}

void LinkWindowWidget::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    emit inView(true);
}

void LinkWindowWidget::hideEvent(QHideEvent* event) {
    QWidget::hideEvent(event);
    emit inView(false);
}

QVBoxLayout* LinkWindowWidget::replaceContent() {
    status_.reset();
    statusLabels_.clear();
    // A button's own press may lead here, so the old content goes once control is back in the event loop.
    if (content_) {
        content_->hide();
        frame_->removeWidget(content_);
        content_->deleteLater();
    }
    content_ = new QWidget(this);
    auto* stack = new QVBoxLayout(content_);
    stack->setContentsMargins(20, 20, 20, 20);
    stack->setSpacing(12);
    return stack;
}

void LinkWindowWidget::draw(const LinkScreen& screen) {
    QVBoxLayout* stack = replaceContent();

    QLabel* heading = wrappingLabel(screen.heading, content_);
    heading->setObjectName("heading");
    QFont bold = QApplication::font();
    bold.setBold(true);
    if (bold.pointSizeF() > 0)
        bold.setPointSizeF(bold.pointSizeF() + 2);
    else
        bold.setPixelSize(bold.pixelSize() + 2);
    heading->setFont(bold);
    stack->addWidget(heading, 0, Qt::AlignLeft);

    for (const std::string& line : screen.lines) {
        QLabel* label = wrappingLabel(line, content_);
        label->setObjectName("line");
        stack->addWidget(label, 0, Qt::AlignLeft);
    }

    if (screen.code) {
        QLabel* code = plainLabel(*screen.code, content_);
        code->setObjectName("code");
        QFont mono = QFontDatabase::systemFont(QFontDatabase::FixedFont);
        mono.setPointSize(28);
        mono.setWeight(QFont::Medium);
        code->setFont(mono);
        code->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
        stack->addWidget(code, 0, Qt::AlignLeft);
    }

    actions_.clear();
    for (const LinkScreen::Button& button : screen.buttons)
        actions_.push_back(button.action);

    auto* row = new QWidget(content_);
    row->setObjectName("buttons");
    row->setFixedWidth(textWidth);
    auto* buttons = new QHBoxLayout(row);
    buttons->setContentsMargins(0, 0, 0, 0);
    buttons->setSpacing(8);
    buttons->addStretch(1);
    // Reversed into a right-aligned row: the first button ends up at the right edge.
    for (std::size_t index = screen.buttons.size(); index-- > 0;) {
        auto* button = new QPushButton(QString::fromStdString(screen.buttons[index].title), row);
        button->setProperty("index", static_cast<qulonglong>(index));
        button->setAutoDefault(false);
        button->setDefault(index == 0);
        connect(button, &QPushButton::clicked, this, [this, index] { press(index); });
        buttons->addWidget(button);
    }
    stack->addWidget(row, 0, Qt::AlignLeft);

    frame_->addWidget(content_);
    // A child added to a window that is already showing stays hidden until it is shown itself.
    content_->show();
    adjustSize();
}

void LinkWindowWidget::drawStatus(const StatusMenu& menu,
                                  std::function<void(const StatusMenu::Item&)> chosen) {
    if (status_ && status_->differsOnlyInTexts(menu)) {
        for (std::size_t i = 0; i < menu.items.size(); ++i)
            if (statusLabels_[i] && status_->items[i].title != menu.items[i].title)
                statusLabels_[i]->setText(QString::fromStdString(menu.items[i].title));
        status_ = menu;
        adjustSize();
        return;
    }
    QVBoxLayout* stack = replaceContent();
    std::vector<QLabel*> labels;
    stack->setSpacing(8);
    actions_.clear();

    QLabel* heading = wrappingLabel("Vorlanti Helper", content_);
    heading->setObjectName("heading");
    QFont bold = QApplication::font();
    bold.setBold(true);
    heading->setFont(bold);
    stack->addWidget(heading, 0, Qt::AlignLeft);

    for (const StatusMenu::Item& item : menu.items) {
        labels.push_back(nullptr);
        if (item.separator) {
            auto* line = new QFrame(content_);
            line->setObjectName("separator");
            line->setFrameShape(QFrame::HLine);
            line->setFrameShadow(QFrame::Sunken);
            line->setFixedWidth(textWidth);
            stack->addWidget(line, 0, Qt::AlignLeft);
            continue;
        }
        if (!item.action) {
            QLabel* label = wrappingLabel(item.title, content_);
            label->setObjectName("line");
            stack->addWidget(label, 0, Qt::AlignLeft);
            labels.back() = label;
            continue;
        }
        QAbstractButton* button = nullptr;
        if (item.on) {
            auto* box = new QCheckBox(QString::fromStdString(item.title), content_);
            box->setChecked(*item.on);
            button = box;
        } else {
            auto* push = new QPushButton(QString::fromStdString(item.title), content_);
            push->setAutoDefault(false);
            button = push;
        }
        // Plain text, as in the menu: an '&' is not a mnemonic.
        button->setText(button->text().replace('&', "&&"));
        button->setObjectName("command");
        // Queued: the command may redraw this window, which deletes the button that is still reporting.
        connect(
            button, &QAbstractButton::clicked, this, [chosen, item] { chosen(item); }, Qt::QueuedConnection);
        // Quit sits at the right, where the link screen puts its first button.
        const bool quit = item.action == StatusMenu::Item::Action::quit;
        stack->addWidget(button, 0, quit ? Qt::AlignRight : Qt::AlignLeft);
    }
    frame_->addWidget(content_);
    content_->show();
    adjustSize();
    status_ = menu;
    statusLabels_ = std::move(labels);
}

void LinkWindowWidget::present(const QString& activationToken) {
    adjustSize();
    if (QScreen* screen = this->screen() ? this->screen() : QGuiApplication::primaryScreen()) {
        const QRect area = screen->availableGeometry();
        move(area.center() - QPoint(width() / 2, height() / 2));
    }
    const bool shown = isVisible();
    show();
    raise();
    if (activationToken.isEmpty() || shown) {
        activate(activationToken);
        return;
    }
    // A window that was hidden can only be activated once the compositor has mapped it: the token is used
    // when it is first exposed, after its first frame has gone out.
    pendingToken_ = activationToken;
    windowHandle()->installEventFilter(this);
}

bool LinkWindowWidget::eventFilter(QObject* watched, QEvent* event) {
    if (watched == windowHandle() && event->type() == QEvent::Expose && !pendingToken_.isEmpty() &&
        windowHandle()->isExposed()) {
        windowHandle()->removeEventFilter(this);
        QMetaObject::invokeMethod(
            this, [this, token = std::exchange(pendingToken_, {})] { activate(token); },
            Qt::QueuedConnection);
    }
    return QWidget::eventFilter(watched, event);
}

void LinkWindowWidget::activate(const QString& token) {
    if (token.isEmpty()) {
        activateWindow();
        return;
    }
    if (QGuiApplication::platformName().startsWith("wayland")) {
        // Qt's Wayland client activates with the token in this variable, and clears it once used.
        qputenv("XDG_ACTIVATION_TOKEN", token.toUtf8());
        activateWindow();
        return;
    }
    activateWindow();
    auto* x11 = qGuiApp->nativeInterface<QNativeInterface::QX11Application>();
    if (const std::optional<xcb_timestamp_t> time = launchTime(token); x11 && x11->connection() && time)
        activateOnX11(x11->connection(), static_cast<xcb_window_t>(winId()), *time);
}

void LinkWindowWidget::press(std::size_t index) {
    if (index >= actions_.size())
        return;
    // Copied: acting may draw a new screen and so replace the list.
    const LinkScreen::Action action = actions_[index];
    act(action);
}

void WidgetLinkWindow::draw(const LinkScreen& screen) {
    screen_ = screen;
    if (!standingIn())
        window_.draw(screen);
}

void WidgetLinkWindow::show() {
    if (standingIn()) {
        drawn_ = menu_();
        window_.drawStatus(drawn_, chosen_);
    }
    window_.present(std::exchange(token_, {}));
}

void WidgetLinkWindow::standIn(std::function<StatusMenu()> menu,
                               std::function<void(const StatusMenu::Item&)> chosen) {
    menu_ = std::move(menu);
    chosen_ = std::move(chosen);
    if (standingIn()) {
        drawn_ = menu_();
        window_.drawStatus(drawn_, chosen_);
    } else if (screen_) {
        window_.draw(*screen_);
    }
}

void WidgetLinkWindow::refresh() {
    // A hidden status window is drawn afresh when it is shown; a visible one only when what it shows changed.
    if (!standingIn() || !visible())
        return;
    StatusMenu menu = menu_();
    if (menu == drawn_)
        return;
    drawn_ = menu;
    window_.drawStatus(menu, chosen_);
}

} // namespace vorlanti
