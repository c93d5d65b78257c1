#pragma once

#include "models/running_app.h"
#include "models/words.h"
#include "wire/records.h"

#include <optional>
#include <string>
#include <vector>

namespace vorlanti {

// The music programs that must be reopened to see a changed plug-in, how to recognise them among the running
// applications, and the words of the notices that name them. Pure functions of their arguments and the table.
class MusicPrograms {
public:
    MusicPrograms() = delete;

    // One known program. Every entry of the three lists is lower case.
    struct Row {
        // The name the notices use.
        std::string name;
        // Application identifiers that match exactly.
        std::vector<std::string> identifiers;
        // Beginnings of application identifiers.
        std::vector<std::string> prefixes;
        // Beginnings of the application's name.
        std::vector<std::string> appNames;
    };

    // The known programs, in the order in which open ones are named.
    static const std::vector<Row>& known();

    // The names of the known programs among the running applications, in table order, each once. Identifiers
    // and names are compared lower-cased.
    static std::vector<std::string> open(const std::vector<RunningApp>& among);

    // Running prose: "A", "A and B", "A, B and C" (no comma before "and"); empty for no element.
    static std::string joined(const std::vector<std::string>& items);

    // The new-build notice, or nothing when no plug-in changed or no program is open.
    static std::optional<std::string> notice(const std::vector<std::string>& changed,
                                             const std::vector<std::string>& open);

    // One sentence per removed build, then a reopen sentence when a program is open; nothing when no build
    // was removed. A build whose display name is among `replaced` (plug-ins that got a new build in this
    // check) was replaced rather than removed. `words` name the computer it was removed from.
    static std::optional<std::string> withdrawnNotice(const std::vector<WithdrawnBuild>& withdrawn,
                                                      const std::vector<std::string>& replaced,
                                                      const std::vector<std::string>& open,
                                                      const Words& words);
};

} // namespace vorlanti
