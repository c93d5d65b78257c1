// Driftwood Delay: a stereo echo whose repeats darken as they fade, like sound carried over water.

#include "DistrhoPlugin.hpp"

#include <algorithm>
#include <cmath>
#include <vector>

START_NAMESPACE_DISTRHO

class DriftwoodDelay : public Plugin {
public:
    // These values index the stored settings and number the parameters for the host, so the order
    // matters to both. The count must stay last.
    enum Parameters { kTime, kFeedback, kMix, kParameterCount };

    // The lines get their size here because run() divides by their length, which would otherwise
    // be zero.
    DriftwoodDelay() : Plugin(kParameterCount, 0, 0) { sampleRateChanged(getSampleRate()); }

protected:
    const char* getLabel() const override { return "DriftwoodDelay"; }
    const char* getDescription() const override { return "A stereo delay with darkening repeats."; }
    const char* getMaker() const override { return "Vorlanti Demo"; }
    const char* getHomePage() const override { return "https://vorlanti.example"; }
    const char* getLicense() const override { return "ISC"; }
    uint32_t getVersion() const override { return d_version(1, 0, 0); }
    int64_t getUniqueId() const override { return d_cconst('D', 'r', 'f', 't'); }

    // Ranges are given as default, minimum, maximum. The defaults repeat the initial values of the
    // member array, so change both together. Feedback stops at 0.95, below 1, so that the repeats
    // die away.
    void initParameter(uint32_t index, Parameter& parameter) override {
        parameter.hints = kParameterIsAutomatable;
        switch (index) {
        case kTime:
            parameter.name = "Time";
            parameter.symbol = "time";
            parameter.unit = "ms";
            parameter.ranges = ParameterRanges(350.0f, 10.0f, 1500.0f);
            break;
        case kFeedback:
            parameter.name = "Feedback";
            parameter.symbol = "feedback";
            parameter.ranges = ParameterRanges(0.45f, 0.0f, 0.95f);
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

    // At 48000 Hz this gives 76801 samples, while the longest time, 1500 ms, needs 72000. Memory
    // is allocated here so that run() needs none.
    void sampleRateChanged(double sampleRate) override {
        // Room for the longest time at this rate; the echoes of the old rate are dropped.
        for (auto& line : lines)
            line.assign(static_cast<size_t>(sampleRate * 1.6) + 1, 0.0f);
        position = 0;
        std::fill(std::begin(tone), std::end(tone), 0.0f);
    }

    void activate() override { sampleRateChanged(getSampleRate()); }

    void run(const float** inputs, float** outputs, uint32_t frames) override {
        const size_t length = lines[0].size();
        // 350 ms at 48000 Hz is 16800 samples. A delay of 0 or of the full length would land on
        // the slot about to be overwritten, so both are kept out.
        const size_t delay =
            std::clamp<size_t>(static_cast<size_t>(values[kTime] * 0.001 * getSampleRate()), 1, length - 1);
        const float feedback = values[kFeedback];
        const float mix = values[kMix];
        for (uint32_t i = 0; i < frames; ++i) {
            // The length is added first so that the unsigned subtraction can't wrap below zero.
            const size_t read = (position + length - delay) % length;
            for (int channel = 0; channel < 2; ++channel) {
                const float in = inputs[channel][i];
                const float echo = lines[channel][read];
                // A one-pole low-pass in the loop: every repeat is duller than the one before.
                tone[channel] += 0.35f * (echo - tone[channel]);
                // The line receives the filtered echo but the output gets the unfiltered one, so
                // feedback and darkening start with the second repeat. An impulse of 1 first
                // returns as 1, and 0.35 * 0.45 = 0.1575 goes back in.
                lines[channel][position] = in + tone[channel] * feedback;
                outputs[channel][i] = in * (1.0f - mix) + echo * mix;
            }
            // Both channels share the position, so it moves only after both are done.
            position = (position + 1) % length;
        }
    }

private:
    float values[kParameterCount] = {350.0f, 0.45f, 0.5f};
    std::vector<float> lines[2];
    float tone[2] = {};
    size_t position = 0;

    DISTRHO_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR(DriftwoodDelay)
};

Plugin* createPlugin() {
    return new DriftwoodDelay();
}

END_NAMESPACE_DISTRHO
