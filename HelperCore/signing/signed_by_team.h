#pragma once

#include "signing/code_signature.h"
#include "signing/signatures.h"

#include <filesystem>
#include <optional>
#include <string>

namespace vorlanti {

// The application's bundle check: a bundle may enter only when its signature chains to our anchors and its
// signing certificate names our team. Immutable; `signedByUs` keeps no state and may run on any thread.
class SignedByTeam final : public Signatures {
public:
    SignedByTeam(std::optional<std::string> team, TrustAnchors anchors) noexcept;

    // The team that signed the running executable, read once from its detached signature and verified against
    // the application's anchors: `<executable>.codesig` beside the path it was started from or, when there is
    // none, `installedSignature` (where a package keeps it, out of the folder of executables). An absent,
    // broken or untrusted signature gives no team, and so no trust.
    static SignedByTeam
    ours(TrustAnchors anchors,
         const std::optional<std::filesystem::path>& installedSignature = std::nullopt) noexcept;
    // The same for a given executable and anchors.
    static SignedByTeam ours(const std::filesystem::path& executable, TrustAnchors anchors) noexcept;

    const std::optional<std::string>& team() const noexcept { return team_; }

    bool signedByUs(const std::filesystem::path& bundle) const noexcept override;
    bool signedByUsAsWritten(const std::filesystem::path& bundle, const WrittenFiles& written,
                             std::stop_token stop = {}) const noexcept override;

private:
    std::optional<std::string> team_;
    TrustAnchors anchors_;
};

} // namespace vorlanti
