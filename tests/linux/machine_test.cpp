#include "base/hex.h"
#include "linux/machine_linux.h"
#include "support/temp_folder.h"

#include <array>
#include <cstdio>
#include <fstream>
#include <gtest/gtest.h>
#include <memory>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

namespace vorlanti {
namespace {

void write(const std::filesystem::path& file, const std::string& bytes) {
    std::ofstream(file, std::ios::binary) << bytes;
}

// Our application key: the service has always seen each computer's id derived with it, so it must never
// change.
constexpr std::array<std::uint8_t, 16> applicationKey = {0x33, 0x39, 0xf6, 0xfa, 0x60, 0x14, 0x40, 0x51,
                                                         0x81, 0x41, 0xff, 0xc6, 0xda, 0x81, 0xb5, 0x84};
constexpr const char* applicationKeyText = "3339f6fa601440518141ffc6da81b584";

// The derivation the helper made by hand before it asked libsystemd, kept as the reference: HMAC-SHA256
// keyed with the machine id's 16 bytes over the application key, cut to 128 bits, marked as a version 4
// UUID and written in lower case.
std::string referenceId(const std::string& machineIdHex) {
    std::array<std::uint8_t, 16> id{};
    for (std::size_t i = 0; i < id.size(); ++i)
        id[i] = static_cast<std::uint8_t>(std::stoi(machineIdHex.substr(2 * i, 2), nullptr, 16));
    std::array<std::uint8_t, EVP_MAX_MD_SIZE> digest{};
    unsigned int length = 0;
    HMAC(EVP_sha256(), id.data(), static_cast<int>(id.size()), applicationKey.data(), applicationKey.size(),
         digest.data(), &length);
    digest[6] = static_cast<std::uint8_t>((digest[6] & 0x0F) | 0x40);
    digest[8] = static_cast<std::uint8_t>((digest[8] & 0x3F) | 0x80);
    const std::string hex = lowerHex(std::span(digest.data(), 16));
    return hex.substr(0, 8) + "-" + hex.substr(8, 4) + "-" + hex.substr(12, 4) + "-" + hex.substr(16, 4) +
           "-" + hex.substr(20);
}

// HostMachine::hardwareId() as a fresh process sees it (libsystemd keeps the machine id once read), with
// `machineId` bound over /etc/machine-id in a mount namespace of its own when given. Nothing when this system
// does not let an unprivileged process make one; "-" for no id.
std::optional<std::string> hardwareIdIn(const std::optional<std::filesystem::path>& machineId) {
    int pipe[2];
    if (::pipe(pipe) != 0)
        return std::nullopt;
    const pid_t child = ::fork();
    if (child == 0) {
        ::close(pipe[0]);
        std::string answer = "skip";
        if (!machineId || (::unshare(CLONE_NEWUSER | CLONE_NEWNS) == 0 &&
                           ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 &&
                           ::mount(machineId->c_str(), "/etc/machine-id", nullptr, MS_BIND, nullptr) == 0))
            answer = HostMachine().hardwareId().value_or("-");
        (void)!::write(pipe[1], answer.data(), answer.size());
        ::_exit(0);
    }
    ::close(pipe[1]);
    std::string answer;
    char buffer[128];
    for (ssize_t got; (got = ::read(pipe[0], buffer, sizeof buffer)) > 0;)
        answer.append(buffer, static_cast<std::size_t>(got));
    ::close(pipe[0]);
    int status = 0;
    ::waitpid(child, &status, 0);
    if (answer == "skip" || answer.empty())
        return std::nullopt;
    return answer;
}

TEST(Host, HardwareIdIsTheApplicationSpecificIdOfTheMachineId) {
    // Worked out with `systemd-id128 machine-id -u --app-specific=3339f6fa601440518141ffc6da81b584` on a
    // machine with the first id: the reference gives systemd's bytes.
    EXPECT_EQ(referenceId("3d1219c7c4c5404aaa1f6d2a48adfda4"), "ae471952-8eac-428b-8f1d-7234f33a2cfc");

    test::TempFolder folder;
    const auto file = folder / "machine-id";
    struct Case {
        std::string file;
        std::optional<std::string> id; // nothing: no valid machine id, so no hardware id
    };
    const std::vector<Case> cases = {
        {"3d1219c7c4c5404aaa1f6d2a48adfda4\n", "ae471952-8eac-428b-8f1d-7234f33a2cfc"},
        {"3d1219c7c4c5404aaa1f6d2a48adfda4", "ae471952-8eac-428b-8f1d-7234f33a2cfc"},
        {"0123456789abcdef0123456789abcdef\n", referenceId("0123456789abcdef0123456789abcdef")},
        {"", std::nullopt},
        {"uninitialized\n", std::nullopt},
        {"3d1219c7c4c5404aaa1f6d2a48adfda\n", std::nullopt}, // 31 digits
        {"3d1219c7c4c5404aaa1f6d2a48adfda4x", std::nullopt},
        {"3d1219c7c4c5404aaa1f6d2a48adfdg4\n", std::nullopt},
        {"00000000000000000000000000000000\n", std::nullopt},
    };
    for (const Case& c : cases) {
        write(file, c.file);
        const std::optional<std::string> seen = hardwareIdIn(file);
        if (!seen)
            GTEST_SKIP() << "no mount namespace for an unprivileged process here";
        EXPECT_EQ(*seen, c.id.value_or("-")) << c.file;
        // The machine id itself never leaves the computer.
        if (c.id) {
            EXPECT_EQ(seen->find(c.file.substr(0, 8)), std::string::npos) << c.file;
        }
    }
}

TEST(Host, HardwareIdIsWhatSystemdGivesOnThisMachine) {
    std::string machineId;
    if (std::ifstream in("/etc/machine-id"); !(in >> machineId) || machineId.size() != 32)
        GTEST_SKIP() << "no machine id here";
    const std::optional<std::string> seen = hardwareIdIn(std::nullopt);
    ASSERT_TRUE(seen);
    EXPECT_EQ(*seen, referenceId(machineId));

    const std::string command =
        std::string("systemd-id128 machine-id -u --app-specific=") + applicationKeyText + " 2>/dev/null";
    std::unique_ptr<FILE, int (*)(FILE*)> tool(::popen(command.c_str(), "r"), ::pclose);
    std::string printed;
    char buffer[128];
    while (tool && std::fgets(buffer, sizeof buffer, tool.get()))
        printed += buffer;
    if (!tool || ::pclose(tool.release()) != 0 || printed.empty())
        GTEST_SKIP() << "no systemd-id128 here";
    EXPECT_EQ(*seen + "\n", printed);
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
        EXPECT_EQ(HostMachine(info).name(), c.name) << c.file;
    }
    EXPECT_EQ(HostMachine(folder / "missing").name(), host);
}

} // namespace
} // namespace vorlanti
