#pragma once

#include "install/bundle_fit.h"
#include "layout/folders.h"
#include "layout/format.h"
#include "swap/swap.h"

#include <filesystem>
#include <optional>
#include <vector>

namespace vorlanti {

// A format that places one module file rather than the bundle folder (Placing::module) puts two items into
// one swap: the module, at the target in the format's folder, and the bundle's signature files (its
// Contents/_CodeSignature folder), at originOf(target) in the support folder. Both move, are journalled,
// taken back and recovered as any bundle folder is, so the file and the proof of where it came from arrive
// and leave together; the record names only the file.

// The signature files of an unpacked bundle, as they are kept beside a module placed from it.
std::filesystem::path signatureFolderOf(const std::filesystem::path& bundle);

// Plans `bundle` (unpacked, checked, of `format`) to go to `target`: the folder itself, or for a format that
// places its module, that module and the bundle's signature files.
// `machine` is the one checkFits passed the bundle for.
void planBringIn(Swap& swap, const Folders& folders, const Format& format,
                 const std::filesystem::path& bundle, const std::filesystem::path& target,
                 const std::optional<Processor>& machine);

// The items that belong to the recorded path `placed`: the path itself, and for a module file its proof of
// origin too.
std::vector<std::filesystem::path> itemsOf(const Folders& folders, const std::vector<Format>& formats,
                                           const std::filesystem::path& placed);

// Whether what the record names at `placed` is in place: the item is there, and a module file has its proof
// of origin beside it in the support folder. apply and anyMissing ask this one question, so that a file
// that is whole and ours is never fetched again, and one whose proof is gone is.
bool inPlaceAt(const FileSystem& files, const Folders& folders, const std::vector<Format>& formats,
               const std::filesystem::path& placed);

} // namespace vorlanti
