/*
 * Builds, writes and reads the list of SHA-256 digests of a bundle's files. listResources walks
 * the folder and takes each digest from the record of written files where that still holds, or
 * else from sha256OfFile. codeResourcesText turns the result into JSON, and parseCodeResources
 * turns such text back after checking its shape. No state is kept between calls, and the failures
 * detected here are thrown as ResourceError.
 */
#include "signing/bundle_resources.h"

#include "base/hex.h"
#include "base/written_files.h"

#include <array>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <nlohmann/json.hpp>
#include <openssl/evp.h>
#include <optional>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>

namespace vorlanti {
namespace {

namespace fs = std::filesystem;

// Written by codeResourcesText and demanded by parseCodeResources, so raising it makes every list
// written before unreadable.
constexpr int codeResourcesVersion = 1;

// Closes the descriptor on every way out of sha256OfFile, exceptions included. A copy would close
// it twice.
struct Descriptor {
    int fd;
    ~Descriptor() { ::close(fd); }
};

struct DigestContextFree {
    void operator()(EVP_MD_CTX* context) const { EVP_MD_CTX_free(context); }
};

// 32 bytes make 64 hexadecimal characters. Upper case is refused, so each digest has one spelling
// and can be compared as text.
bool isHexDigest(const std::string& text) {
    if (text.size() != 64)
        return false;
    for (char c : text)
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f')))
            return false;
    return true;
}

std::string describe(const std::string& relative, std::string_view what) {
    return relative + ": " + std::string(what);
}

// Whether reading the file back would get past its permissions: it is ours and we may read it (or we may
// read anything). Otherwise it is read back, so that it fails as it always would.
bool readable(const struct stat& info) {
    // A file of ours with mode 0400 passes, and one with mode 0000 does not. Another user's file
    // fails the test even if everyone may read it, and is then read back.
    const uid_t self = ::geteuid();
    return self == 0 || (info.st_uid == self && (info.st_mode & S_IRUSR) != 0);
}

// The file's digest, from what the unpacking saw while writing it where that still holds.
std::string digestOf(const fs::path& file, const WrittenFiles* written, const std::stop_token& stop) {
    // If lstat fails, the permissions do not fit or the record has no digest for this file,
    // control falls through to reading it, which also reports any error.
    if (written) {
        struct stat info {};
        if (::lstat(file.c_str(), &info) == 0 && readable(info))
            if (std::optional<std::string> digest = written->digestOf(info))
                return *digest;
    }
    return sha256OfFile(file, stop);
}

} // namespace

std::string sha256OfFile(const fs::path& file, std::stop_token stop) {
    // O_NONBLOCK so that a file swapped for a named pipe fails below instead of waiting for a writer.
    int fd = ::open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        throw ResourceError(file.string() + ": " + std::strerror(errno));
    Descriptor guard{fd};
    // Asks about the open descriptor rather than the path, so the file checked is the one that is
    // read even if the path is replaced meanwhile.
    struct stat info {};
    if (::fstat(fd, &info) != 0)
        throw ResourceError(file.string() + ": " + std::strerror(errno));
    if (!S_ISREG(info.st_mode))
        throw ResourceError(file.string() + ": not a regular file");

    std::unique_ptr<EVP_MD_CTX, DigestContextFree> context(EVP_MD_CTX_new());
    if (!context || EVP_DigestInit_ex(context.get(), EVP_sha256(), nullptr) != 1)
        throw ResourceError("cannot start a SHA-256 digest");
    std::array<unsigned char, 64 * 1024> buffer;
    // A stop is looked at every 64 reads (4 MiB): often enough to end promptly, rarely enough to cost
    // nothing.
    for (unsigned reads = 0;; ++reads) {
        // The first look comes before the 64th read, so a shorter file is hashed to its end;
        // listResources therefore checks for a stop before each file as well.
        if (reads % 64 == 63 && stop.stop_requested())
            throw ResourceError(file.string() + ": stopped");
        ssize_t got = ::read(fd, buffer.data(), buffer.size());
        if (got < 0) {
            if (errno == EINTR)
                continue;
            throw ResourceError(file.string() + ": " + std::strerror(errno));
        }
        if (got == 0)
            break;
        if (EVP_DigestUpdate(context.get(), buffer.data(), static_cast<size_t>(got)) != 1)
            throw ResourceError("cannot update a SHA-256 digest");
    }
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int size = 0;
    if (EVP_DigestFinal_ex(context.get(), digest, &size) != 1)
        throw ResourceError("cannot finish a SHA-256 digest");
    // size is 32 for SHA-256 and digest has room for longer ones, so the span takes only the bytes
    // that were filled.
    return lowerHex(std::span(digest, size));
}

Resources listResources(const fs::path& bundle, const WrittenFiles* written, std::stop_token stop) {
    const std::string signatureFolderPrefix = std::string(codeSignatureFolder) + "/";
    Resources files;
    std::error_code error;
    // The walk itself would follow a bundle path that is a symbolic link.
    if (!fs::is_directory(fs::symlink_status(bundle, error)))
        throw ResourceError(bundle.string() + ": not a folder");
    fs::recursive_directory_iterator walk(bundle, fs::directory_options::none, error);
    if (error)
        throw ResourceError(bundle.string() + ": " + error.message());
    for (; walk != fs::recursive_directory_iterator(); walk.increment(error)) {
        if (error)
            throw ResourceError(bundle.string() + ": " + error.message());
        const fs::directory_entry& entry = *walk;
        // Worked out from the text of the paths, with forward slashes: file b in folder a is
        // listed as a/b.
        const std::string relative = entry.path().lexically_relative(bundle).generic_string();
        // Does not follow links, so a symbolic link is seen as one and refused below instead of
        // passing for its target.
        const fs::file_status status = entry.symlink_status(error);
        if (error)
            throw ResourceError(describe(relative, error.message()));
        switch (status.type()) {
        // The walk goes into folders, but they are not listed themselves, so an empty folder
        // leaves no trace in the result.
        case fs::file_type::directory:
            break;
        case fs::file_type::regular:
            // These two files are left out of the list, and the test comes first so that the
            // prefix test below cannot refuse them.
            if (relative == codeResourcesPath || relative == codeSignaturePath)
                break;
            if (relative.starts_with(signatureFolderPrefix))
                throw ResourceError(describe(relative, "unexpected file in the signature folder"));
            if (stop.stop_requested())
                throw ResourceError(bundle.string() + ": stopped");
            files.emplace(relative, digestOf(entry.path(), written, stop));
            break;
        case fs::file_type::symlink:
            throw ResourceError(describe(relative, "symbolic link"));
        default:
            throw ResourceError(describe(relative, "special file"));
        }
    }
    // A failed increment can leave the walk at its end, which skips the check inside the loop.
    // Without this one a partial list would pass for a complete one.
    if (error)
        throw ResourceError(bundle.string() + ": " + error.message());
    return files;
}

std::string codeResourcesText(const Resources& files) {
    // nlohmann's object keeps its keys sorted by byte value, which is what makes the text repeatable.
    nlohmann::json document = {{"version", codeResourcesVersion}, {"files", files}};
    // dump throws type_error when a string is not valid UTF-8, which a file name on disk need not
    // be.
    try {
        return document.dump(2) + "\n";
    } catch (const nlohmann::json::type_error&) {
        throw ResourceError("a file name in the bundle is not valid UTF-8");
    }
}

Resources parseCodeResources(std::string_view text) {
    nlohmann::json document;
    try {
        document = nlohmann::json::parse(text);
    } catch (const nlohmann::json::parse_error& error) {
        throw ResourceError(std::string("CodeResources is not JSON: ") + error.what());
    }
    if (!document.is_object())
        throw ResourceError("CodeResources is not a JSON object");
    auto version = document.find("version");
    // The version must be the integer 1: the text "1", the number 1.0 and any other version are
    // all refused.
    if (version == document.end() || !version->is_number_integer() || *version != codeResourcesVersion)
        throw ResourceError("CodeResources has no version 1");
    auto listed = document.find("files");
    if (listed == document.end() || !listed->is_object())
        throw ResourceError("CodeResources has no \"files\" object");
    Resources files;
    for (const auto& [path, digest] : listed->items()) {
        // One bad entry rejects the whole list, so a caller never gets part of it. An empty
        // "files" object is valid and gives an empty list.
        if (!digest.is_string() || !isHexDigest(digest.get<std::string>()))
            throw ResourceError(describe(path, "listed without a lower-case hexadecimal SHA-256"));
        files.emplace(path, digest.get<std::string>());
    }
    return files;
}

} // namespace vorlanti
