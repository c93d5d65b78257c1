// Feeds arbitrary bytes to the zip reader as an archive and checks what it must never do, whatever the bytes:
// crash, hang, touch anything outside the folder it unpacks into, leave anything there but folders and
// regular files, or write more than each entry's declared size plus one inflate chunk. It may only fail with
// InstallError or a file-system error.
//
// It also holds the two inflaters to their rule: the whole input, and the data of every entry the archive's
// records point at, are inflated as raw deflate streams by zlib and by ISA-L in the reader's 65,536 byte
// chunks. Where zlib takes a stream, ISA-L must take it too with the same bytes in every chunk and the same
// input left at the end. Where only one takes it, the entry's size and CRC-32 decide: what the reader's own
// loop makes of every deflated entry (its bytes, or a refusal) is worked out beforehand, and when the reader
// unpacks the archive, every entry it wrote holds exactly those bytes.
//
// And the reader that follows a download as it arrives must come to the same outcome as the whole-file
// reader: the same error, or the same files with the same bytes and permissions.
#include "archive/inflater.h"
#include "archive/piecewise_unzip.h"
#include "archive/zip_reader.h"
#include "base/install_error.h"
#include "base/utf8.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <unistd.h>
#include <vector>

namespace fs = std::filesystem;
using namespace vorlanti;

namespace {

[[noreturn]] void broken(const std::string& what) {
    std::fprintf(stderr, "zip_reader_fuzz: %s\n", what.c_str());
    std::abort();
}

// Whether the path, as the reader named it, lies inside the folder.
bool inside(const fs::path& path, const fs::path& folder) {
    const fs::path relative = path.lexically_normal().lexically_relative(folder);
    return !relative.empty() && *relative.begin() != "..";
}

std::uint32_t at(const std::uint8_t* data, std::size_t position, int width) {
    std::uint32_t value = 0;
    for (int i = width - 1; i >= 0; --i)
        value = value << 8 | data[position + static_cast<std::size_t>(i)];
    return value;
}

// The most the reader may write for this archive: what its central directory declares plus one chunk for
// every entry, read here independently of the reader.
std::uint64_t allowance(const std::uint8_t* data, std::size_t size) {
    if (size < 22)
        return 0;
    const std::uint32_t count = at(data, size - 12, 2);
    std::uint64_t central = at(data, size - 6, 4);
    std::uint64_t total = 0;
    for (std::uint32_t i = 0; i < count && central + 46 <= size; ++i) {
        total += at(data, central + 24, 4) + 65536ull;
        central += 46 + at(data, central + 28, 2) + at(data, central + 30, 2) + at(data, central + 32, 2);
    }
    return total;
}

// Inflates `stream` with both inflaters side by side and stops the process at the first break of the rule:
// while both go on, every chunk must hold the same bytes; a stream that zlib takes ISA-L must take too
// (ISA-L may take streams zlib refuses: incomplete code sets that never meet an unassigned code), and a
// stream both finish must leave the same input over. Output past `cap` bytes is not compared: a 16 KiB input
// can inflate to 16 MiB, which would only slow the search.
void compareInflaters(std::span<const std::byte> stream, std::size_t cap = 4u << 20) {
    static const std::unique_ptr<Inflater> zlib = makeZlibInflater();
    static const std::unique_ptr<Inflater> isal = makeIsalInflater();
    static std::vector<unsigned char> zlibRoom(65536), isalRoom(65536);
    using Step = Inflater::Step;
    const auto describe = [](const char* name, const Inflater::Result& result) {
        return std::string(name) + " " + std::to_string(result.produced) + " bytes, step " +
               std::to_string(static_cast<int>(result.step));
    };
    zlib->start(stream);
    isal->start(stream);
    for (std::size_t total = 0, call = 0; total <= cap; ++call) {
        const Inflater::Result z = zlib->inflate(zlibRoom);
        const Inflater::Result i = isal->inflate(isalRoom);
        if (i.step == Step::failed) {
            // zlib must refuse it too, at this call or a later one.
            Step last = z.step;
            while (last == Step::more)
                last = zlib->inflate(zlibRoom).step;
            if (last != Step::failed)
                broken("ISA-L refused a stream zlib takes (from call " + std::to_string(call) +
                       "): " + describe("zlib", z) + "; " + describe("ISA-L", i));
            return;
        }
        if (z.step == Step::failed)
            return; // only ISA-L may take it: the reader's check below decides by the entry's CRC-32
        if (z.produced != i.produced || z.step != i.step)
            broken("the inflaters differ at call " + std::to_string(call) + ": " + describe("zlib", z) +
                   "; " + describe("ISA-L", i));
        if (std::memcmp(zlibRoom.data(), isalRoom.data(), z.produced) != 0)
            broken("the inflaters produced different bytes at call " + std::to_string(call));
        total += z.produced;
        if (z.step == Step::end) {
            if (zlib->left() != isal->left())
                broken("the inflaters left different input: zlib " + std::to_string(zlib->left()) +
                       ", ISA-L " + std::to_string(isal->left()));
            return;
        }
    }
}

// One entry as this target reads the records, independently of the reader.
struct Found {
    std::string name;
    std::span<const std::byte> data;
    bool inflating = false;
    std::uint32_t size = 0;
    std::uint32_t crc = 0;
};

// The entries as the reader would find them (the central records' sizes, the local records walked back to
// back from the start), as far as the records can be read.
std::vector<Found> findEntries(const std::uint8_t* data, std::size_t size) {
    std::vector<Found> found;
    if (size < 22)
        return found;
    const std::uint32_t count = at(data, size - 12, 2);
    std::uint64_t central = at(data, size - 6, 4);
    std::uint64_t local = 0;
    for (std::uint32_t i = 0; i < count && central + 46 <= size && local + 30 <= size; ++i) {
        const std::uint64_t start = local + 30 + at(data, local + 26, 2) + at(data, local + 28, 2);
        const std::uint64_t length = at(data, central + 20, 4);
        const std::uint64_t nameLength = at(data, central + 28, 2);
        if (start > size || length > size - start || central + 46 + nameLength > size)
            break;
        found.push_back({.name = std::string(reinterpret_cast<const char*>(data + central + 46), nameLength),
                         .data = std::as_bytes(std::span(data + start, length)),
                         .inflating = at(data, central + 10, 2) == 8,
                         .size = at(data, central + 24, 4),
                         .crc = at(data, central + 16, 4)});
        local = start + length;
        central += 46 + nameLength + at(data, central + 30, 2) + at(data, central + 32, 2);
    }
    return found;
}

// The path an entry's name is written to, relative to the target, in its normal form.
std::string entryKey(const std::string& name) {
    std::string decoded = decodeUtf8(name);
    while (decoded.ends_with('/'))
        decoded.pop_back();
    std::string key = fs::path(decoded).lexically_normal().string();
    while (key.ends_with('/'))
        key.pop_back();
    return key;
}

std::string readWhole(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// What the reader's own loop, with the build's inflater, makes of a deflated entry: its bytes when they
// match the entry's size and CRC-32, nothing when the entry is refused.
std::optional<std::string> expectedBytes(const Found& entry, const fs::path& scratch) {
    static const std::unique_ptr<Inflater> inflater = makeInflater();
    const FileSystem files;
    File file = files.createFile(scratch);
    const std::optional<ZipReader::Written> written =
        ZipReader::write(entry.data, true, entry.size, file, *inflater);
    file.close();
    if (!written || written->size != entry.size || written->crc != entry.crc)
        return std::nullopt;
    return readWhole(scratch);
}

struct Place {
    fs::path root;
    fs::path archive;
    fs::path target;
    fs::path scratch;
    fs::path piecewise;

    Place() {
        // Memory-backed when possible: every input is written to disk and unpacked.
        const fs::path base = fs::is_directory("/dev/shm") ? fs::path("/dev/shm") : fs::temp_directory_path();
        std::string pattern = (base / "zip-reader-fuzz-XXXXXX").string();
        if (::mkdtemp(pattern.data()) == nullptr)
            broken("cannot make a work folder");
        root = pattern;
        archive = root / "archive.zip";
        target = root / "out";
        scratch = root / "entry";
        piecewise = root / "piecewise";
    }
    ~Place() {
        std::error_code ignored;
        fs::remove_all(root, ignored);
    }
};

// What an unpacking came to: "ok", or the error it threw.
std::string outcomeOf(const std::function<void()>& unpack) {
    try {
        unpack();
        return "ok";
    } catch (const InstallError& e) {
        return "InstallError: " + e.description();
    } catch (const std::system_error& e) {
        return "system_error: " + e.code().message();
    }
}

// Every item under a folder: its relative path, its kind and permissions, and a file's bytes.
std::map<std::string, std::string> treeOf(const fs::path& folder) {
    std::map<std::string, std::string> items;
    if (!fs::exists(folder))
        return items;
    for (const auto& item : fs::recursive_directory_iterator(folder)) {
        const fs::file_status status = item.symlink_status();
        std::string& value = items[fs::relative(item.path(), folder).string()];
        value = std::to_string(static_cast<unsigned>(status.permissions())) +
                (fs::is_directory(status) ? "/" : ":" + readWhole(item.path()));
    }
    return items;
}

// The archive written to its file in pieces, as a download arrives, while the piecewise reader follows it.
std::string unpackPiecewise(const std::uint8_t* data, std::size_t size, const Place& work) {
    fs::remove_all(work.piecewise);
    const fs::path archive = work.root / "arriving.zip";
    const FileSystem files;
    return outcomeOf([&] {
        File download = files.createFile(archive);
        const InstallContext context;
        PiecewiseUnzip unpacking(files, archive, work.piecewise, nullptr, context);
        unpacking.begun();
        const std::size_t step = 1 + size / 5;
        for (std::size_t at = 0; at < size;) {
            const std::size_t piece = std::min(size - at, at % 2 ? step : std::size_t{13});
            download.write(std::as_bytes(std::span(data + at, piece)));
            at += piece;
            unpacking.grown(at);
        }
        download.close();
        if (!unpacking.finish()) {
            // What was read was let go: the archive comes again, whole, for the whole-file reader.
            std::ofstream(archive, std::ios::binary | std::ios::trunc)
                .write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
            ZipReader::unzip(files, archive, work.piecewise);
        }
    });
}

Place& place() {
    static Place place;
    return place;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    compareInflaters(std::as_bytes(std::span(data, size)));
    const std::vector<Found> entries = findEntries(data, size);
    const Place& work = place();
    // The bytes each deflated entry must get, by the path it is written to, for the paths only one entry
    // names (a later entry on the same path leaves its own bytes there).
    std::map<std::string, int> named;
    for (const Found& entry : entries)
        ++named[entryKey(entry.name)];
    std::map<std::string, std::optional<std::string>> expected;
    for (const Found& entry : entries) {
        if (!entry.inflating)
            continue;
        compareInflaters(entry.data);
        if (named[entryKey(entry.name)] == 1)
            expected.emplace(entryKey(entry.name), expectedBytes(entry, work.scratch));
    }
    fs::remove(work.scratch);

    fs::remove_all(work.target);
    {
        std::ofstream file(work.archive, std::ios::binary | std::ios::trunc);
        file.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
    }

    const FileSystem files([&work](FileOp op, const fs::path& path) -> std::error_code {
        const bool reading = op == FileOp::open || op == FileOp::map;
        if (reading ? path != work.archive : !inside(path, work.target) && path != work.target)
            broken("the reader reached " + path.string() + " (" + std::string(name(op)) + ")");
        return {};
    });
    bool unpacked = false;
    std::string outcome = "ok";
    try {
        ZipReader::unzip(files, work.archive, work.target);
        unpacked = true;
    } catch (const InstallError& e) {
        if (!e.is<InstallError::Unpack>() && !e.is<InstallError::Unsafe>())
            broken("unexpected InstallError: " + e.description());
        outcome = "InstallError: " + e.description();
    } catch (const std::system_error& e) {
        // A file-system error: for instance a folder entry whose name later entries use as a folder.
        outcome = "system_error: " + e.code().message();
    }

    std::uint64_t written = 0;
    if (fs::exists(work.target)) {
        for (const auto& item : fs::recursive_directory_iterator(work.target)) {
            const fs::file_status status = item.symlink_status();
            if (fs::is_regular_file(status))
                written += item.file_size();
            else if (!fs::is_directory(status))
                broken("something other than a file or folder: " + item.path().string());
        }
    }
    if (written > allowance(data, size))
        broken("wrote " + std::to_string(written) + " bytes, more than the archive allows");
    for (const auto& item : fs::directory_iterator(work.root))
        if (item.path() != work.archive && item.path() != work.target)
            broken("something appeared beside the target: " + item.path().string());

    // The archive's location is part of an unpack error's text; the piecewise reader's is another file.
    std::string piecewise = unpackPiecewise(data, size, work);
    for (std::string* text : {&outcome, &piecewise})
        for (const fs::path& path : {work.archive, work.root / "arriving.zip"})
            if (const std::size_t at = text->find(path.string()); at != std::string::npos)
                text->replace(at, path.string().size(), "ARCHIVE");
    if (piecewise != outcome)
        broken("the piecewise reader came to \"" + piecewise + "\", the whole-file reader to \"" + outcome +
               "\"");
    // A failing unpacking leaves what it wrote, which with several threads may differ from one run to the
    // next.
    if (unpacked && treeOf(work.piecewise) != treeOf(work.target))
        broken("the piecewise reader unpacked other files than the whole-file reader");
    fs::remove_all(work.piecewise);
    fs::remove(work.root / "arriving.zip");

    // A whole unpacking took every deflated entry exactly as the reader's loop gives it.
    if (unpacked) {
        for (const auto& [key, bytes] : expected) {
            if (!bytes)
                broken("the reader took an entry its own loop refuses: " + key);
            if (readWhole(work.target / key) != *bytes)
                broken("an entry's file differs from what the reader's loop gives: " + key);
        }
    }
    return 0;
}
