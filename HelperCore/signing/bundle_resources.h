#pragma once

#include <filesystem>
#include <map>
#include <stdexcept>
#include <stop_token>
#include <string>
#include <string_view>

namespace vorlanti {

// Where a signed bundle keeps its signature, relative to the bundle folder.
inline constexpr std::string_view codeSignatureFolder = "Contents/_CodeSignature";
inline constexpr std::string_view codeResourcesPath = "Contents/_CodeSignature/CodeResources";
inline constexpr std::string_view codeSignaturePath = "Contents/_CodeSignature/CodeSignature";
// A single file (the application's executable) carries its detached signature beside it, under this suffix.
inline constexpr std::string_view fileSignatureSuffix = ".codesig";

// The files a bundle signature covers: every regular file outside the signature folder, by its
// bundle-relative path with '/' separators, mapped to the lower-case hexadecimal SHA-256 of its bytes.
using Resources = std::map<std::string, std::string>;

// Why a bundle's files cannot be listed, or why a CodeResources text is not one.
class ResourceError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

class WrittenFiles;

// Lists and hashes every file of a bundle folder. A symbolic link or special file anywhere in the bundle, or
// a file in the signature folder other than the two signature files, is an error: nothing it points at or
// carries could be covered by the signature. A file that `written` knows, unchanged since it was written and
// readable as reading it back would need, takes its digest from there instead of being read again; the
// listing and every error are the same either way. A stop asked for through `stop` ends the hashing within a
// few MB with a ResourceError.
Resources listResources(const std::filesystem::path& bundle, const WrittenFiles* written = nullptr,
                        std::stop_token stop = {});

// The CodeResources text for these files. The same files always give the same bytes.
std::string codeResourcesText(const Resources& files);

// Reads a CodeResources text back.
Resources parseCodeResources(std::string_view text);

// The lower-case hexadecimal SHA-256 of a regular file's bytes; a symbolic link is not followed. A stop asked
// for through `stop` is looked at every few MB and ends the hashing with a ResourceError.
std::string sha256OfFile(const std::filesystem::path& file, std::stop_token stop = {});

} // namespace vorlanti
