#pragma once

#include "check/keeper.h"
#include "service/refusal.h"
#include "service/server.h"

#include <memory>
#include <optional>

namespace vorlanti {

// What a part that works for the signed-in account needs of the application around it: the account's Keeper,
// the service, a way to report that the service signed the computer out, and to say that the menu changed.
class AccountHost {
public:
    virtual ~AccountHost() = default;
    // The Keeper of the signed-in account; none while signed out.
    virtual const std::shared_ptr<Keeper>& keeper() const = 0;
    // The service the Keeper works with; there is one whenever there is a Keeper.
    virtual const std::optional<Server>& server() const = 0;
    // The service said the credential of `keeper` is no longer good.
    virtual void signOut(const std::shared_ptr<Keeper>& keeper, const Refusal& refusal) = 0;
    // Something the menu shows may have changed.
    virtual void changed() = 0;
};

} // namespace vorlanti
