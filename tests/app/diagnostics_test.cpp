/*
 * Runs a sign-in and a plug-in check against fakes while a message handler collects what Qt logs,
 * then examines the lines. By default the application's own categories must stay silent; switched
 * on, they must tell each step without giving away credentials or address queries. The helper that
 * strips queries is also tested by itself. The collected lines live in one global list, cleared at
 * the start of each run.
 */
#include "app/world.h"
#include "diagnostics.h"

#include <QLoggingCategory>
#include <QStringList>
#include <gtest/gtest.h>
#include <stdlib.h>

namespace vorlanti {
namespace {

using namespace test;

// Qt reads its logging rules from the environment and from qtlogging.ini in the user's configuration once,
// at first use: this program sees neither, so that what it finds is the helper's own default.
const TempFolder noConfiguration("diagnostics-config");
// Set up during static initialisation, before a test can make Qt read its rules. The folder is
// declared above because it must exist first.
const bool hermetic = [] {
    ::unsetenv("QT_LOGGING_RULES");
    ::unsetenv("QT_LOGGING_CONF");
    ::setenv("XDG_CONFIG_HOME", noConfiguration.path().c_str(), 1);
    ::setenv("XDG_CONFIG_DIRS", noConfiguration.path().c_str(), 1);
    return true;
}();

QStringList written;
// Qt takes a plain function pointer, so the lines go to a global. The category is put in front for
// the tests to match on.
void capture(QtMsgType, const QMessageLogContext& context, const QString& message) {
    written.append(QString(context.category) + ": " + message);
}

// A sign-in that ends with a credential, and a check that places one plug-in (its download address carries a
// grant in its query) and fails another; returns every line Qt was given meanwhile.
QStringList signInAndCheck() {
    written.clear();
    const QtMessageHandler previous = qInstallMessageHandler(capture);
    {
        // The inner scope destroys the world while the handler is still installed, so messages
        // from its shutdown are collected too.
        World w;
        const std::string address = "https://cdn.example/echo.zip?grant=GRANT-77";
        // Only Echo's archive is served; the one for Gone is not, which makes that install fail.
        w.home.downloads->serve(address, bundleZip("Echo.vst3", "b-1"));
        w.service->always(
            pluginsRoute, 200,
            R"({"version":"v1","plugins":[{"plugin_id":"echo","name":"Echo","build_id":"b-1",)"
            R"("downloads":{"vst3":")" +
                address +
                R"("}},{"plugin_id":"gone","name":"Gone",)"
                R"("build_id":"b-2","downloads":{"vst3":"https://cdn.example/gone.zip?grant=G2"}}]})");
        w.service->answer(tokenRoute, 200, R"({"access_token":"SECRET-CREDENTIAL","token_type":"Bearer"})");
        w.launch();
        w.advance(std::chrono::seconds(5));
        // Both conditions are needed: before the first check starts, the cycle isn't running
        // either.
        w.settle([&] { return w.checks() > 0 && !w.app().cycle().running(); });
    }
    qInstallMessageHandler(previous);
    return written;
}

TEST(Diagnostics, NothingIsWrittenByDefault) {
    ASSERT_TRUE(hermetic);
    const QStringList lines = signInAndCheck();
    for (const QString& line : lines)
        EXPECT_FALSE(line.startsWith("vorlanti.")) << line.toStdString();
}

TEST(Diagnostics, WhenAskedForEachStepIsWrittenButNoSecret) {
    QLoggingCategory::setFilterRules("vorlanti.*=true");
    const QStringList lines = signInAndCheck();
    // Rules hold for the whole process, so they are cleared for the tests that follow.
    QLoggingCategory::setFilterRules("");
    const std::string all = lines.join("\n").toStdString();

    // Each text is looked for anywhere in the output, so order isn't checked and texts with a
    // varying end give only their beginning.
    for (const char* expected :
         {"vorlanti.signin: waiting for code WXYZ-1234 to be approved at "
          "https://vorlanti.example/link?…",
          "vorlanti.signin: signed in", "vorlanti.check: check started",
          "vorlanti.install: install started: Installing Echo: 0 bytes",
          "vorlanti.install: install ended: Installing Echo: unpacking ",
          "vorlanti.install: placed Echo (build b-1)", "vorlanti.install: failed: Gone",
          "vorlanti.check: check done: the account holds 2 plug-ins; 1 placed, 0 removed, "
          "1 failed",
          "vorlanti.check: problem: "})
        EXPECT_NE(all.find(expected), std::string::npos) << expected << "\nin:\n" << all;
    // The bare code may appear, as the first expected line shows; only its form inside a query is
    // barred. "grant=" also covers the second address, whose grant has another value.
    for (const char* secret :
         {"SECRET-CREDENTIAL", "Bearer", "dev-WXYZ-1234", "GRANT-77", "grant=", "code=WXYZ"})
        EXPECT_EQ(all.find(secret), std::string::npos) << secret << "\nin:\n" << all;
}

// A query or fragment is cut up to the next space or quote and replaced by one mark, whatever the
// case of the scheme.
TEST(Diagnostics, AddressesLoseTheirQueries) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"no address here", "no address here"},
        {"at https://cdn.example/a.zip?sig=abc&exp=1 failed", "at https://cdn.example/a.zip?… failed"},
        {"HTTP://H/p#frag and http://h/q?x=1", "HTTP://H/p?… and http://h/q?…"},
        {"\"https://h/x?t=1\"", "\"https://h/x?…\""},
        {"https://h/plain stays", "https://h/plain stays"},
    };
    for (const auto& [text, expected] : cases)
        EXPECT_EQ(withoutQueries(text), expected) << text;
}

} // namespace
} // namespace vorlanti
