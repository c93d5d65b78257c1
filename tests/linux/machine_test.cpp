#include "linux/machine_linux.h"
#include "support/temp_folder.h"

#include <fstream>
#include <gtest/gtest.h>
#include <unistd.h>

namespace vorlanti {
namespace {

void write(const std::filesystem::path& file, const std::string& bytes) {
    std::ofstream(file, std::ios::binary) << bytes;
}

TEST(Host, HardwareIdIsTheApplicationSpecificIdOfTheMachineId) {
    test::TempFolder folder;
    const auto file = folder / "machine-id";
    // Worked out with `systemd-id128 machine-id -u --app-specific=3339f6fa601440518141ffc6da81b584` on a
    // machine with this id: the same derivation as systemd's, so the value can be checked on any computer.
    write(file, "3d1219c7c4c5404aaa1f6d2a48adfda4\n");
    EXPECT_EQ(Host::hardwareId(file), "ae471952-8eac-428b-8f1d-7234f33a2cfc");
    // The machine id itself never leaves the computer.
    EXPECT_EQ(Host::hardwareId(file)->find("3d1219c7"), std::string::npos);
}

TEST(Host, NoValidMachineIdGivesNoHardwareId) {
    test::TempFolder folder;
    const auto file = folder / "machine-id";
    for (const std::string text : {"", "uninitialized\n", "3d1219c7c4c5404aaa1f6d2a48adfda", // 31 digits
                                   "3d1219c7c4c5404aaa1f6d2a48adfda4x", "3d1219c7c4c5404aaa1f6d2a48adfdg4\n",
                                   "00000000000000000000000000000000\n"}) {
        write(file, text);
        EXPECT_EQ(Host::hardwareId(file), std::nullopt) << text;
    }
    EXPECT_EQ(Host::hardwareId(folder / "missing"), std::nullopt);
}

TEST(Host, NameIsThePrettyHostNameElseTheHostName) {
    test::TempFolder folder;
    const auto info = folder / "machine-info";
    char host[256] = {};
    ASSERT_EQ(::gethostname(host, sizeof host - 1), 0);

    struct Case {
        std::string file;
        std::string name;
    };
    const std::vector<Case> cases = {
        {"PRETTY_HOSTNAME=\"Ana's Studio\"\nCHASSIS=laptop\n", "Ana's Studio"},
        {"CHASSIS=laptop\nPRETTY_HOSTNAME='Studio \"B\"'\n", "Studio \"B\""},
        {"PRETTY_HOSTNAME=Studio\\ C\n", "Studio C"},
        {"PRETTY_HOSTNAME=\"Studio \\\"D\\\"\"\n", "Studio \"D\""},
        {"PRETTY_HOSTNAME=\n", host},
        {"ICON_NAME=computer-laptop\n", host},
    };
    for (const Case& c : cases) {
        write(info, c.file);
        EXPECT_EQ(Host::name(info), c.name) << c.file;
    }
    EXPECT_EQ(Host::name(folder / "missing"), host);
}

} // namespace
} // namespace vorlanti
