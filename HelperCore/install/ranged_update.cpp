#include "install/ranged_update.h"

#include "archive/zip_reader.h"
#include "archive/zip_rules.h"
#include "base/written_files.h"
#include "install/copies_at_once.h"
#include "install/hashed_copy.h"
#include "signing/bundle_resources.h"

#include <algorithm>
#include <map>
#include <optional>
#include <set>
#include <sys/stat.h>

namespace vorlanti {

namespace fs = std::filesystem;
using namespace zip;

namespace {

// The first ask at the archive's end: enough for the central directory of a few hundred files.
constexpr std::uint64_t tailLength = 256 << 10;
// A central directory larger than this is not held in memory; the archive is fetched whole instead.
constexpr std::uint64_t mostDirectory = 64 << 20;
// Runs closer together than this are fetched in one request, the bytes between them with them.
constexpr std::uint64_t joinedWithin = 256 << 10;
// A copy of at least this size is flushed as soon as it is made.
constexpr std::uint64_t syncedHere = 4 << 20;
constexpr fs::perms folderPermissions = static_cast<fs::perms>(0755);
constexpr fs::perms writingPermissions = static_cast<fs::perms>(0600);

std::uint16_t u16(std::string_view bytes, std::size_t at) {
    return static_cast<std::uint16_t>(static_cast<unsigned char>(bytes[at]) |
                                      static_cast<unsigned char>(bytes[at + 1]) << 8);
}

std::uint32_t u32(std::string_view bytes, std::size_t at) {
    return u16(bytes, at) | static_cast<std::uint32_t>(u16(bytes, at + 2)) << 16;
}

// The entries of a central directory, held to the rules the whole-file reader holds names to; none when the
// directory cannot be read piecewise (a damaged record, an unsafe name, a method other than stored or
// deflate, two entries on one path, more than one top-level item, or local records that overlap).
std::optional<std::vector<RangedUpdate::Entry>> entriesOf(std::string_view directory, std::uint16_t count,
                                                          std::uint64_t directoryOffset,
                                                          const fs::path& into) {
    std::vector<RangedUpdate::Entry> entries;
    std::set<std::string> tops;
    std::set<std::string> paths;
    std::vector<std::uint64_t> leastEnds;
    std::size_t at = 0;
    for (std::uint16_t i = 0; i < count; ++i) {
        if (at + centralLength > directory.size() || u32(directory, at) != centralSignature)
            return std::nullopt;
        const std::size_t nameLength = u16(directory, at + 28);
        const std::size_t next =
            at + centralLength + nameLength + u16(directory, at + 30) + u16(directory, at + 32);
        if (next > directory.size())
            return std::nullopt;
        const std::string name(directory.substr(at + centralLength, nameLength));
        const std::uint16_t method = u16(directory, at + 10);
        const std::uint32_t attributes = u32(directory, at + 38);
        const std::size_t slash = name.find('/');
        if (ZipReader::unsafeEntry(name, attributes) || (method != 0 && method != 8) ||
            slash == std::string::npos || slash + 1 == name.size())
            return std::nullopt;
        RangedUpdate::Entry entry{.relative = name.substr(slash + 1),
                                  .path = ZipReader::entryPath(into, name),
                                  .inflating = method == 8,
                                  .crc = u32(directory, at + 16),
                                  .compressed = u32(directory, at + 20),
                                  .size = u32(directory, at + 24),
                                  .offset = u32(directory, at + 42),
                                  .permissions =
                                      ZipReader::entryPermissions(u16(directory, at + 4), attributes)};
        tops.insert(name.substr(0, slash));
        if (!paths.insert(entry.path.lexically_normal().string()).second)
            return std::nullopt;
        leastEnds.push_back(entry.offset + localLength + nameLength + entry.compressed);
        entries.push_back(std::move(entry));
        at = next;
    }
    if (tops.size() > 1)
        return std::nullopt;
    // Each entry's run ends where the next one in the file begins; none may be shorter than its header and
    // data need.
    std::vector<std::size_t> order(entries.size());
    for (std::size_t i = 0; i < order.size(); ++i)
        order[i] = i;
    std::sort(order.begin(), order.end(),
              [&](std::size_t a, std::size_t b) { return entries[a].offset < entries[b].offset; });
    for (std::size_t k = 0; k < order.size(); ++k) {
        RangedUpdate::Entry& entry = entries[order[k]];
        entry.end = k + 1 < order.size() ? entries[order[k + 1]].offset : directoryOffset;
        if (entry.end < leastEnds[order[k]])
            return std::nullopt;
    }
    return entries;
}

} // namespace

RangedUpdate::RangedUpdate(Transport& transport, FileSystem files, const Url& address, fs::path inPlace,
                           fs::path into, fs::path work, WrittenFiles& written, const InstallContext& context)
    : files_(std::move(files)), read_(transport, address, context), inPlace_(std::move(inPlace)),
      into_(std::move(into)), work_(std::move(work)), written_(written), context_(context) {}

bool RangedUpdate::readDirectory() {
    const std::optional<std::string> tail = read_.tail(tailLength);
    if (!tail || tail->size() < endLength)
        return false;
    const std::string_view end = std::string_view(*tail).substr(tail->size() - endLength);
    const std::uint64_t size = read_.size();
    const std::uint64_t directorySize = u32(end, 12);
    const std::uint64_t directoryOffset = u32(end, 16);
    // The end record ends the file, and the central directory runs up to it.
    if (u32(end, 0) != endSignature || directoryOffset + directorySize + endLength != size ||
        directorySize > mostDirectory)
        return false;
    const std::uint64_t tailStart = size - tail->size();
    std::string directory;
    if (directoryOffset < tailStart) {
        directory.reserve(directorySize);
        if (!read_.read(directoryOffset, tailStart - directoryOffset,
                        [&](std::string_view piece) { directory.append(piece); }))
            return false;
        directory.append(*tail, 0, tail->size() - endLength);
    } else {
        directory = tail->substr(directoryOffset - tailStart, directorySize);
    }
    std::optional<std::vector<Entry>> entries = entriesOf(directory, u16(end, 10), directoryOffset, into_);
    if (!entries)
        return false;
    entries_ = std::move(*entries);
    return true;
}

bool RangedUpdate::unpackRun(const fs::path& run, std::uint64_t start, const std::vector<std::size_t>& in) {
    const MappedFile mapped = files_.map(run);
    const std::string_view bytes(reinterpret_cast<const char*>(mapped.bytes().data()), mapped.size());
    for (const std::size_t index : in) {
        const Entry& entry = entries_[index];
        const std::uint64_t at = entry.offset - start;
        if (at + localLength > bytes.size() || u32(bytes, at) != localSignature)
            return false;
        const std::uint64_t data = at + localLength + u16(bytes, at + 26) + u16(bytes, at + 28);
        if (data + entry.compressed > entry.end - start)
            return false;
        files_.createFolder(entry.path.parent_path(), folderPermissions);
        File file = files_.createFile(entry.path, writingPermissions);
        const std::optional<ZipReader::Written> written = ZipReader::write(
            mapped.bytes().subspan(data, entry.compressed), entry.inflating, entry.size, file);
        file.close();
        if (!written || written->size != entry.size || written->crc != entry.crc)
            return false;
        files_.setPermissions(entry.path, entry.permissions);
    }
    return true;
}

bool RangedUpdate::fetch(std::vector<std::size_t> wanted) {
    std::sort(wanted.begin(), wanted.end(),
              [&](std::size_t a, std::size_t b) { return entries_[a].offset < entries_[b].offset; });
    const fs::path run = work_ / "run.part";
    for (std::size_t first = 0; first < wanted.size();) {
        // The entries whose runs lie close enough together to be fetched in one request.
        std::size_t last = first;
        while (last + 1 < wanted.size() &&
               entries_[wanted[last + 1]].offset - entries_[wanted[last]].end <= joinedWithin)
            ++last;
        const std::uint64_t start = entries_[wanted[first]].offset;
        const std::uint64_t end = entries_[wanted[last]].end;
        std::optional<File> file(files_.createFile(run));
        const bool whole =
            read_.read(start, end - start, [&](std::string_view piece) { file->write(piece); });
        file->close();
        const std::vector<std::size_t> in(wanted.begin() + static_cast<std::ptrdiff_t>(first),
                                          wanted.begin() + static_cast<std::ptrdiff_t>(last) + 1);
        if (!whole || !unpackRun(run, start, in))
            return false;
        files_.remove(run);
        context_.report(InstallProgress{.done = read_.received()});
        first = last + 1;
    }
    return true;
}

// Copies the file of the bundle in place into staging and keeps the copy when its bytes have the digest the
// new build's signature lists for it.
bool RangedUpdate::reuse(std::size_t index, const std::string& digest,
                         const std::function<void()>& checkpoint) {
    const Entry& entry = entries_[index];
    std::optional<std::string> copied;
    {
        File copy = files_.createFile(entry.path, writingPermissions);
        // Flushed before the swap like every staged file: written out as it goes, the flush finds little.
        copy.writeOutAsWritten();
        copied = copyHashed(files_, inPlace_ / entry.relative, entry.size, copy, checkpoint);
        if (copied == digest) {
            copy.setPermissions(entry.permissions);
            written_.add(copy.descriptor(), *copied);
            // A large copy is flushed here, beside the other copies, so that the flushes before the swap
            // find it on disk; small ones are flushed together there.
            if (entry.size >= syncedHere)
                copy.sync();
        }
        copy.close();
    }
    if (copied != digest) {
        files_.remove(entry.path);
        return false;
    }
    return true;
}

bool RangedUpdate::stage() {
    if (!readDirectory())
        return false;
    // The new build's signature files first: they say which files the bundle in place still has.
    std::vector<std::size_t> signature;
    std::optional<std::size_t> resources;
    for (std::size_t i = 0; i < entries_.size(); ++i) {
        if (entries_[i].relative == codeResourcesPath)
            resources = i;
        if (entries_[i].relative == codeResourcesPath || entries_[i].relative == codeSignaturePath)
            signature.push_back(i);
    }
    if (!resources)
        return false;
    files_.createFolder(into_, folderPermissions);
    if (!fetch(signature))
        return false;
    Resources listed;
    try {
        listed = parseCodeResources(files_.readFile(entries_[*resources].path));
    } catch (const ResourceError&) {
        return false;
    }
    // A listed file that the bundle in place has, as a file of the same size, may be copied from there;
    // every other one is fetched.
    std::vector<std::size_t> wanted;
    std::vector<std::size_t> copyable;
    for (std::size_t i = 0; i < entries_.size(); ++i) {
        if (std::find(signature.begin(), signature.end(), i) != signature.end())
            continue;
        struct stat info {};
        const fs::path source = inPlace_ / entries_[i].relative;
        if (listed.contains(entries_[i].relative) && ::lstat(source.c_str(), &info) == 0 &&
            S_ISREG(info.st_mode) && static_cast<std::uint64_t>(info.st_size) == entries_[i].size)
            copyable.push_back(i);
        else
            wanted.push_back(i);
    }
    // Their folders first, in the archive's order, so that the copies, made at once, only make files.
    for (const std::size_t i : copyable)
        files_.createFolder(entries_[i].path.parent_path(), folderPermissions);
    // The largest first, so that the longest copy starts at once and the small ones fill the other threads'
    // time beside it.
    std::stable_sort(copyable.begin(), copyable.end(),
                     [&](std::size_t a, std::size_t b) { return entries_[a].size > entries_[b].size; });
    std::set<std::size_t> refusedAll;
    {
        CopiesAtOnce copies(
            copyable,
            [&](std::size_t i, const std::function<void()>& checkpoint) {
                return reuse(i, listed.at(entries_[i].relative), checkpoint);
            },
            context_.stop);
        // What must be fetched is fetched while the copies are made, and so is each copy that was refused,
        // as soon as it is.
        if (!fetch(wanted))
            return false;
        for (std::vector<std::size_t> refused; !(refused = copies.refused()).empty();) {
            refusedAll.insert(refused.begin(), refused.end());
            if (!fetch(refused))
                return false;
        }
    }
    for (const std::size_t i : copyable)
        if (!refusedAll.contains(i))
            reused_.push_back(i);
    return true;
}

bool RangedUpdate::fetchReused() {
    for (const std::size_t index : reused_)
        files_.remove(entries_[index].path);
    std::vector<std::size_t> again;
    again.swap(reused_);
    return fetch(again);
}

} // namespace vorlanti
