#include "swap/format.h"

namespace vorlanti {

std::vector<Format> formatsFor(const Folders& folders) {
    std::vector<Format> formats;
    // A platform without a folder for Audio Units has no "au" row: its downloads are never fetched.
    if (folders.components)
        formats.push_back({"au", *folders.components, "component"});
    formats.push_back({"vst3", folders.vst3, "vst3"});
    return formats;
}

} // namespace vorlanti
