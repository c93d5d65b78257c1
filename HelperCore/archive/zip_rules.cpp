#include "archive/zip_rules.h"

#include "base/utf8.h"

#include <string>

namespace vorlanti::zip {

namespace fs = std::filesystem;

// Whether an entry could reach outside the folder: a symbolic link, an absolute name, a backslash (a
// separator elsewhere), a ".." piece, or a NUL byte, at which the system would end the path early and so
// write to another file than the archive names. The tests look at the raw bytes, before any decoding.
bool unsafeEntry(std::string_view name, std::uint32_t attributes) {
    if ((attributes >> 28) == 0xA)
        return true;
    if (name.starts_with('/'))
        return true;
    if (name.find('\\') != std::string_view::npos)
        return true;
    for (std::size_t start = 0;;) {
        const std::size_t end = name.find('/', start);
        if (name.substr(start, end - start) == "..")
            return true;
        if (end == std::string_view::npos)
            break;
        start = end + 1;
    }
    return name.find('\0') != std::string_view::npos;
}

// The entry's path under the folder. A trailing slash (a folder entry) is dropped, so such an entry becomes a
// regular file like any other.
fs::path entryPath(const fs::path& folder, std::string_view name) {
    std::string decoded = decodeUtf8(name);
    while (decoded.ends_with('/'))
        decoded.pop_back();
    return folder / decoded;
}

} // namespace vorlanti::zip
