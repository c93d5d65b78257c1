#pragma once

#include "wire/url.h"

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace vorlanti {

class FieldReader;

// One plug-in the account holds, in the build that should be installed.
struct HeldPlugin {
    std::string pluginId;
    std::optional<std::string> name;
    std::optional<std::string> manufacturerCode;
    std::optional<std::string> pluginCode;
    std::string buildId;
    // Format name ("au", "vst3") to the address of that format's zip archive.
    std::map<std::string, Url> downloads;

    std::string displayName() const { return name.value_or("A plugin"); }

    static HeldPlugin read(const FieldReader& fields);
    bool operator==(const HeldPlugin&) const = default;
};

// A build the service has withdrawn and that must leave this computer.
struct WithdrawnBuild {
    std::string pluginId;
    std::optional<std::string> name;
    std::optional<std::string> manufacturerCode;
    std::optional<std::string> pluginCode;
    std::string buildId;
    std::string reason;

    std::string displayName() const { return name.value_or("A plugin"); }

    static WithdrawnBuild read(const FieldReader& fields);
    bool operator==(const WithdrawnBuild&) const = default;
};

// The account's plug-ins as the service lists them. `version` is opaque: it is only ever sent back.
struct Holdings {
    std::string version;
    std::vector<HeldPlugin> plugins;
    std::vector<WithdrawnBuild> withdrawn;

    static Holdings read(const FieldReader& fields);
    bool operator==(const Holdings&) const = default;
};

// A device sign-in code.
struct SignInCode {
    std::string deviceCode;
    std::string userCode;
    Url verificationUriComplete;
    std::int64_t expiresIn = 0; // seconds
    std::int64_t interval = 0;  // seconds between two polls

    static SignInCode read(const FieldReader& fields);
    bool operator==(const SignInCode&) const = default;
};

// The service's record of this computer.
struct ThisComputer {
    std::string computerId;
    std::string name;
    std::optional<std::string> account;

    static ThisComputer read(const FieldReader& fields);
    bool operator==(const ThisComputer&) const = default;
};

// Bodies read only inside the service client to decide a call's result.
struct Token {
    std::string accessToken;
    static Token read(const FieldReader& fields);
};

struct TokenError {
    std::string error;
    std::optional<std::string> errorDescription;
    static TokenError read(const FieldReader& fields);
};

struct Detail {
    std::string detail;
    static Detail read(const FieldReader& fields);
};

} // namespace vorlanti
