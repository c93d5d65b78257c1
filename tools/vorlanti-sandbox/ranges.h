#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace httplib {
struct Request;
struct Response;
} // namespace httplib

namespace vorlanti::sandbox {

// How archive downloads answer beyond a plain 200, as the admin API scripts it: byte ranges under If-Range,
// the validator they hang on, and faults a client that resumes must survive. Guarded by the state's mutex.
struct DownloadScript {
    bool ranges = true;                 // whether a Range field is honoured at all
    bool singleRanges = false;          // whether several ranges in one request get the whole file instead
    std::string validator;              // mixed into every ETag: changing it is as if every archive changed
    std::optional<std::uint64_t> cutAt; // the next download's connection ends after this byte of the file
    // How the next ranged answer goes wrong: "416"; "content-range" (another start named); "short" or "long"
    // (a body a byte shorter, or longer, than its range); "validator" (answered, and every answer after it
    // comes with a new validator, as if the archive changed between two requests).
    std::optional<std::string> rangeFault;
    std::optional<std::string> nextValidator; // taken by the next answer: a "validator" fault's doing
    std::optional<std::uint64_t> pace;        // bytes per second every download is sent at
    std::optional<std::uint64_t> padTo;       // every archive is followed by zero bytes up to this size
};

// What one download answer does, taken from the script under its lock: the one-time parts are used up.
struct DownloadPlan {
    bool ranges = true;
    bool singleRanges = false;
    std::optional<std::uint64_t> cutAt;
    std::optional<std::string> rangeFault;
    std::optional<std::uint64_t> pace;
    std::optional<std::uint64_t> padTo;

    // `ranged`: whether the request asks for a range, which a scripted range fault waits for.
    static DownloadPlan take(DownloadScript& script, bool ranged);
};

// Counts of what the downloads sent, for tests and benchmarks.
struct DownloadCounts {
    std::atomic<std::uint64_t> bodyBytes = 0;
    std::atomic<std::uint64_t> ranged = 0; // 206 answers
};

// The range faults the admin API takes.
bool isRangeFault(const std::string& fault);

// Answers a download of `archive` whose validator is `etag`: 200 with the whole file, or, when a Range field
// asks for byte ranges ("N-", "N-M" or "-N", several joined by commas) and any If-Range names this
// validator, 206 with the one range asked for, or with several as multipart/byteranges (the whole file
// instead when the script answers single ranges only). Ranges that all lie past the end get 416; a field
// that does not parse is ignored, as a server may. With a pace the body is sent no faster; with padding the
// file is the archive followed by zero bytes up to that size, a download as long as a large plug-in's that
// does not unpack (for tests that stop one midway).
void answerArchive(const httplib::Request& req, httplib::Response& res,
                   std::shared_ptr<const std::string> archive, const std::string& etag,
                   const DownloadPlan& plan, DownloadCounts& counts);

} // namespace vorlanti::sandbox
