#pragma once

#include "wire/url.h"

#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace vorlanti {

// The proxy the user's desktop names for an address: GNOME's or KDE's proxy settings (through libproxy's
// plug-ins), the proxy environment variables, or a PAC file, whichever the desktop uses. libcurl by itself
// reads only the environment, so a proxy set in the desktop's settings would otherwise be passed by.
// Safe to use from several threads at once.
class DesktopProxy {
public:
    DesktopProxy();
    ~DesktopProxy();
    DesktopProxy(const DesktopProxy&) = delete;
    DesktopProxy& operator=(const DesktopProxy&) = delete;

    // The proxy for a request to `address`, as libcurl takes it ("http://host:port", "socks5h://host:port"),
    // or none for a direct connection. Never a proxy for a loopback address: a proxy would carry the request,
    // and the credential in it, off the computer.
    std::optional<std::string> proxyFor(const Url& address);

    // The proxy's address without the user name and password it may hold, for messages and the log.
    static std::string named(const std::string& proxy);

private:
    struct Factory;
    std::mutex mutex_;
    std::unique_ptr<Factory> factory_; // made at the first request that needs it
};

} // namespace vorlanti
