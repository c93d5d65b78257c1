// vorlanti-codesign: signs plug-in bundles and single files (the helper's executable) in the format the
// helper checks, and verifies them the way the helper does.
//
//   vorlanti-codesign sign --cert LEAF.pem --key KEY.pem [--chain CHAIN.pem] PATH
//   vorlanti-codesign verify --anchors ANCHORS.pem [--team TEAM] PATH

#include "common/bundle_signer.h"
#include "installer/bundle_resources.h"
#include "installer/code_signature.h"

#include <filesystem>
#include <iostream>
#include <map>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>

namespace {

namespace fs = std::filesystem;
using namespace vorlanti;

constexpr int exitFailed = 1;
constexpr int exitUsage = 2;

constexpr const char* usageText =
    "usage: vorlanti-codesign sign --cert LEAF.pem --key KEY.pem [--chain CHAIN.pem] PATH\n"
    "       vorlanti-codesign verify --anchors ANCHORS.pem [--team TEAM] PATH\n";

struct UsageError : std::runtime_error {
    using std::runtime_error::runtime_error;
};
struct Failure : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// The command line: one verb, its --options (each once), one PATH.
struct Arguments {
    std::string verb;
    std::map<std::string, std::string> options;
    fs::path path;
};

Arguments parse(int argc, char** argv, const std::set<std::string>& allowed) {
    Arguments arguments;
    arguments.verb = argv[1];
    std::optional<fs::path> path;
    for (int i = 2; i < argc; ++i) {
        std::string word = argv[i];
        if (word.starts_with("--")) {
            if (!allowed.contains(word))
                throw UsageError("unknown option " + word);
            if (i + 1 >= argc)
                throw UsageError(word + " needs a value");
            if (!arguments.options.emplace(word, argv[++i]).second)
                throw UsageError(word + " given twice");
        } else if (path) {
            throw UsageError("more than one PATH");
        } else {
            path = word;
        }
    }
    if (!path)
        throw UsageError("no PATH");
    arguments.path = *path;
    return arguments;
}

std::string required(const Arguments& arguments, const std::string& option) {
    auto found = arguments.options.find(option);
    if (found == arguments.options.end())
        throw UsageError(option + " is required");
    return found->second;
}

int sign(const Arguments& arguments) {
    auto chainOption = arguments.options.find("--chain");
    BundleSigner signer = BundleSigner::fromFiles(
        required(arguments, "--cert"), required(arguments, "--key"),
        chainOption == arguments.options.end() ? std::nullopt : std::optional<fs::path>(chainOption->second));
    const fs::path& path = arguments.path;
    const fs::file_status status = fs::symlink_status(path);

    if (fs::is_directory(status)) {
        try {
            signer.signBundle(path);
        } catch (const ResourceError& error) {
            throw Failure(std::string("cannot sign this bundle: ") + error.what());
        }
        return 0;
    }
    if (fs::is_regular_file(status)) {
        signer.signFile(path);
        return 0;
    }
    if (!fs::exists(status))
        throw Failure("nothing exists at this path");
    throw Failure("neither a bundle folder nor a regular file");
}

int verify(const Arguments& arguments) {
    const std::string anchorsFile = required(arguments, "--anchors");
    auto teamOption = arguments.options.find("--team");
    std::optional<std::string> team;
    if (teamOption != arguments.options.end())
        team = teamOption->second;
    // As in the helper: without a team identifier nothing is trusted, and the path is not even looked at.
    if (team && team->empty())
        throw Failure("no team identifier: nothing is signed by it");
    TrustAnchors anchors = TrustAnchors::fromPemFile(anchorsFile);
    if (anchors.empty())
        throw Failure(anchorsFile + ": no trusted anchor certificates");

    std::error_code error;
    const bool file = fs::is_regular_file(fs::symlink_status(arguments.path, error));
    SignatureCheck check = file ? checkFileSignature(arguments.path, anchors, team)
                                : checkBundleSignature(arguments.path, anchors, team);
    if (!check.team)
        throw Failure(check.problem);
    std::cout << *check.team << '\n';
    return 0;
}

} // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::cerr << usageText;
        return exitUsage;
    }
    const std::string verb = argv[1];
    std::string path;
    try {
        if (verb == "sign") {
            Arguments arguments = parse(argc, argv, {"--cert", "--key", "--chain"});
            path = arguments.path.string();
            return sign(arguments);
        }
        if (verb == "verify") {
            Arguments arguments = parse(argc, argv, {"--anchors", "--team"});
            path = arguments.path.string();
            return verify(arguments);
        }
        throw UsageError("unknown command " + verb);
    } catch (const UsageError& error) {
        std::cerr << "vorlanti-codesign: " << error.what() << '\n' << usageText;
        return exitUsage;
    } catch (const std::exception& error) {
        std::cerr << "vorlanti-codesign: " << path << ": " << error.what() << '\n';
        return exitFailed;
    }
}
