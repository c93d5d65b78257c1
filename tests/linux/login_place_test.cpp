#include "linux/login_place_linux.h"
#include "support/temp_folder.h"

#include <fstream>
#include <gtest/gtest.h>
#include <sstream>

namespace vorlanti {
namespace {

namespace fs = std::filesystem;

std::string read(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    std::ostringstream bytes;
    bytes << in.rdbuf();
    return bytes.str();
}

TEST(XdgAutostart, RegisterWritesTheEntryAndUnregisterRemovesIt) {
    test::TempFolder config;
    XdgAutostart item(config.path(), "com.vorlanti.Helper", "/opt/vorlanti/bin/vorlanti-helper");
    EXPECT_EQ(item.file(), config / "autostart/com.vorlanti.Helper.desktop");
    EXPECT_FALSE(item.enabled());

    // The autostart folder is made when it is missing.
    item.registerItem();
    EXPECT_TRUE(item.enabled());
    EXPECT_EQ(read(item.file()), "[Desktop Entry]\n"
                                 "Type=Application\n"
                                 "Name=Vorlanti Helper\n"
                                 "Comment=Keeps your Vorlanti plugins installed\n"
                                 "Exec=/opt/vorlanti/bin/vorlanti-helper\n"
                                 "Icon=com.vorlanti.Helper\n"
                                 "Terminal=false\n"
                                 "X-GNOME-Autostart-enabled=true\n");

    item.unregisterItem();
    EXPECT_FALSE(item.enabled());
    EXPECT_FALSE(fs::exists(item.file()));
    // As with the launch agent, removing what is not there is an error.
    EXPECT_THROW(item.unregisterItem(), std::filesystem::filesystem_error);
}

TEST(XdgAutostart, EnabledReadsTheFileEachTimeAndAHiddenEntryIsOff) {
    test::TempFolder config;
    XdgAutostart item(config.path(), "com.vorlanti.Helper", "/usr/bin/vorlanti-helper");
    fs::create_directories(item.file().parent_path());

    struct Case {
        std::string text;
        bool enabled;
    };
    const std::vector<Case> cases = {
        {"[Desktop Entry]\nType=Application\nExec=x\n", true},
        // What a desktop's settings write when the user switches the entry off.
        {"[Desktop Entry]\nType=Application\nHidden=true\n", false},
        {"[Desktop Entry]\nHidden = true\r\n", false},
        {"[Desktop Entry]\nHidden=false\n", true},
        // Only the [Desktop Entry] group counts, and only the exact key.
        {"[Desktop Entry]\nExec=x\n[Desktop Action Quit]\nHidden=true\n", true},
        {"[Desktop Entry]\nX-Hidden=true\n# Hidden=true\n", true},
        {"", true},
    };
    for (const Case& c : cases) {
        std::ofstream(item.file(), std::ios::binary) << c.text;
        EXPECT_EQ(item.enabled(), c.enabled) << c.text;
    }

    // Registering again replaces a hidden entry, which turns start at login back on.
    std::ofstream(item.file(), std::ios::binary) << "[Desktop Entry]\nHidden=true\n";
    item.registerItem();
    EXPECT_TRUE(item.enabled());

    // Deleting the file by hand turns it off.
    fs::remove(item.file());
    EXPECT_FALSE(item.enabled());
}

TEST(XdgAutostart, AFailedWriteKeepsTheEarlierEntry) {
    test::TempFolder config;
    XdgAutostart plain(config.path(), "com.vorlanti.Helper", "/usr/bin/vorlanti-helper");
    plain.registerItem();
    const std::string before = read(plain.file());
    XdgAutostart failing(config.path(), "com.vorlanti.Helper", "/elsewhere/vorlanti-helper",
                         FileSystem([](FileOp op, const fs::path&) {
                             return op == FileOp::rename ? std::make_error_code(std::errc::io_error)
                                                         : std::error_code();
                         }));
    EXPECT_THROW(failing.registerItem(), std::system_error);
    EXPECT_EQ(read(plain.file()), before);
}

TEST(XdgAutostart, ExecQuotesWhatTheDesktopWouldOtherwiseSplitOrExpand) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"/usr/bin/vorlanti-helper", "/usr/bin/vorlanti-helper"},
        {"/opt/My Apps/vorlanti-helper", "\"/opt/My Apps/vorlanti-helper\""},
        // Inside quotes '"', '`', '$' and '\' take a backslash; then the string value doubles every
        // backslash.
        {"/opt/a\"b/c$d/e`f/g\\h", "\"/opt/a\\\\\"b/c\\\\$d/e\\\\`f/g\\\\\\\\h\""},
        // '%' would start a field code.
        {"/opt/100%/helper", "/opt/100%%/helper"},
        {"/opt/new\nline", "\"/opt/new\\nline\""},
    };
    for (const auto& [program, value] : cases)
        EXPECT_EQ(XdgAutostart::execValue(program), value) << program;
}

} // namespace
} // namespace vorlanti
