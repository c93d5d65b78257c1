#include "archive/deflate_rules.h"
#include "archive/inflater.h"

#include <algorithm>
#include <isa-l/igzip_lib.h>
#include <limits>
#include <optional>
#include <system_error>
#include <thread>

namespace vorlanti {

namespace {

constexpr std::size_t most = std::numeric_limits<std::uint32_t>::max();
// From this much input on, the rule walk runs on a thread of its own beside the inflation; it costs about as
// much as inflating, so on a large stream that halves the time the stream takes.
constexpr std::size_t walkAsideFrom = 1 << 20;

class IsalInflater final : public Inflater {
public:
    IsalInflater() : state_(std::make_unique<inflate_state>()) { isal_inflate_init(state_.get()); }
    IsalInflater(const IsalInflater&) = delete;
    IsalInflater& operator=(const IsalInflater&) = delete;
    ~IsalInflater() override { finishWalk(); }

    void start(std::span<const std::byte> input) override {
        finishWalk();
        isal_inflate_reset(state_.get());
        state_->crc_flag = ISAL_DEFLATE;
        // ISA-L reads its input through a non-const pointer but never writes to it.
        state_->next_in = const_cast<std::uint8_t*>(reinterpret_cast<const std::uint8_t*>(input.data()));
        state_->avail_in = static_cast<std::uint32_t>(std::min(input.size(), most));
        input_ = input.first(state_->avail_in);
        step_ = Step::more;
        walked_.reset();
        if (input_.size() >= walkAsideFrom) {
            try {
                walk_ = std::thread([this] { walked_ = followsDeflateRules(input_); });
            } catch (const std::system_error&) {
                // No thread to be had: the walk runs at the end instead.
            }
        }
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
            // ISA-L takes incomplete Huffman code sets as long as no unassigned code turns up; zlib refuses
            // them, and so must this.
            step_ = followsRules() ? Step::end : Step::failed;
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
    bool followsRules() {
        finishWalk();
        if (!walked_)
            walked_ = followsDeflateRules(input_);
        return *walked_;
    }

    // Waits for a walk still running; it reads only the input, which outlives it.
    void finishWalk() {
        if (walk_.joinable())
            walk_.join();
    }

    // About 90 KiB of tables and history: on the heap, not on a worker's stack.
    std::unique_ptr<inflate_state> state_;
    std::span<const std::byte> input_;
    Step step_ = Step::failed;
    std::optional<bool> walked_; // the walk's verdict, once known; written by walk_ until it is joined
    std::thread walk_;
};

} // namespace

std::unique_ptr<Inflater> makeIsalInflater() {
    return std::make_unique<IsalInflater>();
}

} // namespace vorlanti
