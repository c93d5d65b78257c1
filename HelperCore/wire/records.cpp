/*
 * Maps JSON objects onto the wire records, each read naming its fields in camel case, so
 * "pluginId" matches the body's "plugin_id". decode starts at the body's root, and FieldReader's
 * array calls come back to read for nested records. A required field that is missing or null
 * throws DecodingError. The initialisers run in declaration order, so with two bad fields the
 * error names the earlier one.
 */
#include "wire/records.h"

#include "wire/json_reading.h"

namespace vorlanti {

HeldPlugin HeldPlugin::read(const FieldReader& fields) {
    return HeldPlugin{
        .pluginId = fields.string("pluginId"),
        .name = fields.optionalString("name"),
        .manufacturerCode = fields.optionalString("manufacturerCode"),
        .pluginCode = fields.optionalString("pluginCode"),
        .buildId = fields.string("buildId"),
        .downloads = fields.urlMap("downloads"),
    };
}

WithdrawnBuild WithdrawnBuild::read(const FieldReader& fields) {
    return WithdrawnBuild{
        .pluginId = fields.string("pluginId"),
        .name = fields.optionalString("name"),
        .manufacturerCode = fields.optionalString("manufacturerCode"),
        .pluginCode = fields.optionalString("pluginCode"),
        .buildId = fields.string("buildId"),
        .reason = fields.string("reason"),
    };
}

// Without "plugins" the read throws, but a missing or null "withdrawn" counts as an empty list.
// Elements get no such leniency: a third withdrawn build with no reason fails the whole body, with
// "withdrawn[2].reason" as the key.
Holdings Holdings::read(const FieldReader& fields) {
    return Holdings{
        .version = fields.string("version"),
        .plugins = fields.array<HeldPlugin>("plugins"),
        .withdrawn =
            fields.optionalArray<WithdrawnBuild>("withdrawn").value_or(std::vector<WithdrawnBuild>{}),
    };
}

SignInCode SignInCode::read(const FieldReader& fields) {
    return SignInCode{
        .deviceCode = fields.string("deviceCode"),
        .userCode = fields.string("userCode"),
        .verificationUriComplete = fields.url("verificationUriComplete"),
        .expiresIn = fields.integer("expiresIn"),
        .interval = fields.integer("interval"),
    };
}

ThisComputer ThisComputer::read(const FieldReader& fields) {
    return ThisComputer{
        .computerId = fields.string("computerId"),
        .name = fields.string("name"),
        .account = fields.optionalString("account"),
    };
}

Token Token::read(const FieldReader& fields) {
    return Token{.accessToken = fields.string("accessToken")};
}

TokenError TokenError::read(const FieldReader& fields) {
    return TokenError{.error = fields.string("error"),
                      .errorDescription = fields.optionalString("errorDescription")};
}

Detail Detail::read(const FieldReader& fields) {
    return Detail{.detail = fields.string("detail")};
}

} // namespace vorlanti
