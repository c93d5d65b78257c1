#include "bundle_archive.h"

#include "base/text_file.h"
#include "common/zip_writer.h"
#include "signing/bundle_resources.h"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <optional>
#include <sys/stat.h>
#include <vector>

namespace vorlanti {

namespace {

namespace fs = std::filesystem;

// A folder of its own under the system's temporary folder, removed with everything in it.
class ScratchFolder {
public:
    ScratchFolder() {
        std::string pattern = (fs::temp_directory_path() / "vorlanti-sandbox-XXXXXX").string();
        if (!::mkdtemp(pattern.data()))
            throw ArchiveError("cannot make a temporary folder");
        path_ = pattern;
    }
    ScratchFolder(const ScratchFolder&) = delete;
    ScratchFolder& operator=(const ScratchFolder&) = delete;
    ~ScratchFolder() {
        std::error_code ignored;
        fs::remove_all(path_, ignored);
    }
    const fs::path& path() const { return path_; }

private:
    fs::path path_;
};

std::string readWhole(const fs::path& file) {
    std::optional<std::string> bytes = readText(file);
    if (!bytes)
        throw ArchiveError(file.string() + ": cannot be read");
    return std::move(*bytes);
}

} // namespace

std::string bundleArchive(const fs::path& bundle, const BundleSigner& signer) {
    const fs::path name = bundle.filename();
    if (!fs::is_directory(fs::symlink_status(bundle)))
        throw ArchiveError(bundle.string() + ": not a bundle folder");

    ScratchFolder scratch;
    const fs::path copy = scratch.path() / name;
    try {
        // Links are copied as links, so that signing refuses them instead of following them out of the
        // bundle.
        fs::copy(bundle, copy, fs::copy_options::recursive | fs::copy_options::copy_symlinks);
        signer.signBundle(copy);
    } catch (const fs::filesystem_error& error) {
        throw ArchiveError(std::string("cannot copy the bundle: ") + error.what());
    } catch (const ResourceError& error) {
        throw ArchiveError(std::string("cannot sign the bundle: ") + error.what());
    }

    // Sorted, so that the same bundle always gives the same entries in the same order.
    std::vector<std::string> files;
    for (const fs::directory_entry& entry : fs::recursive_directory_iterator(copy)) {
        if (entry.symlink_status().type() == fs::file_type::regular)
            files.push_back(fs::relative(entry.path(), copy).generic_string());
    }
    std::sort(files.begin(), files.end());
    if (files.size() > std::numeric_limits<std::uint16_t>::max())
        throw ArchiveError(bundle.string() + ": too many files for one archive");

    std::vector<test::ZipEntry> entries;
    entries.reserve(files.size());
    // Offsets and sizes are 32-bit without ZIP64; half the range leaves room for deflate's worst case.
    std::uint64_t total = 0;
    for (const std::string& relative : files) {
        const fs::path file = copy / relative;
        test::ZipEntry entry;
        entry.name = name.string() + "/" + relative;
        entry.data = readWhole(file);
        total += entry.data.size();
        if (total > std::numeric_limits<std::uint32_t>::max() / 2)
            throw ArchiveError(bundle.string() + ": too large for an archive without ZIP64");
        entry.method = 8;
        const auto permissions = static_cast<std::uint32_t>(fs::status(file).permissions()) & 0777u;
        entry.attributes = (S_IFREG | permissions) << 16;
        entries.push_back(std::move(entry));
    }
    return test::zipArchive(entries);
}

} // namespace vorlanti
