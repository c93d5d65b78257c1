/*
 * Turns check results, install lines and state changes into log lines under four Qt logging
 * categories. Each public method builds its text and hands it to one helper, which drops it when
 * the category's info level is off and cuts the queries out of addresses. The methods for checks
 * and installs write whatever they are given, while observing compares the state with a copy kept
 * from the call before and writes the differences. That copy ties observing to one thread; the
 * install methods touch no member.
 */
#include "diagnostics.h"

#include "base/overloaded.h"

#include <regex>

// QtWarningMsg is the lowest level enabled by default, so the info lines written below stay off
// until a logging rule turns them on.
Q_LOGGING_CATEGORY(checkLog, "vorlanti.check", QtWarningMsg)
Q_LOGGING_CATEGORY(signInLog, "vorlanti.signin", QtWarningMsg)
Q_LOGGING_CATEGORY(installLog, "vorlanti.install", QtWarningMsg)
Q_LOGGING_CATEGORY(appLog, "vorlanti.app", QtWarningMsg)

namespace vorlanti {

namespace {

// Every line goes through here, so that withoutQueries covers them all; a line logged directly
// would keep its queries. The category comes as the function the Qt macro defines, which can be
// passed without naming a category object.
void write(const QLoggingCategory& (*category)(), const std::string& text) {
    if (category().isInfoEnabled())
        QMessageLogger(nullptr, 0, nullptr, category().categoryName()).info().noquote()
            << QString::fromStdString(withoutQueries(text));
}

std::string quoted(const std::optional<std::string>& text) {
    return text ? ": " + *text : "";
}

} // namespace

std::string withoutQueries(const std::string& text) {
    // The first group keeps scheme, host and path; the rest, up to a space, quote or angle
    // bracket, is dropped. A path /p.zip?k=1#top becomes /p.zip?…, and a lone fragment such as
    // /p#top also ends in ?….
    static const std::regex address(R"(((?:https?)://[^\s?#"'<>]*)[?#][^\s"'<>]*)", std::regex::icase);
    return std::regex_replace(text, address, "$1?…");
}

void Diagnostics::checkStarted(bool now) {
    write(checkLog, now ? "check started (asked for at once)" : "check started");
}

void Diagnostics::checked(const Outcome& outcome, std::int64_t held) {
    // Names and builds are matched by index. With two names and one build, the second line leaves
    // the build out instead of reading past the end.
    for (std::size_t i = 0; i < outcome.changed.size(); ++i)
        write(installLog, "placed " + outcome.changed[i] +
                              (i < outcome.placed.size() ? " (build " + outcome.placed[i] + ")" : ""));
    for (const WithdrawnBuild& build : outcome.withdrawn)
        write(installLog, "removed " + build.name.value_or(build.pluginId) + " (build " + build.buildId +
                              "): " + build.reason);
    for (const std::string& reason : outcome.reasons)
        write(installLog, "failed: " + reason);
    for (const std::string& name : outcome.unavailable)
        write(installLog, "not available for this computer: " + name);
    write(checkLog, "check done: the account holds " + std::to_string(held) + " plug-ins; " +
                        std::to_string(outcome.changed.size()) + " placed, " +
                        std::to_string(outcome.withdrawn.size()) + " removed, " +
                        std::to_string(outcome.failed.size()) + " failed");
}

void Diagnostics::installStarted(const std::string& line) const {
    write(installLog, "install started: " + line);
}

void Diagnostics::installEnded(const std::string& line) const {
    write(installLog, "install ended: " + line);
}

void Diagnostics::observe(const Standing& standing, const std::optional<std::string>& checkProblem,
                          const std::vector<std::optional<std::string>>& otherNotes) {
    // standing_ starts empty and so differs from any standing: the first call writes one line even
    // if nothing has happened yet.
    if (standing_ != standing) {
        standing_ = standing;
        std::visit(
            Overloaded{
                [](const Standing::SignedOut& out) { write(signInLog, "signed out" + quoted(out.note)); },
                [](const Standing::SigningIn& in) {
                    // The user code is shown on screen anyway; the device code is what polls for the
                    // credential, so it stays out.
                    write(signInLog,
                          "waiting for code " + in.code.userCode + " to be approved at " +
                              in.code.verificationUriComplete.absoluteString() +
                              (in.problem ? " (the service says: " + in.problem->message + ")" : ""));
                },
                [](const Standing::SignedIn& in) {
                    write(signInLog,
                          in.computer ? "signed in; the service knows this computer as " + in.computer->name
                                      : "signed in");
                },
            },
            standing.value);
    }
    // A problem that goes away is remembered without a line, so the same text is written again if
    // it comes back later.
    if (checkProblem_ != checkProblem) {
        checkProblem_ = checkProblem;
        if (checkProblem)
            write(checkLog, "problem: " + *checkProblem);
    }
    // Notes are told apart by position, so callers must keep their order. A changed count, such as
    // 0 to 3 on the first call, forgets the old notes, and those present are written anew.
    if (otherNotes_.size() != otherNotes.size())
        otherNotes_.assign(otherNotes.size(), std::nullopt);
    for (std::size_t i = 0; i < otherNotes.size(); ++i) {
        if (otherNotes_[i] != otherNotes[i] && otherNotes[i])
            write(appLog, "note: " + *otherNotes[i]);
        otherNotes_[i] = otherNotes[i];
    }
}

} // namespace vorlanti
