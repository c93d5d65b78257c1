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
        // A renamed CLAP file would load, but hosts would then list the same plug-in twice: a taken name is
        // refused here too.
        if (folders.clap)
            formats.push_back({"clap", *folders.clap, "clap", ModuleRule::clap, false, Placing::module});
        break;
    }
    return formats;
}

const Format* formatHolding(const std::vector<Format>& formats, const std::filesystem::path& path) {
    for (const Format& format : formats)
        if (path.parent_path() == format.folder)
            return &format;
    return nullptr;
}

std::filesystem::path originOf(const Folders& folders, const std::filesystem::path& module) {
    return folders.support / "Origins" / module.filename();
}

} // namespace vorlanti
