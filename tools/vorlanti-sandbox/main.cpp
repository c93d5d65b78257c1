// vorlanti-sandbox: a local stand-in for the Vorlanti service, for tests, demos and trying the helper without
// the real service. It serves plain HTTP on 127.0.0.1 only.
//
//   vorlanti-sandbox --bundles DIR --cert LEAF.pem --key KEY.pem [--chain CHAIN.pem] [--port N]
//   [--auto-approve]
//   vorlanti-sandbox --help | --version
//
// The first line it prints is "listening on http://127.0.0.1:PORT/"; with no port, or port 0, the system
// picks a free one. It serves until SIGINT or SIGTERM and then exits 0.

#include "common/command_line.h"
#include "sandbox.h"

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <httplib.h>
#include <iostream>
#include <map>
#include <optional>
#include <pthread.h>
#include <span>
#include <stdexcept>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

namespace {

namespace fs = std::filesystem;
using namespace vorlanti;

constexpr int exitFailed = 1;
constexpr int exitUsage = 2;

constexpr const char* usageText = "usage: vorlanti-sandbox --bundles DIR --cert LEAF.pem --key KEY.pem "
                                  "[--chain CHAIN.pem] [--port N] [--auto-approve]\n"
                                  "       vorlanti-sandbox --help | --version\n";

using tools::Arguments;
using tools::UsageError;

const tools::Option options[] = {
    {.name = "--bundles", .required = true},
    {.name = "--cert", .required = true},
    {.name = "--key", .required = true},
    {.name = "--chain"},
    {.name = "--port"},
    {.name = "--auto-approve", .takesValue = false},
};

std::optional<std::string> option(const Arguments& arguments, const std::string& name) {
    return arguments.value(name);
}

int port(const Arguments& arguments) {
    const std::optional<std::string> text = option(arguments, "--port");
    if (!text)
        return 0;
    if (text->empty() || text->size() > 5 || text->find_first_not_of("0123456789") != std::string::npos)
        throw UsageError("--port must be a number from 0 to 65535");
    const int value = std::stoi(*text);
    if (value > 65535)
        throw UsageError("--port must be a number from 0 to 65535");
    return value;
}

int run(const Arguments& arguments) {
    const int wanted = port(arguments);
    std::error_code error;
    const fs::path bundles = fs::canonical(*option(arguments, "--bundles"), error);
    if (error || !fs::is_directory(bundles))
        throw std::runtime_error(*option(arguments, "--bundles") + ": not a folder");
    const std::optional<std::string> chain = option(arguments, "--chain");
    BundleSigner signer = BundleSigner::fromFiles(*option(arguments, "--cert"), *option(arguments, "--key"),
                                                  chain ? std::optional<fs::path>(*chain) : std::nullopt);

    // SIGINT and SIGTERM are taken by one waiting thread, so that stopping is an ordinary call rather than
    // work inside a signal handler. Blocked before any thread starts, so every thread inherits the mask.
    sigset_t stopping;
    sigemptyset(&stopping);
    sigaddset(&stopping, SIGINT);
    sigaddset(&stopping, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stopping, nullptr);
    // A client that hangs up early must not end the process through a write to its socket.
    std::signal(SIGPIPE, SIG_IGN);

    httplib::Server http;
    // The library's default also sets SO_REUSEPORT, with which a second sandbox on a taken port would listen
    // beside the first and the two would answer in turn, each from its own state. SO_REUSEADDR alone still
    // lets a port be taken again while closed connections of an earlier run linger, but never while it
    // listens.
    http.set_socket_options([](socket_t socket) {
        const int yes = 1;
        ::setsockopt(socket, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    });
    int bound = wanted;
    if (wanted == 0) {
        bound = http.bind_to_any_port("127.0.0.1");
        if (bound <= 0)
            throw std::runtime_error("cannot listen on 127.0.0.1");
    } else if (!http.bind_to_port("127.0.0.1", wanted)) {
        throw std::runtime_error("cannot listen on 127.0.0.1:" + std::to_string(wanted) +
                                 " (is another program listening on that port?)");
    }
    const std::string base = "http://127.0.0.1:" + std::to_string(bound) + "/";
    Sandbox sandbox(
        Sandbox::Settings{.base = base, .bundles = bundles, .autoApprove = arguments.has("--auto-approve")},
        std::move(signer));
    sandbox.serve(http);

    std::atomic<bool> asked{false};
    std::atomic<bool> ended{false};
    std::thread waiter([&] {
        int signal = 0;
        sigwait(&stopping, &signal);
        asked = true;
        // The server ignores a stop before its accept loop runs, and a signal can come that early.
        while (!http.is_running() && !ended)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        http.stop();
    });
    // The socket already listens, so a client that reads this line can connect at once.
    std::cout << "listening on " << base << std::endl;
    const bool served = http.listen_after_bind();
    ended = true;
    if (!asked)
        ::kill(::getpid(), SIGTERM); // listening ended on its own: wake the waiter so that it can be joined
    waiter.join();
    if (!served)
        throw std::runtime_error("stopped accepting connections");
    return 0;
}

} // namespace

int main(int argc, char** argv) {
    try {
        const Arguments arguments =
            tools::parseArguments(std::span<char* const>(argv + 1, argc - 1), options, 0);
        if (arguments.help) {
            std::cout << "vorlanti-sandbox: a local stand-in for the Vorlanti service on 127.0.0.1\n"
                      << usageText;
            return 0;
        }
        if (arguments.version) {
            tools::printVersion("vorlanti-sandbox");
            return 0;
        }
        return run(arguments);
    } catch (const UsageError& error) {
        std::cerr << "vorlanti-sandbox: " << error.what() << '\n' << usageText;
        return exitUsage;
    } catch (const std::exception& error) {
        std::cerr << "vorlanti-sandbox: " << error.what() << '\n';
        return exitFailed;
    }
}
