/*
 * Gathers output in 256 KiB blocks and passes each through the CRC-32, an optional digest and the
 * file, in that order. The caller alternates room() and commit(), then calls finish() once for the
 * checksum. With a writing thread, each block has one holder at a time: the caller, a queue or the
 * thread. The mutex therefore guards the queues and flags, not the block contents.
 */
#include "archive/chunk_writer.h"

#include "archive/inflater.h"
#include "base/hex.h"

#include <new>
#include <openssl/evp.h>
#include <system_error>

namespace vorlanti {

namespace {

// Four chunks to a block and four blocks in flight (1 MiB): small enough to stay in the cache between
// inflating and writing, which measured faster than a deeper ring.
constexpr std::size_t blockSize = 4 * ChunkWriter::chunk;
constexpr std::size_t blocksInFlight = 4;

} // namespace

struct Sha256::Context {
    EVP_MD_CTX* context = nullptr;
};

Sha256::Sha256() : context_(new Context{EVP_MD_CTX_new()}) {
    if (context_->context == nullptr) {
        // The destructor does not run for an object whose constructor throws, so the Context is
        // freed here.
        delete context_;
        throw std::bad_alloc();
    }
}

Sha256::~Sha256() {
    EVP_MD_CTX_free(context_->context);
    delete context_;
}

void Sha256::start() {
    if (EVP_DigestInit_ex(context_->context, EVP_sha256(), nullptr) != 1)
        throw std::bad_alloc();
}

void Sha256::update(std::span<const unsigned char> bytes) {
    if (EVP_DigestUpdate(context_->context, bytes.data(), bytes.size()) != 1)
        throw std::bad_alloc();
}

std::string Sha256::finish() {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int size = 0;
    if (EVP_DigestFinal_ex(context_->context, digest, &size) != 1)
        throw std::bad_alloc();
    return lowerHex(std::span(digest, size));
}

unsigned char* ChunkBuffers::block(std::size_t index) {
    // Growing the vector moves the owning pointers, not the arrays, so block addresses handed out
    // earlier stay valid.
    if (blocks_.size() <= index)
        blocks_.resize(index + 1);
    if (!blocks_[index])
        blocks_[index] = std::make_unique_for_overwrite<unsigned char[]>(blockSize);
    return blocks_[index].get();
}

// Two writers alive at once must not share `buffers`, as both would get the same blocks. The
// digest is only updated here; starting and finishing it is left to the caller.
ChunkWriter::ChunkWriter(File& file, bool threaded, ChunkBuffers& buffers, Sha256* digest)
    : file_(file), digest_(digest) {
    // Sized once and never again, because current_ and both queues point at its elements.
    blocks_.resize(threaded ? blocksInFlight : 1);
    for (std::size_t i = 0; i < blocks_.size(); ++i)
        blocks_[i].bytes = buffers.block(i);
    current_ = &blocks_.front();
    if (!threaded)
        return;
    for (std::size_t i = 1; i < blocks_.size(); ++i)
        free_.push_back(&blocks_[i]);
    try {
        thread_ = std::thread([this] { writeBlocks(); });
    } catch (const std::system_error&) {
        // No thread to be had: write on the caller's thread instead.
        free_.clear();
    }
}

ChunkWriter::~ChunkWriter() {
    // Without finish(), blocks already queued are still written, but a partly filled current block
    // is dropped and a write error goes unreported.
    stop();
}

std::span<unsigned char> ChunkWriter::room() {
    if (current_ == nullptr) {
        std::unique_lock lock(mutex_);
        // Waits when all four blocks are queued or being written, which bounds how far the caller
        // can run ahead.
        changed_.wait(lock, [this] { return !free_.empty(); });
        current_ = free_.front();
        free_.pop_front();
    }
    return {current_->bytes + current_->used, chunk};
}

void ChunkWriter::commit(std::size_t produced) {
    current_->used += produced;
    // A block goes out once a whole chunk no longer fits. After commits of 1000, 65536, 65536 and
    // 65536 bytes, 197608 are used and 64536 remain, so it is written short of full.
    if (blockSize - current_->used < chunk) {
        put(*current_);
        if (thread_.joinable())
            current_ = nullptr;
    }
}

bool ChunkWriter::failed() const {
    if (!thread_.joinable())
        return false; // a failed write has already thrown
    std::lock_guard lock(mutex_);
    return failed_;
}

std::uint32_t ChunkWriter::finish() {
    if (current_ != nullptr && current_->used > 0) {
        put(*current_);
        if (thread_.joinable())
            current_ = nullptr;
    }
    stop();
    if (error_)
        std::rethrow_exception(error_);
    return static_cast<std::uint32_t>(crc_);
}

void ChunkWriter::put(Block& block) {
    if (!thread_.joinable()) {
        crc_ = crc32(crc_, {block.bytes, block.used});
        if (digest_)
            digest_->update({block.bytes, block.used});
        file_.write(std::as_bytes(std::span(block.bytes, block.used)));
        block.used = 0;
        return;
    }
    {
        std::lock_guard lock(mutex_);
        full_.push_back(&block);
    }
    changed_.notify_all();
}

void ChunkWriter::writeBlocks() {
    for (;;) {
        Block* block = nullptr;
        bool skip = false;
        {
            std::unique_lock lock(mutex_);
            changed_.wait(lock, [this] { return !full_.empty() || closing_; });
            // Tested before closing_ matters, so blocks queued before stop() are still written.
            if (full_.empty())
                return;
            block = full_.front();
            full_.pop_front();
            skip = failed_;
        }
        // After a failed write nothing more is written; the blocks still go back so the caller never waits.
        if (!skip) {
            try {
                crc_ = crc32(crc_, {block->bytes, block->used});
                if (digest_)
                    digest_->update({block->bytes, block->used});
                file_.write(std::as_bytes(std::span(block->bytes, block->used)));
            } catch (...) {
                std::lock_guard lock(mutex_);
                error_ = std::current_exception();
                failed_ = true;
            }
        }
        // Needs no lock: the block is in neither queue until it is pushed below.
        block->used = 0;
        {
            std::lock_guard lock(mutex_);
            free_.push_back(block);
        }
        changed_.notify_all();
    }
}

void ChunkWriter::stop() {
    if (!thread_.joinable())
        return;
    {
        std::lock_guard lock(mutex_);
        closing_ = true;
    }
    changed_.notify_all();
    // After the join, finish() can read crc_ and error_ without the lock.
    thread_.join();
}

} // namespace vorlanti
