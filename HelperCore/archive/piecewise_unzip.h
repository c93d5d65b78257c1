#pragma once

#include "base/file_system.h"
#include "base/install_context.h"
#include "base/unpacked_part.h"

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

namespace vorlanti {

class WrittenFiles;

// Unpacks an archive while it is still being written to its file, so that little is left to do once its last
// byte is there. Entries lie back to back from the file's start, each a local header and its data; each is
// written to its file as its bytes arrive, on a thread of its own, trusting its local header only for where
// its data lies. Nothing is taken on that trust: finish() holds what was written to the central directory,
// with exactly ZipReader::unzip's rules, and where anything differs from what unzip would have written, or
// the archive is not one unzip takes, the whole archive goes through unzip instead, whose outcome is then the
// one given. So the outcome is always unzip's, whatever the archive holds.
//
// The archive is not kept whole beside what it unpacks to: once an entry's data has been read, the whole
// blocks it fills are let go from the archive's file (those holding local headers stay, for the central
// directory's walk), so that a placing needs little more room than the unpacked bundle, and the archive's
// pages are dropped before they are ever written out. From the moment the walk is spoiled (an archive it
// cannot follow) nothing more is let go, so that an archive spoiled at its first entry is still whole. Where
// the outcome cannot be told from what was written and something was let go, finish() says so, and the
// archive must be fetched again, whole, for unzip.
class PiecewiseUnzip {
public:
    PiecewiseUnzip(const FileSystem& files, std::filesystem::path archive, std::filesystem::path into,
                   WrittenFiles* written, const InstallContext& context);
    PiecewiseUnzip(const PiecewiseUnzip&) = delete;
    PiecewiseUnzip& operator=(const PiecewiseUnzip&) = delete;
    // Stops the unpacking thread, leaving what it wrote.
    ~PiecewiseUnzip();

    // The archive's file has been made at its path. With `resumed`, it is an earlier attempt's continued: its
    // entries lie whole under the folder already, and the file holds the bytes that part names. A file made
    // a second time is of another answer: what was unpacked from the first is not used.
    void begun(const UnpackedPart* resumed = nullptr);
    // The file now holds `size` bytes. While the walk goes on, returns only once it is within a few MiB of
    // them: the bytes it has not read yet are dirty in the page cache, and a download far ahead of the walk
    // would leave most of the archive there.
    void grown(std::uint64_t size);

    // The download broke off: unpacks what arrived (unless the context's stop is requested), then tells what
    // the next attempt may go on from, none when nothing. The entries whole so far stay in their files (any
    // other file this unpacking began is removed), and the archive's file is to be cut to the part's
    // `resumeAt`, the local header of the first entry not yet whole (or, where nothing was let go, all the
    // bytes that arrived).
    std::optional<UnpackedPart> cut();

    // The archive is whole at its path: ends the unpacking into the folder with the outcome
    // ZipReader::unzip(files, archive, into, written, context) would have, the errors it throws included, and
    // returns true. Returns false, with the folder removed and `written` cleared, when that outcome must come
    // from unzip and the file is no longer whole: the caller fetches the archive again into another file and
    // unpacks that with unzip.
    bool finish();

    // Whether the last finish() did not use what arrived piecewise.
    bool unpackedAgain() const { return again_; }

private:
    // One entry as its local header announced it, and what its data became.
    struct Piece {
        std::filesystem::path path;
        std::uint64_t offset = 0; // of the data
        std::uint64_t length = 0;
        bool inflating = false;
        std::uint32_t size = 0;
        std::uint64_t wrote = 0;
        std::uint32_t crc = 0;
        bool whole = false; // its data made a whole entry (for deflate data, a stream that ended with it)
    };
    class Follow;

    void run();
    // Lets go of the archive's bytes `from` to `to`, read and no longer needed (but for those of a block they
    // only partly fill); nothing once the walk is spoiled.
    void letGo(std::uint64_t from, std::uint64_t to);
    // Waits until the file holds `size` bytes; false when it will not (the download ended short of them, or
    // the unpacking is to stop).
    bool await(std::uint64_t size);
    // Ends the unpacking as unzip would from what was written piecewise; false when that cannot be told.
    bool conclude();
    void stop();
    // No more bytes come: lets the thread walk what arrived, and waits for it.
    void end();

    const FileSystem files_;
    const std::filesystem::path archive_;
    const std::filesystem::path into_;
    WrittenFiles* const written_;
    const InstallContext& context_;

    std::mutex mutex_;
    std::condition_variable changed_;
    std::uint64_t size_ = 0;
    bool begun_ = false;
    bool whole_ = false;                // finish() was called: no more bytes come
    bool stopping_ = false;             // the thread is to end at once
    bool walking_ = false;              // the thread walks the entries
    std::uint64_t wanted_ = 0;          // the end of the bytes the walk last waited for
    std::atomic<bool> spoiled_ = false; // what was unpacked piecewise cannot be used
    std::thread thread_;
    // The thread's, read once it has ended: the entries written, and the error of the file layer that ended
    // the walk with the entry it was writing (none while a file was not being written).
    std::vector<Piece> pieces_;
    std::uint64_t written_bytes_ = 0;
    std::exception_ptr error_;
    std::optional<Piece> failing_;
    std::optional<std::filesystem::path> current_; // the file of the entry being written
    std::uint64_t walkedTo_ = 0;                   // the walk's start: where the entries kept end
    std::optional<File> letting_;                  // the archive's file, open to let go of its bytes
    bool cannotLetGo_ = false;                     // the volume cannot, or the file cannot be opened
    bool short_ = false;                           // the walk ended waiting for bytes that did not come
    std::atomic<bool> letGo_ = false;              // something was let go, or may have been
    std::uint64_t letGoTo_ = 0;                    // the end of the last bytes let go
    bool again_ = false;
};

} // namespace vorlanti
