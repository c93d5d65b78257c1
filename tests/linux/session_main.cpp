// The main of the desktop tests: every test program runs in its own X display (Xvfb) and private session bus,
// so it re-runs itself under `xvfb-run -a dbus-run-session` unless it is already inside one. Listing the
// tests needs neither.

#include <QApplication>
#include <cstdlib>
#include <cstring>
#include <gtest/gtest.h>
#include <string>
#include <unistd.h>
#include <vector>

int main(int argc, char** argv) {
    bool listing = false;
    for (int i = 1; i < argc; ++i)
        listing = listing || std::strncmp(argv[i], "--gtest_list_tests", 18) == 0;
    if (!listing && !std::getenv("VORLANTI_TEST_SESSION")) {
        ::setenv("VORLANTI_TEST_SESSION", "1", 1);
        char self[4096] = {};
        if (::readlink("/proc/self/exe", self, sizeof self - 1) <= 0) {
            std::perror("/proc/self/exe");
            return 127;
        }
        std::vector<std::string> words = {"xvfb-run",
                                          "-a",
                                          "-s",
                                          "-screen 0 1280x800x24",
                                          "dbus-run-session",
                                          "--config-file=" VORLANTI_TEST_BUS_CONFIG,
                                          "--",
                                          self};
        for (int i = 1; i < argc; ++i)
            words.emplace_back(argv[i]);
        std::vector<char*> arguments;
        for (std::string& word : words)
            arguments.push_back(word.data());
        arguments.push_back(nullptr);
        ::execvp("xvfb-run", arguments.data());
        std::perror("xvfb-run");
        return 127;
    }
    testing::InitGoogleTest(&argc, argv);
    if (listing)
        return RUN_ALL_TESTS();
    // Every test sees the same desktop a person would: the X display Xvfb gave it, no platform theme.
    ::unsetenv("QT_QPA_PLATFORMTHEME");
    QApplication application(argc, argv);
    application.setQuitOnLastWindowClosed(false);
    return RUN_ALL_TESTS();
}
