// vorlanti-codesign: signs plug-in bundles and single files (the helper's executable) in the format the
// helper checks, and verifies them the way the helper does.
//
//   vorlanti-codesign sign --cert LEAF.pem --key KEY.pem [--chain CHAIN.pem] PATH
//   vorlanti-codesign verify --anchors ANCHORS.pem [--team TEAM] PATH
//   vorlanti-codesign --help | --version

#include "common/bundle_signer.h"
#include "common/command_line.h"
#include "signing/bundle_resources.h"
#include "signing/code_signature.h"

#include <algorithm>
#include <filesystem>
#include <iostream>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>

namespace {

namespace fs = std::filesystem;
using namespace vorlanti;

// Returned for a std::exception that is not a UsageError, such as a Failure, so a script can tell
// a path that failed from a command line that could not be used. Success is a plain 0.
constexpr int exitFailed = 1;
constexpr int exitUsage = 2;

constexpr const char* usageText =
    "usage: vorlanti-codesign sign --cert LEAF.pem --key KEY.pem [--chain CHAIN.pem] PATH\n"
    "       vorlanti-codesign verify --anchors ANCHORS.pem [--team TEAM] PATH\n"
    "       vorlanti-codesign --help | --version\n";

using tools::UsageError;
// Carries the refusals that sign and verify word themselves. As a std::runtime_error it ends in
// main's general handler, which puts the path in front of the message, so the texts need not
// repeat it.
struct Failure : std::runtime_error {
    using std::runtime_error::runtime_error;
};

using Arguments = tools::Arguments;

const tools::Option signOptions[] = {
    {.name = "--cert", .required = true},
    {.name = "--key", .required = true},
    {.name = "--chain"},
};
const tools::Option verifyOptions[] = {
    {.name = "--anchors", .required = true},
    {.name = "--team"},
};

// front() needs at least one word. Callers may rely on it only because main passes a word count of
// 1 to parseArguments.
fs::path pathOf(const Arguments& arguments) {
    return arguments.words.front();
}

// Dereferences without a check, so use it only for options marked required in the verb's table.
// Optional ones such as --chain and --team are read through value() instead.
std::string required(const Arguments& arguments, const std::string& option) {
    return *arguments.value(option);
}

int sign(const Arguments& arguments) {
    const std::optional<std::string> chain = arguments.value("--chain");
    BundleSigner signer = BundleSigner::fromFiles(required(arguments, "--cert"), required(arguments, "--key"),
                                                  chain ? std::optional<fs::path>(*chain) : std::nullopt);
    const fs::path path = pathOf(arguments);
    // Does not follow a link at the path itself: a link to a bundle is neither a directory nor a
    // regular file here, so it reaches the last Failure instead of having its target signed.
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
    const std::optional<std::string> team = arguments.value("--team");
    // As in the helper: without a team identifier nothing is trusted, and the path is not even looked at.
    if (team && team->empty())
        throw Failure("no team identifier: nothing is signed by it");
    tools::requireReadable("--anchors", anchorsFile);
    TrustAnchors anchors = TrustAnchors::fromPemFile(anchorsFile);
    if (anchors.empty())
        throw Failure(anchorsFile + ": no trusted anchor certificates");

    std::error_code error;
    const fs::path path = pathOf(arguments);
    // The error_code form does not throw, so a missing path simply counts as not a file. Anything
    // but a regular file, a link included, goes to the bundle check, whose problem text then
    // becomes the message.
    const bool file = fs::is_regular_file(fs::symlink_status(path, error));
    SignatureCheck check =
        file ? checkFileSignature(path, anchors, team) : checkBundleSignature(path, anchors, team);
    // An unset team is the mark of a failed check, and problem holds the reason. On success the
    // team is the only output on stdout, so a script can capture it.
    if (!check.team)
        throw Failure(check.problem);
    std::cout << *check.team << '\n';
    return 0;
}

} // namespace

int main(int argc, char** argv) {
    const std::string verb = argc >= 2 ? argv[1] : "";
    // Declared outside the try block so that the general handler can name it.
    std::string path;
    try {
        // Skips the program name and the verb. With argc 1 both ends are argv + 1, which gives an
        // empty span instead of one that starts past its end.
        const std::span<char* const> rest(argv + std::min(argc, 2), argv + argc);
        if (verb == "--help" || verb == "-h") {
            std::cout << "vorlanti-codesign: signs plug-in bundles and the helper's executable, and verifies "
                         "them as the helper does\n"
                      << usageText;
            return 0;
        }
        if (verb == "--version") {
            tools::printVersion("vorlanti-codesign");
            return 0;
        }
        if (verb != "sign" && verb != "verify")
            throw UsageError(verb.empty() ? "no command" : "unknown command " + verb);
        const Arguments arguments =
            tools::parseArguments(rest,
                                  verb == "sign" ? std::span<const tools::Option>(signOptions)
                                                 : std::span<const tools::Option>(verifyOptions),
                                  1);
        // Reached by "sign --help". The test further up sees only the first word. Both help and
        // version must be handled before words.front() is read.
        if (arguments.help) {
            std::cout << usageText;
            return 0;
        }
        if (arguments.version) {
            tools::printVersion("vorlanti-codesign");
            return 0;
        }
        path = arguments.words.front();
        return verb == "sign" ? sign(arguments) : verify(arguments);
    } catch (const UsageError& error) {
        std::cerr << "vorlanti-codesign: " << error.what() << '\n' << usageText;
        return exitUsage;
    } catch (const std::exception& error) {
        std::cerr << "vorlanti-codesign: " << path << ": " << error.what() << '\n';
        return exitFailed;
    }
}
