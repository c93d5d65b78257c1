#pragma once

#include "common/bundle_signer.h"

#include <filesystem>
#include <stdexcept>
#include <string>

namespace vorlanti {

// A bundle folder that cannot be turned into a download.
class ArchiveError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// The download archive of one bundle, as the helper's reader takes it: a signed copy of the folder as the one
// top-level item ("Foo.component/..."), regular files only, deflated, written back to back without data
// descriptors and without entries for folders, each file keeping its permission bits. The folder itself is
// left as it is: the signature goes into a throw-away copy.
std::string bundleArchive(const std::filesystem::path& bundle, const BundleSigner& signer);

} // namespace vorlanti
