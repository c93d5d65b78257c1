/*
 * Checks how running applications are read from a /proc-like folder. The first test builds such a
 * tree in a temporary folder and compares the whole list, order included. The others read the real
 * /proc, where this test program must appear, and a folder that does not exist, which must give an
 * empty list.
 */
#include "linux/running_apps_linux.h"
#include "support/temp_folder.h"

#include <fstream>
#include <gtest/gtest.h>
#include <unistd.h>

namespace vorlanti {
namespace {

namespace fs = std::filesystem;

// A /proc-like tree: one folder per process with the files the reader looks at.
struct Process {
    // Text rather than a number, so that a case can also make a folder such as "self", which must
    // not be listed.
    std::string id;
    std::string environ; // NUL-separated
    std::string cmdline; // NUL-separated
    std::string comm;
};

void write(const fs::path& file, const std::string& bytes) {
    std::ofstream(file, std::ios::binary) << bytes;
}

void make(const fs::path& proc, const Process& process) {
    const fs::path folder = proc / process.id;
    fs::create_directories(folder);
    write(folder / "environ", process.environ);
    write(folder / "cmdline", process.cmdline);
    write(folder / "comm", process.comm);
}

using namespace std::string_literals;

TEST(RunningApplications, IdentifierFromTheSandboxOrDesktopFileAndNameFromTheCommandLine) {
    test::TempFolder proc;
    // The s suffix keeps the NULs inside the literals; a plain literal would end at the first one.
    const std::vector<Process> processes = {
        {"4321", "HOME=/home/ana\0FLATPAK_ID=com.bitwig.BitwigStudio\0"s, "/app/bin/bitwig-studio\0--x\0"s,
         "bitwig-studio\n"},
        {"77", "GIO_LAUNCHED_DESKTOP_FILE=/usr/share/applications/fm.reaper.Reaper.desktop\0"s,
         "/opt/REAPER/reaper\0"s, "reaper\n"},
        // Under Wine the program names itself with a Windows path.
        {"900", "FLATPAK_ID=\0PATH=/bin\0"s, "C:\\Program Files\\PreSonus\\Studio One 6\\Studio One.exe\0"s,
         "Studio One.exe\n"},
        // A kernel thread has no command line, only its short name.
        {"2", ""s, ""s, "kthreadd\n"},
        {"self", "FLATPAK_ID=ignored\0"s, "ignored\0"s, "ignored\n"},
    };
    for (const Process& process : processes)
        make(proc.path(), process);

    // Ordered by process id as a number: 2, 77, 900, 4321. Sorted as text, 4321 would come before
    // 77. An empty FLATPAK_ID, as in 900, counts as no identifier.
    const std::vector<RunningApp> expected = {
        {std::nullopt, "kthreadd"},
        {"fm.reaper.Reaper", "reaper"},
        {std::nullopt, "Studio One.exe"},
        {"com.bitwig.BitwigStudio", "bitwig-studio"},
    };
    EXPECT_EQ(ProcRunningApps(proc.path(), ::getuid()).list(), expected);
    // Other users' processes are not this user's applications.
    EXPECT_TRUE(ProcRunningApps(proc.path(), ::getuid() + 1).list().empty());
}

TEST(RunningApplications, SeesThisProcessInTheRealProc) {
    const std::vector<RunningApp> apps = ProcRunningApps().list();
    // readlink adds no terminating NUL, so the buffer starts zeroed and its last byte is held
    // back.
    char self[4096] = {};
    ASSERT_GT(::readlink("/proc/self/exe", self, sizeof self - 1), 0);
    const std::string name = fs::path(self).filename().string();
    EXPECT_NE(std::find_if(apps.begin(), apps.end(), [&](const RunningApp& app) { return app.name == name; }),
              apps.end());
}

TEST(RunningApplications, AMissingProcFolderGivesNoApplications) {
    EXPECT_TRUE(ProcRunningApps("/nonexistent/proc", ::getuid()).list().empty());
}

} // namespace
} // namespace vorlanti
