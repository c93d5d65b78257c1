// vorlanti-check: runs the helper's check cycle from a shell, against any service that speaks the helper API.
//
//   vorlanti-check --server URL --credential TOKEN [--home DIR] [--layout macos|linux] --anchors PEM
//                  --team TEAM [--checks N]
//
// Runs N checks (default 1) with one Keeper over the given home (a fresh temporary one when none is given),
// placing plug-ins where the layout's platform keeps them (default: this build's platform; linux puts VST3
// bundles in DIR/.vst3 and the record in DIR/.local/share/Vorlanti, macos uses DIR/Library), and prints one
// JSON object per check on its own line: what the check changed, or {"error": "..."} when it threw.
// Exits 0 when every check ran, 1 when one threw, 2 for a command line it cannot use.

#include "check/keeper.h"
#include "error_text.h"
#include "installer/signed_by_team.h"
#include "service/web.h"

#include <charconv>
#include <iostream>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <stdlib.h>
#include <string>

namespace {

using namespace vorlanti;
using Json = nlohmann::ordered_json;

int usage(const std::string& problem) {
    std::cerr
        << "vorlanti-check: " << problem << "\n"
        << "usage: vorlanti-check --server URL --credential TOKEN [--home DIR] [--layout macos|linux] "
           "--anchors PEM --team TEAM [--checks N]\n";
    return 2;
}

Json describe(const Outcome& outcome, std::int64_t held) {
    Json withdrawn = Json::array();
    for (const WithdrawnBuild& build : outcome.withdrawn) {
        withdrawn.push_back({{"pluginId", build.pluginId},
                             {"buildId", build.buildId},
                             {"name", build.name ? Json(*build.name) : Json(nullptr)},
                             {"reason", build.reason}});
    }
    return Json{{"changed", outcome.changed}, {"failed", outcome.failed}, {"reasons", outcome.reasons},
                {"withdrawn", withdrawn},     {"placed", outcome.placed}, {"held", held}};
}

} // namespace

int main(int argc, char** argv) {
    std::map<std::string, std::string> options;
    for (int i = 1; i < argc; i += 2) {
        std::string name = argv[i];
        if (!name.starts_with("--") || i + 1 >= argc) {
            return usage("expected --option value pairs, not '" + name + "'");
        }
        options[name.substr(2)] = argv[i + 1];
    }
    for (const char* required : {"server", "credential", "anchors", "team"}) {
        if (!options.contains(required)) {
            return usage(std::string("--") + required + " is missing");
        }
    }
    for (const auto& [name, value] : options) {
        if (name != "server" && name != "credential" && name != "home" && name != "layout" &&
            name != "anchors" && name != "team" && name != "checks") {
            return usage("unknown option --" + name);
        }
    }
    auto server = Url::parse(options["server"]);
    if (!server || !server->scheme()) {
        return usage("--server is not an absolute URL");
    }
    int checks = 1;
    if (options.contains("checks")) {
        const std::string& text = options["checks"];
        auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), checks);
        if (error != std::errc() || end != text.data() + text.size() || checks < 1) {
            return usage("--checks must be a whole number of at least 1");
        }
    }
    Platform platform = thisPlatform();
    if (options.contains("layout")) {
        if (options["layout"] == "macos") {
            platform = Platform::macOS;
        } else if (options["layout"] == "linux") {
            platform = Platform::linuxDesktop;
        } else {
            return usage("--layout must be macos or linux");
        }
    }
    TrustAnchors anchors = TrustAnchors::fromPemFile(options["anchors"]);
    if (anchors.empty()) {
        return usage("--anchors holds no certificate");
    }

    std::filesystem::path home;
    if (options.contains("home")) {
        home = options["home"];
    } else {
        std::string pattern = (std::filesystem::temp_directory_path() / "vorlanti-check-XXXXXX").string();
        if (::mkdtemp(pattern.data()) == nullptr) {
            std::cerr << "vorlanti-check: no temporary home could be made\n";
            return 1;
        }
        home = pattern;
        std::cerr << "home: " << home.string() << "\n";
    }
    auto transport = std::make_shared<Web>();
    // The home is the whole world of this run: the user's $XDG_DATA_HOME does not apply to it.
    Installer installer(Folders::of(platform, home), transport,
                        std::make_shared<SignedByTeam>(options["team"], anchors));
    Keeper keeper(Server(*server, transport), installer, options["credential"]);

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
