#pragma once

namespace vorlanti {

// An operating system's version.
struct SystemVersion {
    int majorVersion = 0;
    int minorVersion = 0;
    int patchVersion = 0;

    bool operator==(const SystemVersion&) const = default;
};

// How the application starts at login on macOS: through the system's login-item service from version 13 on,
// through a launch agent before.
enum class LoginWay { service, launchAgent };

constexpr LoginWay loginWay(SystemVersion macOS) {
    return macOS.majorVersion < 13 ? LoginWay::launchAgent : LoginWay::service;
}

} // namespace vorlanti
