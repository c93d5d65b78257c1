#pragma once

#include "common/bundle_signer.h"

#include <filesystem>
#include <memory>
#include <string>

namespace httplib {
class Server;
}

namespace vorlanti {

// A local stand-in for the Vorlanti service: the helper API as the helper expects it (device sign-in, the
// computer's record, push token, holdings with their version, install reports), a sign-in page for the codes
// it hands out, archive downloads of the held bundles, and an admin API under /admin/ through which tests and
// demos change the holdings, decide codes, sign computers out, script failures and read what happened.
//
// Every handler may run on any of the server's threads; one mutex guards the state. A request that does not
// make sense gets 400 with a "detail", never a crash.
class Sandbox {
public:
    struct Settings {
        // The address the server answers at, ending in "/"; every link the sandbox hands out starts with it.
        std::string base;
        // The folder that held bundles are taken from; the admin API names bundles relative to it.
        std::filesystem::path bundles;
        // Approves each code at its first poll, as if the user had clicked Approve at once.
        bool autoApprove = false;
    };

    Sandbox(Settings settings, BundleSigner signer);
    ~Sandbox();
    Sandbox(const Sandbox&) = delete;
    Sandbox& operator=(const Sandbox&) = delete;

    // Installs every route, the recording of the requests seen, and the error handlers. The sandbox must
    // outlive the server's listening.
    void serve(httplib::Server& http);

    // Everything the handlers share; defined with them.
    struct State;

private:
    std::unique_ptr<State> state_;
};

} // namespace vorlanti
