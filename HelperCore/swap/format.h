#pragma once

#include "swap/folders.h"

#include <filesystem>
#include <string>
#include <vector>

namespace vorlanti {

// One plug-in format: the key under which the holdings list its download, the folder its bundles go to, and
// the file-name extension (without the dot, compared exactly) that marks its bundle in an unpacked archive.
struct Format {
    std::string format;
    std::filesystem::path folder;
    std::string kind;

    bool operator==(const Format&) const = default;
};

// The formats we place, in the order a plug-in's formats are downloaded and swapped in: "au" into the
// Audio Unit folder where the platform has one, then "vst3".
std::vector<Format> formatsFor(const Folders& folders);

} // namespace vorlanti
