#pragma once

#include <filesystem>
#include <stop_token>

namespace vorlanti {

class WrittenFiles;

// Decides whether an unpacked bundle may enter a plug-in folder: only bundles signed by our own developer
// team may. Implementations answer true or false and never throw.
class Signatures {
public:
    virtual ~Signatures() = default;
    virtual bool signedByUs(const std::filesystem::path& bundle) const noexcept = 0;
    // The same answer for a bundle just unpacked, whose files' digests the unpacking took as it wrote them.
    // A stop asked for through `stop` ends the hashing of files it must read back within a few MB; the
    // answer is then false, and the caller tells the stop apart by its token.
    virtual bool signedByUsAsWritten(const std::filesystem::path& bundle, const WrittenFiles& written,
                                     std::stop_token stop = {}) const noexcept {
        (void)written;
        (void)stop;
        return signedByUs(bundle);
    }
};

} // namespace vorlanti
