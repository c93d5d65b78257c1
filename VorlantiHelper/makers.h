#pragma once

#include "check/keeper.h"
#include "install/installer.h"
#include "service/server.h"
#include "service/web.h"
#include "signing/signatures.h"
#include "wire/url.h"

#include <filesystem>
#include <memory>
#include <string>

namespace vorlanti {

// Makes the core objects that do the application's work. The application's own maker uses the network, the
// user's home folder and the executable's signature; tests give a scripted service and a temporary home.
class Makers {
public:
    virtual ~Makers() = default;
    // The client of the service at this address.
    virtual Server server(const Url& address) = 0;
    // The installer for the user's plug-in folders.
    virtual Installer installer() = 0;
    virtual std::shared_ptr<Keeper> keeper(Server server, Installer installer, std::string credential) = 0;
};

// The makers of the running application: a new Web transport for each server and installer, the plug-in
// folders of this platform, and bundles checked against the team that signed this executable, both trusted
// through the anchor certificates in `anchors` (a PEM file the application is built and installed with).
class CoreMakers : public Makers {
public:
    // Starts reading this executable's signature (beside it, else `installedSignature`) on a thread of its
    // own: hashing the executable takes a good part of a second, which the application's thread must not wait
    // for.
    CoreMakers(Folders folders, std::filesystem::path anchors, std::filesystem::path installedSignature);

    Server server(const Url& address) override;
    Installer installer() override;
    std::shared_ptr<Keeper> keeper(Server server, Installer installer, std::string credential) override;

private:
    static std::shared_ptr<Web> web();

    Folders folders_;
    // Our team, read once; every installer shares it.
    std::shared_ptr<Signatures> ours_;
};

} // namespace vorlanti
