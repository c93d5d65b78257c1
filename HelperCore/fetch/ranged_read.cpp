/*
 * Fetches runs of a file, one request each, and accepts an answer only when its headers and its
 * byte count both fit the run. Both tail and read go through fetch, which gives the transfer a
 * sink that checks the headers before any body is taken and then passes each piece on. The first
 * whole answer sets the validator and size that later ones must match. Pieces are handed on as
 * they come, so a reading that ends in false may already have delivered some.
 */
#include "fetch/ranged_read.h"

#include "base/cancelled.h"
#include "fetch/http_fields.h"

namespace vorlanti {

namespace {

// A body that goes past the run it was asked for: ends the transfer.
struct TooLong {};

// Takes a 206 for exactly the run asked for, under the validator the reading holds to (or, for the first
// answer, any validator), and hands its bytes on while they stay within the run.
class RunSink : public BodySink {
public:
    RunSink(std::optional<std::uint64_t> first, std::uint64_t length, const std::optional<std::string>& held,
            const std::function<void(std::string_view)>& into, const InstallContext& context)
        : first_(first), length_(length), held_(held), into_(into), context_(context) {}

    bool accept(const Response& response) override {
        if (response.status != 206)
            return false;
        range_ = contentRangeOf(response.headers.value("Content-Range"));
        validator_ = validatorOf(response);
        if (!range_ || !validator_ || (held_ && validator_ != held_))
            return false;
        // For a tail, the start follows from the size the answer names: 300 bytes of 1000 start at
        // 700, while a file of 200 starts at 0 and 200 bytes are expected.
        const std::uint64_t first = first_.value_or(range_->size - std::min(range_->size, length_));
        const std::uint64_t length = first_ ? length_ : std::min(range_->size, length_);
        if (range_->first != first || range_->last + 1 != first + length)
            return false;
        expected_ = length;
        accepted_ = true;
        return true;
    }
    void write(std::string_view bytes) override {
        context_.throwIfStopped();
        // got_ never passes expected_, so the subtraction cannot wrap. With 100 expected and 90
        // received, a piece of 11 throws before any of it is handed on.
        if (bytes.size() > expected_ - got_)
            throw TooLong{};
        got_ += bytes.size();
        into_(bytes);
    }

    bool whole() const { return accepted_ && got_ == expected_; }
    std::uint64_t got() const { return got_; }
    const std::optional<ContentRange>& range() const { return range_; }
    const std::optional<std::string>& validator() const { return validator_; }

private:
    std::optional<std::uint64_t> first_; // none for the file's last `length_` bytes
    std::uint64_t length_;
    // Refers to the reading's own validator_, which fetch changes only after the transfer has
    // ended.
    const std::optional<std::string>& held_;
    const std::function<void(std::string_view)>& into_;
    const InstallContext& context_;
    std::optional<ContentRange> range_;
    std::optional<std::string> validator_;
    std::uint64_t expected_ = 0;
    std::uint64_t got_ = 0;
    bool accepted_ = false;
};

} // namespace

RangedRead::RangedRead(Transport& transport, Url address, const InstallContext& context)
    : transport_(transport), address_(std::move(address)), context_(context) {}

bool RangedRead::fetch(const std::string& range, std::optional<std::uint64_t> first, std::uint64_t length,
                       const std::function<void(std::string_view)>& into) {
    context_.throwIfStopped();
    Request request{.url = address_,
                    .method = "GET",
                    .cachePolicy = CachePolicy::useProtocolCachePolicy,
                    .timeout = std::chrono::seconds(60)};
    request.headers.add("Range", "bytes=" + range);
    if (validator_)
        request.headers.add("If-Range", *validator_);
    RunSink sink(first, length, validator_, into, context_);
    ++requests_;
    try {
        transport_.sendInto(request, sink, context_.stop);
    } catch (const TooLong&) {
        received_ += sink.got();
        return false;
    } catch (const TransportError&) {
        received_ += sink.got();
        // A stop can also show up as a broken transfer; it must not come out as false, which means
        // that the run could not be had.
        context_.throwIfStopped();
        return false; // a body cut short is not the run; the whole file is fetched instead
    }
    received_ += sink.got();
    if (!sink.whole())
        return false;
    // Set only after a whole run, so a failed first answer binds later requests to nothing.
    if (!validator_) {
        validator_ = sink.validator();
        size_ = sink.range()->size;
    }
    return sink.range()->size == size_;
}

std::optional<std::string> RangedRead::tail(std::uint64_t length) {
    std::string bytes;
    if (!fetch("-" + std::to_string(length), std::nullopt, length,
               [&](std::string_view piece) { bytes.append(piece); }))
        return std::nullopt;
    return bytes;
}

bool RangedRead::read(std::uint64_t first, std::uint64_t length,
                      const std::function<void(std::string_view)>& into) {
    // An empty run has no last byte to name, so nothing is sent.
    if (length == 0)
        return true;
    // Range ends are inclusive: 50 bytes from 100 are asked for as "100-149".
    return fetch(std::to_string(first) + "-" + std::to_string(first + length - 1), first, length, into);
}

} // namespace vorlanti
