#include "base/utf8.h"

#include <gtest/gtest.h>

namespace vorlanti {
namespace {

const std::string fffd = "\xEF\xBF\xBD";

TEST(Utf8, DecodesStrictlyReplacingEachMaximalBadSubsequence) {
    struct Case {
        std::string bytes;
        std::string text;
    };
    const Case cases[] = {
        {"Foo.component/Info.plist", "Foo.component/Info.plist"},
        {"caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x8E\xB9", "caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x8E\xB9"},
        {"bad\xFFname", "bad" + fffd + "name"},
        {"\x80x", fffd + "x"},
        // Overlong forms of '.' and '/' must never come out as those characters.
        {"\xC0\xAE\xC0\xAE/x", fffd + fffd + fffd + fffd + "/x"},
        {"\xC1\xAF", fffd + fffd},
        {"\xE0\x80\xAE", fffd + fffd + fffd},
        {"\xF0\x80\x80\xAF", fffd + fffd + fffd + fffd},
        // A surrogate and a value past U+10FFFF.
        {"\xED\xA0\x80", fffd + fffd + fffd},
        {"\xF4\x90\x80\x80", fffd + fffd + fffd + fffd},
        {"\xF5\x80", fffd + fffd},
        // A sequence cut short is one replacement; the byte that cut it is read afresh.
        {"\xE2\x82", fffd},
        {"\xE2\x82"
         "A",
         fffd + "A"},
        {"\xF0\x9F\x8E/", fffd + "/"},
        {"\xC2", fffd},
    };
    for (const Case& c : cases)
        EXPECT_EQ(decodeUtf8(c.bytes), c.text) << testing::PrintToString(c.bytes);
}

} // namespace
} // namespace vorlanti
