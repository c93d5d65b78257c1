#pragma once

#include "base/file_system.h"
#include "base/install_context.h"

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
// the archive is not one unzip takes, it unpacks the whole file with unzip instead, whose outcome is then
// the one given. So the outcome is always unzip's, whatever the archive holds.
class PiecewiseUnzip {
public:
    PiecewiseUnzip(const FileSystem& files, std::filesystem::path archive, std::filesystem::path into,
                   WrittenFiles* written, const InstallContext& context);
    PiecewiseUnzip(const PiecewiseUnzip&) = delete;
    PiecewiseUnzip& operator=(const PiecewiseUnzip&) = delete;
    // Stops the unpacking thread, leaving what it wrote.
    ~PiecewiseUnzip();

    // The archive's file has been made at its path (a file continued from an earlier attempt holds its
    // bytes already). A file made a second time is of another answer: what was unpacked from the first is
    // not used.
    void begun();
    // The file now holds `size` bytes.
    void grown(std::uint64_t size);

    // The archive is whole at its path: ends the unpacking into the folder with the outcome
    // ZipReader::unzip(files, archive, into, written, context) would have, the errors it throws included.
    void finish();

    // Whether the last finish() unpacked the whole file again rather than use what arrived piecewise.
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
    // Waits until the file holds `size` bytes; false when it will not (the download ended short of them, or
    // the unpacking is to stop).
    bool await(std::uint64_t size);
    // Ends the unpacking as unzip would from what was written piecewise; false when that cannot be told.
    bool conclude();
    void stop();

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
    std::atomic<bool> spoiled_ = false; // what was unpacked piecewise cannot be used
    std::thread thread_;
    // The thread's, read once it has ended: the entries written, and the error of the file layer that ended
    // the walk with the entry it was writing (none while a file was not being written).
    std::vector<Piece> pieces_;
    std::uint64_t written_bytes_ = 0;
    std::exception_ptr error_;
    std::optional<Piece> failing_;
    bool again_ = false;
};

} // namespace vorlanti
