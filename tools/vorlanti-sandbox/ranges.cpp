// Archive downloads with byte ranges, for trying a client's resuming and ranged reading against faults
// scripted at will.

#include "ranges.h"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <httplib.h>
#include <thread>

namespace vorlanti::sandbox {

namespace {

using Range = std::pair<std::uint64_t, std::uint64_t>; // first and last byte, both included

std::optional<std::uint64_t> number(std::string_view text) {
    std::uint64_t value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (text.empty() || error != std::errc() || end != text.data() + text.size())
        return std::nullopt;
    return value;
}

std::string_view trimmed(std::string_view text) {
    while (!text.empty() && text.front() == ' ')
        text.remove_prefix(1);
    while (!text.empty() && text.back() == ' ')
        text.remove_suffix(1);
    return text;
}

// The ranges of a "bytes=" field within a file of `size` bytes, those past its end left out; nothing when the
// field does not parse (it is then ignored).
std::optional<std::vector<Range>> rangesOf(const std::string& field, std::uint64_t size) {
    constexpr std::string_view prefix = "bytes=";
    if (!field.starts_with(prefix))
        return std::nullopt;
    std::vector<Range> ranges;
    std::string_view rest = std::string_view(field).substr(prefix.size());
    while (true) {
        const std::size_t comma = rest.find(',');
        const std::string_view bounds = trimmed(rest.substr(0, comma));
        const std::size_t dash = bounds.find('-');
        if (dash == std::string_view::npos)
            return std::nullopt;
        const std::string_view first = bounds.substr(0, dash);
        const std::string_view last = bounds.substr(dash + 1);
        if (first.empty()) { // the last N bytes
            const std::optional<std::uint64_t> length = number(last);
            if (!length)
                return std::nullopt;
            if (*length > 0 && size > 0)
                ranges.emplace_back(size - std::min(*length, size), size - 1);
        } else {
            const std::optional<std::uint64_t> from = number(first);
            const std::optional<std::uint64_t> to = last.empty() ? std::optional(size - 1) : number(last);
            if (!from || !to || (!last.empty() && *to < *from))
                return std::nullopt;
            if (*from < size)
                ranges.emplace_back(*from, std::min(*to, size - 1));
        }
        if (comma == std::string_view::npos)
            return ranges;
        rest = rest.substr(comma + 1);
    }
}

std::string contentRange(const Range& range, std::uint64_t size) {
    return "bytes " + std::to_string(range.first) + "-" + std::to_string(range.second) + "/" +
           std::to_string(size);
}

// A piece of an answer's body: literal text (a multipart boundary and its fields), or a run of the file.
struct Segment {
    std::string text;
    std::uint64_t from = 0; // of the file, when `text` is empty
    std::uint64_t length = 0;
};

} // namespace

bool isRangeFault(const std::string& fault) {
    return fault == "416" || fault == "content-range" || fault == "short" || fault == "long" ||
           fault == "validator";
}

DownloadPlan DownloadPlan::take(DownloadScript& script, bool ranged) {
    if (script.nextValidator) {
        script.validator = *script.nextValidator;
        script.nextValidator.reset();
    }
    DownloadPlan plan{.ranges = script.ranges,
                      .singleRanges = script.singleRanges,
                      .cutAt = script.cutAt,
                      .rangeFault = std::nullopt,
                      .pace = script.pace,
                      .padTo = script.padTo};
    script.cutAt.reset();
    if (ranged && script.ranges) {
        plan.rangeFault = script.rangeFault;
        script.rangeFault.reset();
        if (plan.rangeFault == "validator")
            script.nextValidator = script.validator + "-changed";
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
    res.status = 200;
    res.set_header("ETag", etag);
    std::vector<Segment> body{Segment{.from = 0, .length = size}};
    std::string type = "application/zip";
    const std::optional<std::vector<Range>> ranges = plan.ranges ? rangesOf(rangeField, size) : std::nullopt;
    if (plan.ranges)
        res.set_header("Accept-Ranges", "bytes");
    const bool current = !req.has_header("If-Range") || req.get_header_value("If-Range") == etag;
    if (ranges && current && !(ranges->size() > 1 && plan.singleRanges)) {
        if (ranges->empty() || plan.rangeFault == "416") {
            res.status = 416;
            res.set_header("Content-Range", "bytes */" + std::to_string(size));
            return;
        }
        res.status = 206;
        ++counts.ranged;
        if (ranges->size() == 1) {
            Range range = ranges->front();
            // A wrong Content-Range names a start other than the one asked for.
            const Range named =
                plan.rangeFault == "content-range" ? Range{range.first / 2, range.second} : range;
            res.set_header("Content-Range", contentRange(named, size));
            if (plan.rangeFault == "long" && range.second + 1 < size)
                ++range.second;
            body = {Segment{.from = range.first, .length = range.second - range.first + 1}};
            if (plan.rangeFault == "long" && range.second + 1 == size)
                body.push_back(Segment{.text = "X"});
        } else {
            const std::string boundary = "vorlanti-byteranges";
            type = "multipart/byteranges; boundary=" + boundary;
            body.clear();
            for (const Range& range : *ranges) {
                body.push_back(Segment{.text = "\r\n--" + boundary + "\r\nContent-Type: application/zip\r\n" +
                                               "Content-Range: " + contentRange(range, size) + "\r\n\r\n"});
                body.push_back(Segment{.from = range.first, .length = range.second - range.first + 1});
            }
            body.push_back(Segment{.text = "\r\n--" + boundary + "--\r\n"});
        }
    }
    std::uint64_t length = 0;
    for (const Segment& segment : body)
        length += segment.text.empty() ? segment.length : segment.text.size();
    // A short body ends the connection a byte before the length the answer declares.
    const std::uint64_t sent = plan.rangeFault == "short" && res.status == 206 ? length - 1 : length;
    // Bytes of the file, counted from its start, after which the connection ends mid-answer.
    const std::uint64_t cut = plan.cutAt.value_or(size);
    const auto started = std::chrono::steady_clock::now();
    res.set_content_provider(
        length, type,
        [archive, body = std::move(body), sent, cut, &counts, pace = plan.pace,
         started](std::size_t offset, std::size_t most, httplib::DataSink& sink) {
            if (offset >= sent)
                return false; // ends the connection with the answer short
            if (pace && *pace > 0) {
                // Sent no sooner than the pace allows for the bytes before it.
                std::this_thread::sleep_until(started +
                                              std::chrono::microseconds(offset * 1'000'000 / *pace));
            }
            // The segment the offset falls in.
            std::uint64_t at = offset;
            std::size_t index = 0;
            for (; index < body.size(); ++index) {
                const Segment& segment = body[index];
                const std::uint64_t span = segment.text.empty() ? segment.length : segment.text.size();
                if (at < span)
                    break;
                at -= span;
            }
            const Segment& segment = body.at(index);
            std::uint64_t piece = std::min<std::uint64_t>({most, 1u << 16, sent - offset});
            if (!segment.text.empty()) {
                piece = std::min<std::uint64_t>(piece, segment.text.size() - at);
                if (!sink.write(segment.text.data() + at, piece))
                    return false;
                return true;
            }
            const std::uint64_t position = segment.from + at;
            if (position >= cut)
                return false;
            piece = std::min<std::uint64_t>({piece, segment.length - at, cut - position});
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
