// lv2-test-host: a small LV2 host, to see that a bundle the helper placed is one a music program can run.
//
//   lv2-test-host BUNDLE...
//
// Discovers plug-ins as a host does (lilv's search path: LV2_PATH, else ~/.lv2 and the system folders), then
// for every plug-in whose bundle is one of the folders named: instantiates it with the features such hosts
// offer (urid:map, options with the block lengths and sample rate, boundedBlockLength), connects its ports
// (control inputs at their defaults), runs a short generated stereo signal through it and checks that what
// comes out is not silent and is not the input passed through. One line per plug-in on standard output;
// exits 0 when every named bundle held a plug-in and every plug-in passed, 1 otherwise, 2 without bundles.

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <lilv/lilv.h>
#include <lv2/buf-size/buf-size.h>
#include <lv2/core/lv2.h>
#include <lv2/options/options.h>
#include <lv2/parameters/parameters.h>
#include <lv2/urid/urid.h>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace {

constexpr double sampleRate = 48000.0;
constexpr std::int32_t blockLength = 512;
constexpr std::uint32_t blocks = 8;

// urid:map: a fresh number for every URI, the same number for the same URI.
struct UridMap {
    std::map<std::string, LV2_URID> ids;
    static LV2_URID map(LV2_URID_Map_Handle handle, const char* uri) {
        auto& ids = static_cast<UridMap*>(handle)->ids;
        return ids.try_emplace(uri, static_cast<LV2_URID>(ids.size() + 1)).first->second;
    }
};

template <typename T>
struct Freer {
    void (*free)(T*);
    void operator()(T* p) const {
        if (p)
            free(p);
    }
};
using Node = std::unique_ptr<LilvNode, Freer<LilvNode>>;

Node uriNode(LilvWorld* world, const char* uri) {
    return Node(lilv_new_uri(world, uri), {lilv_node_free});
}

// Runs one plug-in; an empty answer means it passed, otherwise why it did not.
std::string run(LilvWorld* world, const LilvPlugin* plugin, std::string& summary) {
    UridMap ids;
    LV2_URID_Map map{&ids, &UridMap::map};
    const std::int32_t minimum = 1;
    const float rate = static_cast<float>(sampleRate);
    const LV2_URID intType = UridMap::map(&ids, "http://lv2plug.in/ns/ext/atom#Int");
    const LV2_URID floatType = UridMap::map(&ids, "http://lv2plug.in/ns/ext/atom#Float");
    const LV2_Options_Option options[] = {
        {LV2_OPTIONS_INSTANCE, 0, UridMap::map(&ids, LV2_BUF_SIZE__minBlockLength), sizeof(std::int32_t),
         intType, &minimum},
        {LV2_OPTIONS_INSTANCE, 0, UridMap::map(&ids, LV2_BUF_SIZE__maxBlockLength), sizeof(std::int32_t),
         intType, &blockLength},
        {LV2_OPTIONS_INSTANCE, 0, UridMap::map(&ids, LV2_BUF_SIZE__nominalBlockLength), sizeof(std::int32_t),
         intType, &blockLength},
        {LV2_OPTIONS_INSTANCE, 0, UridMap::map(&ids, LV2_PARAMETERS__sampleRate), sizeof(float), floatType,
         &rate},
        {LV2_OPTIONS_INSTANCE, 0, 0, 0, 0, nullptr},
    };
    LV2_Feature mapFeature{LV2_URID__map, &map};
    LV2_Feature optionsFeature{LV2_OPTIONS__options, const_cast<LV2_Options_Option*>(options)};
    LV2_Feature boundedFeature{LV2_BUF_SIZE__boundedBlockLength, nullptr};
    const LV2_Feature* features[] = {&mapFeature, &optionsFeature, &boundedFeature, nullptr};

    LilvInstance* instance = lilv_plugin_instantiate(plugin, sampleRate, features);
    if (instance == nullptr)
        return "it could not be instantiated";
    std::unique_ptr<LilvInstance, Freer<LilvInstance>> owned(instance, {lilv_instance_free});

    const Node audio = uriNode(world, LV2_CORE__AudioPort);
    const Node control = uriNode(world, LV2_CORE__ControlPort);
    const Node input = uriNode(world, LV2_CORE__InputPort);
    const Node output = uriNode(world, LV2_CORE__OutputPort);
    const Node optional = uriNode(world, LV2_CORE__connectionOptional);

    const std::uint32_t ports = lilv_plugin_get_num_ports(plugin);
    std::vector<float> defaults(ports, 0.0f);
    lilv_plugin_get_port_ranges_float(plugin, nullptr, nullptr, defaults.data());
    std::vector<float> controls(ports, 0.0f);
    std::vector<std::vector<float>> buffers(ports);
    std::vector<std::uint32_t> ins, outs;
    for (std::uint32_t i = 0; i < ports; ++i) {
        const LilvPort* port = lilv_plugin_get_port_by_index(plugin, i);
        if (lilv_port_is_a(plugin, port, audio.get())) {
            buffers[i].assign(blockLength, 0.0f);
            lilv_instance_connect_port(instance, i, buffers[i].data());
            (lilv_port_is_a(plugin, port, input.get()) ? ins : outs).push_back(i);
        } else if (lilv_port_is_a(plugin, port, control.get())) {
            controls[i] = std::isnan(defaults[i]) ? 0.0f : defaults[i];
            lilv_instance_connect_port(instance, i, &controls[i]);
        } else if (lilv_port_has_property(plugin, port, optional.get())) {
            lilv_instance_connect_port(instance, i, nullptr);
        } else {
            return "port " + std::to_string(i) + " is of a kind this host does not offer";
        }
    }
    if (ins.empty() || outs.empty())
        return "it has no audio input or no audio output";

    lilv_instance_activate(instance);
    double energy = 0.0;
    double difference = 0.0;
    std::uint32_t frame = 0;
    for (std::uint32_t block = 0; block < blocks; ++block) {
        // A 220 Hz tone, a little different on each input so that a swap of sides would show too.
        for (std::size_t k = 0; k < ins.size(); ++k)
            for (std::int32_t n = 0; n < blockLength; ++n)
                buffers[ins[k]][n] =
                    static_cast<float>(0.5 * std::sin(2.0 * M_PI * 220.0 * (frame + n) / sampleRate +
                                                      0.3 * static_cast<double>(k)));
        lilv_instance_run(instance, blockLength);
        for (std::size_t k = 0; k < outs.size(); ++k) {
            const std::vector<float>& in = buffers[ins[std::min(k, ins.size() - 1)]];
            for (std::int32_t n = 0; n < blockLength; ++n) {
                const float out = buffers[outs[k]][n];
                if (!std::isfinite(out))
                    return "its output holds a value that is not a number";
                energy += static_cast<double>(out) * out;
                difference = std::max(difference, static_cast<double>(std::fabs(out - in[n])));
            }
        }
        frame += blockLength;
    }
    lilv_instance_deactivate(instance);

    const double rms = std::sqrt(energy / (static_cast<double>(frame) * static_cast<double>(outs.size())));
    char line[160];
    std::snprintf(line, sizeof line, "ran %u frames, output RMS %.4f, differs from the input by up to %.4f",
                  frame, rms, difference);
    summary = line;
    if (rms < 1e-4)
        return summary + ": its output is silent";
    if (difference < 1e-4)
        return summary + ": its output is its input";
    return "";
}

} // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: lv2-test-host BUNDLE...\n");
        return 2;
    }
    std::unique_ptr<LilvWorld, Freer<LilvWorld>> world(lilv_world_new(), {lilv_world_free});
    lilv_world_load_all(world.get());
    const LilvPlugins* plugins = lilv_world_get_all_plugins(world.get());

    int failures = 0;
    for (int a = 1; a < argc; ++a) {
        std::error_code error;
        const std::filesystem::path bundle = std::filesystem::weakly_canonical(argv[a], error);
        int found = 0;
        LILV_FOREACH(plugins, i, plugins) {
            const LilvPlugin* plugin = lilv_plugins_get(plugins, i);
            char* path = lilv_file_uri_parse(lilv_node_as_uri(lilv_plugin_get_bundle_uri(plugin)), nullptr);
            const bool here = path != nullptr && std::filesystem::weakly_canonical(path, error) == bundle;
            lilv_free(path);
            if (!here)
                continue;
            ++found;
            std::string summary;
            const std::string failure = run(world.get(), plugin, summary);
            const char* uri = lilv_node_as_uri(lilv_plugin_get_uri(plugin));
            if (failure.empty()) {
                std::printf("%s: %s\n", uri, summary.c_str());
            } else {
                std::printf("%s: FAILED: %s\n", uri, failure.c_str());
                ++failures;
            }
        }
        if (found == 0) {
            std::printf("%s: FAILED: no plug-in of this bundle was found on the search path\n", argv[a]);
            ++failures;
        }
    }
    return failures == 0 ? 0 : 1;
}
