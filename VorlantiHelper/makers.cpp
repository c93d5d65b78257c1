#include "makers.h"

#include "diagnostics.h"
#include "service/web.h"
#include "signing/signed_by_team.h"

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

// The transport of the running application: the diagnostics name the desktop's proxy a request goes through.
std::shared_ptr<Web> CoreMakers::web() {
    return std::make_shared<Web>(
        Web::Settings{.proxyUsed = [](const std::string& proxy, const std::string& host) {
            qCInfo(checkLog) << "to" << host.c_str() << "through the proxy" << proxy.c_str();
        }});
}

Server CoreMakers::server(const Url& address) {
    return Server(address, web());
}

Installer CoreMakers::installer() {
    return Installer(folders_, web(), ours_);
}

std::shared_ptr<Keeper> CoreMakers::keeper(Server server, Installer installer, std::string credential) {
    return std::make_shared<Keeper>(std::move(server), std::move(installer), std::move(credential));
}

} // namespace vorlanti
