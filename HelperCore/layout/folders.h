#pragma once

#include "base/platform.h"

#include <filesystem>
#include <optional>

namespace vorlanti {

// The folders the installer works in, all inside the user's home folder. Where they lie depends on the
// platform. Nothing is created or looked at when they are made.
struct Folders {
    // Audio Unit bundles (extension "component"); absent where the platform has no Audio Units, so that
    // no "au" download is ever fetched there.
    std::optional<std::filesystem::path> components;
    // VST3 bundles (extension "vst3").
    std::filesystem::path vst3;
    // LV2 bundles (extension "lv2"); absent where the platform's hosts do not look for them.
    std::optional<std::filesystem::path> lv2;
    // CLAP modules, each a single file <name>.clap; absent where no CLAP row is placed.
    std::optional<std::filesystem::path> clap;
    // The install record and the staging area.
    std::filesystem::path support;
    // The platform whose folders these are: it decides the formats placed and the rules a bundle meets.
    Platform platform = thisPlatform();

    // This platform's folders for the home folder H (on Linux with the default data folder).
    explicit Folders(const std::filesystem::path& home);

    // macOS: H/Library/Audio/Plug-Ins/Components and .../VST3, and H/Library/Application Support/Vorlanti.
    static Folders macOS(const std::filesystem::path& home);

    // Linux: VST3 bundles in H/.vst3, LV2 bundles in H/.lv2 and CLAP modules in H/.clap/Vorlanti, where Linux
    // hosts look for a user's plug-ins (they search .clap with its subfolders; the one subfolder is ours, so
    // that a user's own files at the top of .clap are never among our names), and the support folder Vorlanti
    // in the user's data folder: `dataHome` ($XDG_DATA_HOME) when it is an absolute path, else H/.local/share
    // (the base directory rules ignore a relative one).
    static Folders linuxDesktop(const std::filesystem::path& home,
                                const std::optional<std::filesystem::path>& dataHome = std::nullopt);

    // The folders of `platform` for the home folder `home`; `dataHome` matters on Linux only.
    static Folders of(Platform platform, const std::filesystem::path& home,
                      const std::optional<std::filesystem::path>& dataHome = std::nullopt);

    bool operator==(const Folders&) const = default;

private:
    Folders(std::optional<std::filesystem::path> components, std::filesystem::path vst3,
            std::optional<std::filesystem::path> lv2, std::optional<std::filesystem::path> clap,
            std::filesystem::path support, Platform platform);
};

} // namespace vorlanti
