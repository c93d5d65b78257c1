#pragma once

#include <filesystem>

namespace vorlanti {

class WrittenFiles;

// Decides whether an unpacked bundle may enter a plug-in folder: only bundles signed by our own developer
// team may. Implementations answer true or false and never throw.
class Signatures {
public:
    virtual ~Signatures() = default;
    virtual bool signedByUs(const std::filesystem::path& bundle) const noexcept = 0;
    // The same answer for a bundle just unpacked, whose files' digests the unpacking took as it wrote them.
    virtual bool signedByUsAsWritten(const std::filesystem::path& bundle,
                                     const WrittenFiles& written) const noexcept {
        (void)written;
        return signedByUs(bundle);
    }
};

} // namespace vorlanti
