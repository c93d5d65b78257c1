#pragma once

#include "base/file_system.h"

#include <atomic>
#include <filesystem>
#include <memory>
#include <optional>
#include <system_error>

namespace vorlanti::test {

// Which single call of the file layer to fail, and how.
struct FailOn {
    FileOp op;
    std::errc error = std::errc::io_error;
    // Only calls on this path count; any path when absent.
    std::optional<std::filesystem::path> path;
    // The how-manieth matching call fails (1 = the first); the calls before and after it go through.
    int nth = 1;
};

// A file layer that fails exactly the one call `failOn` picks. `hits` (if given) counts the matching calls,
// so a test can see whether the chosen call was reached at all. Each layer keeps its own count: nothing is
// shared between tests.
inline FileSystem failing(FailOn failOn, std::shared_ptr<std::atomic<int>> hits = nullptr) {
    if (!hits)
        hits = std::make_shared<std::atomic<int>>(0);
    return FileSystem([failOn, hits](FileOp op, const std::filesystem::path& path) -> std::error_code {
        if (op != failOn.op || (failOn.path && path != *failOn.path))
            return {};
        if (++*hits == failOn.nth)
            return std::make_error_code(failOn.error);
        return {};
    });
}

} // namespace vorlanti::test
