#pragma once

#include "wire/url.h"

#include <chrono>
#include <httplib.h>
#include <stdexcept>
#include <string>
#include <thread>

namespace vorlanti::test {

// An HTTP server on 127.0.0.1 at a port the system picks, serving until it is destroyed. Handlers are set on
// `http` before `start()`.
class LocalServer {
public:
    httplib::Server http;

    void start() {
        port_ = http.bind_to_any_port("127.0.0.1");
        if (port_ <= 0) {
            throw std::runtime_error("the test server could not bind");
        }
        thread_ = std::thread([this] { http.listen_after_bind(); });
        while (!http.is_running()) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    }

    ~LocalServer() {
        http.stop();
        if (thread_.joinable()) {
            thread_.join();
        }
    }

    int port() const { return port_; }
    std::string base() const { return "http://127.0.0.1:" + std::to_string(port_); }
    Url url(const std::string& path) const { return *Url::parse(base() + path); }

private:
    int port_ = 0;
    std::thread thread_;
};

} // namespace vorlanti::test
