/*
 * Switches start at login on and off by writing and removing a desktop entry, and keeps a
 * remembered state for the menu. XdgAutostart does the file work on whichever thread calls it.
 * WatchedAutostart starts a read when it is made and after each folder change; the read runs on
 * the thread pool with a copy of the item, and its result comes back to the object's own thread,
 * where enabled_ and generation_ are used. Until the first read is back, the state shows as off.
 */
#include "linux/login_place_linux.h"

#include <QFutureWatcher>
#include <QtConcurrent/QtConcurrentRun>
#include <cstdlib>
#include <sstream>
#include <string_view>

namespace vorlanti {

namespace fs = std::filesystem;

namespace {

std::string_view trimmed(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t'))
        text.remove_prefix(1);
    // A carriage return goes too: getline splits at '\n' only, so a file with CRLF line ends would
    // otherwise yield "true\r", which is not "true".
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r'))
        text.remove_suffix(1);
    return text;
}

// Whether the [Desktop Entry] group of the text sets Hidden=true.
bool hidden(const std::string& text) {
    std::istringstream lines(text);
    bool inEntry = false;
    for (std::string line; std::getline(lines, line);) {
        const std::string_view content = trimmed(line);
        if (content.empty() || content.front() == '#')
            continue;
        if (content.front() == '[') {
            // Each group header sets this anew, so a Hidden key in a later group, such as a
            // desktop action's, is not counted.
            inEntry = content == "[Desktop Entry]";
            continue;
        }
        const auto equals = content.find('=');
        // The first Hidden key of the group decides. "Hidden = true" matches because both sides
        // are trimmed; the comparison is exact, so "Hidden=True" counts as not hidden.
        if (inEntry && equals != std::string_view::npos && trimmed(content.substr(0, equals)) == "Hidden")
            return trimmed(content.substr(equals + 1)) == "true";
    }
    return false;
}

} // namespace

XdgAutostart::XdgAutostart(const fs::path& configHome, const std::string& appId, fs::path executable,
                           FileSystem files)
    : file_(configHome / "autostart" / (appId + ".desktop")), appId_(appId),
      executable_(std::move(executable)), files_(std::move(files)) {}

fs::path XdgAutostart::configHome() {
    // An empty value is not an absolute path either, so it falls back like an unset one.
    if (const char* config = std::getenv("XDG_CONFIG_HOME"); config && fs::path(config).is_absolute())
        return config;
    return FileSystem::homeFolder() / ".config";
}

bool XdgAutostart::enabled() const {
    try {
        return files_.exists(file_) && !hidden(files_.readFile(file_));
    } catch (const std::exception&) {
        // A place that cannot be looked at shows as off.
        return false;
    }
}

void XdgAutostart::registerItem() {
    files_.createFolder(file_.parent_path());
    files_.writeAtomic(file_, entry(appId_, executable_));
}

void XdgAutostart::unregisterItem() {
    files_.remove(file_);
}

WatchedAutostart::WatchedAutostart(XdgAutostart item, std::function<void()> changed)
    : item_(std::move(item)), changed_(std::move(changed)) {
    // Creating, replacing (by rename) or removing the entry changes its folder; the folder itself may be
    // made later, which changes the configuration folder.
    connect(&watcher_, &QFileSystemWatcher::directoryChanged, this, &WatchedAutostart::reread);
    // The watcher has no folders yet; this first read finds the existing ones and its handler adds
    // them.
    reread();
}

void WatchedAutostart::reread() {
    struct Seen {
        bool enabled = false;
        QStringList folders;
    };
    // Say read 1 is under way when registerItem raises the generation to 2: read 1 then returns
    // with the old state, 1 differs from 2, and its answer is dropped.
    const std::uint64_t read = ++generation_;
    auto* reading = new QFutureWatcher<Seen>(this);
    connect(reading, &QFutureWatcher<Seen>::finished, this, [this, reading, read] {
        reading->deleteLater();
        const Seen seen = reading->result();
        // Folders that appeared since are watched from now on (the watcher skips those it has).
        const QStringList unwatched = [&] {
            QStringList folders;
            for (const QString& folder : seen.folders)
                if (!watcher_.directories().contains(folder))
                    folders.append(folder);
            return folders;
        }();
        // Done before the generation is compared, so that even a read whose state is dropped
        // extends the watch. A folder that was deleted and made again is added anew here, as the
        // watcher forgets deleted ones.
        if (!unwatched.isEmpty())
            watcher_.addPaths(unwatched);
        if (read != generation_ || seen.enabled == enabled_)
            return;
        // Set before the callback, which may ask enabled() at once.
        enabled_ = seen.enabled;
        changed_();
    });
    // The task captures a copy of the item and not this object, so it may outlive the object
    // without touching it.
    reading->setFuture(QtConcurrent::run([item = item_] {
        Seen seen{.enabled = item.enabled()};
        std::error_code error;
        // With ~/.config these are ~/.config and ~/.config/autostart. The error overload makes a
        // folder that cannot be examined count as absent instead of throwing on the pool.
        for (const fs::path& folder : {item.file().parent_path().parent_path(), item.file().parent_path()})
            if (fs::is_directory(folder, error))
                seen.folders.append(QString::fromStdString(folder.string()));
        return seen;
    }));
}

void WatchedAutostart::registerItem() {
    // The write comes first: if it throws, the generation and the remembered state stay as they
    // were. After it, the read that the folder change sets off finds the state already known, and
    // changed_ is not called.
    item_.registerItem();
    ++generation_;
    enabled_ = true;
}

void WatchedAutostart::unregisterItem() {
    // Same order as in registering, so a failed removal leaves the item showing as before.
    item_.unregisterItem();
    ++generation_;
    enabled_ = false;
}

std::string XdgAutostart::execValue(const std::string& program) {
    // One of these characters puts the whole argument in quotes, but only four of them also need a
    // backslash inside. '%' is not among them, since doubling it below is enough: /opt/50% becomes
    // /opt/50%%.
    static constexpr std::string_view reserved = " \t\n\"'\\><~|&;$*?#()`";
    std::string argument;
    if (program.find_first_of(reserved) == std::string::npos) {
        argument = program;
    } else {
        argument = "\"";
        for (char c : program) {
            if (c == '"' || c == '`' || c == '$' || c == '\\')
                argument += '\\';
            argument += c;
        }
        argument += '"';
    }
    // The Exec value is a string value too: its own escapes apply on top of the quoting.
    std::string value;
    // This pass must follow the quoting, because a reader undoes the string escapes first. For
    // /opt/a b/$x the first pass gives "/opt/a b/\$x" and this one "/opt/a b/\\$x".
    for (char c : argument) {
        switch (c) {
        case '\\':
            value += "\\\\";
            break;
        case '\n':
            value += "\\n";
            break;
        case '\t':
            value += "\\t";
            break;
        case '\r':
            value += "\\r";
            break;
        case '%':
            value += "%%";
            break;
        default:
            value += c;
        }
    }
    return value;
}

// Only the executable is escaped; the application id goes in as it is, so it must hold no line
// break or backslash.
std::string XdgAutostart::entry(const std::string& appId, const fs::path& executable) {
    return "[Desktop Entry]\n"
           "Type=Application\n"
           "Name=Vorlanti Helper\n"
           "Comment=Keeps your Vorlanti plugins installed\n"
           "Exec=" +
           execValue(executable.string()) +
           "\n"
           "Icon=" +
           appId +
           "\n"
           "Terminal=false\n"
           "X-GNOME-Autostart-enabled=true\n";
}

AutostartLoginPlace::AutostartLoginPlace(std::string appId, std::filesystem::path executable,
                                         std::function<void()> changed)
    : appId_(std::move(appId)), executable_(std::move(executable)), changed_(std::move(changed)) {}

std::unique_ptr<LoginItem> AutostartLoginPlace::systemItem() {
    return std::make_unique<WatchedAutostart>(XdgAutostart(XdgAutostart::configHome(), appId_, executable_),
                                              changed_);
}

} // namespace vorlanti
