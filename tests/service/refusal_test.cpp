/*
 * Pins how a Refusal splits the service's text into a message and an optional link, and how a
 * ServerError describes and compares itself. The two parsing tests run tables of input and
 * expected result, with a new Refusal per row. The last test feeds a Refusal into a ServerError,
 * so the shortened message is also checked where it surfaces as an error description.
 */
#include "service/refusal.h"
#include "service/server_error.h"

#include <gtest/gtest.h>

namespace vorlanti {
namespace {

// A code is lowercase words joined by single hyphens, then a colon and a space. A capital, digit,
// underscore or stray hyphen keeps the text whole, and "code: code: twice" loses just its first
// code.
TEST(Refusal, DropsOnlyAWellFormedLeadingCode) {
    const std::pair<const char*, const char*> cases[] = {
        {"device-limit: Too many computers.", "Too many computers."},
        {"denied: No.", "No."},
        {"a-b-c: x", "x"},
        {"Device-limit: Too many.", "Device-limit: Too many."},
        {"device_limit: Too many.", "device_limit: Too many."},
        {"limit2: Too many.", "limit2: Too many."},
        {"device-: Too many.", "device-: Too many."},
        {"device--limit: x", "device--limit: x"},
        {"-device: x", "-device: x"},
        {"device-limit:Too many.", "device-limit:Too many."},
        {"device-limit : x", "device-limit : x"},
        {": x", ": x"},
        {"denied: ", ""},
        {"code: code: twice", "code: twice"},
        {"", ""},
    };
    for (const auto& [text, message] : cases) {
        Refusal refusal(text);
        EXPECT_EQ(refusal.message, message) << text;
    }
}

TEST(Refusal, TakesTheFirstWebAddressOnly) {
    const std::pair<const char*, std::optional<std::string>> cases[] = {
        {"See https://vorlanti.example/devices.", "https://vorlanti.example/devices"},
        {"Go (at https://vorlanti.example/help).", "https://vorlanti.example/help"},
        {"Links: http://a.example/x;, https://b.example", "http://a.example/x"},
        {"limit: remove one at https://vorlanti.example/d", "https://vorlanti.example/d"},
        {"Two: https://a.example/1 https://b.example/2", "https://a.example/1"},
        {"Bad first: https://a.example/{x} https://b.example/2", std::nullopt},
        {"Bracketed (https://a.example/x)", std::nullopt},
        {"Shouting HTTPS://a.example/x", std::nullopt},
        {"ftp://a.example/x is not a page", std::nullopt},
        {"Tab\thttps://a.example/x", std::nullopt},
        {"No address at all.", std::nullopt},
        {"  spaced   https://a.example/s  ", "https://a.example/s"},
        {"https://.);", "https://"},
    };
    for (const auto& [text, link] : cases) {
        Refusal refusal(text);
        std::optional<std::string> got;
        if (refusal.link) {
            got = refusal.link->absoluteString();
        }
        EXPECT_EQ(got, link) << text;
    }
}

TEST(ServerError, DescribesEachCase) {
    EXPECT_EQ(ServerError::status(500).errorDescription(), "the server answered HTTP status 500");
    EXPECT_STREQ(ServerError::status(404).what(), "the server answered HTTP status 404");
    EXPECT_EQ(ServerError::signedOut(Refusal("gone: This computer was removed.")).errorDescription(),
              "This computer was removed.");
    EXPECT_EQ(ServerError::notAWebPage(*Url::parse("ftp://files.example/signin")).errorDescription(),
              "the server named ftp://files.example/signin as its sign-in page, which is not a web address");

    EXPECT_EQ(ServerError::status(500), ServerError::status(500));
    EXPECT_NE(ServerError::status(500), ServerError::status(501));
    // A plain 401 status and a sign-out stay distinct values, so callers can tell them apart.
    EXPECT_NE(ServerError::status(401), ServerError::signedOut(Refusal("sign in again")));
}

} // namespace
} // namespace vorlanti
