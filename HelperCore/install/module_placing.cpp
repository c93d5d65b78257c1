/*
 * Maps a placed path to the items on disk that belong to it, for bringing in, taking out and
 * checking alike. For a module these are the file and its signature folder, whose place is derived
 * through originOf each time, so the three must keep using the same path.
 */
#include "install/module_placing.h"

namespace vorlanti {

namespace fs = std::filesystem;

namespace {

constexpr const char* signatureFiles[] = {"CodeResources", "CodeSignature"};

bool placesModule(const std::vector<Format>& formats, const fs::path& placed) {
    // A path that no format holds counts as a bundle, standing for itself alone.
    const Format* format = formatHolding(formats, placed);
    return format && format->placing == Placing::module;
}

} // namespace

fs::path signatureFolderOf(const fs::path& bundle) {
    return bundle / "Contents" / "_CodeSignature";
}

void planBringIn(Swap& swap, const Folders& folders, const Format& format, const fs::path& bundle,
                 const fs::path& target, const std::optional<Processor>& machine) {
    if (format.placing == Placing::bundle || !machine) {
        swap.bringIn(bundle, target);
        return;
    }
    swap.bringIn(bundle / moduleIn(format, bundle, *machine), target);
    swap.bringIn(signatureFolderOf(bundle), originOf(folders, target));
}

std::vector<fs::path> itemsOf(const Folders& folders, const std::vector<Format>& formats,
                              const fs::path& placed) {
    if (!placesModule(formats, placed))
        return {placed};
    // Both are named without looking at the disk; withdraw drops the missing ones itself.
    return {placed, originOf(folders, placed)};
}

bool inPlaceAt(const FileSystem& files, const Folders& folders, const std::vector<Format>& formats,
               const fs::path& placed) {
    if (!files.exists(placed))
        return false;
    if (!placesModule(formats, placed))
        return true;
    const fs::path origin = originOf(folders, placed);
    // Each signature file must be there: a module whose origin folder holds only CodeResources
    // counts as not in place.
    for (const char* name : signatureFiles)
        if (!files.exists(origin / name))
            return false;
    return true;
}

} // namespace vorlanti
