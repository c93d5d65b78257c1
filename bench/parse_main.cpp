// Parses one holdings body with the service client's reader, so that bench/parse can time it and take its peak
// memory.
//   vorlanti-parse BODY
// Prints four numbers: the processor seconds the parse and decoding took (the file is read before the clock
// starts; processor time, so that a busy machine does not blur the figure), the resident memory in KiB once the
// body was read (VmRSS), the peak resident memory in KiB (VmHWM), and the number of plug-ins decoded.
#include "install/error_text.h"
#include "wire/json_reading.h"
#include "wire/records.h"

#include <ctime>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>

namespace {

long statusField(const char* name) {
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);) {
        if (line.starts_with(name)) {
            return std::stol(line.substr(std::char_traits<char>::length(name)));
        }
    }
    return -1;
}

double processorSeconds() {
    timespec now{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

} // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: vorlanti-parse BODY\n");
        return 2;
    }
    std::ifstream in(argv[1], std::ios::binary);
    const std::string body((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const long afterRead = statusField("VmRSS:");
    try {
        const double start = processorSeconds();
        vorlanti::Holdings holdings = vorlanti::decode<vorlanti::Holdings>(body);
        const double took = processorSeconds() - start;
        std::printf("%.6f %ld %ld %zu\n", took, afterRead, statusField("VmHWM:"), holdings.plugins.size());
    } catch (const std::exception& e) {
        std::fprintf(stderr, "vorlanti-parse: %s\n", vorlanti::errorText(e).c_str());
        return 1;
    }
    return 0;
}
