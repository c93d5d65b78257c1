#include "makers.h"

#include "signing/signed_by_team.h"
#include "service/web.h"

#include <future>

namespace vorlanti {

namespace {

// The team of this executable, read on a thread of its own when made. A bundle check, which runs on a worker
// thread while placing, waits for it if it is not read yet.
class OurTeam : public Signatures {
public:
    OurTeam(std::filesystem::path anchors, std::filesystem::path installedSignature)
        : team_(std::async(std::launch::async, [anchors = std::move(anchors),
                                                signature = std::move(installedSignature)] {
                    return SignedByTeam::ours(TrustAnchors::fromPemFile(anchors), signature);
                }).share()) {}
    bool signedByUs(const std::filesystem::path& bundle) const noexcept override {
        return team_.get().signedByUs(bundle);
    }

private:
    std::shared_future<SignedByTeam> team_;
};

} // namespace

CoreMakers::CoreMakers(Folders folders, std::filesystem::path anchors,
                       std::filesystem::path installedSignature)
    : folders_(std::move(folders)),
      ours_(std::make_shared<OurTeam>(std::move(anchors), std::move(installedSignature))) {}

Server CoreMakers::server(const Url& address) {
    return Server(address, std::make_shared<Web>());
}

Installer CoreMakers::installer() {
    return Installer(folders_, std::make_shared<Web>(), ours_);
}

std::shared_ptr<Keeper> CoreMakers::keeper(Server server, Installer installer, std::string credential) {
    return std::make_shared<Keeper>(std::move(server), std::move(installer), std::move(credential));
}

} // namespace vorlanti
