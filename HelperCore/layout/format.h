#pragma once

#include "layout/folders.h"

#include <filesystem>
#include <string>
#include <vector>

namespace vorlanti {

// What a bundle of a format must hold to be of use on this computer, checked before it is placed.
enum class ModuleRule {
    // Nothing beyond the signature: a macOS bundle names its own executable inside.
    none,
    // Contents/<machine>-linux/<bundle name>.so, a shared object for this machine: Linux hosts find a VST3
    // module by the bundle folder's own name.
    vst3Linux,
    // manifest.ttl, and every module it names (lv2:binary) a shared object for this machine in the bundle.
    lv2,
};

// One plug-in format: the key under which the holdings list its download, the folder its bundles go to, and
// the file-name extension (without the dot, compared exactly) that marks its bundle in an unpacked archive.
struct Format {
    std::string format;
    std::filesystem::path folder;
    std::string kind;
    ModuleRule module = ModuleRule::none;
    // Whether a bundle whose name someone else's bundle already has goes in as "Name 2", "Name 3", ...
    // That only works where a host reads the module's name inside the bundle (macOS); elsewhere a renamed
    // bundle cannot load, so the placing is refused instead.
    bool renames = true;

    bool operator==(const Format&) const = default;
};

// The formats placed on the folders' platform, in the order a plug-in's formats are downloaded and swapped
// in. macOS: "au" into the Audio Unit folder, then "vst3". Linux: "vst3" into ~/.vst3 and "lv2" into ~/.lv2.
std::vector<Format> formatsFor(const Folders& folders);

} // namespace vorlanti
