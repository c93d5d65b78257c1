// vorlanti-check: runs the helper's check cycle from a shell, against any service that speaks the helper API.
//
//   vorlanti-check --server URL --credential TOKEN --anchors PEM --team TEAM [--home DIR | --keep-home]
//                  [--layout macos|linux] [--checks N]
//
// Runs N checks (default 1) with one Keeper over the given home and prints one JSON object per check on its
// own line: what the check changed, or {"error": "..."} when it threw. Plug-ins go where the layout's
// platform keeps them (default: this build's platform; linux puts VST3 bundles in DIR/.vst3, LV2 bundles in
// DIR/.lv2 and the record in DIR/.local/share/Vorlanti, macos uses DIR/Library). Without --home it works in a
// fresh temporary home, which it removes at the end unless --keep-home asks to keep it (it then says where).
// Exits 0 when every check ran, 1 when one threw or a file cannot be read, 2 for a command line it cannot
// use.

#include "check/keeper.h"
#include "common/command_line.h"
#include "error_text.h"
#include "installer/signed_by_team.h"
#include "platform.h"
#include "process_lock.h"
#include "service/web.h"

#include <charconv>
#include <iostream>
#include <nlohmann/json.hpp>
#include <optional>
#include <stdlib.h>
#include <string>

namespace {

using namespace vorlanti;
using Json = nlohmann::ordered_json;

constexpr const char* usageText = "usage: vorlanti-check --server URL --credential TOKEN --anchors PEM "
                                  "--team TEAM [--home DIR | --keep-home]\n"
                                  "                      [--layout macos|linux] [--checks N]\n"
                                  "       vorlanti-check --help | --version\n";

const tools::Option options[] = {
    {.name = "--server", .required = true},
    {.name = "--credential", .required = true},
    {.name = "--anchors", .required = true},
    {.name = "--team", .required = true},
    {.name = "--home"},
    {.name = "--keep-home", .takesValue = false},
    {.name = "--layout"},
    {.name = "--checks"},
};

Json describe(const Outcome& outcome, std::int64_t held) {
    Json withdrawn = Json::array();
    for (const WithdrawnBuild& build : outcome.withdrawn) {
        withdrawn.push_back({{"pluginId", build.pluginId},
                             {"buildId", build.buildId},
                             {"name", build.name ? Json(*build.name) : Json(nullptr)},
                             {"reason", build.reason}});
    }
    return Json{{"changed", outcome.changed},
                {"failed", outcome.failed},
                {"reasons", outcome.reasons},
                {"withdrawn", withdrawn},
                {"placed", outcome.placed},
                {"unavailable", outcome.unavailable},
                {"held", held}};
}

// A temporary home made for this run, removed when the run ends unless it is to be kept.
class TemporaryHome {
public:
    explicit TemporaryHome(bool keep) : keep_(keep) {
        std::string pattern = (std::filesystem::temp_directory_path() / "vorlanti-check-XXXXXX").string();
        if (::mkdtemp(pattern.data()) == nullptr)
            throw std::runtime_error("no temporary home could be made");
        path_ = pattern;
    }
    ~TemporaryHome() {
        if (keep_) {
            std::cerr << "vorlanti-check: the home is kept in " << path_.string() << "\n";
            return;
        }
        std::error_code error;
        std::filesystem::remove_all(path_, error);
        if (error)
            std::cerr << "vorlanti-check: " << path_.string() << " could not be removed: " << error.message()
                      << "\n";
    }
    TemporaryHome(const TemporaryHome&) = delete;
    TemporaryHome& operator=(const TemporaryHome&) = delete;
    const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path path_;
    bool keep_;
};

int run(const tools::Arguments& arguments) {
    auto server = Url::parse(*arguments.value("--server"));
    if (!server || !server->scheme())
        throw tools::UsageError("--server is not an absolute URL");
    int checks = 1;
    if (auto text = arguments.value("--checks")) {
        auto [end, error] = std::from_chars(text->data(), text->data() + text->size(), checks);
        if (error != std::errc() || end != text->data() + text->size() || checks < 1)
            throw tools::UsageError("--checks must be a whole number of at least 1");
    }
    Platform platform = thisPlatform();
    if (auto layout = arguments.value("--layout")) {
        if (*layout == "macos")
            platform = Platform::macOS;
        else if (*layout == "linux")
            platform = Platform::linuxDesktop;
        else
            throw tools::UsageError("--layout must be macos or linux");
    }
    if (arguments.has("--home") && arguments.has("--keep-home"))
        throw tools::UsageError(
            "--keep-home is for the temporary home; a home given with --home is always kept");
    const std::string anchorsFile = *arguments.value("--anchors");
    tools::requireReadable("--anchors", anchorsFile);
    TrustAnchors anchors = TrustAnchors::fromPemFile(anchorsFile);
    if (anchors.empty())
        throw std::runtime_error("--anchors " + anchorsFile + " holds no certificate");

    std::optional<TemporaryHome> temporary;
    std::filesystem::path home;
    if (auto given = arguments.value("--home")) {
        home = *given;
    } else {
        temporary.emplace(arguments.has("--keep-home"));
        home = temporary->path();
    }
    auto transport = std::make_shared<Web>();
    // The home is the whole world of this run: the user's $XDG_DATA_HOME does not apply to it.
    const Folders folders = Folders::of(platform, home);
    // The helper holds this lock for its whole life. Every apply begins by settling unfinished placings, which
    // would roll back a placing of a helper at work on the same home.
    const std::optional<ProcessLock> lock = ProcessLock::take(folders.support / "Helper.lock");
    if (!lock)
        throw std::runtime_error("a helper is running on this home (" + (folders.support / "Helper.lock").string() +
                                 " is locked)");
    Installer installer(folders, transport,
                        std::make_shared<SignedByTeam>(*arguments.value("--team"), anchors));
    Keeper keeper(Server(*server, transport), installer, *arguments.value("--credential"));

    int status = 0;
    for (int i = 0; i < checks; ++i) {
        Json line;
        try {
            Outcome outcome = keeper.check();
            line = describe(outcome, keeper.held());
        } catch (const std::exception& error) {
            line = Json{{"error", errorText(error)}};
            status = 1;
        }
        std::cout << line.dump(-1, ' ', false, Json::error_handler_t::replace) << std::endl;
    }
    return status;
}

} // namespace

int main(int argc, char** argv) {
    try {
        const tools::Arguments arguments =
            tools::parseArguments(std::span<char* const>(argv + 1, argc - 1), options, 0);
        if (arguments.help) {
            std::cout << "vorlanti-check: runs the helper's check cycle against a service and prints each "
                         "check's result as JSON\n"
                      << usageText;
            return 0;
        }
        if (arguments.version) {
            tools::printVersion("vorlanti-check");
            return 0;
        }
        return run(arguments);
    } catch (const tools::UsageError& error) {
        std::cerr << "vorlanti-check: " << error.what() << "\n" << usageText;
        return 2;
    } catch (const std::exception& error) {
        std::cerr << "vorlanti-check: " << error.what() << "\n";
        return 1;
    }
}
