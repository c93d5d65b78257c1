/*
 * Lists the formats in the order they are placed; extensions omit the dot, which placing adds.
 */
#include "installer/format.h"

namespace vorlanti {

std::vector<Format> formatsFor(const Folders& folders) {
    return {
        {"au", folders.components, "component"},
        {"vst3", folders.vst3, "vst3"},
    };
}

} // namespace vorlanti
