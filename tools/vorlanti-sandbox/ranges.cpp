// Archive downloads with byte ranges, for trying a client's resuming against faults scripted at will.

#include "ranges.h"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <httplib.h>
#include <thread>

namespace vorlanti::sandbox {

namespace {

// The start of a "bytes=N-" range, the only form a resuming client sends; nothing for any other form.
std::optional<std::uint64_t> openRangeStart(const std::string& field) {
    constexpr std::string_view prefix = "bytes=";
    if (!field.starts_with(prefix) || !field.ends_with('-'))
        return std::nullopt;
    const char* first = field.data() + prefix.size();
    const char* last = field.data() + field.size() - 1;
    std::uint64_t start = 0;
    const auto [end, error] = std::from_chars(first, last, start);
    if (error != std::errc() || end != last || first == last)
        return std::nullopt;
    return start;
}

// The bounds of a "bytes=N-M" range, which a client sends to learn a file's size for the cost of a byte;
// nothing for any other form.
std::optional<std::pair<std::uint64_t, std::uint64_t>> closedRange(const std::string& field) {
    constexpr std::string_view prefix = "bytes=";
    const std::size_t dash = field.find('-');
    if (!field.starts_with(prefix) || dash == std::string::npos || dash + 1 == field.size())
        return std::nullopt;
    std::uint64_t first = 0;
    std::uint64_t last = 0;
    const char* begin = field.data() + prefix.size();
    const char* middle = field.data() + dash;
    const char* end = field.data() + field.size();
    const auto [firstEnd, firstError] = std::from_chars(begin, middle, first);
    const auto [lastEnd, lastError] = std::from_chars(middle + 1, end, last);
    if (firstError != std::errc() || firstEnd != middle || begin == middle || lastError != std::errc() ||
        lastEnd != end || last < first)
        return std::nullopt;
    return std::pair(first, last);
}

} // namespace

DownloadPlan DownloadPlan::take(DownloadScript& script, bool ranged) {
    DownloadPlan plan{.ranges = script.ranges,
                      .cutAt = script.cutAt,
                      .rangeFault = std::nullopt,
                      .pace = script.pace,
                      .padTo = script.padTo};
    script.cutAt.reset();
    if (ranged && script.ranges) {
        plan.rangeFault = script.rangeFault;
        script.rangeFault.reset();
    }
    return plan;
}

void answerArchive(const httplib::Request& req, httplib::Response& res,
                   std::shared_ptr<const std::string> archive, const std::string& etag,
                   const DownloadPlan& plan, DownloadCounts& counts) {
    // httplib would cut the body to the request's ranges a second time after this answer; the ranges are
    // answered here, under If-Range, so its own parsing of them is set aside.
    const std::string rangeField = req.get_header_value("Range");
    const_cast<httplib::Request&>(req).ranges.clear();

    const std::uint64_t size = std::max<std::uint64_t>(archive->size(), plan.padTo.value_or(0));
    std::uint64_t from = 0;
    std::optional<std::uint64_t> through; // the last byte of a closed range
    res.status = 200;
    res.set_header("ETag", etag);
    if (plan.ranges) {
        res.set_header("Accept-Ranges", "bytes");
        const std::optional<std::uint64_t> start = openRangeStart(rangeField);
        if (start && req.get_header_value("If-Range") == etag) {
            if (*start >= size || plan.rangeFault == "416") {
                res.status = 416;
                res.set_header("Content-Range", "bytes */" + std::to_string(size));
                return;
            }
            from = *start;
            res.status = 206;
            // A wrong Content-Range names a start other than the one asked for.
            const std::uint64_t named = plan.rangeFault == "content-range" ? from / 2 : from;
            res.set_header("Content-Range", "bytes " + std::to_string(named) + "-" +
                                                std::to_string(size - 1) + "/" + std::to_string(size));
            ++counts.ranged;
        } else if (const auto range = closedRange(rangeField);
                   range && range->first < size &&
                   (!req.has_header("If-Range") || req.get_header_value("If-Range") == etag)) {
            from = range->first;
            through = std::min(range->second, size - 1);
            res.status = 206;
            res.set_header("Content-Range", "bytes " + std::to_string(from) + "-" + std::to_string(*through) +
                                                "/" + std::to_string(size));
            ++counts.ranged;
        }
    }
    // Bytes of the file, counted from its start, after which the connection ends mid-answer.
    const std::uint64_t cut = plan.cutAt.value_or(size);
    const auto started = std::chrono::steady_clock::now();
    res.set_content_provider(
        (through ? *through + 1 : size) - from, "application/zip",
        [archive, from, cut, &counts, pace = plan.pace, started](std::size_t offset, std::size_t length,
                                                                 httplib::DataSink& sink) {
            const std::uint64_t position = from + offset;
            if (position >= cut)
                return false; // ends the connection with the answer short
            if (pace && *pace > 0) {
                // Sent no sooner than the pace allows for the bytes before it.
                std::this_thread::sleep_until(started +
                                              std::chrono::microseconds(offset * 1'000'000 / *pace));
            }
            std::size_t piece = std::min<std::uint64_t>({length, 1u << 16, cut - position});
            // The archive's bytes, then the padding's zeros.
            static const std::string zeros(1u << 16, '\0');
            const char* bytes = zeros.data();
            if (position < archive->size()) {
                piece = std::min<std::uint64_t>(piece, archive->size() - position);
                bytes = archive->data() + position;
            }
            if (!sink.write(bytes, piece))
                return false;
            counts.bodyBytes += piece;
            return true;
        });
}

} // namespace vorlanti::sandbox
