#include "install/hashed_copy.h"

#include "archive/chunk_writer.h"

#include <condition_variable>
#include <exception>
#include <memory>
#include <mutex>
#include <sys/stat.h>
#include <system_error>
#include <thread>
#include <vector>

namespace vorlanti {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t blockSize = 1 << 20;
// Blocks read ahead of the slower of the hashing and the writing.
constexpr std::size_t blocksInFlight = 8;
// From this size on, the hashing and the writing each have a thread of their own while the next bytes are
// read: a large copy then takes as long as the slowest of the three, not their sum.
constexpr std::uint64_t threadedFrom = 4 << 20;
// The checkpoint is called every this many blocks.
constexpr std::size_t blocksBetweenCheckpoints = 4;

// The blocks of one copy on their way from the reader to the hashing and the writing threads, each of which
// takes every block in order; a block is read into again once both are done with it.
class Blocks {
public:
    Blocks() {
        for (auto& block : blocks_)
            block = std::make_unique_for_overwrite<std::byte[]>(blockSize);
    }

    // Room for the next block to read, once both threads are done with what it held; none after a failure.
    std::byte* room() {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [&] { return failed_ || read_ - std::min(done_[0], done_[1]) < blocksInFlight; });
        return failed_ ? nullptr : blocks_[read_ % blocksInFlight].get();
    }

    // The block from room() holds `size` bytes; an empty one ends the copy.
    void put(std::size_t size) {
        {
            std::lock_guard lock(mutex_);
            sizes_[read_ % blocksInFlight] = size;
            ++read_;
        }
        changed_.notify_all();
    }

    // A thread's work: `use` on every block in order, up to the empty one, or until a failure.
    enum Taker { writing, hashing };

    void take(Taker taker, const std::function<void(std::span<const std::byte>)>& use) {
        std::size_t& done = done_[taker];
        for (;;) {
            std::size_t index = 0;
            std::size_t size = 0;
            {
                std::unique_lock lock(mutex_);
                changed_.wait(lock, [&] { return failed_ || done < read_; });
                if (failed_)
                    return;
                index = done % blocksInFlight;
                size = sizes_[index];
            }
            if (size > 0) {
                try {
                    use({blocks_[index].get(), size});
                } catch (...) {
                    fail(std::current_exception());
                    return;
                }
            }
            {
                std::lock_guard lock(mutex_);
                ++done;
            }
            changed_.notify_all();
            if (size == 0)
                return;
        }
    }

    void fail(std::exception_ptr error) {
        {
            std::lock_guard lock(mutex_);
            if (!error_)
                error_ = std::move(error);
            failed_ = true;
        }
        changed_.notify_all();
    }

    // After the threads ended: the first error.
    std::exception_ptr error() const { return error_; }

private:
    std::size_t done_[2] = {}; // blocks written, blocks hashed
    std::unique_ptr<std::byte[]> blocks_[blocksInFlight];
    std::size_t sizes_[blocksInFlight] = {};
    std::size_t read_ = 0;
    bool failed_ = false;
    std::exception_ptr error_;
    std::mutex mutex_;
    std::condition_variable changed_;
};

void hashOn(Sha256& digest, std::span<const std::byte> bytes) {
    digest.update({reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size()});
}

// Reads `in` to its end into `blocks`; false when a read fails.
bool readAll(const File& in, Blocks& blocks, const std::function<void()>& checkpoint) {
    for (std::uint64_t at = 0, count = 1;; ++count) {
        if (count % blocksBetweenCheckpoints == 0)
            checkpoint();
        std::byte* room = blocks.room();
        if (room == nullptr)
            return true; // a thread failed, and the caller throws its error
        std::size_t got = 0;
        try {
            got = in.readAt({room, blockSize}, at);
        } catch (const std::system_error&) {
            return false;
        }
        blocks.put(got);
        if (got == 0)
            return true;
        at += got;
    }
}

// The copy of a small file, or of any where no threads are to be had, all on the caller's thread.
std::optional<std::string> copyHere(const File& in, std::uint64_t size, File& to, Sha256& digest,
                                    const std::function<void()>& checkpoint) {
    // Room for the whole of a small file and the read that finds its end.
    const std::size_t room = static_cast<std::size_t>(std::min<std::uint64_t>(size + 1, blockSize));
    const auto block = std::make_unique_for_overwrite<std::byte[]>(room);
    for (std::uint64_t at = 0, count = 1;; ++count) {
        if (count % blocksBetweenCheckpoints == 0)
            checkpoint();
        std::size_t got = 0;
        try {
            got = in.readAt({block.get(), room}, at);
        } catch (const std::system_error&) {
            return std::nullopt;
        }
        if (got == 0)
            return digest.finish();
        hashOn(digest, {block.get(), got});
        to.write(std::span<const std::byte>(block.get(), got));
        at += got;
    }
}

} // namespace

std::optional<std::string> copyHashed(const FileSystem& files, const fs::path& from, std::uint64_t size,
                                      File& to, const std::function<void()>& checkpoint) {
    std::optional<File> in;
    try {
        in.emplace(files.openForReading(from));
    } catch (const std::system_error&) {
        return std::nullopt; // a file the user made unreadable is fetched instead
    }
    struct stat info {};
    if (::fstat(in->descriptor(), &info) != 0 || !S_ISREG(info.st_mode) ||
        static_cast<std::uint64_t>(info.st_size) != size)
        return std::nullopt;
    Sha256 digest;
    digest.start();
    if (size < threadedFrom)
        return copyHere(*in, size, to, digest, checkpoint);

    Blocks blocks;
    const auto write = [&](std::span<const std::byte> bytes) { to.write(bytes); };
    std::thread writer;
    std::thread hasher;
    try {
        writer = std::thread([&] { blocks.take(Blocks::writing, write); });
        hasher =
            std::thread([&] { blocks.take(Blocks::hashing, [&](auto bytes) { hashOn(digest, bytes); }); });
    } catch (const std::system_error&) {
        // No threads to be had: the one that started ends before it wrote anything, and the copy is made
        // here.
        blocks.fail(nullptr);
        if (writer.joinable())
            writer.join();
        return copyHere(*in, size, to, digest, checkpoint);
    }
    bool readable = true;
    try {
        readable = readAll(*in, blocks, checkpoint);
    } catch (...) {
        blocks.fail(std::current_exception());
    }
    if (!readable)
        blocks.fail(nullptr);
    writer.join();
    hasher.join();
    if (blocks.error())
        std::rethrow_exception(blocks.error());
    if (!readable)
        return std::nullopt;
    return digest.finish();
}

} // namespace vorlanti
