// Times the reader's two inflaters on many small raw deflate streams of one size, the way the zip reader uses
// them (one inflater kept, start() and inflate() per entry), so that the size from which ISA-L is worth it
// can be read off. Streams are preset-like text and slices of this executable, compressed by zlib at level 6.
//   vorlanti-inflate-sizes [MiB]   (default 64 MiB of output per size and library)
// Prints, per compressed size, the nanoseconds per entry of each library, best of five interleaved rounds.
#include "archive/inflater.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>
#include <zlib.h>

using namespace vorlanti;

namespace {

// Compresses the data in a single deflate call: deflateBound, asked after deflateInit2 has fixed
// the settings, gives a buffer large enough for Z_FINISH to complete at once. The buffer is then
// cut to the bytes really written.
std::vector<unsigned char> deflateRaw(const std::vector<unsigned char>& data) {
    z_stream stream{};
    // Negative window bits select a raw stream with a 32 KiB window and no zlib header or trailer,
    // the form zip entries hold.
    deflateInit2(&stream, 6, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY);
    std::vector<unsigned char> out(deflateBound(&stream, data.size()));
    stream.next_in = const_cast<unsigned char*>(data.data());
    stream.avail_in = static_cast<uInt>(data.size());
    stream.next_out = out.data();
    stream.avail_out = static_cast<uInt>(out.size());
    deflate(&stream, Z_FINISH);
    out.resize(stream.total_out);
    deflateEnd(&stream);
    return out;
}

std::vector<unsigned char> presetText(std::mt19937& rng, std::size_t size) {
    static const char* labels[] = {"Cutoff", "Resonance", "Drive", "Mix", "Attack", "Release"};
    std::string text = "<preset>\n";
    while (text.size() < size)
        text += "  <param id=\"p" + std::to_string(rng() % 512) + "\" value=\"0." +
                std::to_string(rng() % 1000000) + "\" label=\"" + labels[rng() % 6] + "\"/>\n";
    // The loop overshoots by up to a line, so the cut gives exactly the requested size, often in
    // the middle of a tag.
    text.resize(size);
    return {text.begin(), text.end()};
}

double nanosPerEntry(Inflater& inflater, const std::vector<std::vector<unsigned char>>& streams,
                     std::size_t repeat) {
    // One output buffer serves every entry and is allocated before the clock starts. An entry
    // larger than 64 KiB needs several inflate() calls: 1 MiB takes at least 16.
    std::vector<unsigned char> room(65536);
    const auto start = std::chrono::steady_clock::now();
    std::size_t produced = 0;
    for (std::size_t r = 0; r < repeat; ++r) {
        for (const auto& stream : streams) {
            inflater.start(std::as_bytes(std::span(stream)));
            Inflater::Result result;
            do {
                result = inflater.inflate(room);
                produced += result.produced;
            } while (result.step == Inflater::Step::more);
            // A failed stream ends the whole run, since its time would not be that of a full
            // entry.
            if (result.step != Inflater::Step::end) {
                std::fprintf(stderr, "vorlanti-inflate-sizes: a stream failed\n");
                std::exit(1);
            }
        }
    }
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    // The mean is per entry, not per byte: 8,192 repeats of 64 streams divide the time by 524,288.
    return produced == 0 ? 0 : seconds * 1e9 / static_cast<double>(repeat * streams.size());
}

} // namespace

int main(int argc, char** argv) {
    // An argument that is not a number reads as 0, which leaves one pass over the streams per
    // round.
    const std::size_t mib = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 64;
    std::ifstream self("/proc/self/exe", std::ios::binary);
    // If the executable cannot be read this stays empty, and the size test below then makes every
    // stream preset text.
    const std::vector<unsigned char> code{std::istreambuf_iterator<char>(self), {}};
    // The fixed seed repeats the same random sequence on every run.
    std::mt19937 rng(3);
    const std::unique_ptr<Inflater> zlib = makeZlibInflater();
#if VORLANTI_HAVE_ISAL
    const std::unique_ptr<Inflater> isal = makeIsalInflater();
#endif
    const std::unique_ptr<Inflater> chosen = makeInflater();
    std::printf("%10s %10s %12s %12s %12s\n", "plain", "deflated", "zlib ns", "ISA-L ns", "built ns");
    for (std::size_t plain = 128; plain <= (1u << 20); plain *= 2) {
        std::vector<std::vector<unsigned char>> streams;
        std::size_t deflated = 0;
        for (int i = 0; i < 64; ++i) {
            std::vector<unsigned char> data;
            // Even streams are text and odd ones slices of the executable, unless it is shorter
            // than the wanted size.
            if (i % 2 == 0 || code.size() < plain) {
                data = presetText(rng, plain);
            } else {
                // The test above keeps the subtraction from wrapping. The added 1 allows a slice
                // ending at the last byte and avoids a modulo by zero when both sizes are equal.
                const std::size_t at = rng() % (code.size() - plain + 1);
                data.assign(code.begin() + static_cast<long>(at),
                            code.begin() + static_cast<long>(at + plain));
            }
            streams.push_back(deflateRaw(data));
            deflated += streams.back().size();
        }
        // Keeps the output per round about constant across sizes. With 64 MiB, 128-byte entries
        // give 67,108,864 / (128 * 64) = 8,192 repeats and 1 MiB entries give 1; a smaller budget
        // still runs once.
        const std::size_t repeat = std::max<std::size_t>(1, (mib << 20) / (plain * streams.size()));
        // 1e18 marks a library not yet timed. Without ISA-L in the build, best[1] keeps it and is
        // printed as 0.
        double best[3] = {1e18, 1e18, 1e18};
        // Taking the libraries in turn within a round spreads a slow spell of the machine over
        // them, and the minimum then drops it.
        for (int round = 0; round < 5; ++round) {
            best[0] = std::min(best[0], nanosPerEntry(*zlib, streams, repeat));
#if VORLANTI_HAVE_ISAL
            best[1] = std::min(best[1], nanosPerEntry(*isal, streams, repeat));
#endif
            best[2] = std::min(best[2], nanosPerEntry(*chosen, streams, repeat));
        }
        std::printf("%10zu %10zu %12.0f %12.0f %12.0f\n", plain, deflated / streams.size(), best[0],
                    best[1] == 1e18 ? 0.0 : best[1], best[2]);
    }
    return 0;
}
