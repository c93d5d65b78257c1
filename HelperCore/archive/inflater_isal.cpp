#include "archive/inflater.h"

#include <algorithm>
#include <isa-l/igzip_lib.h>
#include <limits>

namespace vorlanti {

namespace {

constexpr std::size_t most = std::numeric_limits<std::uint32_t>::max();

class IsalInflater final : public Inflater {
public:
    IsalInflater() : state_(std::make_unique<inflate_state>()) { isal_inflate_init(state_.get()); }
    IsalInflater(const IsalInflater&) = delete;
    IsalInflater& operator=(const IsalInflater&) = delete;
    ~IsalInflater() override = default;

    void start(std::span<const std::byte> input) override {
        startPiecewise(input.size());
        give(input, true);
    }
    void startPiecewise(std::size_t) override {
        isal_inflate_reset(state_.get());
        state_->crc_flag = ISAL_DEFLATE;
        state_->avail_in = 0;
        last_ = false;
        step_ = Step::more;
    }
    void give(std::span<const std::byte> piece, bool last) override {
        // ISA-L reads its input through a non-const pointer but never writes to it.
        state_->next_in = const_cast<std::uint8_t*>(reinterpret_cast<const std::uint8_t*>(piece.data()));
        state_->avail_in = static_cast<std::uint32_t>(std::min(piece.size(), most));
        last_ = last;
        if (step_ == Step::hungry)
            step_ = Step::more;
    }

    Result inflate(std::span<unsigned char> room) override {
        if (step_ != Step::more)
            return {0, step_};
        inflate_state& s = *state_;
        s.next_out = room.data();
        s.avail_out = static_cast<std::uint32_t>(std::min(room.size(), most));
        const int result = isal_inflate(&s);
        if (result < 0 || result == ISAL_NEED_DICT)
            step_ = Step::failed;
        else if (s.block_state == ISAL_BLOCK_FINISH)
            // ISA-L takes some streams zlib refuses (a Huffman code set left incomplete, as long as no
            // unassigned code turns up). They still decode to definite bytes, and the zip reader holds those
            // to the entry's size and CRC-32 like any other, so nothing is gained by refusing them here.
            step_ = Step::end;
        else if (s.avail_out != 0 && s.avail_in == 0 && !last_)
            step_ = Step::hungry; // the piece is used up, more follow
        else if (s.avail_out != 0)
            step_ = Step::failed; // the input ran out before the stream's end
        return {step_ == Step::failed ? 0 : room.size() - s.avail_out, step_};
    }

    // ISA-L reads ahead up to eight bytes into a bit buffer; the whole bytes still there at the end are input
    // the stream did not use, as zlib counts them.
    std::size_t left() const override {
        const std::size_t buffered =
            step_ == Step::end ? static_cast<std::size_t>(state_->read_in_length) / 8 : 0;
        return state_->avail_in + buffered;
    }

private:
    // About 90 KiB of tables and history: on the heap, not on a worker's stack.
    std::unique_ptr<inflate_state> state_;
    Step step_ = Step::failed;
    bool last_ = true;
};

} // namespace

std::unique_ptr<Inflater> makeIsalInflater() {
    return std::make_unique<IsalInflater>();
}

} // namespace vorlanti
