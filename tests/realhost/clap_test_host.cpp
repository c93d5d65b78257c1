// clap-test-host: a small CLAP host, to see that a module the helper placed is one a music program can load
// and run, and that a loaded module keeps running while the helper replaces its file.
//
//   clap-test-host FILE [READY GO]
//
// Loads FILE as a host does (dlopen, clap_entry, init with the file's path, the plug-in factory), creates and
// activates its first plug-in and runs a few blocks of a generated stereo signal through it, printing
// "loaded <id> (<name>): rms <level>". With READY and GO it then creates the file READY and waits (60 seconds
// at most) until a file GO exists, and runs the same blocks through the same loaded code again, printing
// "ran again <id>: rms <level>": whatever became of FILE meanwhile, the code the host loaded must still run.
// It then tears everything down. Exits 0 when all of that worked and the output was neither silent nor
// broken, 1 otherwise (the reason on standard error), 2 for a wrong command line.

#include <chrono>
#include <clap/entry.h>
#include <clap/events.h>
#include <clap/host.h>
#include <clap/plugin-factory.h>
#include <clap/plugin.h>
#include <clap/process.h>
#include <cmath>
#include <cstdio>
#include <dlfcn.h>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

namespace {

constexpr double sampleRate = 48000.0;
constexpr std::uint32_t blockLength = 512;
constexpr int blocks = 8;

int fail(const std::string& why) {
    std::fprintf(stderr, "clap-test-host: %s\n", why.c_str());
    return 1;
}

const void* noExtension(const clap_host_t*, const char*) {
    return nullptr;
}
void nothing(const clap_host_t*) {}

std::uint32_t noEvents(const clap_input_events_t*) {
    return 0;
}
const clap_event_header_t* noEvent(const clap_input_events_t*, std::uint32_t) {
    return nullptr;
}
bool dropEvent(const clap_output_events_t*, const clap_event_header_t*) {
    return true;
}

// Runs the generated signal through the active plug-in; the root mean square of what came out, or a negative
// number when processing failed or produced something that is not a number.
double run(const clap_plugin_t* plugin, std::int64_t& time) {
    std::vector<float> inLeft(blockLength), inRight(blockLength), outLeft(blockLength), outRight(blockLength);
    float* inputs[] = {inLeft.data(), inRight.data()};
    float* outputs[] = {outLeft.data(), outRight.data()};
    clap_audio_buffer_t input{inputs, nullptr, 2, 0, 0};
    clap_audio_buffer_t output{outputs, nullptr, 2, 0, 0};
    const clap_input_events_t in{nullptr, noEvents, noEvent};
    const clap_output_events_t out{nullptr, dropEvent};
    double sum = 0;
    for (int block = 0; block < blocks; ++block) {
        for (std::uint32_t i = 0; i < blockLength; ++i) {
            const double t = static_cast<double>(time + i) / sampleRate;
            inLeft[i] = static_cast<float>(0.5 * std::sin(2 * M_PI * 220 * t));
            inRight[i] = static_cast<float>(0.5 * std::sin(2 * M_PI * 330 * t));
        }
        const clap_process_t process{time, blockLength, nullptr, &input, &output, 1, 1, &in, &out};
        if (plugin->process(plugin, &process) == CLAP_PROCESS_ERROR)
            return -1;
        time += blockLength;
        for (std::uint32_t i = 0; i < blockLength; ++i) {
            if (!std::isfinite(outLeft[i]) || !std::isfinite(outRight[i]))
                return -1;
            sum += outLeft[i] * outLeft[i] + outRight[i] * outRight[i];
        }
    }
    return std::sqrt(sum / (2.0 * blockLength * blocks));
}

} // namespace

int main(int argc, char** argv) {
    if (argc != 2 && argc != 4) {
        std::fprintf(stderr, "usage: clap-test-host FILE [READY GO]\n");
        return 2;
    }
    const std::string file = argv[1];
    void* module = ::dlopen(file.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!module)
        return fail(std::string("cannot load: ") + ::dlerror());
    const auto* entry = static_cast<const clap_plugin_entry_t*>(::dlsym(module, "clap_entry"));
    if (!entry)
        return fail("no clap_entry");
    if (!clap_version_is_compatible(entry->clap_version))
        return fail("an incompatible CLAP version");
    if (!entry->init(file.c_str()))
        return fail("its entry's init failed");
    const auto* factory =
        static_cast<const clap_plugin_factory_t*>(entry->get_factory(CLAP_PLUGIN_FACTORY_ID));
    if (!factory || factory->get_plugin_count(factory) == 0)
        return fail("no plug-in factory, or no plug-in in it");
    const clap_plugin_descriptor_t* descriptor = factory->get_plugin_descriptor(factory, 0);
    const std::string id = descriptor->id;
    const std::string name = descriptor->name;

    const clap_host_t host{
        CLAP_VERSION, nullptr,     "clap-test-host", "Vorlanti", "https://vorlanti.example",
        "1",          noExtension, nothing,          nothing,    nothing};
    const clap_plugin_t* plugin = factory->create_plugin(factory, &host, id.c_str());
    if (!plugin || !plugin->init(plugin))
        return fail("cannot create " + id);
    if (!plugin->activate(plugin, sampleRate, 1, blockLength) || !plugin->start_processing(plugin))
        return fail("cannot activate " + id);

    std::int64_t time = 0;
    const double level = run(plugin, time);
    if (level <= 1e-4)
        return fail(id + " gave " + (level < 0 ? "no usable output" : "silence"));
    std::printf("loaded %s (%s): rms %.4f\n", id.c_str(), name.c_str(), level);
    std::fflush(stdout);

    if (argc == 4) {
        std::ofstream(argv[2]) << "ready\n";
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (!std::filesystem::exists(argv[3])) {
            if (std::chrono::steady_clock::now() > deadline)
                return fail("no word to run again");
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        const double again = run(plugin, time);
        if (again <= 1e-4)
            return fail(id + " gave " + (again < 0 ? "no usable output" : "silence") + " when run again");
        std::printf("ran again %s: rms %.4f\n", id.c_str(), again);
    }

    plugin->stop_processing(plugin);
    plugin->deactivate(plugin);
    plugin->destroy(plugin);
    entry->deinit();
    ::dlclose(module);
    return 0;
}
