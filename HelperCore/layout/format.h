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
    // Contents/<machine>-linux/<bundle name>.clap, a shared object for this machine that exports clap_entry.
    clap,
};

// What of an unpacked bundle goes into the format's folder.
enum class Placing {
    // The bundle folder, whole.
    bundle,
    // Only the bundle's module for this machine (its ModuleRule names it), as the file <bundle name>: a host
    // loads a CLAP plug-in on Linux from one file and refuses a folder. The bundle's signature files go to
    // the support folder (originOf), where they keep proving where the file came from.
    module,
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
    Placing placing = Placing::bundle;

    bool operator==(const Format&) const = default;
};

// The formats placed on the folders' platform, in the order a plug-in's formats are downloaded and swapped
// in. macOS: "au" into the Audio Unit folder, then "vst3". Linux: "vst3" into ~/.vst3, "lv2" into ~/.lv2 and
// "clap" into ~/.clap/Vorlanti.
std::vector<Format> formatsFor(const Folders& folders);

// The format whose folder holds `path` directly; none when no format's folder does.
const Format* formatHolding(const std::vector<Format>& formats, const std::filesystem::path& path);

// Where the proof of origin of a module placed at `module` lies: a folder of the support folder named as the
// module, holding the signature files (CodeResources and CodeSignature) of the bundle it came from. Modules
// of a format share one folder and carry its extension, so their names never meet there.
std::filesystem::path originOf(const Folders& folders, const std::filesystem::path& module);

} // namespace vorlanti
