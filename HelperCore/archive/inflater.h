#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

namespace vorlanti {

// Inflates one raw deflate stream (no zlib or gzip wrapper) that is held whole in memory, a caller's buffer
// at a time. Every implementation takes every stream zlib takes and gives the same answers for it: the same
// bytes in the same chunks, the end of the stream at the same call, and the same input left over; and every
// implementation refuses corrupt and truncated data. Some may also take streams that zlib refuses as
// breaking one of the format's finer rules (ISA-L takes a Huffman code set left incomplete, as long as no
// unassigned code turns up); such a stream still decodes to definite bytes, which the zip reader holds to
// the entry's size and CRC-32 like any other. Which library stands behind the reader is a build choice.
class Inflater {
public:
    enum class Step {
        more,   // the room is full and the stream goes on
        end,    // the stream's last block has ended
        failed, // corrupt data, or the input ran out before the stream's end
        hungry, // only in a stream given piecewise: this piece is used up and the stream goes on
    };
    struct Result {
        std::size_t produced = 0; // bytes of output at the start of the room; none when the call failed
        Step step = Step::failed;
    };

    virtual ~Inflater() = default;

    // Starts a new stream over `input`, which must stay valid until the next start(). Input beyond 4 GiB is
    // not taken (a zip entry's sizes are 32-bit fields).
    virtual void start(std::span<const std::byte> input) = 0;

    // Starts a new stream whose input comes in pieces, `total` bytes in all (which picks the library exactly
    // as start() would for input of that size), the first of them given with give().
    virtual void startPiecewise(std::size_t total) = 0;

    // The next piece of a stream started piecewise, once the last one is used up (inflate() answered
    // `hungry`); `last` says that no more follow. It must stay valid until it is used up. A stream given in
    // pieces is answered exactly as the same bytes given whole, except that running out of a piece that is
    // not the last answers `hungry` with the output so far instead of `failed`.
    virtual void give(std::span<const std::byte> piece, bool last) = 0;

    // Inflates into `room` (at most 4 GiB) until it is full, the stream ends or fails. After `end` or
    // `failed`, further calls answer the same with nothing produced. A call that fails gives no output: the
    // libraries stop at different points inside a corrupt stream (ISA-L may already have written the bytes of
    // symbols after the fault), so only what came before that call is the same from both.
    virtual Result inflate(std::span<unsigned char> room) = 0;

    // Input bytes the stream has not used: after `end`, whatever follows the stream.
    virtual std::size_t left() const = 0;
};

// The inflater this build uses: where ISA-L was found at build time, ISA-L for large streams and zlib for
// small ones (chosen at each start()), zlib alone otherwise. Throws std::bad_alloc
// when its state cannot be had.
std::unique_ptr<Inflater> makeInflater();

// Each library's inflater, for comparing them. makeIsalInflater() exists only in builds with ISA-L.
std::unique_ptr<Inflater> makeZlibInflater();
#if VORLANTI_HAVE_ISAL
std::unique_ptr<Inflater> makeIsalInflater();
#endif

// The CRC-32 of zip archives (the one zlib and gzip use), continued from `crc` (0 to start), from whichever
// library computes it fastest in this build.
std::uint32_t crc32(std::uint32_t crc, std::span<const unsigned char> bytes);

} // namespace vorlanti
