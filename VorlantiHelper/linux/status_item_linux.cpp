#include "linux/status_item_linux.h"

#include "linux/tray_presence_linux.h"

#include <QAction>
#include <QIcon>
#include <QMenu>
#include <QSystemTrayIcon>
#include <QTimer>
#include <utility>

namespace vorlanti {

TrayIcon::TrayIcon(std::function<StatusMenu()> menu, std::function<void(const StatusMenu::Item&)> chosen,
                   QIcon icon, QDBusConnection bus, QObject* parent)
    : QObject(parent), build_(std::move(menu)), chosen_(std::move(chosen)), image_(std::move(icon)),
      menu_(std::make_unique<QMenu>()) {
    connect(menu_.get(), &QMenu::aboutToShow, this, [this] {
        refresh();
        setOpen(true);
    });
    // An exported menu hears of its closing through the host's "closed" event, which Qt passes on as this.
    connect(menu_.get(), &QMenu::aboutToHide, this, [this] { setOpen(false); });
    openLimit_ = new QTimer(this);
    openLimit_->setSingleShot(true);
    openLimit_->setInterval(longestOpen);
    connect(openLimit_, &QTimer::timeout, this, [this] { setOpen(false); });
    refresh();

    presence_ = new TrayPresence(std::move(bus), this);
    connect(presence_, &TrayPresence::hostAnswered, this, &TrayIcon::hostKnown);
    connect(presence_, &TrayPresence::watcherGone, this, [this] {
        icon_.reset();
        follow();
    });
    connect(presence_, &TrayPresence::xembedChanged, this, &TrayIcon::follow);
    follow();
    presence_->askWatcher();
}

TrayIcon::~TrayIcon() = default;

void TrayIcon::hostKnown(bool host) {
    if (!decided_ && host) {
        exported_ = true;
        decided_ = true;
        refresh();
    }
    // A new watcher knows nothing of an icon registered with an earlier one.
    if (host)
        icon_.reset();
    follow();
}

void TrayIcon::follow() {
    const bool tray = presence_->host() || presence_->xembed();
    if (tray && !icon_) {
        if (!decided_) {
            // Qt decides now, for the rest of the process, which tray it talks to.
            exported_ = presence_->host();
            decided_ = true;
            refresh();
        }
        icon_ = std::make_unique<QSystemTrayIcon>(image_);
        icon_->setToolTip("Vorlanti");
        icon_->setContextMenu(menu_.get());
        icon_->show();
    } else if (!tray) {
        icon_.reset();
    }
    if (available() != reported_) {
        reported_ = available();
        emit availableChanged(reported_);
    }
}

void TrayIcon::setOpen(bool open) {
    // A menu drawn by Qt itself tells when it closes; one exported to a host only if the host says so.
    if (open && exported_)
        openLimit_->start();
    else
        openLimit_->stop();
    if (open == open_)
        return;
    open_ = open;
    emit openChanged(open);
}

QString TrayIcon::menuText(const std::string& title, bool exported) {
    QString text = QString::fromStdString(title);
    text.replace('&', "&&");
    if (exported)
        text.replace('_', "__");
    text.replace('\t', ' ');
    return text;
}

void TrayIcon::refresh() {
    StatusMenu model = build_();
    // Most changes of state (a check that found nothing new) leave the menu as it was.
    if (built_ && *built_ == model && builtExported_ == exported_)
        return;
    // Only a text changed (the time of the last check, an install's progress): the entries stay, so that an
    // open menu keeps its place under the pointer.
    if (built_ && builtExported_ == exported_ && built_->differsOnlyInTexts(model)) {
        for (std::size_t i = 0; i < model.items.size(); ++i)
            if (built_->items[i].title != model.items[i].title)
                actions_[i]->setText(menuText(model.items[i].title, exported_));
        built_ = model;
        return;
    }
    built_ = model;
    builtExported_ = exported_;
    menu_->clear();
    actions_.clear();
    for (const StatusMenu::Item& item : model.items) {
        if (item.separator) {
            actions_.push_back(menu_->addSeparator());
            continue;
        }
        QAction* action = menu_->addAction(menuText(item.title, exported_));
        actions_.push_back(action);
        if (item.on) {
            action->setCheckable(true);
            action->setChecked(*item.on);
        }
        if (!item.key.empty())
            action->setShortcut(QKeySequence("Ctrl+" + QString::fromStdString(item.key).toUpper()));
        if (!item.action) {
            action->setEnabled(false);
            continue;
        }
        // Queued: what the item does may redraw this menu, which deletes the action that is still reporting.
        connect(
            action, &QAction::triggered, this, [this, item] { chosen_(item); }, Qt::QueuedConnection);
    }
}

void TrayStatusItem::show(std::function<StatusMenu()> menu,
                          std::function<void(const StatusMenu::Item&)> chosen,
                          std::function<void(bool)> open) {
    menu_ = menu;
    chosen_ = chosen;
    open_ = std::move(open);
    tray_ = std::make_unique<TrayIcon>(std::move(menu), std::move(chosen), QIcon(":/vorlanti-helper.svg"));
    // The tray goes with this item, and with it the connections that reach this item.
    windowInView_ = window_.visible();
    QObject::connect(&window_.widget(), &LinkWindowWidget::inView, tray_.get(), [this](bool shown) {
        windowInView_ = shown;
        tellInView();
    });
    QObject::connect(tray_.get(), &TrayIcon::openChanged, tray_.get(), [this] { tellInView(); });
    QObject::connect(tray_.get(), &TrayIcon::availableChanged, tray_.get(), [this](bool available) {
        // Before the grace is over, a tray that comes and goes is no reason to show anything.
        if (!waiting_)
            follow(available);
    });
    if (!tray_->available()) {
        // A desktop's tray may come up a moment after the programs it starts.
        waiting_ = std::make_unique<QTimer>();
        waiting_->setSingleShot(true);
        QObject::connect(waiting_.get(), &QTimer::timeout, [this] {
            waiting_.release()->deleteLater();
            follow(tray_->available());
        });
        waiting_->start(grace_);
    }
}

void TrayStatusItem::follow(bool available) {
    if (available) {
        window_.standIn({}, {});
        tellInView();
        return;
    }
    window_.standIn(menu_, chosen_);
    window_.show();
    tellInView();
}

void TrayStatusItem::tellInView() {
    // The link window shows nothing that ages; only the window standing in for the menu counts.
    const bool inView = (tray_ && tray_->open()) || (window_.standingIn() && windowInView_);
    if (inView == told_ || !open_)
        return;
    told_ = inView;
    open_(inView);
}

void TrayStatusItem::refresh() {
    if (tray_)
        tray_->refresh();
    window_.refresh();
}

void TrayStatusItem::attention() {
    if (window_.standingIn())
        window_.show();
}

} // namespace vorlanti
