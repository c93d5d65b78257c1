#include "archive/zip_reader.h"

#include "archive/chunk_writer.h"
#include "archive/inflater.h"
#include "archive/zip_rules.h"
#include "base/install_error.h"
#include "base/utf8.h"
#include "base/written_files.h"

#include <algorithm>
#include <atomic>
#include <exception>
#include <fstream>
#include <limits>
#include <mutex>
#include <numeric>
#include <sched.h>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_set>
#include <vector>

namespace vorlanti {

namespace fs = std::filesystem;
using namespace zip;

namespace {

constexpr std::uint64_t chunk = ChunkWriter::chunk;
// At most this many threads write entries at once, and never more than the processors this process may use.
constexpr unsigned mostWorkers = 4;

// The archive's bytes with every read tested against their length. Positions are 64-bit and the tests are
// written so that no sum can wrap: the fields are at most 32 bits wide, so no position ever comes near 2^64.
class Bytes {
public:
    Bytes(std::span<const std::byte> bytes, const fs::path& archive) : bytes_(bytes), archive_(archive) {}

    std::uint64_t size() const { return bytes_.size(); }

    bool fits(std::uint64_t position, std::uint64_t length) const {
        return length <= bytes_.size() && position <= bytes_.size() - length;
    }

    std::uint16_t u16(std::uint64_t position) const {
        if (!fits(position, 2))
            fault();
        return static_cast<std::uint16_t>(std::to_integer<unsigned>(bytes_[position]) |
                                          std::to_integer<unsigned>(bytes_[position + 1]) << 8);
    }

    std::uint32_t u32(std::uint64_t position) const {
        const std::uint32_t low = u16(position);
        return low | static_cast<std::uint32_t>(u16(position + 2)) << 16;
    }

    std::span<const std::byte> slice(std::uint64_t position, std::uint64_t length) const {
        if (!fits(position, length))
            fault();
        return bytes_.subspan(position, length);
    }

    [[noreturn]] void fault() const { throw InstallError::unpack(archive_); }

private:
    std::span<const std::byte> bytes_;
    const fs::path& archive_;
};

std::string_view text(std::span<const std::byte> bytes) {
    return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

// The sum of the uncompressed sizes the central directory declares. The walk stops quietly at the first
// record it cannot read: the unpacking itself reports that fault when it gets there.
std::uint64_t declaredSize(const Bytes& bytes, std::uint64_t central, std::uint16_t count) {
    std::uint64_t total = 0;
    for (std::uint16_t i = 0; i < count; ++i) {
        if (!bytes.fits(central, centralLength) || bytes.u32(central) != centralSignature)
            break;
        total += bytes.u32(central + 24);
        central +=
            centralLength + bytes.u16(central + 28) + bytes.u16(central + 30) + bytes.u16(central + 32);
    }
    return total;
}

// What stands for a path when telling whether two entries meet: its normal form, with ASCII letters in lower
// case in case the volume ignores case. Paths that are equal here are one file, or near enough that the
// archive is written in order instead.
std::string meetingKey(const fs::path& path) {
    std::string key = path.lexically_normal().native();
    while (key.size() > 1 && key.ends_with('/'))
        key.pop_back();
    std::transform(key.begin(), key.end(), key.begin(),
                   [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; });
    return key;
}

// The permissions a file gets: the owner's bits as the archive records them, the group's and others' at
// most read and execute, so that no other user can change what is placed. An entry from a system without
// Unix modes (or one that records none) gets what a new document would.
fs::perms filePermissions(std::uint16_t madeBy, std::uint32_t attributes) {
    const unsigned system = madeBy >> 8;
    const std::uint32_t mode = attributes >> 16;
    constexpr unsigned unixSystem = 3;
    constexpr unsigned darwinSystem = 19;
    if ((system != unixSystem && system != darwinSystem) || mode == 0)
        return static_cast<fs::perms>(0644);
    return static_cast<fs::perms>(mode & 0755);
}

constexpr fs::perms folderPermissions = static_cast<fs::perms>(0755);

// The process's umask, read without changing it (umask() can only be read by setting it, which would race
// with other threads making files); nothing when it cannot be read.
std::optional<unsigned> currentUmask() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.starts_with("Umask:")) {
            try {
                return static_cast<unsigned>(std::stoul(line.substr(6), nullptr, 8));
            } catch (const std::exception&) {
                return std::nullopt;
            }
        }
    }
    return std::nullopt;
}

unsigned processors() {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (::sched_getaffinity(0, sizeof set, &set) == 0)
        return static_cast<unsigned>(std::max(1, CPU_COUNT(&set)));
    return std::max(1u, std::thread::hardware_concurrency());
}

} // namespace

// What every thread writing an archive's entries shares: the caller's stop request, and how many bytes have
// reached their files, told to the caller's progress about every MiB.
class ZipReader::Unpacking {
public:
    Unpacking(const InstallContext& context, std::uint64_t total) : context_(context), total_(total) {}

    void throwIfStopped() const { context_.throwIfStopped(); }

    // `bytes` more are on their way to their files.
    void add(std::uint64_t bytes) {
        if (!context_.progress)
            return;
        const std::uint64_t done = done_.fetch_add(bytes) + bytes;
        std::uint64_t told = told_.load();
        // One thread tells; the others go on writing.
        if (done - std::min(done, told) < step || !told_.compare_exchange_strong(told, done))
            return;
        tell();
    }
    void tell() {
        if (!context_.progress)
            return;
        // Under the lock the count only grows, so the caller never sees it go back.
        std::lock_guard lock(mutex_);
        context_.report(InstallProgress{
            .phase = InstallProgress::Phase::unpacking, .done = done_.load(), .total = total_});
    }

private:
    static constexpr std::uint64_t step = std::uint64_t{1} << 20;

    const InstallContext& context_;
    const std::uint64_t total_;
    std::atomic<std::uint64_t> done_ = 0;
    std::atomic<std::uint64_t> told_ = 0;
    std::mutex mutex_;
};

// One entry as the central directory and the local records place it, found before anything is written.
struct ZipReader::Entry {
    fs::path path;
    std::span<const std::byte> data;
    bool inflating = false;
    std::uint32_t size = 0;
    std::uint32_t crc = 0;
    fs::perms permissions{};
};

// Writes the found entries, on one thread or several, and keeps the error that a walk in archive order would
// meet first: the earliest failing entry's, else the structural fault that ended the list.
class ZipReader::Walk {
public:
    Walk(const FileSystem& files, const Bytes& bytes, std::vector<Entry> entries, std::exception_ptr fault,
         WrittenFiles* written, Unpacking& unpacking)
        : files_(files), bytes_(bytes), entries_(std::move(entries)), fault_(std::move(fault)),
          written_(written), umask_(currentUmask()), unpacking_(unpacking) {}

    void run() {
        const std::size_t workers = std::min<std::size_t>({processors(), mostWorkers, entries_.size()});
        if (workers > 1 && !entriesMeet())
            runTogether(workers);
        else
            runInOrder();
        // Whatever else went wrong meanwhile, a stopped unpacking was stopped.
        unpacking_.throwIfStopped();
        unpacking_.tell();
        if (failed_ < entries_.size())
            std::rethrow_exception(error_);
        if (fault_)
            std::rethrow_exception(fault_);
    }

private:
    // Whether the order of writing could change the result: two entries on one path, or an entry whose file
    // would stand where another needs a folder. Such an archive is written in order.
    bool entriesMeet() const {
        std::unordered_set<std::string> files;
        std::unordered_set<std::string> folders;
        for (const Entry& entry : entries_) {
            if (!files.insert(meetingKey(entry.path)).second)
                return true;
            for (fs::path folder = entry.path.parent_path(); folder.has_relative_path();
                 folder = folder.parent_path()) {
                if (!folders.insert(meetingKey(folder)).second)
                    break; // and so are the folders above it
            }
        }
        return std::any_of(files.begin(), files.end(),
                           [&](const std::string& file) { return folders.contains(file); });
    }

    void runInOrder() {
        const std::unique_ptr<Inflater> inflater = makeInflater();
        ChunkBuffers buffers;
        std::optional<Sha256> digest;
        if (written_)
            digest.emplace();
        // Folders made so far; each is made once, not once per file in it.
        std::unordered_set<std::string> folders;
        for (std::size_t i = 0; i < entries_.size(); ++i) {
            try {
                const fs::path parent = entries_[i].path.parent_path();
                if (!folders.contains(parent.native())) {
                    files_.createFolder(parent, folderPermissions);
                    folders.insert(parent.native());
                }
                unpacking_.throwIfStopped();
                place(entries_[i], *inflater, buffers, digest ? &*digest : nullptr);
            } catch (...) {
                failed_ = i;
                error_ = std::current_exception();
                return;
            }
        }
    }

    void runTogether(std::size_t workers) {
        // The folders first, in archive order: no entry's file stands where another needs a folder
        // (entriesMeet), so making them before the files changes nothing but the time. A folder that cannot
        // be made ends the walk at its entry.
        std::unordered_set<std::string> folders;
        std::size_t listed = entries_.size();
        for (std::size_t i = 0; i < entries_.size(); ++i) {
            const fs::path parent = entries_[i].path.parent_path();
            if (folders.contains(parent.native()))
                continue;
            try {
                files_.createFolder(parent, folderPermissions);
            } catch (...) {
                listed = i;
                failed_ = i;
                error_ = std::current_exception();
                break;
            }
            folders.insert(parent.native());
        }

        // The largest entries first, so that the longest inflation starts at once and the small ones fill
        // the other threads' time beside it.
        order_.resize(listed);
        std::iota(order_.begin(), order_.end(), std::size_t{0});
        std::stable_sort(order_.begin(), order_.end(), [this](std::size_t a, std::size_t b) {
            return entries_[a].data.size() > entries_[b].data.size();
        });

        std::vector<std::thread> threads;
        for (std::size_t i = 1; i < workers && i < order_.size(); ++i) {
            try {
                threads.emplace_back([this] { work(); });
            } catch (const std::system_error&) {
                break; // no more threads to be had: fewer do the work
            }
        }
        work();
        for (std::thread& thread : threads)
            thread.join();
    }

    void work() {
        std::unique_ptr<Inflater> inflater;
        std::optional<ChunkBuffers> buffers;
        std::optional<Sha256> digest;
        for (;;) {
            const std::size_t next = next_.fetch_add(1);
            if (next >= order_.size())
                return;
            const std::size_t i = order_[next];
            // An entry after one that failed cannot change the outcome.
            if (i > failed_.load())
                continue;
            try {
                unpacking_.throwIfStopped();
                if (!inflater) {
                    inflater = makeInflater();
                    buffers.emplace();
                    if (written_)
                        digest.emplace();
                }
                place(entries_[i], *inflater, *buffers, digest ? &*digest : nullptr);
            } catch (...) {
                std::lock_guard lock(mutex_);
                if (i < failed_) {
                    failed_ = i;
                    error_ = std::current_exception();
                }
            }
        }
    }

    // Writes one entry whose folder exists, checks it against the central directory and gives it its
    // permissions. The file is made with them where it is new and the umask keeps them all, so that most
    // entries cost no call beyond open, write and close; otherwise they are set on the open file.
    void place(const Entry& entry, Inflater& inflater, ChunkBuffers& buffers, Sha256* digest) const {
        std::optional<File> file;
        try {
            file.emplace(files_.createFile(entry.path, entry.permissions));
            // Every file unpacked is flushed before it is placed: its bytes may as well go out as they come.
            file->writeOutAsWritten();
        } catch (const std::system_error& error) {
            if (isNoSpace(error.code()))
                throw; // a full volume is not the archive's fault
            bytes_.fault();
        }
        if (digest)
            digest->start();
        const std::optional<Written> written =
            write(entry.data, entry.inflating, entry.size, *file, inflater, buffers, digest, &unpacking_);
        if (!written || written->size != entry.size || written->crc != entry.crc) {
            file->close();
            bytes_.fault();
        }
        const auto bits = static_cast<unsigned>(entry.permissions);
        if (!file->fresh() || !umask_ || (bits & *umask_) != 0)
            file->setPermissions(entry.permissions);
        if (written_)
            written_->add(file->descriptor(), digest->finish());
        file->close();
    }

    const FileSystem& files_;
    const Bytes& bytes_;
    const std::vector<Entry> entries_;
    const std::exception_ptr fault_;
    WrittenFiles* const written_;
    const std::optional<unsigned> umask_;
    Unpacking& unpacking_;

    std::vector<std::size_t> order_;
    std::atomic<std::size_t> next_ = 0;
    std::mutex mutex_;
    // The earliest failing entry so far (no entry's index while none has) and its error, set under mutex_.
    std::atomic<std::size_t> failed_ = std::numeric_limits<std::size_t>::max();
    std::exception_ptr error_;
};

ZipReader::Catalogue ZipReader::catalogue(std::span<const std::byte> archive, const fs::path& path,
                                          const fs::path& into) {
    const Bytes bytes(archive, path);
    // The end record must be the last 22 bytes, so an archive comment or trailing bytes are refused.
    if (bytes.size() < endLength)
        bytes.fault();
    const std::uint64_t end = bytes.size() - endLength;
    if (bytes.u32(end) != endSignature)
        bytes.fault();

    Catalogue listed;
    std::uint64_t central = bytes.u32(end + 16);
    const std::uint16_t count = bytes.u16(end + 10);
    if (count == 0)
        return listed;
    listed.declared = declaredSize(bytes, central, count);

    // Every entry is found and its name judged before any is written. A structural fault ends the list at its
    // entry; the entries before it are still written, as a walk in order would, so that an earlier entry's
    // error still comes first.
    listed.entries.reserve(count);
    std::uint64_t local = 0;
    try {
        for (std::uint16_t i = 0; i < count; ++i) {
            if (bytes.u32(central) != centralSignature)
                bytes.fault();
            const std::string_view name = text(bytes.slice(central + centralLength, bytes.u16(central + 28)));
            const std::uint32_t attributes = bytes.u32(central + 38);
            if (zip::unsafeEntry(name, attributes))
                throw InstallError::unsafe();

            // The data's place comes from walking the local records, not from the central directory: they
            // must lie back to back from the start of the file.
            const std::uint64_t start = local + localLength + bytes.u16(local + 26) + bytes.u16(local + 28);
            const std::uint64_t length = bytes.u32(central + 20);
            bytes.slice(start, length);
            local = start + length;

            listed.entries.push_back({
                .path = zip::entryPath(into, name),
                .offset = start,
                .length = length,
                .inflating = bytes.u16(central + 10) == 8,
                .size = bytes.u32(central + 24),
                .crc = bytes.u32(central + 16),
                .permissions = filePermissions(bytes.u16(central + 4), attributes),
            });
            central += centralLength + name.size() + bytes.u16(central + 30) + bytes.u16(central + 32);
        }
    } catch (const InstallError&) {
        listed.fault = std::current_exception();
    }
    return listed;
}

bool ZipReader::unsafeEntry(std::string_view name, std::uint32_t attributes) {
    return zip::unsafeEntry(name, attributes);
}

fs::path ZipReader::entryPath(const fs::path& into, std::string_view name) {
    return zip::entryPath(into, name);
}

fs::perms ZipReader::entryPermissions(std::uint16_t madeBy, std::uint32_t attributes) {
    return filePermissions(madeBy, attributes);
}

void ZipReader::unzip(const FileSystem& files, const fs::path& archive, const fs::path& into,
                      WrittenFiles* written, const InstallContext& context) {
    context.throwIfStopped();
    // Mapped rather than read: the data goes to the inflater and to the files straight from the page cache.
    const MappedFile mapped = files.map(archive);
    const Bytes bytes(mapped.bytes(), archive);
    if (bytes.size() < endLength || bytes.u32(bytes.size() - endLength) != endSignature)
        bytes.fault();

    files.createFolder(into, folderPermissions);
    Catalogue listed = catalogue(mapped.bytes(), archive, into);
    if (listed.entries.empty() && !listed.fault)
        return;

    // The per-entry bound alone would let a small archive of many large entries fill the volume; what the
    // archive declares must fit before anything is written.
    if (const std::uint64_t free = files.freeSpace(into); listed.declared > free)
        throw InstallError::noSpace(FileSystem::volumeOf(into), listed.declared, free);

    std::vector<Entry> entries;
    entries.reserve(listed.entries.size());
    for (Listed& entry : listed.entries)
        entries.push_back({.path = std::move(entry.path),
                           .data = bytes.slice(entry.offset, entry.length),
                           .inflating = entry.inflating,
                           .size = entry.size,
                           .crc = entry.crc,
                           .permissions = entry.permissions});
    Unpacking unpacking(context, listed.declared);
    Walk(files, bytes, std::move(entries), listed.fault, written, unpacking).run();
}

std::optional<ZipReader::Written> ZipReader::write(std::span<const std::byte> bytes, bool inflating,
                                                   std::uint64_t atMost, File& into) {
    const std::unique_ptr<Inflater> inflater = makeInflater();
    ChunkBuffers buffers;
    return write(bytes, inflating, atMost, into, *inflater, buffers);
}

std::optional<ZipReader::Written> ZipReader::write(std::span<const std::byte> bytes, bool inflating,
                                                   std::uint64_t atMost, File& into, Inflater& inflater) {
    ChunkBuffers buffers;
    return write(bytes, inflating, atMost, into, inflater, buffers);
}

std::optional<ZipReader::Written> ZipReader::write(std::span<const std::byte> bytes, bool inflating,
                                                   std::uint64_t atMost, File& into, Inflater& inflater,
                                                   ChunkBuffers& buffers, Sha256* digest,
                                                   Unpacking* unpacking) {
    if (!inflating) {
        // Stored data longer than the declared size plus a chunk cannot match it; writing all of it would let
        // one entry put far more on disk than it declares, so only that much is written, and the size check
        // refuses the entry.
        const std::span<const std::byte> kept =
            bytes.first(std::min<std::uint64_t>(bytes.size(), atMost + chunk));
        // In slices, so that a stop is seen within one of them however large the entry.
        constexpr std::size_t slice = 16 * chunk;
        std::uint32_t crc = 0;
        for (std::size_t at = 0; at < kept.size(); at += slice) {
            if (unpacking)
                unpacking->throwIfStopped();
            const std::span<const std::byte> piece = kept.subspan(at, std::min(slice, kept.size() - at));
            into.write(piece);
            const auto* start = reinterpret_cast<const unsigned char*>(piece.data());
            if (digest)
                digest->update({start, piece.size()});
            crc = crc32(crc, {start, piece.size()});
            if (unpacking)
                unpacking->add(piece.size());
        }
        return Written{kept.size(), crc};
    }

    inflater.start(bytes);
    std::uint64_t total = 0;
    Inflater::Step step = Inflater::Step::more;
    // A large entry is written by a second thread while this one inflates.
    ChunkWriter output(into, bytes.size() >= threadedFrom, buffers, digest);
    do {
        if (unpacking)
            unpacking->throwIfStopped();
        const Inflater::Result result = inflater.inflate(output.room());
        output.commit(result.produced);
        total += result.produced;
        step = result.step;
        if (unpacking)
            unpacking->add(result.produced);
    } while (step == Inflater::Step::more && total <= atMost && !output.failed());
    const std::uint32_t crc = output.finish();
    if (step != Inflater::Step::end || inflater.left() != 0)
        return std::nullopt;
    return Written{total, crc};
}

} // namespace vorlanti
