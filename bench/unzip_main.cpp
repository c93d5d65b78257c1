// Unpacks one archive with the helper's zip reader, so that bench/run can time it beside other unzip tools.
//   vorlanti-unzip [--peak-memory] ARCHIVE FOLDER
// With --peak-memory it prints, once done, the process's peak resident memory in KiB (VmHWM), its anonymous
// memory before unpacking and the most anonymous memory seen while unpacking (RssAnon, sampled every
// millisecond by a thread of its own), all in KiB on one line. The resident usage a parent sees through wait4
// would include what the parent itself held when it forked, and VmHWM counts the mapped archive's pages,
// which the page cache holds either way.
#include "archive/zip_reader.h"
#include "install/error_text.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <exception>
#include <fstream>
#include <string>
#include <thread>

namespace {

long statusField(const char* field) {
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);)
        if (line.starts_with(field))
            return std::stol(line.substr(std::strlen(field)));
    return -1;
}

} // namespace

int main(int argc, char** argv) {
    const bool peak = argc == 4 && std::strcmp(argv[1], "--peak-memory") == 0;
    if (argc != 3 && !peak) {
        std::fprintf(stderr, "usage: vorlanti-unzip [--peak-memory] ARCHIVE FOLDER\n");
        return 2;
    }
    const long idle = peak ? statusField("RssAnon:") : 0;
    std::atomic<bool> done = false;
    std::atomic<long> mostAnonymous = idle;
    std::thread sampler;
    if (peak) {
        sampler = std::thread([&] {
            while (!done) {
                mostAnonymous = std::max(mostAnonymous.load(), statusField("RssAnon:"));
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
        });
    }
    int status = 0;
    try {
        vorlanti::ZipReader::unzip(vorlanti::FileSystem(), argv[argc - 2], argv[argc - 1]);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "vorlanti-unzip: %s\n", vorlanti::errorText(e).c_str());
        status = 1;
    }
    if (peak) {
        done = true;
        sampler.join();
        mostAnonymous = std::max(mostAnonymous.load(), statusField("RssAnon:"));
        std::printf("%ld %ld %ld\n", statusField("VmHWM:"), idle, mostAnonymous.load());
    }
    return status;
}
