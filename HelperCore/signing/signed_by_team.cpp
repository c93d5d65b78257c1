#include "signing/signed_by_team.h"

#include "signing/bundle_resources.h"

#include <system_error>
#include <utility>

namespace vorlanti {

namespace fs = std::filesystem;

SignedByTeam::SignedByTeam(std::optional<std::string> team, TrustAnchors anchors) noexcept
    : team_(std::move(team)), anchors_(std::move(anchors)) {}

SignedByTeam SignedByTeam::ours(TrustAnchors anchors,
                                const std::optional<fs::path>& installedSignature) noexcept {
    // The bytes come from the running image itself, which stays what was started even if the file at its path
    // is replaced; the signature lies beside the path it was started from (a build tree), or where the
    // package installed it.
    const fs::path image = "/proc/self/exe";
    std::error_code error;
    fs::path executable = fs::read_symlink(image, error);
    if (error || executable.empty())
        return SignedByTeam(std::nullopt, std::move(anchors));
    fs::path signature = std::move(executable);
    signature += fileSignatureSuffix;
    if (installedSignature && !fs::exists(fs::symlink_status(signature, error)))
        signature = *installedSignature;
    SignatureCheck check = checkDetachedSignature(image, signature, anchors);
    return SignedByTeam(std::move(check.team), std::move(anchors));
}

SignedByTeam SignedByTeam::ours(const fs::path& executable, TrustAnchors anchors) noexcept {
    SignatureCheck check = checkFileSignature(executable, anchors);
    return SignedByTeam(std::move(check.team), std::move(anchors));
}

bool SignedByTeam::signedByUs(const fs::path& bundle) const noexcept {
    // No team, no trust: nothing about the bundle can change that, so it is not even opened.
    if (!team_ || team_->empty())
        return false;
    return checkBundleSignature(bundle, anchors_, team_).team == team_;
}

bool SignedByTeam::signedByUsAsWritten(const fs::path& bundle, const WrittenFiles& written,
                                       std::stop_token stop) const noexcept {
    if (!team_ || team_->empty())
        return false;
    return checkBundleSignature(bundle, anchors_, team_, &written, std::move(stop)).team == team_;
}

} // namespace vorlanti
