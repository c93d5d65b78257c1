#include "makers.h"

#include "installer/signed_by_team.h"
#include "service/web.h"

namespace vorlanti {

CoreMakers::CoreMakers(Folders folders, std::filesystem::path anchors)
    : folders_(std::move(folders)), anchors_(std::move(anchors)) {}

Server CoreMakers::server(const Url& address) {
    return Server(address, std::make_shared<Web>());
}

Installer CoreMakers::installer() {
    return Installer(folders_, std::make_shared<Web>(),
                     std::make_shared<SignedByTeam>(SignedByTeam::ours(TrustAnchors::fromPemFile(anchors_))));
}

std::shared_ptr<Keeper> CoreMakers::keeper(Server server, Installer installer, std::string credential) {
    return std::make_shared<Keeper>(std::move(server), std::move(installer), std::move(credential));
}

} // namespace vorlanti
