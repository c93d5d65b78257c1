/*
 * Lists one user's processes by walking a proc folder: entries with a numeric name and the wanted
 * owner are collected and sorted, and each is then read for an identifier (from its environ file)
 * and a name (from cmdline, else comm). The two are found independently, and a process is kept
 * when at least one is known. The parsing helpers return views into the text they are given, so
 * that text must outlive them.
 */
#include "linux/running_apps_linux.h"

#include "base/text_file.h"

#include <algorithm>
#include <charconv>
#include <optional>
#include <string>
#include <string_view>
#include <sys/stat.h>
#include <unistd.h>

namespace vorlanti {

namespace fs = std::filesystem;

namespace {

// The NUL-separated entries of an environ or cmdline file.
std::vector<std::string_view> entries(std::string_view bytes) {
    std::vector<std::string_view> result;
    while (!bytes.empty()) {
        // Without a NUL, `end` is npos and substr takes all the rest. "a\0b\0" gives "a" and "b",
        // with no empty entry after the last NUL.
        const auto end = bytes.find('\0');
        result.push_back(bytes.substr(0, end));
        if (end == std::string_view::npos)
            break;
        bytes.remove_prefix(end + 1);
    }
    return result;
}

// An entry matches only when '=' directly follows the name: a search for "FLATPAK_ID" passes over
// "FLATPAK_ID2=x". An empty value counts as not set.
std::optional<std::string> variable(const std::vector<std::string_view>& environment, std::string_view name) {
    for (std::string_view entry : environment)
        if (entry.size() > name.size() && entry.starts_with(name) && entry[name.size()] == '=') {
            std::string_view value = entry.substr(name.size() + 1);
            if (!value.empty())
                return std::string(value);
        }
    return std::nullopt;
}

// The last part of a path, Unix or Windows style (programs under Wine name themselves "C:\...\X.exe").
std::string_view lastPart(std::string_view path) {
    // A path that ends in a separator gives an empty text, so callers check for that.
    const auto slash = path.find_last_of("/\\");
    return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

// The desktop id a process was started as: a Flatpak sandbox names its application, and desktops that launch
// through GLib pass the desktop file's path.
std::optional<std::string> identifier(const fs::path& process) {
    const std::optional<std::string> environ = readText(process / "environ");
    if (!environ)
        return std::nullopt;
    const auto environment = entries(*environ);
    if (auto flatpak = variable(environment, "FLATPAK_ID"))
        return flatpak;
    if (auto desktopFile = variable(environment, "GIO_LAUNCHED_DESKTOP_FILE")) {
        // "/usr/share/applications/a.b.desktop" gives "a.b". The view points into `desktopFile`,
        // so the result is copied before that goes out of scope.
        std::string_view id = lastPart(*desktopFile);
        if (id.ends_with(".desktop"))
            id.remove_suffix(std::string_view(".desktop").size());
        if (!id.empty())
            return std::string(id);
    }
    return std::nullopt;
}

std::optional<std::string> name(const fs::path& process) {
    if (const auto cmdline = readText(process / "cmdline"); cmdline && !cmdline->empty()) {
        // Text that is not empty yields at least one entry, so front() is valid. That entry may
        // itself be empty, and then comm is tried.
        const std::string_view program = lastPart(entries(*cmdline).front());
        if (!program.empty())
            return std::string(program);
    }
    if (auto comm = readText(process / "comm")) {
        while (!comm->empty() && comm->back() == '\n')
            comm->pop_back();
        if (!comm->empty())
            return comm;
    }
    return std::nullopt;
}

std::optional<long> processId(const fs::path& entry) {
    const std::string text = entry.filename().string();
    long id = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), id);
    // The whole name must be a number: "123" is an id, while "self", "12a" and a number too large
    // for a long are not.
    if (error != std::errc() || end != text.data() + text.size() || text.empty())
        return std::nullopt;
    return id;
}

} // namespace

std::vector<RunningApp> ProcRunningApps::list() {
    std::vector<std::pair<long, fs::path>> processes;
    std::error_code error;
    // With the error code, a folder that cannot be read ends the loop instead of throwing.
    for (fs::directory_iterator it(proc_, error), end; !error && it != end; it.increment(error))
        if (auto id = processId(it->path())) {
            // stat follows links, so a link to a process's entry is judged by the owner of its
            // target.
            struct stat info {};
            if (::stat(it->path().c_str(), &info) == 0 && info.st_uid == uid_)
                processes.emplace_back(*id, it->path());
        }
    // Sorted by the number, not the text, so 9 comes before 10.
    std::sort(processes.begin(), processes.end());

    std::vector<RunningApp> apps;
    for (const auto& [id, process] : processes) {
        RunningApp app{.identifier = identifier(process), .name = name(process)};
        // A process that ended while it was read leaves nothing to say.
        if (app.identifier || app.name)
            apps.push_back(std::move(app));
    }
    return apps;
}

} // namespace vorlanti
