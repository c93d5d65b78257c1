// Unpacks one archive with the helper's zip reader, so that bench/run can time it beside other unzip tools.
//   vorlanti-unzip [--peak-memory] ARCHIVE FOLDER
// With --peak-memory it prints the process's peak resident memory in KiB (VmHWM) once done: the resident
// usage a parent sees through wait4 would include what the parent itself held when it forked.
#include "error_text.h"
#include "installer/zip_reader.h"

#include <cstdio>
#include <cstring>
#include <exception>
#include <fstream>
#include <string>

int main(int argc, char** argv) {
    const bool peak = argc == 4 && std::strcmp(argv[1], "--peak-memory") == 0;
    if (argc != 3 && !peak) {
        std::fprintf(stderr, "usage: vorlanti-unzip [--peak-memory] ARCHIVE FOLDER\n");
        return 2;
    }
    try {
        vorlanti::ZipReader::unzip(vorlanti::FileSystem(), argv[argc - 2], argv[argc - 1]);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "vorlanti-unzip: %s\n", vorlanti::errorText(e).c_str());
        return 1;
    }
    if (peak) {
        std::ifstream status("/proc/self/status");
        for (std::string line; std::getline(status, line);)
            if (line.starts_with("VmHWM:"))
                std::printf("%s\n", line.c_str() + 6);
    }
    return 0;
}
