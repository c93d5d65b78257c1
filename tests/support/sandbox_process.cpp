/*
 * Runs an executable as a child process, learns its address from the first line it writes to a
 * pipe, and later ends it and collects its exit code. The constructor spawns the child and parses
 * that line into the base address and port that url() builds on. stop() serves callers, the
 * destructor and a constructor that got no usable line; it keeps the exit code, so later calls
 * return the same one. exitCodeOf() shares the spawn and the wait but needs no pipe.
 */
#include "support/sandbox_process.h"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <poll.h>
#include <regex>
#include <spawn.h>
#include <stdexcept>
#include <sys/wait.h>
#include <system_error>
#include <thread>
#include <unistd.h>

extern char** environ;

namespace vorlanti::test {

namespace {

// Generous: a sanitizer build starts slowly on a busy machine.
constexpr int firstLineMilliseconds = 60'000;

// A child ended by SIGTERM (15) gives 128 + 15 = 143, as a shell reports it.
int exitCode(int status) {
    if (WIFEXITED(status))
        return WEXITSTATUS(status);
    if (WIFSIGNALED(status))
        return 128 + WTERMSIG(status);
    return -1;
}

// Waits for the child to end; one that outlives the limit is killed, so that a hung sandbox fails the test
// instead of hanging it.
int waitFor(pid_t pid, std::chrono::seconds limit = std::chrono::seconds(30)) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        int status = 0;
        // WNOHANG returns 0 while the child runs, which leaves room to check the deadline.
        const pid_t ended = ::waitpid(pid, &status, WNOHANG);
        if (ended == pid)
            return exitCode(status);
        if (ended < 0 && errno != EINTR)
            throw std::system_error(errno, std::generic_category(), "waitpid");
        if (std::chrono::steady_clock::now() > deadline) {
            ::kill(pid, SIGKILL);
            while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
            }
            return exitCode(status);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

// Spawns the executable with its standard output going to `output` (or to /dev/null when it is -1).
pid_t spawn(const std::filesystem::path& executable, const std::vector<std::string>& arguments, int output) {
    std::vector<std::string> words{executable.string()};
    words.insert(words.end(), arguments.begin(), arguments.end());
    std::vector<char*> argv;
    // The pointers lead into `words`, which must not change until the spawn is done.
    for (std::string& word : words)
        argv.push_back(word.data());
    argv.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (output >= 0)
        posix_spawn_file_actions_adddup2(&actions, output, STDOUT_FILENO);
    else
        posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    pid_t pid = -1;
    const int spawned = posix_spawn(&pid, executable.c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    // posix_spawn returns its error number instead of setting errno.
    if (spawned != 0)
        throw std::system_error(spawned, std::generic_category(), "posix_spawn " + executable.string());
    return pid;
}

} // namespace

SandboxProcess::SandboxProcess(const std::filesystem::path& executable,
                               const std::vector<std::string>& arguments) {
    int pipe[2];
    // The child keeps only its standard output, since the copy dup2 makes loses the close-on-exec
    // flag. With the parent's write end closed too, read sees the end of the pipe once the child
    // is gone.
    if (::pipe2(pipe, O_CLOEXEC) != 0)
        throw std::system_error(errno, std::generic_category(), "pipe2");
    try {
        pid_ = spawn(executable, arguments, pipe[1]);
    } catch (...) {
        ::close(pipe[0]);
        ::close(pipe[1]);
        throw;
    }
    ::close(pipe[1]);
    output_ = pipe[0];

    std::string line;
    while (!line.ends_with('\n')) {
        pollfd ready{.fd = output_, .events = POLLIN, .revents = 0};
        // The limit starts anew for each byte.
        const int polled = ::poll(&ready, 1, firstLineMilliseconds);
        char byte = 0;
        const ssize_t got = polled > 0 ? ::read(output_, &byte, 1) : 0;
        if (polled < 0 && errno == EINTR)
            continue;
        if (got <= 0) {
            // A timeout, an error and the end of the pipe all land here. The destructor does not
            // run when a constructor throws, so the child must be stopped first.
            const int code = stop();
            throw std::runtime_error("vorlanti-sandbox printed no first line (\"" + line +
                                     "\"); it ended with " + std::to_string(code));
        }
        line += byte;
    }
    static const std::regex form(R"(listening on (http://127\.0\.0\.1:([0-9]+)/)\n)");
    std::smatch match;
    if (!std::regex_match(line, match, form)) {
        stop();
        throw std::runtime_error("vorlanti-sandbox's first line is not the listening line: " + line);
    }
    base_ = match[1];
    port_ = std::stoi(match[2]);
}

SandboxProcess::~SandboxProcess() {
    stop();
}

Url SandboxProcess::url(std::string_view path) const {
    return *Url::parse(base_ + std::string(path));
}

int SandboxProcess::stop() {
    // Once the child is reaped its pid may belong to another process, so it is never signalled
    // again.
    if (!exitCode_ && pid_ > 0) {
        ::kill(pid_, SIGTERM);
        exitCode_ = waitFor(pid_);
    }
    if (output_ >= 0) {
        ::close(output_);
        output_ = -1;
    }
    return exitCode_.value_or(-1);
}

int SandboxProcess::exitCodeOf(const std::filesystem::path& executable,
                               const std::vector<std::string>& arguments) {
    return waitFor(spawn(executable, arguments, -1));
}

} // namespace vorlanti::test
