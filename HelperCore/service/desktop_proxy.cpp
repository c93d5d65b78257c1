/*
 * Asks libproxy which proxies apply to an address and settles on one that libcurl can use.
 * Loopback addresses return before libproxy is involved; other calls share one factory, created
 * and queried under the mutex. The returned list belongs to the single call, so it is read and
 * freed outside the lock.
 */
#include "service/desktop_proxy.h"

#include "service/web.h"

#include <proxy.h>
#include <string_view>

namespace vorlanti {

struct DesktopProxy::Factory {
    pxProxyFactory* factory = px_proxy_factory_new();
    ~Factory() {
        if (factory != nullptr)
            px_proxy_factory_free(factory);
    }
};

DesktopProxy::DesktopProxy() = default;
// Defaulted here because unique_ptr can only delete Factory where its definition is complete.
DesktopProxy::~DesktopProxy() = default;

std::optional<std::string> DesktopProxy::proxyFor(const Url& address) {
    if (isLoopback(address))
        return std::nullopt;
    char** proxies = nullptr;
    {
        // libproxy's factory is not documented as safe for several callers at once.
        std::lock_guard lock(mutex_);
        if (!factory_)
            factory_ = std::make_unique<Factory>();
        // A factory that could not be created stays in place, so later calls also go direct
        // without trying again.
        if (factory_->factory == nullptr)
            return std::nullopt;
        proxies = px_proxy_factory_get_proxies(factory_->factory, address.absoluteString().c_str());
    }
    // The first one libcurl can speak is taken; "direct://" first means no proxy.
    std::optional<std::string> chosen;
    // The list ends with a null pointer; entries of other schemes are passed over, and if none
    // fits the result is a direct connection.
    for (char** proxy = proxies; proxy != nullptr && *proxy != nullptr; ++proxy) {
        const std::string_view candidate = *proxy;
        if (candidate.starts_with("direct://"))
            break;
        if (candidate.starts_with("http://") || candidate.starts_with("https://") ||
            candidate.starts_with("socks4://") || candidate.starts_with("socks5://")) {
            chosen = std::string(candidate);
            break;
        }
        if (candidate.starts_with("socks://")) {
            // GNOME's SOCKS host: version 5, the names resolved by the proxy as a browser does.
            chosen = "socks5h://" + std::string(candidate.substr(std::string_view("socks://").size()));
            break;
        }
    }
    // By now chosen holds its own copy of the text, so freeing the list cannot invalidate it.
    if (proxies != nullptr)
        px_proxy_factory_free_proxies(proxies);
    return chosen;
}

std::string DesktopProxy::named(const std::string& proxy) {
    const std::size_t scheme = proxy.find("://");
    const std::size_t start = scheme == std::string::npos ? 0 : scheme + 3;
    const std::size_t at = proxy.find('@', start);
    const std::size_t slash = proxy.find('/', start);
    // An '@' after the first slash is part of the path, not the end of a login, so the text stays
    // unchanged.
    if (at == std::string::npos || (slash != std::string::npos && slash < at))
        return proxy;
    return proxy.substr(0, start) + proxy.substr(at + 1);
}

} // namespace vorlanti
