/*
 * Builds the set of install folders for a platform by joining fixed subpaths onto the home folder,
 * without touching the disk. The public constructor and the named layouts all end in the private
 * memberwise constructor.
 */
#include "layout/folders.h"

namespace vorlanti {

// Copies or moves from what `of` returns; the layouts must keep using the six-argument
// constructor, since calling this one from them would recurse without end.
Folders::Folders(const std::filesystem::path& home) : Folders(of(thisPlatform(), home)) {}

Folders Folders::macOS(const std::filesystem::path& home) {
    return Folders(home / "Library" / "Audio/Plug-Ins/Components", home / "Library" / "Audio/Plug-Ins/VST3",
                   std::nullopt, std::nullopt, home / "Library" / "Application Support/Vorlanti",
                   Platform::macOS);
}

// A plain path converts to an optional one, so swapped path arguments still compile: keep the
// order components, vst3, lv2, clap, support.
Folders::Folders(std::optional<std::filesystem::path> components, std::filesystem::path vst3,
                 std::optional<std::filesystem::path> lv2, std::optional<std::filesystem::path> clap,
                 std::filesystem::path support, Platform platform)
    : components(std::move(components)), vst3(std::move(vst3)), lv2(std::move(lv2)), clap(std::move(clap)),
      support(std::move(support)), platform(platform) {}

Folders Folders::linuxDesktop(const std::filesystem::path& home,
                              const std::optional<std::filesystem::path>& dataHome) {
    // With `/data` the support folder is `/data/Vorlanti`; a relative, empty or absent value gives
    // `.local/share/Vorlanti` under home.
    const std::filesystem::path data =
        dataHome && dataHome->is_absolute() ? *dataHome : home / ".local" / "share";
    return Folders(std::nullopt, home / ".vst3", home / ".lv2", home / ".clap" / "Vorlanti",
                   data / "Vorlanti", Platform::linuxDesktop);
}

Folders Folders::of(Platform platform, const std::filesystem::path& home,
                    const std::optional<std::filesystem::path>& dataHome) {
    switch (platform) {
    case Platform::macOS:
        return macOS(home);
    case Platform::linuxDesktop:
        return linuxDesktop(home, dataHome);
    }
    // Reached only by a value matching neither case; the result then carries `Platform::macOS`,
    // not the value passed.
    return macOS(home);
}

} // namespace vorlanti
