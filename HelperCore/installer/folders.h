#pragma once

#include <filesystem>

namespace vorlanti {

// The three folders the installer works in, all inside the user's home folder. Nothing is created or looked
// at when they are made.
struct Folders {
    // Audio Unit bundles (extension "component").
    std::filesystem::path components;
    // VST3 bundles (extension "vst3").
    std::filesystem::path vst3;
    // The install record and the staging area.
    std::filesystem::path support;

    explicit Folders(const std::filesystem::path& home);

    bool operator==(const Folders&) const = default;
};

} // namespace vorlanti
