#pragma once

namespace vorlanti {

// The desktop the helper runs on. It decides where plug-ins go (Folders) and which words the user reads
// (Words); everything else behaves the same on both.
enum class Platform {
    macOS,
    linuxDesktop,
};

// The platform this build is made for.
constexpr Platform thisPlatform() {
#ifdef __APPLE__
    return Platform::macOS;
#else
    return Platform::linuxDesktop;
#endif
}

} // namespace vorlanti
