#pragma once

#include "install/outcome.h"
#include "models/standing.h"

#include <QLoggingCategory>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

// What the helper did, for someone finding out why it misbehaves. Off by default (the helper writes nothing);
// QT_LOGGING_RULES="vorlanti.*=true" turns every category on, and the lines go to standard error.
Q_DECLARE_LOGGING_CATEGORY(checkLog)   // vorlanti.check: each check, its result and its problem
Q_DECLARE_LOGGING_CATEGORY(signInLog)  // vorlanti.signin: each step of signing in and out
Q_DECLARE_LOGGING_CATEGORY(installLog) // vorlanti.install: each plug-in placed, removed or not placed
Q_DECLARE_LOGGING_CATEGORY(appLog)     // vorlanti.app: every other note the menu shows

namespace vorlanti {

// Writes the application's results as they arrive. It sees only what the application shows or keeps, never
// the credential; and an address is written without its query, where a download address carries its grant.
class Diagnostics {
public:
    void checkStarted(bool now);
    void checked(const Outcome& outcome, std::int64_t held);
    // An install began or ended, with the line the menu shows for it (its first, or its last). Safe on any
    // thread.
    void installStarted(const std::string& line) const;
    void installEnded(const std::string& line) const;
    // Called whenever the application's state may have changed: writes what changed since the last call.
    void observe(const Standing& standing, const std::optional<std::string>& checkProblem,
                 const std::vector<std::optional<std::string>>& otherNotes);

private:
    std::optional<Standing> standing_;
    std::optional<std::string> checkProblem_;
    std::vector<std::optional<std::string>> otherNotes_;
};

// The text with the query and fragment of every http or https address in it left out.
std::string withoutQueries(const std::string& text);

} // namespace vorlanti
