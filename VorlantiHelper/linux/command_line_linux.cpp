#include "linux/command_line_linux.h"

#include "vorlanti_version.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <cstdio>

namespace vorlanti {

namespace {

// The options Qt itself reads from the command line of a graphical application and acts on, with one dash or
// two, each with its value as the next word. They are declared here only so that they are taken as Qt
// documents them rather than as bundles of one-letter options; the QApplication made later reads them again
// and uses them.
struct QtOption {
    const char* name;
    const char* valueName; // none: a switch
    const char* description;
};
constexpr QtOption qtOptions[] = {
    {"platform", "name[:options]", "The platform plug-in to use: xcb, wayland or offscreen."},
    {"platformtheme", "theme", "The platform theme to use."},
    {"style", "style", "The widget style to use, such as Fusion."},
    {"stylesheet", "file", "A style sheet to apply to the link window."},
    {"reverse", nullptr, "Lays the windows out from right to left."},
};

// The parser of the helper's command line. Qt's options are only listed by --help-all.
void describe(QCommandLineParser& parser, bool withQtOptions) {
    parser.setApplicationDescription("Keeps the plug-ins of your Vorlanti account installed on this "
                                     "computer. It lives in the panel's tray\n"
                                     "and takes its settings from $XDG_CONFIG_HOME/Vorlanti/Helper.conf.");
    // One dash or two mean the same, as they do to Qt: "-platform" is one option, not eight.
    parser.setSingleDashWordOptionMode(QCommandLineParser::ParseAsLongOptions);
    parser.addOption(QCommandLineOption({"h", "help"}, "Displays help on the command line options."));
    parser.addOption(QCommandLineOption("help-all", "Displays help including the Qt options it takes."));
    parser.addVersionOption();
    for (const QtOption& option : qtOptions) {
        QCommandLineOption qt(option.name, option.description);
        if (option.valueName)
            qt.setValueName(option.valueName);
        if (!withQtOptions)
            qt.setFlags(QCommandLineOption::HiddenFromHelp);
        parser.addOption(qt);
    }
}

} // namespace

CommandLine readCommandLine(int argc, char** argv) {
    // QCommandLineParser wants an application object for its texts; this one needs no display and is gone
    // before the real one is made.
    QCoreApplication reading(argc, argv);
    QCoreApplication::setApplicationName("vorlanti-helper");
    QCoreApplication::setApplicationVersion(VORLANTI_VERSION);
    QCommandLineParser parser;
    describe(parser, false);
    const QStringList arguments = QCoreApplication::arguments();
    bool understood = parser.parse(arguments);
    QString problem = understood ? QString() : parser.errorText();
    // Qt takes an option's value only as the next word: "-platform=offscreen" would be passed over by Qt.
    for (const QString& argument : arguments.mid(1)) {
        for (const QtOption& option : qtOptions) {
            const QString name = QString::fromLatin1(option.name);
            if (understood &&
                (argument.startsWith("-" + name + "=") || argument.startsWith("--" + name + "="))) {
                understood = false;
                problem = "give -" + name + " and its value as two words";
            }
        }
    }
    if (understood && (parser.isSet("help") || parser.isSet("help-all"))) {
        if (parser.isSet("help-all")) {
            QCommandLineParser all;
            describe(all, true);
            std::fputs(qPrintable(all.helpText()), stdout);
        } else {
            std::fputs(qPrintable(parser.helpText()), stdout);
        }
        return {.exitStatus = 0};
    }
    if (understood && parser.isSet("version")) {
        std::printf("vorlanti-helper %s\n", VORLANTI_VERSION);
        return {.exitStatus = 0};
    }
    if (understood && !parser.positionalArguments().isEmpty()) {
        understood = false;
        problem = "unexpected argument " + parser.positionalArguments().constFirst();
    }
    if (!understood) {
        std::fprintf(stderr, "vorlanti-helper: %s\n%s", qPrintable(problem), qPrintable(parser.helpText()));
        return {.exitStatus = 2};
    }
    return {.platformGiven = parser.isSet("platform")};
}

} // namespace vorlanti
