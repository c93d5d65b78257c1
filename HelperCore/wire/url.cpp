#include "wire/url.h"

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <stdexcept>
#include <uriparser/Uri.h>

namespace vorlanti {

std::optional<Url> Url::parse(std::string_view text) {
    UriUriA uri;
    const char* errorPos = nullptr;
    const char* first = text.data();
    const char* afterLast = text.data() + text.size();
    if (text.empty()) {
        // uriparser needs a valid pointer pair even for the empty reference.
        first = afterLast = "";
    }
    if (uriParseSingleUriExA(&uri, first, afterLast, &errorPos) != URI_SUCCESS) {
        return std::nullopt;
    }

    Url url;
    url.text_ = std::string(text);
    // A part uriparser found empty (the host of "file:///x") may point at a static empty text of its own
    // rather than into ours, so positions are only taken from pointers that lie within the text; pointers into
    // different objects must not be subtracted.
    const auto begin = reinterpret_cast<std::uintptr_t>(first);
    const auto end = reinterpret_cast<std::uintptr_t>(afterLast);
    auto offset = [&](const char* p) -> std::optional<std::size_t> {
        auto at = reinterpret_cast<std::uintptr_t>(p);
        if (p == nullptr || at < begin || at > end) {
            return std::nullopt;
        }
        return static_cast<std::size_t>(at - begin);
    };
    auto range = [&](const UriTextRangeA& r) -> std::optional<Range> {
        auto from = offset(r.first);
        auto to = offset(r.afterLast);
        if (!from || !to || *to < *from) {
            return std::nullopt;
        }
        return Range{*from, *to - *from};
    };
    url.scheme_ = range(uri.scheme);
    url.host_ = range(uri.hostText);
    if (!url.host_ && uri.hostText.first != nullptr) {
        // An empty host: it stands where the authority's host would, after "//" and any user information.
        std::size_t at = url.scheme_ ? url.scheme_->first + url.scheme_->length + 1 : 0;
        if (url.text_.compare(at, 2, "//") == 0) {
            at += 2;
        }
        if (auto user = range(uri.userInfo)) {
            at = user->first + user->length + 1;
        }
        url.host_ = Range{std::min(at, url.text_.size()), 0};
    }
    url.port_ = range(uri.portText);
    if (url.port_ && url.port_->length == 0) {
        url.port_.reset(); // "host:" names no port
    }
    url.pathEnd_ = url.text_.find_first_of("?#");
    if (url.pathEnd_ == std::string::npos) {
        url.pathEnd_ = url.text_.size();
    }
    uriFreeUriMembersA(&uri);
    return url;
}

std::optional<std::string> Url::scheme() const {
    if (!scheme_) {
        return std::nullopt;
    }
    return text_.substr(scheme_->first, scheme_->length);
}

std::optional<std::string> Url::host() const {
    if (!host_) {
        return std::nullopt;
    }
    return text_.substr(host_->first, host_->length);
}

std::optional<int> Url::port() const {
    if (!port_) {
        return std::nullopt;
    }
    int value = 0;
    const char* begin = text_.data() + port_->first;
    const char* end = begin + port_->length;
    auto [ptr, ec] = std::from_chars(begin, end, value);
    if (ec != std::errc() || ptr != end) {
        return std::nullopt; // too large to be a port
    }
    return value;
}

Url Url::appendingPath(std::string_view path) const {
    std::string_view head = std::string_view(text_).substr(0, pathEnd_);
    std::string_view tail = std::string_view(text_).substr(pathEnd_);
    std::size_t authorityEnd =
        host_ ? (port_ ? port_->first + port_->length : host_->first + host_->length) : 0;
    if (host_ && text_.compare(authorityEnd, 1, "]") == 0) {
        ++authorityEnd; // the closing bracket of an IP literal
    }
    while (head.size() > authorityEnd && head.ends_with('/')) {
        head.remove_suffix(1);
    }
    while (path.starts_with('/')) {
        path.remove_prefix(1);
    }

    std::string joined;
    joined.reserve(head.size() + 1 + path.size() + tail.size());
    joined.append(head).append("/").append(path).append(tail);
    auto result = parse(joined);
    if (!result) {
        throw std::invalid_argument("the path \"" + std::string(path) + "\" cannot be appended to " + text_);
    }
    return *result;
}

} // namespace vorlanti
