// vorlanti-check: runs the helper's check cycle from a shell, against any service that speaks the helper API.
//
//   vorlanti-check --server URL --credential TOKEN --anchors PEM --team TEAM [--home DIR | --keep-home]
//                  [--layout macos|linux] [--checks N] [--pace MIB]
//
// Runs N checks (default 1) with one Keeper over the given home and prints one JSON object per check on its
// own line: what the check changed, or {"error": "..."} when it threw. Plug-ins go where the layout's
// platform keeps them (default: this build's platform; linux puts VST3 bundles in DIR/.vst3, LV2 bundles in
// DIR/.lv2, CLAP modules in DIR/.clap/Vorlanti and the record in DIR/.local/share/Vorlanti, macos uses
// DIR/Library). Without --home it works in a fresh temporary home, which it removes at the end unless
// --keep-home asks to keep it (it then says where).
//
// The exit status is the worst of all the checks, so that a script can tell the cases apart without reading
// the JSON: 0 when every check ran and left every held plug-in in place, 3 when the checks ran but a plug-in
// could not be placed or removed, 1 when a check ended with an error (signed out, the service unreachable or
// answering wrongly) or a file or the home cannot be used, 2 for a command line it cannot use, including a
// --server that would be refused whatever the network says.

#include "base/background_work.h"
#include "base/platform.h"
#include "base/process_lock.h"
#include "base/write_pace.h"
#include "check/keeper.h"
#include "common/command_line.h"
#include "install/error_text.h"
#include "service/web.h"
#include "signing/signed_by_team.h"

#include <charconv>
#include <iostream>
#include <nlohmann/json.hpp>
#include <optional>
#include <stdlib.h>
#include <string>
#include <system_error>

namespace {

using namespace vorlanti;
using Json = nlohmann::ordered_json;

constexpr int exitPlaced = 0;
constexpr int exitFailed = 1;
constexpr int exitUsage = 2;
constexpr int exitSomeFailed = 3;

constexpr const char* usageText = "usage: vorlanti-check --server URL --credential TOKEN --anchors PEM "
                                  "--team TEAM [--home DIR | --keep-home]\n"
                                  "                      [--layout macos|linux] [--checks N] [--pace MIB]\n"
                                  "       vorlanti-check --help | --version\n";

// What --help adds after the usage.
constexpr const char* optionsText =
    "\n"
    "  --server URL        the service's base address (https, or plain http to this computer)\n"
    "  --credential TOKEN  the computer's access token\n"
    "  --anchors PEM       the certificates a bundle's signature must chain to\n"
    "  --team TEAM         the team every bundle must be signed by\n"
    "  --home DIR          the home the plug-ins are placed in (kept); default: a temporary one\n"
    "  --keep-home         keep the temporary home and say where it is\n"
    "  --layout L          where plug-ins go: linux (DIR/.vst3, DIR/.lv2 and DIR/.clap/Vorlanti) or macos\n"
    "                      (DIR/Library); default: this system's\n"
    "  --checks N          run N checks one after another with the same state (default 1)\n"
    "  --pace MIB          hold all disk writes together to MIB MiB per second, as the helper does while\n"
    "                      a music program is open\n"
    "\n"
    "Exit status, the worst of all the checks:\n"
    "  0  every check ran and every held plug-in is in place\n"
    "  1  a check ended with an error (signed out, service unreachable), or a file or the home cannot be "
    "used\n"
    "  2  the command line cannot be used (including a --server no request would be sent to)\n"
    "  3  the checks ran, but some plug-ins could not be placed or removed\n";

const tools::Option options[] = {
    {.name = "--server", .required = true},
    {.name = "--credential", .required = true},
    {.name = "--anchors", .required = true},
    {.name = "--team", .required = true},
    {.name = "--home"},
    {.name = "--keep-home", .takesValue = false},
    {.name = "--layout"},
    {.name = "--checks"},
    {.name = "--pace"},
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
    const std::string serverText = *arguments.value("--server");
    auto server = Url::parse(serverText);
    if (!server || !server->scheme())
        throw tools::UsageError("--server " + serverText + " is not an absolute URL");
    // Judged as every request will be, so that an address no request would be sent to is a mistake in the
    // command line rather than a failed check naming some endpoint below it.
    try {
        refuseUnusableAddress(*server);
    } catch (const TransportError& error) {
        throw tools::UsageError("--server " + serverText + ": " + error.what());
    }
    InstallContext context;
    if (auto text = arguments.value("--pace")) {
        std::uint64_t mebibytes = 0;
        auto [end, error] = std::from_chars(text->data(), text->data() + text->size(), mebibytes);
        if (error != std::errc() || end != text->data() + text->size() || mebibytes < 1 ||
            mebibytes > (1u << 20))
            throw tools::UsageError("--pace must be a whole number of MiB per second, at least 1");
        context.pace = std::make_shared<WritePace>();
        context.pace->setRate(mebibytes << 20);
    }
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
    // The helper holds this lock for its whole life. Every apply begins by settling unfinished placings,
    // which would roll back a placing of a helper at work on the same home.
    std::optional<ProcessLock> lock;
    try {
        lock = ProcessLock::take(folders.support / "Helper.lock");
    } catch (const std::system_error& error) {
        // Taking the lock is the first write into the home, so a home that cannot be used shows here.
        throw std::runtime_error("--home " + home.string() + " cannot be used: " + error.code().message() +
                                 " (" + (folders.support / "Helper.lock").string() + ")");
    }
    if (!lock)
        throw std::runtime_error("a helper is running on this home (" +
                                 (folders.support / "Helper.lock").string() + " is locked)");
    Installer installer(folders, transport,
                        std::make_shared<SignedByTeam>(*arguments.value("--team"), anchors));
    // What a helper or an earlier run cut short is settled before anything asks the service (every check
    // settles again); what cannot be is said here, and its plug-ins are left alone.
    for (const std::string& reason : installer.settle())
        std::cerr << "vorlanti-check: a change cut short could not be finished or undone: " << reason << "\n";
    Keeper keeper(Server(*server, transport), installer, *arguments.value("--credential"));

    // Everything from here is install work, which yields to whatever else the computer is doing, as the
    // helper's own install threads do.
    runInBackground();
    int status = exitPlaced;
    for (int i = 0; i < checks; ++i) {
        Json line;
        try {
            Outcome outcome = keeper.check(context);
            line = describe(outcome, keeper.held());
            if (!outcome.failed.empty() && status == exitPlaced)
                status = exitSomeFailed;
        } catch (const std::exception& error) {
            line = Json{{"error", errorText(error)}};
            status = exitFailed;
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
                      << usageText << optionsText;
            return exitPlaced;
        }
        if (arguments.version) {
            tools::printVersion("vorlanti-check");
            return exitPlaced;
        }
        return run(arguments);
    } catch (const tools::UsageError& error) {
        std::cerr << "vorlanti-check: " << error.what() << "\n" << usageText;
        return exitUsage;
    } catch (const std::exception& error) {
        std::cerr << "vorlanti-check: " << error.what() << "\n";
        return exitFailed;
    }
}
