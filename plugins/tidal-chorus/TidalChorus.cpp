// Tidal Chorus: two slowly swaying voices, one per side, a quarter of a cycle apart for width.

#include "DistrhoPlugin.hpp"

#include <cmath>
#include <vector>

START_NAMESPACE_DISTRHO

class TidalChorus : public Plugin {
public:
    // Each value is both the host's parameter index and the slot in the stored settings.
    enum Parameters { kRate, kDepth, kMix, kParameterCount };

    // Sizes the lines at once, because run() takes remainders by their length.
    TidalChorus() : Plugin(kParameterCount, 0, 0) { sampleRateChanged(getSampleRate()); }

protected:
    const char* getLabel() const override { return "TidalChorus"; }
    const char* getDescription() const override { return "A wide, slow stereo chorus."; }
    const char* getMaker() const override { return "Vorlanti Demo"; }
    const char* getHomePage() const override { return "https://vorlanti.example"; }
    const char* getLicense() const override { return "ISC"; }
    uint32_t getVersion() const override { return d_version(0, 9, 1); }
    int64_t getUniqueId() const override { return d_cconst('T', 'i', 'd', 'l'); }

    // Ranges are given as default, minimum, maximum. The line length relies on the depth's maximum
    // of 10 ms, so raising one means raising the other.
    void initParameter(uint32_t index, Parameter& parameter) override {
        parameter.hints = kParameterIsAutomatable;
        switch (index) {
        case kRate:
            parameter.name = "Rate";
            parameter.symbol = "rate";
            parameter.unit = "Hz";
            parameter.ranges = ParameterRanges(0.4f, 0.05f, 5.0f);
            break;
        case kDepth:
            parameter.name = "Depth";
            parameter.symbol = "depth";
            parameter.unit = "ms";
            parameter.ranges = ParameterRanges(4.0f, 0.0f, 10.0f);
            break;
        case kMix:
            parameter.name = "Mix";
            parameter.symbol = "mix";
            parameter.ranges = ParameterRanges(0.5f, 0.0f, 1.0f);
            break;
        }
    }

    float getParameterValue(uint32_t index) const override { return values[index]; }
    void setParameterValue(uint32_t index, float value) override { values[index] = value; }

    // At 48000 Hz this is 1056 + 3 = 1059 samples. It also silences the lines and restarts the
    // sway.
    void sampleRateChanged(double sampleRate) override {
        // The centre delay (12 ms) plus the deepest sway (10 ms), and two samples for the interpolation.
        for (auto& line : lines)
            line.assign(static_cast<size_t>(sampleRate * 0.022) + 3, 0.0f);
        position = 0;
        phase = 0.0;
    }

    void activate() override { sampleRateChanged(getSampleRate()); }

    void run(const float** inputs, float** outputs, uint32_t frames) override {
        const double sampleRate = getSampleRate();
        const size_t length = lines[0].size();
        // The phase counts in cycles, so this is the fraction of a cycle that passes per sample.
        const double step = values[kRate] / sampleRate;
        const double centre = 0.012 * sampleRate;
        const double depth = values[kDepth] * 0.001 * sampleRate;
        const float mix = values[kMix];
        for (uint32_t i = 0; i < frames; ++i) {
            for (int channel = 0; channel < 2; ++channel) {
                const float in = inputs[channel][i];
                // The input is stored before the voice is read; the voice stays at least 12 ms
                // behind it.
                lines[channel][position] = in;
                const double sway = std::sin(2.0 * M_PI * (phase + 0.25 * channel));
                // The sway of -1 to 1 is mapped to 0 to the full depth, so the delay never drops
                // below the centre. At 48000 Hz, 4 ms depth and phase 0, the left delay is 576 +
                // 96 = 672 samples and the right 576 + 192 = 768.
                const double delay = centre + depth * 0.5 * (1.0 + sway);
                // Adding the length keeps this positive, so the cast below rounds down. Position 0
                // with a delay of 672 gives 387.
                const double back = static_cast<double>(position) + length - delay;
                const size_t whole = static_cast<size_t>(back);
                const float fraction = static_cast<float>(back - whole);
                const float a = lines[channel][whole % length];
                // The next newer sample. A fraction of 0.25 takes three quarters of the older one
                // and one quarter of this.
                const float b = lines[channel][(whole + 1) % length];
                const float voice = a + (b - a) * fraction;
                outputs[channel][i] = in * (1.0f - mix) + voice * mix;
            }
            // Position and phase serve both channels, so they move once per frame.
            position = (position + 1) % length;
            phase += step;
            // One subtraction is enough, since a step is far below a whole cycle.
            if (phase >= 1.0)
                phase -= 1.0;
        }
    }

private:
    float values[kParameterCount] = {0.4f, 4.0f, 0.5f};
    std::vector<float> lines[2];
    size_t position = 0;
    double phase = 0.0;

    DISTRHO_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR(TidalChorus)
};

Plugin* createPlugin() {
    return new TidalChorus();
}

END_NAMESPACE_DISTRHO
