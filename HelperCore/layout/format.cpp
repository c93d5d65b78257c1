#include "layout/format.h"

namespace vorlanti {

std::vector<Format> formatsFor(const Folders& folders) {
    std::vector<Format> formats;
    switch (folders.platform) {
    case Platform::macOS:
        if (folders.components)
            formats.push_back({"au", *folders.components, "component"});
        formats.push_back({"vst3", folders.vst3, "vst3"});
        break;
    case Platform::linuxDesktop:
        // No "au" row: Audio Units do not exist here, so their downloads are never fetched.
        formats.push_back({"vst3", folders.vst3, "vst3", ModuleRule::vst3Linux, false});
        if (folders.lv2)
            formats.push_back({"lv2", *folders.lv2, "lv2", ModuleRule::lv2, false});
        break;
    }
    return formats;
}

} // namespace vorlanti
