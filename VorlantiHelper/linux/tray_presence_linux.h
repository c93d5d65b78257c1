#pragma once

#include <QAbstractNativeEventFilter>
#include <QDBusConnection>
#include <QObject>
#include <cstdint>

class PropertiesProxy;
class QDBusServiceWatcher;
class StatusNotifierWatcherProxy;

namespace vorlanti {

// Whether a tray is there to show an icon, and of which kind: a StatusNotifierItem host (the watcher
// org.kde.StatusNotifierWatcher on the session bus, with a host registered), or an XEmbed system tray that
// owns its X selection on the display's first screen. Nothing here waits: the watcher is asked without
// blocking (one that never answers counts as no host), and the X server reports each change of the
// selection's owner.
class TrayPresence : public QObject, public QAbstractNativeEventFilter {
    Q_OBJECT
public:
    explicit TrayPresence(QDBusConnection bus, QObject* parent = nullptr);
    ~TrayPresence() override;

    // Asks the watcher whether a host is registered; the answer comes as `hostAnswered`. Without a watcher
    // the question fails at once.
    void askWatcher();

    bool host() const { return host_; }
    bool xembed() const { return xembed_; }

    // Hears the X server announce a new owner of the XEmbed tray's selection.
    bool nativeEventFilter(const QByteArray& eventType, void* message, qintptr* result) override;

signals:
    // The watcher's answer to the latest question, each time one comes, even when it did not change.
    void hostAnswered(bool host);
    // The watcher went away (and with it any host), or an XEmbed tray came or went.
    void watcherGone();
    void xembedChanged();

private:
    // Starts watching the XEmbed tray's selection on the X display (never on another platform) and reads
    // its owner once; from then on the X server reports each change.
    void watchXembedTray();

    QDBusServiceWatcher* watcher_;
    StatusNotifierWatcherProxy* watcherProxy_;
    PropertiesProxy* watcherProperties_;
    // Counts the questions to the watcher, so that only the answer to the latest one counts.
    std::uint64_t asked_ = 0;
    bool host_ = false;
    // Whether an XEmbed tray owns its selection, as the X server last reported; the selection and the first
    // event number of the XFixes extension that reports its changes.
    bool xembed_ = false;
    std::uint32_t trayAtom_ = 0;
    std::uint8_t selectionNotify_ = 0;
};

} // namespace vorlanti
