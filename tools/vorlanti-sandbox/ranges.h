#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

namespace httplib {
struct Request;
struct Response;
} // namespace httplib

namespace vorlanti::sandbox {

// How archive downloads answer beyond a plain 200, as the admin API scripts it: byte ranges under If-Range,
// the validator they hang on, and faults a client that resumes must survive. Guarded by the state's mutex.
struct DownloadScript {
    bool ranges = true;                 // whether a Range field is honoured at all
    std::string validator;              // mixed into every ETag: changing it is as if every archive changed
    std::optional<std::uint64_t> cutAt; // the next download's connection ends after this byte of the file
    std::optional<std::string> rangeFault; // "416" or "content-range": how the next ranged answer goes wrong
    std::optional<std::uint64_t> pace;     // bytes per second every download is sent at
    std::optional<std::uint64_t> padTo;    // every archive is followed by zero bytes up to this size
};

// What one download answer does, taken from the script under its lock: the one-time parts are used up.
struct DownloadPlan {
    bool ranges = true;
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

// Answers a download of `archive` whose validator is `etag`: 200 with the whole file, or 206 with the rest of
// it from the one "bytes=N-" range asked for when If-Range names this validator (a range past the end gets
// 416). Any other Range form is answered with the whole file, as a server may. With a pace the body is sent
// no faster; with padding the file is the archive followed by zero bytes up to that size, a download as long
// as a large plug-in's that does not unpack (for tests that stop one midway).
void answerArchive(const httplib::Request& req, httplib::Response& res,
                   std::shared_ptr<const std::string> archive, const std::string& etag,
                   const DownloadPlan& plan, DownloadCounts& counts);

} // namespace vorlanti::sandbox
