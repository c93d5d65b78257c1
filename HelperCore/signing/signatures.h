#pragma once

#include <filesystem>

namespace vorlanti {

// Decides whether an unpacked bundle may enter a plug-in folder: only bundles signed by our own developer team
// may. Implementations answer true or false and never throw.
class Signatures {
public:
    virtual ~Signatures() = default;
    virtual bool signedByUs(const std::filesystem::path& bundle) const noexcept = 0;
};

} // namespace vorlanti
