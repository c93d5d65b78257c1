#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace vorlanti {

// A signing identity that cannot be loaded, or a signature that cannot be made or written.
class SigningError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Signs bundles and single files in the format the helper checks (see signing/code_signature.h): a
// certificate allowed to sign code, its private key, and the certificates that lead from it to an anchor.
// Loaded once and immutable afterwards; copies share the keys.
class BundleSigner {
public:
    // Reads the PEM certificate, the unencrypted PEM private key and, when given, the PEM chain. Throws
    // SigningError naming the file that cannot be read or does not hold what it should.
    static BundleSigner fromFiles(const std::filesystem::path& certificate, const std::filesystem::path& key,
                                  const std::optional<std::filesystem::path>& chain = std::nullopt);

    // A detached DER CMS signature over the bytes, carrying the signer's certificate and the chain.
    std::string signature(std::string_view content) const;

    // Signs a bundle folder in place: writes Contents/_CodeSignature/CodeResources (every file of the bundle
    // with its hash) and CodeSignature (over those exact bytes). Throws ResourceError when the bundle's files
    // cannot be listed, SigningError when signing or writing fails.
    void signBundle(const std::filesystem::path& bundle) const;

    // Signs a single file's bytes into `<file>.codesig`.
    void signFile(const std::filesystem::path& file) const;

    struct Keys;

private:
    explicit BundleSigner(std::shared_ptr<const Keys> keys) : keys_(std::move(keys)) {}
    std::shared_ptr<const Keys> keys_;
};

} // namespace vorlanti
