#pragma once

#include "base/file_system.h"
#include "base/install_context.h"
#include "base/unpacked_part.h"
#include "service/transport.h"
#include "wire/url.h"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

namespace vorlanti {

// Downloads cut short, kept for the next attempt: at most one per plug-in, each a folder holding the
// archive's file as far as the next attempt goes on from, and the files of the entries already unpacked
// whole, with a note of the address, the build, the answer's validator (a strong ETag, else its
// Last-Modified), where to go on from and what each entry kept is, so that the next attempt asks for the rest
// only if the server still has that same file. A partial is synced, files and folders, before its note is
// written, and one whose note is missing, unreadable, of an older kind, or does not match what lies in its
// folder counts as none. Nothing here trusts a partial further: the entries' files are checked against the
// archive's central directory, and the bundle against its signature, as for any download.
class PartialDownloads {
public:
    static constexpr auto lifetime = std::chrono::hours(24 * 7);
    static constexpr std::uint64_t mostInAll = std::uint64_t{2} << 30;

    // Partials lie in `folder`, which is made when the first is kept. `mostBytes` caps all of them together.
    PartialDownloads(FileSystem files, std::filesystem::path folder, std::uint64_t mostBytes = mostInAll);

    const std::filesystem::path& folder() const { return folder_; }

    // One kept download.
    struct Partial {
        std::filesystem::path data; // its folder
        std::uint64_t size = 0;     // the bytes it holds on the volume, counted against the cap
        std::uint64_t resumeAt = 0; // the archive's bytes it has, where the download goes on
        std::vector<UnpackedEntry> entries;
        std::string address;
        std::string buildId;
        std::string validator;    // sent back as If-Range
        std::int64_t savedAt = 0; // seconds since the epoch

        // The archive's first resumeAt bytes, but for the data of the entries, which may have been let go.
        std::filesystem::path archive() const { return data / "archive"; }
        // The entries' files, at their paths under the folder the archive unpacks into.
        std::filesystem::path unpacked() const { return data / "unpacked"; }
    };

    // The plug-in's partial if it is for this address and build, not older than `lifetime`, and whole
    // (its note and its bytes); a partial that is not is dropped.
    std::optional<Partial> find(const std::string& pluginId, const std::string& address,
                                const std::string& buildId) const;

    // Keeps the download's archive (its first `part.resumeAt` bytes) and the folder of the entries `part`
    // names (both moved, not copied) as the plug-in's partial, in place of any earlier one; older partials of
    // other plug-ins are dropped, oldest first, until all fit under the cap, and one that cannot fit alone is
    // not kept. `about` gives the address, build and validator. Throws the file layer's error.
    void keep(const std::string& pluginId, const std::filesystem::path& archive, const UnpackedPart& part,
              const Partial& about) const;

    // Drops the plug-in's partial, if any. Never throws.
    void drop(const std::string& pluginId) const noexcept;

    // Drops every partial whose plug-in is not in `builds` (plug-in id to the build the holdings name) or is
    // there with another build, every one older than `lifetime`, and what an interrupted keep left. Never
    // throws.
    void keepOnly(const std::map<std::string, std::string>& builds) const noexcept;

private:
    std::filesystem::path dataPath(const std::string& pluginId) const;
    std::filesystem::path notePath(const std::string& pluginId) const;
    std::optional<Partial> read(const std::filesystem::path& note, std::string* pluginId = nullptr) const;

    FileSystem files_;
    std::filesystem::path folder_;
    std::uint64_t mostBytes_;
};

// Where a download may resume from and is kept when cut short.
struct Resuming {
    const PartialDownloads& partials;
    std::string pluginId;
    std::string buildId;
};

// Told of the archive's file as it is written, so that it can be read while it grows: `begun` once the file
// is made at its path (with the partial it continues, whose unpacked files it is then to take over), `grown`
// with the bytes it holds after every write. One that `letsGo` lets go of the bytes it has read, so the
// archive is never held whole beside what it unpacks to; when the transfer breaks, `cut` stops the reading
// and tells what of it a partial may keep (none: nothing).
struct ArchiveWatch {
    std::function<void(const PartialDownloads::Partial* continued)> begun;
    std::function<void(std::uint64_t)> grown;
    bool letsGo = false;
    std::function<std::optional<UnpackedPart>()> cut;
};

// Fetches a download archive into a new file at `archive`, writing each piece as it arrives, so that no
// archive is ever held in memory whatever its size. The archive is taken as the server sends it: no content
// encoding is asked for or decoded.
//
// With `resuming`, a partial kept for this plug-in, address and build is continued: the rest is asked for
// with Range and If-Range from the partial's end. A 206 whose Content-Range continues it exactly appends to
// it; a 200 starts over; a 416 or a 206 for another range drops the partial and asks once more for the whole
// file. When the transfer breaks or is stopped after an answer with a validator, what arrived is kept as the
// plug-in's partial: with a watch that can `cut`, what it says may be kept; without, every byte.
//
// When the answer tells the archive's size, the volume of `archive` must have room before a byte of it is
// fetched for what the rest unpacks to (taken to be as large as it), and for the rest itself unless the watch
// lets go of what it has read.
//
// The context's stop request ends the transfer promptly with Cancelled; how many bytes have arrived (those
// of a resumed partial included) is told to its progress about every MiB, without the plug-in's name.
//
// Throws InstallError download when the answer's status is neither 200 nor a fitting 206 (its body is not
// fetched), InstallError noSpace, with the sizes, when the archive cannot fit, the transport's error when the
// transfer fails (a peer that closes early, too slow a pace, a stop request), and the file layer's error when
// the file cannot be written (a full disk, say). On any failure nothing is left at `archive`.
void fetchArchive(Transport& transport, const FileSystem& files, const Url& address,
                  const std::filesystem::path& archive, const InstallContext& context = {},
                  const Resuming* resuming = nullptr, const ArchiveWatch* watch = nullptr);

// How a download's archive is held while it unpacks: whole beside what it unpacks to, or let go of as it is
// read, so that what it unpacks to takes its place.
enum class Held { whole, letGo };

// Whether an archive of `size` bytes, `arrived` of which are already on the volume, fits with what it unpacks
// to in `free` bytes; throws InstallError noSpace naming `volume` and the sizes when it does not. Without an
// estimate of the unpacked size, the archive is taken to unpack to as much again as it is (held whole, the
// whole archive; let go, the rest of it, since what arrived was unpacked as it came).
void requireRoom(std::uint64_t size, std::uint64_t arrived, std::optional<std::uint64_t> unpacked,
                 std::uint64_t free, const std::filesystem::path& volume, Held held = Held::whole);

} // namespace vorlanti
