#include "archive/piecewise_unzip.h"

#include "archive/chunk_writer.h"
#include "archive/inflater.h"
#include "archive/zip_reader.h"
#include "archive/zip_rules.h"
#include "base/install_error.h"
#include "base/written_files.h"

#include <algorithm>
#include <array>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <unordered_set>

namespace vorlanti {

namespace fs = std::filesystem;
using namespace zip;

namespace {

// Read from the file at most this much at a time: the piece the inflater is given.
constexpr std::size_t pieceSize = std::size_t{1} << 20;
// How far the download may be ahead of the walk.
constexpr std::uint64_t aheadMost = std::uint64_t{16} << 20;
constexpr std::uint64_t chunk = ChunkWriter::chunk;
constexpr fs::perms folderPermissions = static_cast<fs::perms>(0755);
// Files are private while they are written; the central directory gives them their permissions.
constexpr fs::perms writingPermissions = static_cast<fs::perms>(0600);

// The download ended, or the unpacking is to stop, before bytes that an entry needs arrived.
struct Short {};

std::uint16_t u16(std::span<const std::byte> bytes, std::size_t at) {
    return static_cast<std::uint16_t>(std::to_integer<unsigned>(bytes[at]) |
                                      std::to_integer<unsigned>(bytes[at + 1]) << 8);
}

std::uint32_t u32(std::span<const std::byte> bytes, std::size_t at) {
    return u16(bytes, at) | static_cast<std::uint32_t>(u16(bytes, at + 2)) << 16;
}

} // namespace

// The walk of the unpacking thread over the local records, with what it keeps from one entry to the next.
class PiecewiseUnzip::Follow {
public:
    Follow(PiecewiseUnzip& owner, const File& source)
        : owner_(owner), source_(source), inflater_(makeInflater()),
          buffer_(std::make_unique_for_overwrite<std::byte[]>(pieceSize)) {}

    // Writes each entry whose local header arrives, until the headers end (the central directory follows)
    // or the download does. An entry it cannot write as unzip would spoils the whole.
    void walk() {
        std::uint64_t position = owner_.walkedTo_;
        for (;;) {
            if (!owner_.await(position + localLength))
                return;
            std::array<std::byte, localLength> header{};
            read(header, position);
            if (u32(header, 0) != localSignature)
                return;
            // With a data descriptor the header's sizes are not known until after the data.
            if ((u16(header, 6) & 0x8) != 0)
                return spoil();
            const std::uint64_t nameLength = u16(header, 26);
            const std::uint64_t start = position + localLength + nameLength + u16(header, 28);
            if (!owner_.await(start))
                return;
            std::string name(nameLength, '\0');
            read(std::as_writable_bytes(std::span(name)), position + localLength);
            if (unsafeEntry(name, 0))
                return spoil();
            Piece piece{.path = entryPath(owner_.into_, name),
                        .offset = start,
                        .length = u32(header, 18),
                        .inflating = u16(header, 8) == 8,
                        .size = u32(header, 22)};
            owner_.current_ = piece.path;
            try {
                write(piece);
            } catch (const Short&) {
                throw;
            } catch (...) {
                // What unzip would meet at this entry too, if the central directory places the entry here.
                owner_.error_ = std::current_exception();
                owner_.failing_ = std::move(piece);
                return;
            }
            owner_.written_bytes_ += piece.wrote;
            const bool whole = piece.whole;
            owner_.pieces_.push_back(std::move(piece));
            owner_.current_.reset();
            if (!whole)
                return; // unzip stops at the first entry that fails
            position = start + u32(header, 18);
        }
    }

private:
    void spoil() { owner_.spoiled_ = true; }

    void read(std::span<std::byte> into, std::uint64_t at) const {
        if (source_.readAt(into, at) != into.size())
            throw Short{};
    }

    // The next piece of the entry's data, once it is on disk; the bytes before it are let go from the file.
    std::span<const std::byte> next(const Piece& piece, std::uint64_t done, std::uint64_t most) {
        const std::size_t length = static_cast<std::size_t>(std::min<std::uint64_t>(pieceSize, most - done));
        if (!owner_.await(piece.offset + done + length))
            throw Short{};
        if (owner_.context_.stopRequested())
            throw Short{};
        const std::span<std::byte> bytes(buffer_.get(), length);
        read(bytes, piece.offset + done);
        owner_.letGo(piece.offset, piece.offset + done + length);
        return bytes;
    }

    // Writes one entry as unzip would from the same data, and says whether it made a whole entry.
    void write(Piece& piece) {
        const fs::path parent = piece.path.parent_path();
        if (!folders_.contains(parent.native())) {
            owner_.files_.createFolder(parent, folderPermissions);
            folders_.insert(parent.native());
        }
        std::optional<File> file;
        try {
            file.emplace(owner_.files_.createFile(piece.path, writingPermissions));
            // Flushed before it is placed: its bytes may as well go out as they come.
            file->writeOutAsWritten();
        } catch (const std::system_error& error) {
            if (isNoSpace(error.code()))
                throw; // a full volume is not the archive's fault
            throw InstallError::unpack(owner_.archive_);
        }
        digest_.start();
        if (piece.inflating) {
            piece.whole = inflate(piece, *file);
        } else {
            copy(piece, *file);
            piece.whole = true;
        }
        if (piece.whole && owner_.written_)
            owner_.written_->add(file->descriptor(), digest_.finish());
        file->close();
    }

    // Stored data as it is, cut as unzip cuts it: a chunk beyond the declared size is as far as it goes.
    void copy(Piece& piece, File& file) {
        const std::uint64_t kept = std::min<std::uint64_t>(piece.length, std::uint64_t{piece.size} + chunk);
        std::uint32_t crc = 0;
        for (std::uint64_t done = 0; done < kept;) {
            const std::span<const std::byte> bytes = next(piece, done, kept);
            file.write(bytes);
            const auto* start = reinterpret_cast<const unsigned char*>(bytes.data());
            digest_.update({start, bytes.size()});
            crc = crc32(crc, {start, bytes.size()});
            done += bytes.size();
        }
        piece.wrote = kept;
        piece.crc = crc;
    }

    // Deflate data through the same bound as unzip's: inflation stops once the output passes the declared
    // size, and the stream must end exactly where the data does.
    bool inflate(Piece& piece, File& file) {
        inflater_->startPiecewise(piece.length);
        std::uint64_t given = 0;
        const auto give = [&] {
            const std::span<const std::byte> bytes = next(piece, given, piece.length);
            given += bytes.size();
            inflater_->give(bytes, given == piece.length);
        };
        give();
        ChunkWriter output(file, piece.length >= threadedFrom, buffers_, &digest_);
        std::uint64_t total = 0;
        Inflater::Step step = Inflater::Step::more;
        do {
            const Inflater::Result result = inflater_->inflate(output.room());
            output.commit(result.produced);
            total += result.produced;
            step = result.step;
            if (step == Inflater::Step::hungry) {
                give();
                step = Inflater::Step::more;
            }
        } while (step == Inflater::Step::more && total <= piece.size && !output.failed());
        piece.crc = output.finish();
        piece.wrote = total;
        return step == Inflater::Step::end && inflater_->left() == 0;
    }

    PiecewiseUnzip& owner_;
    const File& source_;
    std::unique_ptr<Inflater> inflater_;
    ChunkBuffers buffers_;
    Sha256 digest_;
    std::unique_ptr<std::byte[]> buffer_;
    std::unordered_set<std::string> folders_;
};

PiecewiseUnzip::PiecewiseUnzip(const FileSystem& files, fs::path archive, fs::path into,
                               WrittenFiles* written, const InstallContext& context)
    : files_(files), archive_(std::move(archive)), into_(std::move(into)), written_(written),
      context_(context) {}

PiecewiseUnzip::~PiecewiseUnzip() {
    stop();
}

void PiecewiseUnzip::stop() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    changed_.notify_all();
    if (thread_.joinable())
        thread_.join();
}

void PiecewiseUnzip::begun(const UnpackedPart* resumed) {
    std::unique_lock lock(mutex_);
    if (begun_) {
        spoiled_ = true; // another answer's bytes: the thread stops at its next wait
        size_ = 0;
        lock.unlock();
        changed_.notify_all();
        return;
    }
    begun_ = true;
    if (resumed && !resumed->entries.empty()) {
        // The walk goes on after them; their data may be gone from the file.
        for (const UnpackedEntry& entry : resumed->entries) {
            pieces_.push_back(Piece{.path = into_ / entry.path,
                                    .offset = entry.offset,
                                    .length = entry.length,
                                    .inflating = entry.inflating,
                                    .size = entry.size,
                                    .wrote = entry.size,
                                    .crc = entry.crc,
                                    .whole = true});
            written_bytes_ += entry.size;
        }
        walkedTo_ = pieces_.back().offset + pieces_.back().length;
        letGo_ = true;
    }
    try {
        walking_ = true;
        thread_ = std::thread([this] { run(); });
    } catch (const std::system_error&) {
        walking_ = false;
        spoiled_ = true; // no thread to be had: the whole file is unpacked at the end
    }
}

void PiecewiseUnzip::grown(std::uint64_t size) {
    std::unique_lock lock(mutex_);
    size_ = size;
    changed_.notify_all();
    changed_.wait(lock, [&] { return !walking_ || size_ <= wanted_ + aheadMost || stopping_ || spoiled_; });
}

bool PiecewiseUnzip::await(std::uint64_t size) {
    std::unique_lock lock(mutex_);
    wanted_ = size;
    changed_.notify_all(); // a download waiting for the walk to come nearer
    changed_.wait(lock, [&] { return size_ >= size || whole_ || stopping_ || spoiled_; });
    return size_ >= size && !stopping_ && !spoiled_;
}

void PiecewiseUnzip::run() {
    // However the walk ends, a download waiting for it to come nearer goes on.
    struct Ended {
        PiecewiseUnzip& owner;
        ~Ended() {
            {
                std::lock_guard lock(owner.mutex_);
                owner.walking_ = false;
            }
            owner.changed_.notify_all();
        }
    } ended{*this};
    std::optional<File> source;
    try {
        source.emplace(files_.openForReading(archive_));
        files_.createFolder(into_, folderPermissions);
    } catch (...) {
        error_ = std::current_exception(); // as unzip meets it on opening the archive or making the folder
        return;
    }
    try {
        Follow(*this, *source).walk();
    } catch (const Short&) {
        short_ = true; // the bytes an entry needs did not come: what came before them stands
    } catch (...) {
        spoiled_ = true; // whatever went wrong, unzip meets it again, or does not, in the whole file
    }
}

void PiecewiseUnzip::letGo(std::uint64_t from, std::uint64_t to) {
    const std::uint64_t start = std::max(from, letGoTo_);
    // No block is smaller than a page: a shorter run holds none.
    if (spoiled_ || cannotLetGo_ || to < start + 4096)
        return;
    if (!letting_) {
        try {
            letting_.emplace(files_.openForWriting(archive_));
        } catch (...) {
            cannotLetGo_ = true; // the archive is kept whole, as it always was
            return;
        }
    }
    const std::optional<std::uint64_t> end = letting_->letGo(start, to);
    if (!end) {
        cannotLetGo_ = true;
        letGo_ = true; // how much went is not known
    } else if (*end > start) {
        letGo_ = true;
        letGoTo_ = *end;
    }
}

namespace {

// Whether the entry lies where the local header placed the piece, and is to be written as it was.
template <typename Piece>
bool sameEntry(const ZipReader::Listed& entry, const Piece& piece) {
    return entry.path == piece.path && entry.offset == piece.offset && entry.length == piece.length &&
           entry.inflating == piece.inflating && entry.size == piece.size;
}

} // namespace

bool PiecewiseUnzip::conclude() {
    if (!begun_ || spoiled_ || short_)
        return false;
    const MappedFile mapped = files_.map(archive_);
    ZipReader::Catalogue listed;
    try {
        listed = ZipReader::catalogue(mapped.bytes(), archive_, into_);
    } catch (const InstallError&) {
        return false; // no end record: unzip refuses it before writing anything
    }
    if (error_ && !failing_)
        std::rethrow_exception(error_);
    if (!error_ && !listed.fault && pieces_.empty() && listed.entries.empty())
        return true; // an empty archive: the folder is made
    // What was written must have fitted beside what is still free, as unzip requires before it writes.
    if (listed.declared > files_.freeSpace(into_) + written_bytes_)
        return false;
    for (std::size_t i = 0; i < pieces_.size(); ++i) {
        const Piece& piece = pieces_[i];
        if (i >= listed.entries.size() || !sameEntry(listed.entries[i], piece) || !piece.whole ||
            piece.wrote != listed.entries[i].size || piece.crc != listed.entries[i].crc)
            return false;
    }
    // A file-layer error that unzip, writing the same entry first, would have met too.
    const std::size_t next = pieces_.size();
    if (error_ && failing_ && next < listed.entries.size() && sameEntry(listed.entries[next], *failing_))
        std::rethrow_exception(error_);
    // An archive unzip refuses is unpacked by unzip, so that what it leaves is unzip's too.
    if (error_ || listed.fault || next != listed.entries.size())
        return false;
    for (std::size_t i = 0; i < pieces_.size(); ++i)
        files_.setPermissions(pieces_[i].path, listed.entries[i].permissions);
    // The unpacking kept pace with the download: it is done as the download is.
    context_.report(InstallProgress{
        .phase = InstallProgress::Phase::unpacking, .done = listed.declared, .total = listed.declared});
    return true;
}

void PiecewiseUnzip::end() {
    {
        std::lock_guard lock(mutex_);
        whole_ = true;
    }
    changed_.notify_all();
    if (thread_.joinable())
        thread_.join();
    letting_.reset();
}

std::optional<UnpackedPart> PiecewiseUnzip::cut() {
    // What arrived is unpacked first (a stop request ends that at once), so that all of it may be kept.
    end();
    if (!begun_)
        return std::nullopt;
    // The entries that stand: whole, each in a file of its own that no later entry wrote over.
    std::size_t kept = 0;
    if (!spoiled_) {
        while (kept < pieces_.size() && pieces_[kept].whole && pieces_[kept].wrote == pieces_[kept].size &&
               pieces_[kept].path.native().starts_with(into_.native() + "/"))
            ++kept;
        // Paths told apart as a volume that ignores case would.
        const auto key = [](const fs::path& path) {
            std::string folded = path.native();
            std::transform(folded.begin(), folded.end(), folded.begin(), [](char c) {
                return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
            });
            return folded;
        };
        std::set<std::string> later;
        if (current_)
            later.insert(key(*current_));
        if (failing_)
            later.insert(key(failing_->path));
        for (std::size_t i = pieces_.size(); i-- > 0;) {
            if (!later.insert(key(pieces_[i].path)).second)
                kept = std::min(kept, i);
        }
    }
    UnpackedPart part;
    if (kept > 0) {
        // Whatever else was begun goes, so that the folder holds only what the part names.
        std::set<fs::path> keptPaths;
        for (std::size_t i = 0; i < kept; ++i)
            keptPaths.insert(pieces_[i].path);
        std::vector<fs::path> others;
        for (std::size_t i = kept; i < pieces_.size(); ++i)
            others.push_back(pieces_[i].path);
        if (current_)
            others.push_back(*current_);
        if (failing_)
            others.push_back(failing_->path);
        for (const fs::path& other : others)
            if (!keptPaths.contains(other) && files_.exists(other))
                files_.remove(other);
        for (std::size_t i = 0; i < kept; ++i) {
            const Piece& piece = pieces_[i];
            part.entries.push_back({.path = piece.path.native().substr(into_.native().size() + 1),
                                    .offset = piece.offset,
                                    .length = piece.length,
                                    .inflating = piece.inflating,
                                    .size = piece.size,
                                    .crc = piece.crc});
        }
        part.folder = into_;
    }
    const std::uint64_t walked = kept > 0 ? pieces_[kept - 1].offset + pieces_[kept - 1].length : 0;
    // Where nothing after the entries kept was let go, every byte that arrived after them is still there.
    part.resumeAt = !letGo_ || (kept > 0 && letGoTo_ <= walked) ? size_ : walked;
    if (part.resumeAt == 0 || (kept == 0 && letGo_))
        return std::nullopt;
    return part;
}

bool PiecewiseUnzip::finish() {
    context_.throwIfStopped();
    end();
    again_ = false;
    if (conclude())
        return true;
    again_ = true;
    if (files_.exists(into_))
        files_.remove(into_);
    if (written_)
        written_->clear();
    if (letGo_)
        return false; // what unzip needs of the file is gone
    ZipReader::unzip(files_, archive_, into_, written_, context_);
    return true;
}

} // namespace vorlanti
