/*
 * Checks what Url::parse accepts and rejects, what the accessors report, and how appendingPath
 * extends a URL. Tables or literals go through parse, and the results are compared with literal
 * text. No state is shared between the tests, so they can run in any order.
 */
#include "wire/url.h"

#include <gtest/gtest.h>

namespace vorlanti {
namespace {

TEST(Url, ParsesReferencesByRfc3986) {
    struct Case {
        const char* text;
        bool parses;
        // In a row that parses, nullopt means a relative reference; in a row that does not, it is
        // a filler that is not compared.
        std::optional<std::string> scheme;
    };
    const Case cases[] = {
        {"https://vorlanti.example/api", true, "https"},
        {"HTTPS://vorlanti.example", true, "HTTPS"},
        {"ftp://files.example/a.zip", true, "ftp"},
        {"signin", true, std::nullopt},
        {"/a/b?c=d#e", true, std::nullopt},
        {"", true, std::nullopt},
        {"https://vorlanti.example/a b", false, std::nullopt},
        {"has space", false, std::nullopt},
        {"https://[::1", false, std::nullopt},
        {"http://ex%ample.com", false, std::nullopt},
        {"https://vorlanti.example/é", false, std::nullopt},
    };
    for (const auto& c : cases) {
        auto url = Url::parse(c.text);
        // EXPECT lets the later rows run after a mismatch, so the check below is needed before url
        // is dereferenced.
        EXPECT_EQ(url.has_value(), c.parses) << c.text;
        if (url) {
            EXPECT_EQ(url->absoluteString(), c.text);
            EXPECT_EQ(url->scheme(), c.scheme) << c.text;
        }
    }
}

TEST(Url, HostAndPort) {
    auto url = Url::parse("http://[::1]:8080/x");
    ASSERT_TRUE(url);
    // The brackets belong to the URL's syntax, not to the host.
    EXPECT_EQ(url->host(), "::1");
    EXPECT_EQ(url->port(), 8080);

    auto plain = Url::parse("https://Vorlanti.Example/x");
    ASSERT_TRUE(plain);
    EXPECT_EQ(plain->host(), "Vorlanti.Example");
    EXPECT_EQ(plain->port(), std::nullopt);
    // Without an authority the host is nullopt, which differs from the empty host tested below.
    EXPECT_EQ(Url::parse("relative/path")->host(), std::nullopt);
}

TEST(Url, AnEmptyHostIsPresentAndEmpty) {
    struct Case {
        const char* text;
        const char* appended;
    };
    const Case cases[] = {
        {"file:///etc/passwd", "file:///etc/passwd/x"},
        {"file://", "file:///x"},
        {"https:///x", "https:///x/x"},
        {"http://:8080/", "http://:8080/x"},
        {"http://user@/p", "http://user@/p/x"},
    };
    for (const auto& c : cases) {
        auto url = Url::parse(c.text);
        ASSERT_TRUE(url) << c.text;
        // A nullopt host would fail here, since an empty optional does not equal "".
        EXPECT_EQ(url->host(), "") << c.text;
        EXPECT_EQ(url->appendingPath("x").absoluteString(), c.appended) << c.text;
    }
    EXPECT_EQ(Url::parse("http://:8080/")->port(), 8080);
}

TEST(Url, AppendsEndpointPathsWithExactlyOneSlash) {
    struct Case {
        const char* base;
        const char* expected;
    };
    const Case cases[] = {
        {"https://vorlanti.example", "https://vorlanti.example/api/helper/plugins"},
        {"https://vorlanti.example/", "https://vorlanti.example/api/helper/plugins"},
        {"https://vorlanti.example/prefix", "https://vorlanti.example/prefix/api/helper/plugins"},
        {"https://vorlanti.example/prefix/", "https://vorlanti.example/prefix/api/helper/plugins"},
        {"http://127.0.0.1:8080", "http://127.0.0.1:8080/api/helper/plugins"},
        {"http://[::1]:8080/", "http://[::1]:8080/api/helper/plugins"},
        {"https://vorlanti.example/p/?x=1", "https://vorlanti.example/p/api/helper/plugins?x=1"},
    };
    // The path grows in front of the query: "/p/?x=1" becomes "/p/api/helper/plugins?x=1".
    for (const auto& c : cases) {
        auto base = Url::parse(c.base);
        ASSERT_TRUE(base) << c.base;
        EXPECT_EQ(base->appendingPath("api/helper/plugins").absoluteString(), c.expected) << c.base;
    }
}

} // namespace
} // namespace vorlanti
