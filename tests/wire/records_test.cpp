/*
 * Pins the JSON that passes between the helper and its server: how keys become field names, how
 * answers decode into records, and the exact text of requests. Good bodies are compared with the
 * expected values; bad ones go through a template that returns the key path carried by the
 * DecodingError. An empty path means that the body as a whole could not be read. The later tests
 * cover extreme input, repeated keys and the encoding of what is sent.
 */
#include "base/hex.h"
#include "wire/json_reading.h"
#include "wire/records.h"
#include "wire/request_bodies.h"

#include <array>
#include <gtest/gtest.h>

namespace vorlanti {
namespace {

// For literals known to parse: the result is dereferenced without a check.
Url url(const char* text) {
    return *Url::parse(text);
}

// Runs `decode` and returns the key the decoding error names, or "(decoded)" when it did not fail.
template <class T>
std::string failingKey(const std::string& body) {
    // Only DecodingError is caught, so any other exception fails the test. The brackets keep
    // "(decoded)" apart from a key path, and also from "", which is a real answer.
    try {
        decode<T>(body);
        return "(decoded)";
    } catch (const DecodingError& error) {
        return error.key();
    }
}

TEST(KeyConversion, FollowsTheSnakeCaseRules) {
    // Underscores at either end stay, those between words go however many there are, the first
    // word becomes lower case and later ones get a capital: "__a__b__" keeps both outer pairs and
    // becomes "__aB__". A key with no underscore between words is left as it is, so "buildId" does
    // not turn into "buildid" and "_Build" keeps its capital.
    const std::pair<const char*, const char*> cases[] = {
        {"build_id", "buildId"},
        {"buildId", "buildId"},
        {"Build_Id", "buildId"},
        {"BUILD_ID", "buildId"},
        {"verification_uri_complete", "verificationUriComplete"},
        {"_build_id_", "_buildId_"},
        {"__a__b__", "__aB__"},
        {"build__id", "buildId"},
        {"_Build", "_Build"},
        {"plain", "plain"},
        {"_", "_"},
        {"___", "___"},
        {"", ""},
    };
    for (const auto& [key, expected] : cases) {
        EXPECT_EQ(convertFromSnakeCase(key), expected) << key;
    }
}

TEST(Holdings, DecodesAFullBody) {
    auto holdings = decode<Holdings>(R"({
        "version": "v7",
        "plugins": [{"plugin_id": "p1", "name": "Tape Echo", "manufacturer_code": "Vorl",
                     "plugin_code": "TpEc", "build_id": "b1",
                     "downloads": {"au": "https://cdn.example/a.zip", "vst3": "https://cdn.example/v.zip",
                                   "odd_key": "rel/ative"}}],
        "withdrawn": [{"plugin_id": "p2", "build_id": "b0", "reason": "It crashed."}],
        "unknown_field": {"deep": [1, 2, 3]}
    })");
    // The keys inside `downloads` are data, not field names: "odd_key" stays as written, while
    // "plugin_id" fills pluginId. The unknown field is skipped with all it contains, and a
    // relative address is accepted.
    const Holdings expected{
        .version = "v7",
        .plugins = {HeldPlugin{.pluginId = "p1",
                               .name = "Tape Echo",
                               .manufacturerCode = "Vorl",
                               .pluginCode = "TpEc",
                               .buildId = "b1",
                               .downloads = {{"au", url("https://cdn.example/a.zip")},
                                             {"vst3", url("https://cdn.example/v.zip")},
                                             {"odd_key", url("rel/ative")}}}},
        .withdrawn = {WithdrawnBuild{.pluginId = "p2", .buildId = "b0", .reason = "It crashed."}},
    };
    EXPECT_EQ(holdings, expected);
    EXPECT_EQ(holdings.plugins[0].displayName(), "Tape Echo");
    // The withdrawn entry came without a name, so a general one stands in.
    EXPECT_EQ(holdings.withdrawn[0].displayName(), "A plugin");
}

TEST(Holdings, AcceptsEveryKeyFormThatConvertsToTheField) {
    for (const char* key : {"build_id", "buildId", "Build_Id"}) {
        // The body also leaves out the name and both codes, which shows that they are optional,
        // unlike the build id.
        std::string body = std::string(R"({"version":"v","plugins":[{"plugin_id":"p",")") + key +
                           R"(":"b","downloads":{}}]})";
        auto holdings = decode<Holdings>(body);
        EXPECT_EQ(holdings.plugins.at(0).buildId, "b") << key;
        EXPECT_TRUE(holdings.plugins.at(0).downloads.empty());
    }
}

TEST(Holdings, WithdrawnMayBeMissingOrNull) {
    for (const char* tail : {"", R"(,"withdrawn":null)", R"(,"withdrawn":[])"}) {
        auto holdings = decode<Holdings>(std::string(R"({"version":"v","plugins":[])") + tail + "}");
        EXPECT_TRUE(holdings.withdrawn.empty()) << tail;
    }
}

TEST(Holdings, ABrokenBodyFailsWholeAndNamesTheKey) {
    // An absent key is reported under its wire name, "build_id", but one with a wrong value as the
    // body spells it, "buildId". Positions count from zero, and one bad entry spoils the whole
    // body: the case ending in "plugins[1].downloads.au" has a perfectly good first plug-in.
    const std::pair<const char*, const char*> cases[] = {
        {R"({"plugins":[]})", "version"},
        {R"({"version":null,"plugins":[]})", "version"},
        {R"({"version":5,"plugins":[]})", "version"},
        {R"({"version":"v"})", "plugins"},
        {R"({"version":"v","plugins":{}})", "plugins"},
        {R"({"version":"v","plugins":[],"withdrawn":{}})", "withdrawn"},
        {R"({"version":"v","plugins":[{"plugin_id":"p","downloads":{}}]})", "plugins[0].build_id"},
        {R"({"version":"v","plugins":[{"plugin_id":"p","buildId":7,"downloads":{}}]})", "plugins[0].buildId"},
        {R"({"version":"v","plugins":[{"plugin_id":"p","build_id":"b","name":3,"downloads":{}}]})",
         "plugins[0].name"},
        {R"({"version":"v","plugins":[{"plugin_id":"p","build_id":"b","downloads":{"au":"https://a/ok.zip"}},
            {"plugin_id":"q","build_id":"c","downloads":{"au":"https://a/not a url.zip"}}]})",
         "plugins[1].downloads.au"},
        {R"({"version":"v","plugins":[{"plugin_id":"p","build_id":"b","downloads":{"au":null}}]})",
         "plugins[0].downloads.au"},
        {R"({"version":"v","plugins":[{"plugin_id":"p","build_id":"b","downloads":[]}]})",
         "plugins[0].downloads"},
        {R"({"version":"v","plugins":[],"withdrawn":[{"plugin_id":"p","build_id":"b"}]})",
         "withdrawn[0].reason"},
        {R"({"version":"v","plugins":["x"]})", "plugins[0]"},
        {R"([1,2])", ""},
        {R"("text")", ""},
        {"", ""},
        {"{", ""},
    };
    for (const auto& [body, key] : cases) {
        EXPECT_EQ(failingKey<Holdings>(body), key) << body;
    }
}

TEST(SignInCode, ReadsWholeNumbersOnly) {
    // `interval` is pasted in as raw JSON, so a case can supply any kind of value, including a
    // quoted one.
    auto body = [](const std::string& interval) {
        return R"({"device_code":"d","user_code":"ABCD-EFGH","verification_uri_complete":"https://v.example/x?c=1",
                   "verification_uri":"ignored","expires_in":900,"interval":)" +
               interval + "}";
    };
    EXPECT_EQ(decode<SignInCode>(body("5")).interval, 5);
    // What counts is the value, not the notation: 5.0 and 1e2 are whole numbers and decode to 5
    // and 100.
    EXPECT_EQ(decode<SignInCode>(body("5.0")).interval, 5);
    EXPECT_EQ(decode<SignInCode>(body("-9223372036854775808")).interval, INT64_MIN);
    EXPECT_EQ(decode<SignInCode>(body("9223372036854775807")).interval, INT64_MAX);
    EXPECT_EQ(decode<SignInCode>(body("1e2")).interval, 100);
    // 9223372036854775808 is one more than INT64_MAX. It and the larger exponents must be refused
    // before conversion, since casting a floating-point value out of range to an integer is
    // undefined.
    for (const char* bad : {"5.5", "\"5\"", "true", "null", "9223372036854775808", "1e19", "-1e300", "[5]"}) {
        EXPECT_EQ(failingKey<SignInCode>(body(bad)), "interval") << bad;
    }

    auto code = decode<SignInCode>(body("5"));
    EXPECT_EQ(code, (SignInCode{.deviceCode = "d",
                                .userCode = "ABCD-EFGH",
                                .verificationUriComplete = url("https://v.example/x?c=1"),
                                .expiresIn = 900,
                                .interval = 5}));
}

TEST(SignInCode, ARelativeSignInPageDecodes) {
    auto code = decode<SignInCode>(
        R"({"device_code":"d","user_code":"u","verification_uri_complete":"signin","expires_in":1,"interval":1})");
    // Decoding does not insist on an absolute address, so code that uses this page cannot count on
    // a scheme being there.
    EXPECT_EQ(code.verificationUriComplete.scheme(), std::nullopt);
}

TEST(SmallBodies, DecodeWithTheirPresenceRules) {
    EXPECT_EQ(decode<ThisComputer>(R"({"computer_id":"c","name":"Studio"})"),
              (ThisComputer{.computerId = "c", .name = "Studio"}));
    EXPECT_EQ(
        decode<ThisComputer>(R"({"computer_id":"c","name":"Studio","account":"ana@example.com"})").account,
        "ana@example.com");
    // A computer must have a name, whereas its account, absent from the first body above, may be
    // left out.
    EXPECT_EQ(failingKey<ThisComputer>(R"({"computer_id":"c"})"), "name");

    EXPECT_EQ(decode<Token>(R"({"access_token":"secret","token_type":"Bearer"})").accessToken, "secret");
    EXPECT_EQ(failingKey<Token>(R"({"token":"x"})"), "access_token");

    auto pending = decode<TokenError>(R"({"error":"authorization_pending"})");
    EXPECT_EQ(pending.error, "authorization_pending");
    EXPECT_EQ(pending.errorDescription, std::nullopt);
    EXPECT_EQ(decode<TokenError>(R"({"error":"x","error_description":"why"})").errorDescription, "why");

    EXPECT_EQ(decode<Detail>(R"({"detail":"nope"})").detail, "nope");
}

TEST(HostileBodies, FailWithoutCrashing) {
    // A parser that calls itself once per level could run out of stack at 100000 levels. The
    // second body hides the same nesting under an unknown key, so skipping a value has to
    // withstand it too.
    std::string deep(100000, '[');
    deep += std::string(100000, ']');
    std::string deepInside =
        R"({"version":"v","plugins":[],"x":)" + std::string(100000, '[') + std::string(100000, ']') + "}";
    // The byte 0xff never occurs in UTF-8, and 0xc0 0xaf is a forbidden two-byte spelling of "/".
    // Both fail the whole body, so the path is empty although the bytes sit in "version".
    std::string invalidUtf8 = "{\"version\":\"\xff\xfe\",\"plugins\":[]}";
    std::string overlong = "{\"version\":\"\xc0\xaf\",\"plugins\":[]}";
    for (const std::string& body : {deep, deepInside, invalidUtf8, overlong}) {
        EXPECT_EQ(failingKey<Holdings>(body), "") << body.substr(0, 40);
    }

    // A huge string is only a large value; it decodes.
    std::string huge(8 << 20, 'a');
    // 8 << 20 is 8388608 bytes. Comparing the sizes shows that nothing was cut off.
    EXPECT_EQ(decode<Holdings>(R"({"version":")" + huge + R"(","plugins":[]})").version.size(), huge.size());
}

TEST(JsonBodies, ARepeatedKeyKeepsItsFirstPlaceAndTakesTheLaterValue) {
    // Small objects and large ones (which are searched through an index) alike.
    for (int filler : {0, 40}) {
        std::string body = R"({"a":1,)";
        for (int i = 0; i < filler; ++i) {
            body += "\"k" + std::to_string(i) + "\":" + std::to_string(i) + ",";
        }
        body += R"("b":2,"a":3})";
        Json parsed = parseBody(body);
        // With 40 fillers the keys are k0 to k39, "a" and "b", 42 in all: the second "a" adds no
        // entry.
        ASSERT_EQ(parsed.size(), static_cast<std::size_t>(filler + 2)) << filler;
        EXPECT_EQ(parsed.begin().key(), "a") << filler;
        EXPECT_EQ(parsed.begin().value(), 3) << filler;
        // "b" is still last, so the later "a" changed the value in its old place and did not move
        // to the end.
        EXPECT_EQ((--parsed.end()).key(), "b") << filler;
    }
    // The same through the reading rules: two spellings of one field, the later one wins.
    EXPECT_EQ(decode<Detail>(R"({"detail":"first","detail":"second"})").detail, "second");
}

TEST(JsonBodies, OnlyOneObjectIsABody) {
    struct Case {
        const char* body;
        const char* message;
    };
    // The two messages separate valid JSON of the wrong kind from text that is not JSON. "{} {}"
    // belongs to the second: whatever follows the first object spoils the body.
    const Case cases[] = {
        {"[{},{}]", "is not a JSON object"},
        {"\"text\"", "is not a JSON object"},
        {"{} {}", "is not valid JSON"},
        {"{\"a\":[1,{\"b\":}]}", "is not valid JSON"},
        {"", "is not valid JSON"},
    };
    for (const auto& c : cases) {
        try {
            parseBody(c.body);
            // Reached only when nothing was thrown; without it a body that wrongly parses would
            // pass unnoticed.
            ADD_FAILURE() << c.body;
        } catch (const DecodingError& error) {
            EXPECT_EQ(error.what(), std::string("the server's answer could not be read: the body ") + c.message)
                << c.body;
        }
    }
    Json nested = parseBody(R"({"a":[1,{"b":[true,null,"x",-2,1.5]}],"c":{}})");
    // Writing the value out gives the input back byte for byte, so key order, nesting and the
    // difference between -2 and 1.5 survive.
    EXPECT_EQ(nested.dump(), R"({"a":[1,{"b":[true,null,"x",-2,1.5]}],"c":{}})");
}

TEST(RequestBodies, AreCompactJson) {
    EXPECT_EQ(signInCodeBody("hw-1", "Ana's \"Mac\""), R"({"hardware_id":"hw-1","name":"Ana's \"Mac\""})");
    EXPECT_EQ(tokenPollBody("dev"), R"({"device_code":"dev"})");
    // The ids go out in the order given, repeats included; nothing is sorted or merged.
    EXPECT_EQ(installsBody({"b2", "b1", "b2"}), R"({"build_ids":["b2","b1","b2"]})");
    EXPECT_EQ(installsBody({}), R"({"build_ids":[]})");
    EXPECT_EQ(signInCodeBody("h", "Café"), "{\"hardware_id\":\"h\",\"name\":\"Caf\xc3\xa9\"}");
    // Invalid UTF-8 in our own text throws std::invalid_argument, so callers cannot rely on
    // catching DecodingError here.
    EXPECT_THROW(signInCodeBody("h", "bad \xff name"), std::invalid_argument);
}

TEST(RequestBodies, PushTokenIsLowerCaseHexTwoDigitsPerByte) {
    // 0x00 and 0x0a show the leading zero: without it the five bytes would give fewer than ten
    // digits and could not be told apart again. 0xAB shows that letters come out in lower case.
    const std::array<std::uint8_t, 5> token{0x00, 0x0a, 0xff, 0x10, 0xAB};
    EXPECT_EQ(lowerHex(token), "000aff10ab");
    EXPECT_EQ(pushTokenBody(token), R"({"token":"000aff10ab"})");
    EXPECT_EQ(lowerHex({}), "");
}

} // namespace
} // namespace vorlanti
