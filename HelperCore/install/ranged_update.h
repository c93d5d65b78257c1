#pragma once

#include "base/file_system.h"
#include "base/install_context.h"
#include "fetch/ranged_read.h"
#include "service/transport.h"
#include "wire/url.h"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

namespace vorlanti {

class WrittenFiles;

// An update of a plug-in whose earlier build is in place, fetching only what changed. From the archive's
// tail it reads the central directory, then the new build's signature files; every file whose digest there
// equals that of the same file of the bundle in place (hashed here, as copied into staging) is copied from
// the bundle in place instead of fetched, and the other entries are fetched in byte ranges, runs that lie
// close together joined into one. The copies are made a few at once while the fetching goes on, and a copy
// whose digest differs is fetched as soon as that is known. What it stages is unpacked as the archive would
// unpack, by the whole-file reader's rules for names, sizes, CRC-32s and permissions, and it is then checked
// as any downloaded bundle is: nothing copied is trusted on a name or a CRC, only on the staged bundle's
// signature.
//
// Where the server's answers do not allow it (no ranges, a validator that changes, an answer that is not
// exactly the run asked for) or the archive is not one it can read piecewise, it says so and the caller
// fetches the whole archive; it never splices bytes of two files.
class RangedUpdate {
public:
    RangedUpdate(Transport& transport, FileSystem files, const Url& address, std::filesystem::path inPlace,
                 std::filesystem::path into, std::filesystem::path work, WrittenFiles& written,
                 const InstallContext& context);

    // Stages the new build under `into`; false when the whole archive must be fetched instead. Throws the
    // file layer's errors and Cancelled.
    bool stage();

    // Whether any file was copied from the bundle in place.
    bool reusedAny() const { return !reused_.empty(); }
    // Fetches the files that were copied, over the copies (after a staged bundle failed its check); false
    // when the whole archive must be fetched instead.
    bool fetchReused();

    // Bytes the server sent, and the requests it answered.
    std::uint64_t received() const { return read_.received(); }
    int requests() const { return read_.requests(); }

    // One entry as the central directory gives it.
    struct Entry {
        std::string relative; // inside the bundle
        std::filesystem::path path;
        bool inflating = false;
        std::uint32_t crc = 0;
        std::uint64_t compressed = 0;
        std::uint32_t size = 0;
        std::uint64_t offset = 0; // of its local header
        std::uint64_t end = 0;    // where the next entry's local header, or the central directory, begins
        std::filesystem::perms permissions{};
    };

private:
    bool readDirectory();
    bool fetch(std::vector<std::size_t> wanted);
    bool unpackRun(const std::filesystem::path& run, std::uint64_t start, const std::vector<std::size_t>& in);
    bool reuse(std::size_t index, const std::string& digest, const std::function<void()>& checkpoint);

    FileSystem files_;
    RangedRead read_;
    std::filesystem::path inPlace_;
    std::filesystem::path into_;
    std::filesystem::path work_;
    WrittenFiles& written_;
    const InstallContext& context_;
    std::vector<Entry> entries_;
    std::vector<std::size_t> reused_;
};

} // namespace vorlanti
