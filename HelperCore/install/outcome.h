#pragma once

#include "wire/records.h"

#include <cstdint>
#include <string>
#include <vector>

namespace vorlanti {

// What one apply of the holdings did, for the check cycle and the user.
struct Outcome {
    // Display names of the plug-ins placed (new or replacing an earlier build), in holdings order.
    std::vector<std::string> changed;
    // Display names of the plug-ins whose placing or removal failed, in the order they failed.
    std::vector<std::string> failed;
    // One sentence per problem, in the order the problems arose.
    std::vector<std::string> reasons;
    // The withdrawn builds removed, with their names filled in where the record could tell them.
    std::vector<WithdrawnBuild> withdrawn;
    // The build identifiers placed, parallel to `changed`.
    std::vector<std::string> placed;
    // Held plug-ins the service offers in no format of this computer, by display name: nothing to place,
    // and no failure either.
    std::vector<std::string> unavailable;
    // Their build identifiers, parallel to `unavailable`.
    std::vector<std::string> unavailableBuilds;
    // Plug-ins whose downloads wait for an unmetered connection, by display name with the bytes they would
    // take: neither placed nor failed, and tried again at the next check.
    struct Deferred {
        std::string name;
        std::uint64_t bytes = 0;

        bool operator==(const Deferred&) const = default;
    };
    std::vector<Deferred> deferred;
    // The apply was asked to stop and ended early: the plug-in it was placing or removing is as it was
    // before, and neither it nor the ones after it count as failed.
    bool stopped = false;

    bool operator==(const Outcome&) const = default;
};

} // namespace vorlanti
