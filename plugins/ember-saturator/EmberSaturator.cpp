// Ember Saturator: warm tape-like saturation with a little even-order glow.

#include "DistrhoPlugin.hpp"

#include <cmath>

START_NAMESPACE_DISTRHO

class EmberSaturator : public Plugin {
public:
    // The order ties each parameter to its slot in the stored settings, and the count sizes that
    // array.
    enum Parameters { kDrive, kWarmth, kOutput, kParameterCount };

    EmberSaturator() : Plugin(kParameterCount, 0, 0) {}

protected:
    const char* getLabel() const override { return "EmberSaturator"; }
    const char* getDescription() const override { return "Warm saturation."; }
    const char* getMaker() const override { return "Vorlanti Demo"; }
    const char* getHomePage() const override { return "https://vorlanti.example"; }
    const char* getLicense() const override { return "ISC"; }
    uint32_t getVersion() const override { return d_version(2, 3, 0); }
    int64_t getUniqueId() const override { return d_cconst('E', 'm', 'b', 'r'); }

    // Ranges are given as default, minimum, maximum, and the defaults match the initial member
    // values.
    void initParameter(uint32_t index, Parameter& parameter) override {
        parameter.hints = kParameterIsAutomatable;
        switch (index) {
        case kDrive:
            parameter.name = "Drive";
            parameter.symbol = "drive";
            parameter.unit = "dB";
            parameter.ranges = ParameterRanges(12.0f, 0.0f, 36.0f);
            break;
        case kWarmth:
            parameter.name = "Warmth";
            parameter.symbol = "warmth";
            parameter.ranges = ParameterRanges(0.3f, 0.0f, 1.0f);
            break;
        case kOutput:
            parameter.name = "Output";
            parameter.symbol = "output";
            parameter.unit = "dB";
            parameter.ranges = ParameterRanges(-6.0f, -24.0f, 6.0f);
            break;
        }
    }

    float getParameterValue(uint32_t index) const override { return values[index]; }
    // Drive and output are stored in dB; run() turns them into gains.
    void setParameterValue(uint32_t index, float value) override { values[index] = value; }

    // Clears the filter memory of both channels, so that nothing from before carries into the new
    // sound.
    void activate() override { blocker[0] = blocker[1] = held[0] = held[1] = 0.0f; }

    // Each channel has its own filter memory and shares nothing with the other, so one whole block
    // can be done before the next.
    void run(const float** inputs, float** outputs, uint32_t frames) override {
        // The gains are worked out once a block: 12 dB becomes about 3.98 and -6 dB about 0.50.
        const float drive = std::pow(10.0f, values[kDrive] / 20.0f);
        const float output = std::pow(10.0f, values[kOutput] / 20.0f);
        const float warmth = values[kWarmth];
        for (int channel = 0; channel < 2; ++channel) {
            for (uint32_t i = 0; i < frames; ++i) {
                // With warmth at 0.3, an x of 1 shapes to about 0.79 and an x of -1 to about
                // -0.73; that lopsidedness makes the even harmonics.
                const float x = inputs[channel][i] * drive;
                // An odd curve with a squared term added: the square brings the even harmonics that sound
                // warm, and the DC it leaves behind is taken out by the blocker below.
                const float shaped = std::tanh(x + warmth * x * x * 0.25f);
                // For a constant input the first two terms cancel and the rest shrinks by 0.995 a
                // sample, to under 1% after 1000. The factor is per sample, so the cutoff rises
                // with the sample rate: about 38 Hz at 48000 Hz.
                const float y = shaped - held[channel] + 0.995f * blocker[channel];
                held[channel] = shaped;
                // Kept before the output gain, so that turning the output doesn't disturb the
                // filter.
                blocker[channel] = y;
                outputs[channel][i] = y * output;
            }
        }
    }

private:
    float values[kParameterCount] = {12.0f, 0.3f, -6.0f};
    float held[2] = {};
    float blocker[2] = {};

    DISTRHO_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR(EmberSaturator)
};

Plugin* createPlugin() {
    return new EmberSaturator();
}

END_NAMESPACE_DISTRHO
