#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace vorlanti {

// A URL reference as RFC 3986 defines it: absolute ("https://host/path") or relative ("path/x", "#frag").
// The text is kept exactly as it was given; parsing only checks it and notes where its parts lie.
class Url {
public:
    // The reference, or nothing when the text is not a valid RFC 3986 URI reference (one holding a space,
    // for example).
    static std::optional<Url> parse(std::string_view text);

    // The reference's text as given.
    const std::string& absoluteString() const { return text_; }

    // The scheme as written ("HTTPS" stays upper case), or nothing for a relative reference.
    std::optional<std::string> scheme() const;

    // The host as written, without the brackets of an IP literal; nothing when there is no authority.
    std::optional<std::string> host() const;

    // The port as written, or nothing when the reference names none.
    std::optional<int> port() const;

    // This address with `path` appended as further path components: exactly one slash between them whether
    // or not this address ends in one, any path prefix kept in front, and the query or fragment (if any)
    // kept after.
    Url appendingPath(std::string_view path) const;

    bool operator==(const Url& other) const { return text_ == other.text_; }

private:
    struct Range {
        std::size_t first = 0;
        std::size_t length = 0;
    };

    std::string text_;
    std::optional<Range> scheme_;
    std::optional<Range> host_;
    std::optional<Range> port_;
    std::size_t pathEnd_ = 0; // where the query or fragment starts, or the end of the text
};

} // namespace vorlanti
