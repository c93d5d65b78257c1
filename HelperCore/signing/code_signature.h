#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>

namespace vorlanti {

class WrittenFiles;

// The root certificates that a signature must chain to. Nothing else is trusted: not the system's certificate
// store, not a certificate the signature brings along. Immutable and cheap to copy; an empty set trusts
// nothing.
class TrustAnchors {
public:
    TrustAnchors() = default;

    // Every certificate in a PEM file. A missing, unreadable or malformed file gives an empty set.
    static TrustAnchors fromPemFile(const std::filesystem::path& file) noexcept;

    bool empty() const noexcept { return !store_; }

    struct Store;
    const Store* store() const noexcept { return store_.get(); }

private:
    std::shared_ptr<const Store> store_;
};

// What checking one signature found: the signer's team identifier when the signature holds, otherwise why
// not.
struct SignatureCheck {
    std::optional<std::string> team;
    std::string problem;
    bool operator==(const SignatureCheck&) const = default;
};

// Checks a bundle folder's signature: the CMS signature in Contents/_CodeSignature/CodeSignature over the
// exact bytes of Contents/_CodeSignature/CodeResources must verify against the anchors, its one signer's
// certificate must allow code signing and name a team in its subject OU, and the bundle's files must be
// exactly those listed, with those hashes. With `team` given, a signature by another team fails before any
// file is hashed.
// With `written`, the files the unpacking wrote take their digests from it (listResources). A stop asked
// for through `stop` ends the hashing within a few MB, and the check fails.
SignatureCheck checkBundleSignature(const std::filesystem::path& bundle, const TrustAnchors& anchors,
                                    const std::optional<std::string>& team = std::nullopt,
                                    const WrittenFiles* written = nullptr,
                                    std::stop_token stop = {}) noexcept;

// Checks a detached CMS signature over a single file's bytes, verified the same way as a bundle's.
SignatureCheck checkDetachedSignature(const std::filesystem::path& content,
                                      const std::filesystem::path& signature, const TrustAnchors& anchors,
                                      const std::optional<std::string>& team = std::nullopt) noexcept;

// A single file's signature lies beside it: `<file>.codesig`.
SignatureCheck checkFileSignature(const std::filesystem::path& file, const TrustAnchors& anchors,
                                  const std::optional<std::string>& team = std::nullopt) noexcept;

} // namespace vorlanti
