#pragma once

#include "base/file_system.h"

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <exception>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <thread>
#include <vector>

namespace vorlanti {

// A running SHA-256, kept from one file to the next so that hashing many small files costs no allocation
// each.
class Sha256 {
public:
    Sha256();
    Sha256(const Sha256&) = delete;
    Sha256& operator=(const Sha256&) = delete;
    ~Sha256();

    // Starts over for the next file.
    void start();
    void update(std::span<const unsigned char> bytes);
    // The digest of everything since start(), in lower-case hexadecimal.
    std::string finish();

private:
    struct Context;
    Context* context_;
};

// Block memory for ChunkWriter, kept across the entries of one archive: allocating and faulting in fresh
// blocks for each of hundreds of small entries would cost more than inflating them.
class ChunkBuffers {
public:
    // The index-th block, made on first use.
    unsigned char* block(std::size_t index);

private:
    std::vector<std::unique_ptr<unsigned char[]>> blocks_;
};

// Takes an entry's inflated output one chunk at a time, keeps the CRC-32 of it (and with `digest`, feeds it
// the same bytes) and writes it to the file in blocks of several chunks, so a large entry costs few system
// calls. With `threaded`, a second thread does the CRC-32, the digest and the writing while the caller
// inflates the next chunks; the bytes that reach the file are the same either way, in the same order.
class ChunkWriter {
public:
    static constexpr std::size_t chunk = 65536;

    ChunkWriter(File& file, bool threaded, ChunkBuffers& buffers, Sha256* digest = nullptr);
    ChunkWriter(const ChunkWriter&) = delete;
    ChunkWriter& operator=(const ChunkWriter&) = delete;
    ~ChunkWriter();

    // Room for the next chunk: exactly `chunk` bytes.
    std::span<unsigned char> room();
    // The first `produced` bytes of the last room() now hold output.
    void commit(std::size_t produced);
    // Whether a write has failed; finish() then throws its error, and nothing more need be produced.
    bool failed() const;
    // Writes what is left and returns the CRC-32 of all output, or throws the error of a failed write.
    std::uint32_t finish();

private:
    struct Block {
        unsigned char* bytes = nullptr;
        std::size_t used = 0;
    };

    void put(Block& block);
    void writeBlocks();
    void stop();

    File& file_;
    Sha256* digest_;
    std::uint32_t crc_ = 0;
    std::vector<Block> blocks_;
    Block* current_ = nullptr;

    // Only when threaded: blocks pass from the caller to the writing thread through `full_` and come back
    // through `free_`.
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::deque<Block*> full_;
    std::deque<Block*> free_;
    bool closing_ = false;
    std::exception_ptr error_;
    bool failed_ = false;
    std::thread thread_;
};

} // namespace vorlanti
