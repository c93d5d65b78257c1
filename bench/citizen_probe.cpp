// Stands for a music program while the helper works beside it: a disk streamer that reads its own file in
// 256 KiB O_DIRECT reads at a steady rate (as a sampler streams from disk), and a periodic thread that wakes
// every audio period and does a fixed amount of work (as an audio callback does). It runs until SIGINT or
// SIGTERM, then prints one JSON line: the reads' latencies and the periods that were missed.
//
//     vorlanti-citizen-probe --file PATH [--rate MB/s] [--period-us N] [--work-us N] [--fifo] [--slow-ms N]
//
// With --slow-ms, every read that took longer is also printed to stderr at the end, as "slow read" with the
// CLOCK_MONOTONIC second it started at and its milliseconds, so that a stall can be set beside what else the
// system did then (an strace -tt of the helper prints the same clock with --timestamps=monotonic).
//
// The file must exist and be at least 256 MiB (bench/citizen makes it). A period is missed when its work ends
// after the period's own deadline; the thread then goes on at the next period still ahead, as an audio
// callback that overran would.

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <pthread.h>
#include <sched.h>
#include <string>
#include <string_view>
#include <sys/stat.h>
#include <thread>
#include <time.h>
#include <unistd.h>
#include <utility>
#include <vector>

namespace {

std::atomic<bool> stopping{false};

void stop(int) {
    stopping = true;
}

constexpr std::int64_t billion = 1'000'000'000;
constexpr std::size_t readSize = 256 * 1024;

std::int64_t now(clockid_t clock = CLOCK_MONOTONIC) {
    timespec ts{};
    clock_gettime(clock, &ts);
    return ts.tv_sec * billion + ts.tv_nsec;
}

void sleepUntil(std::int64_t when) {
    const timespec ts{.tv_sec = static_cast<time_t>(when / billion), .tv_nsec = static_cast<long>(when % billion)};
    while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &ts, nullptr) == EINTR && !stopping) {
    }
}

[[noreturn]] void die(const std::string& what) {
    std::fprintf(stderr, "citizen-probe: %s: %s\n", what.c_str(), std::strerror(errno));
    std::exit(1);
}

struct Reads {
    std::vector<std::int64_t> latencies; // nanoseconds
    std::int64_t late = 0;               // reads that started after their slot had passed
    std::int64_t slowFrom = 0;           // reads at least this long are kept with their start
    std::vector<std::pair<std::int64_t, std::int64_t>> slow;
};

// Reads the file from start to end and over again, one read per slot; a read that takes longer than its slot
// pushes the next ones back rather than bunching them up.
void stream(const std::string& path, double bytesPerSecond, Reads& reads) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECT);
    if (fd < 0)
        die("open " + path);
    struct stat info{};
    if (::fstat(fd, &info) != 0)
        die("fstat " + path);
    const auto blocks = static_cast<std::int64_t>(info.st_size) / static_cast<std::int64_t>(readSize);
    if (blocks < 1024)
        die("the file is too small");
    void* buffer = nullptr;
    if (posix_memalign(&buffer, 4096, readSize) != 0)
        die("posix_memalign");
    const auto slot = static_cast<std::int64_t>(static_cast<double>(readSize) / bytesPerSecond * billion);
    std::int64_t next = now();
    std::int64_t block = 0;
    reads.latencies.reserve(1 << 16);
    while (!stopping) {
        sleepUntil(next);
        if (stopping)
            break;
        const std::int64_t start = now();
        if (::pread(fd, buffer, readSize, block * static_cast<std::int64_t>(readSize)) !=
            static_cast<ssize_t>(readSize))
            die("pread");
        const std::int64_t end = now();
        reads.latencies.push_back(end - start);
        if (reads.slowFrom > 0 && end - start >= reads.slowFrom)
            reads.slow.emplace_back(start, end - start);
        block = (block + 1) % blocks;
        next += slot;
        if (next < end) {
            ++reads.late;
            next = end;
        }
    }
    std::free(buffer);
    ::close(fd);
}

struct Periods {
    std::int64_t run = 0;
    std::int64_t missed = 0;
    std::int64_t worstLateness = 0; // nanoseconds past a deadline
};

// Spins until the thread itself has had `work` nanoseconds of CPU time: time taken from it by others does not
// count, as with real audio work.
void spin(std::int64_t work) {
    const std::int64_t start = now(CLOCK_THREAD_CPUTIME_ID);
    while (now(CLOCK_THREAD_CPUTIME_ID) - start < work) {
    }
}

void periodic(std::int64_t period, std::int64_t work, Periods& periods) {
    const std::int64_t origin = now();
    std::int64_t index = 0;
    while (!stopping) {
        const std::int64_t start = origin + index * period;
        sleepUntil(start);
        spin(work);
        const std::int64_t end = now();
        const std::int64_t deadline = start + period;
        ++periods.run;
        if (end > deadline) {
            // This period and every one that passed while it ran are lost.
            periods.missed += 1 + (end - deadline) / period;
            periods.worstLateness = std::max(periods.worstLateness, end - deadline);
            index = (end - origin) / period + 1;
        } else {
            ++index;
        }
    }
}

double milliseconds(std::int64_t nanoseconds) {
    return static_cast<double>(nanoseconds) / 1e6;
}

std::int64_t percentile(std::vector<std::int64_t> values, double share) {
    if (values.empty())
        return 0;
    std::sort(values.begin(), values.end());
    const auto index = static_cast<std::size_t>(share * static_cast<double>(values.size() - 1) + 0.5);
    return values[std::min(index, values.size() - 1)];
}

} // namespace

int main(int argc, char** argv) {
    std::string file;
    double rate = 40.0; // MB/s
    std::int64_t period = 2'666'667;
    std::int64_t work = 1'000'000;
    bool fifo = false;
    std::int64_t slowFrom = 0;
    for (int i = 1; i < argc; ++i) {
        const std::string_view argument = argv[i];
        const auto value = [&]() -> std::string {
            if (i + 1 >= argc) {
                std::fprintf(stderr, "citizen-probe: %s needs a value\n", argv[i]);
                std::exit(2);
            }
            return argv[++i];
        };
        if (argument == "--file")
            file = value();
        else if (argument == "--rate")
            rate = std::stod(value());
        else if (argument == "--period-us")
            period = std::stoll(value()) * 1000;
        else if (argument == "--work-us")
            work = std::stoll(value()) * 1000;
        else if (argument == "--fifo")
            fifo = true;
        else if (argument == "--slow-ms")
            slowFrom = std::stoll(value()) * 1'000'000;
        else {
            std::fprintf(stderr, "citizen-probe: unknown argument %s\n", argv[i]);
            return 2;
        }
    }
    if (file.empty()) {
        std::fprintf(stderr, "citizen-probe: --file is needed\n");
        return 2;
    }
    std::signal(SIGINT, stop);
    std::signal(SIGTERM, stop);

    Reads reads;
    reads.slowFrom = slowFrom;
    Periods periods;
    std::thread streamer([&] { stream(file, rate * 1e6, reads); });
    std::thread audio([&] {
        if (fifo) {
            const sched_param param{.sched_priority = 70};
            if (pthread_setschedparam(pthread_self(), SCHED_FIFO, &param) != 0) {
                std::fprintf(stderr, "citizen-probe: SCHED_FIFO refused (run as root)\n");
                std::exit(1);
            }
        }
        periodic(period, work, periods);
    });
    std::printf("ready\n");
    std::fflush(stdout);
    audio.join();
    streamer.join();
    for (const auto& [start, latency] : reads.slow)
        std::fprintf(stderr, "slow read %.6f %.3f\n", static_cast<double>(start) / 1e9,
                     milliseconds(latency));

    std::printf("{\"reads\": %zu, \"read_p50_ms\": %.3f, \"read_p99_ms\": %.3f, \"read_max_ms\": %.3f, "
                "\"late_reads\": %lld, \"periods\": %lld, \"missed\": %lld, \"worst_lateness_ms\": %.3f}\n",
                reads.latencies.size(), milliseconds(percentile(reads.latencies, 0.5)),
                milliseconds(percentile(reads.latencies, 0.99)),
                milliseconds(reads.latencies.empty()
                                 ? 0
                                 : *std::max_element(reads.latencies.begin(), reads.latencies.end())),
                static_cast<long long>(reads.late), static_cast<long long>(periods.run),
                static_cast<long long>(periods.missed), milliseconds(periods.worstLateness));
    return 0;
}
