#pragma once

#include "wire/url.h"

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <vector>

namespace vorlanti::test {

// The vorlanti-sandbox executable running as a child process on the port it picked itself, found from the
// first line it prints. Its errors go to the test's standard error.
class SandboxProcess {
public:
    // Starts it with these arguments (no --port: the system picks one) and waits for its first line. Throws
    // when it ends or prints anything else first.
    SandboxProcess(const std::filesystem::path& executable, const std::vector<std::string>& arguments);
    SandboxProcess(const SandboxProcess&) = delete;
    SandboxProcess& operator=(const SandboxProcess&) = delete;
    // Stops it if it still runs.
    ~SandboxProcess();

    // "http://127.0.0.1:PORT/", as the first line named it.
    const std::string& base() const { return base_; }
    int port() const { return port_; }
    // The base address with a relative path after it.
    Url url(std::string_view path = "") const;

    // Asks it to stop with SIGTERM and waits: its exit code, or 128 + the signal that ended it.
    int stop();

    // Runs the executable to its end with these arguments, its output thrown away: the exit code, or 128 +
    // the signal that ended it. For arguments it is expected to refuse.
    static int exitCodeOf(const std::filesystem::path& executable, const std::vector<std::string>& arguments);

private:
    pid_t pid_ = -1;
    int output_ = -1;
    std::string base_;
    int port_ = 0;
    std::optional<int> exitCode_;
};

} // namespace vorlanti::test
