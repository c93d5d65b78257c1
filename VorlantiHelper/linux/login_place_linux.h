#pragma once

#include "base/file_system.h"
#include "desktop.h"
#include "models/login_item.h"

#include <QFileSystemWatcher>
#include <QObject>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

namespace vorlanti {

// Start at login through an XDG autostart entry: `<config home>/autostart/<app id>.desktop`, which the
// desktop runs at login. The file alone records the choice: `enabled` reads it on every call, and an entry
// that the desktop's own settings switched off (Hidden=true) counts as off. Every call touches the disk; the
// application itself uses it through WatchedAutostart.
class XdgAutostart : public LoginItem {
public:
    // `executable` is the program the entry starts. `files` is the layer every file operation goes through.
    XdgAutostart(const std::filesystem::path& configHome, const std::string& appId,
                 std::filesystem::path executable, FileSystem files = {});

    // $XDG_CONFIG_HOME when it is an absolute path, else ~/.config.
    static std::filesystem::path configHome();

    const std::filesystem::path& file() const { return file_; }

    // Whether the entry exists and is not hidden. An entry that cannot be read counts as off.
    bool enabled() const override;
    // Writes the entry atomically, creating the folder when it is missing and replacing an earlier entry
    // (a hidden one included).
    void registerItem() override;
    // Removes the entry; an error when there is none.
    void unregisterItem() override;

    // The entry's text: the executable to run and the application id as its icon name.
    static std::string entry(const std::string& appId, const std::filesystem::path& executable);
    // The Exec key's value that runs exactly `program`: quoted where the desktop entry rules ask for it, with
    // '%' doubled so no part of a path is read as a field code.
    static std::string execValue(const std::string& program);

private:
    std::filesystem::path file_;
    std::string appId_;
    std::filesystem::path executable_;
    FileSystem files_;
};

// The autostart entry as the menu shows it: what was last read from the file, so that drawing the menu never
// touches the disk. The entry is read on the thread pool when this is made and again whenever the autostart
// folder changes (the desktop's own settings, the user, or this helper writing it); `changed` hears each
// read that finds a different state. Registering and unregistering write the file at once.
class WatchedAutostart : public QObject, public LoginItem {
    Q_OBJECT
public:
    WatchedAutostart(XdgAutostart item, std::function<void()> changed);

    bool enabled() const override { return enabled_; }
    void registerItem() override;
    void unregisterItem() override;

private:
    // Reads the entry on the pool and watches the folders that exist by then.
    void reread();

    XdgAutostart item_;
    std::function<void()> changed_;
    QFileSystemWatcher watcher_;
    bool enabled_ = false;
    // Counts reads and writes, so that a read that started before a later one, or before a write, is
    // dropped.
    std::uint64_t generation_ = 0;
};

// Start at login through the XDG autostart entry of this executable; Linux has no settings pane to open.
// `changed` hears when the entry was changed from outside (the menu shows the state last read).
class AutostartLoginPlace : public LoginPlace {
public:
    AutostartLoginPlace(std::string appId, std::filesystem::path executable, std::function<void()> changed);
    std::unique_ptr<LoginItem> systemItem() override;
    bool openLoginSettings() override { return false; }

private:
    std::string appId_;
    std::filesystem::path executable_;
    std::function<void()> changed_;
};

} // namespace vorlanti
