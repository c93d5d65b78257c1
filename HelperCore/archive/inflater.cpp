#include "archive/inflater.h"

#include <algorithm>
#include <limits>
#include <new>

#define ZLIB_CONST
#include <zlib.h>

#if VORLANTI_HAVE_ISAL
#include <isa-l/crc.h>
#endif

namespace vorlanti {

namespace {

constexpr std::size_t most = std::numeric_limits<std::uint32_t>::max();

// zlib's inflate, held to the common answers: zlib says Z_OK for a call that stopped because the input ran
// out, and only the next call says Z_BUF_ERROR; here that first call already fails, so that a chunk answered
// `more` is always a full one.
class ZlibInflater final : public Inflater {
public:
    ZlibInflater() {
        if (inflateInit2(&stream_, -15) != Z_OK)
            throw std::bad_alloc();
    }
    ZlibInflater(const ZlibInflater&) = delete;
    ZlibInflater& operator=(const ZlibInflater&) = delete;
    ~ZlibInflater() override { inflateEnd(&stream_); }

    void start(std::span<const std::byte> input) override {
        startPiecewise(input.size());
        give(input, true);
    }
    void startPiecewise(std::size_t) override {
        inflateReset(&stream_);
        stream_.avail_in = 0;
        last_ = false;
        step_ = Step::more;
    }
    void give(std::span<const std::byte> piece, bool last) override {
        stream_.next_in = reinterpret_cast<const Bytef*>(piece.data());
        stream_.avail_in = static_cast<uInt>(std::min(piece.size(), most));
        last_ = last;
        if (step_ == Step::hungry)
            step_ = Step::more;
    }

    Result inflate(std::span<unsigned char> room) override {
        if (step_ != Step::more)
            return {0, step_};
        stream_.next_out = room.data();
        stream_.avail_out = static_cast<uInt>(std::min(room.size(), most));
        const int result = ::inflate(&stream_, Z_NO_FLUSH);
        if (result == Z_STREAM_END)
            step_ = Step::end;
        else if ((result == Z_OK || result == Z_BUF_ERROR) && stream_.avail_out != 0 &&
                 stream_.avail_in == 0 && !last_)
            step_ = Step::hungry; // the piece is used up, more follow
        else if (result != Z_OK || stream_.avail_out != 0)
            step_ = Step::failed;
        const Step told = step_;
        const std::size_t produced = told == Step::failed ? 0 : room.size() - stream_.avail_out;
        return {produced, told};
    }

    std::size_t left() const override { return stream_.avail_in; }

private:
    z_stream stream_{};
    Step step_ = Step::failed;
    bool last_ = true;
};

#if VORLANTI_HAVE_ISAL
// Streams of less input than this go to zlib. ISA-L builds larger tables for every block, a cost per stream
// and block that zlib does not have; below about this size zlib is the faster of the two here, above it ISA-L
// (bench/inflate_main.cpp, vorlanti-inflate-sizes). Both give the same bytes for every stream zlib takes, so
// the choice changes only the time.
constexpr std::size_t isalFrom = 16 << 10;

// ISA-L for large streams, zlib for small ones, chosen at each start().
class SizedInflater final : public Inflater {
public:
    SizedInflater() : zlib_(std::make_unique<ZlibInflater>()), isal_(makeIsalInflater()) {}

    void start(std::span<const std::byte> input) override {
        current_ = input.size() >= isalFrom ? isal_.get() : zlib_.get();
        current_->start(input);
    }
    void startPiecewise(std::size_t total) override {
        current_ = total >= isalFrom ? isal_.get() : zlib_.get();
        current_->startPiecewise(total);
    }
    void give(std::span<const std::byte> piece, bool last) override { current_->give(piece, last); }
    Result inflate(std::span<unsigned char> room) override { return current_->inflate(room); }
    std::size_t left() const override { return current_->left(); }

private:
    std::unique_ptr<Inflater> zlib_;
    std::unique_ptr<Inflater> isal_;
    Inflater* current_ = zlib_.get();
};
#endif

} // namespace

std::unique_ptr<Inflater> makeZlibInflater() {
    return std::make_unique<ZlibInflater>();
}

std::unique_ptr<Inflater> makeInflater() {
#if VORLANTI_HAVE_ISAL
    return std::make_unique<SizedInflater>();
#else
    return makeZlibInflater();
#endif
}

std::uint32_t crc32(std::uint32_t crc, std::span<const unsigned char> bytes) {
#if VORLANTI_HAVE_ISAL
    // ISA-L's folding CRC (carry-less multiplication) measured several times faster than zlib's here.
    return crc32_gzip_refl(crc, bytes.data(), bytes.size());
#else
    return static_cast<std::uint32_t>(crc32_z(crc, bytes.data(), bytes.size()));
#endif
}

} // namespace vorlanti
