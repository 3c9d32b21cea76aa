#include <cstdlib>

#include "QzCodec/QzCodec.h"
#include "QzUtils/QzUtilsHelpers.h"

struct PvcAgcState {
    uint32_t peak;
    uint32_t counted;
    float gain;
    float target;
    uint32_t quietWindows;
};

namespace
{

constexpr float kHeadroom = 0.95f;
constexpr uint32_t kWindow = 800;   // 100 ms
constexpr uint32_t kLoudPeak = 800; // a window below this is quiet
constexpr float kFastStep = 0.25f;  // after a long quiet spell
constexpr float kSlowStep = 0.05f;
constexpr uint32_t kLongQuiet = 40;
constexpr uint32_t kDecayAfter = 20;

} // namespace

extern "C" {

PvcAgcState* pvcNewAGC(float level)
{
    auto* agc = static_cast<PvcAgcState*>(QzAlloc(sizeof(PvcAgcState)));
    if (agc == nullptr)
        return nullptr;
    agc->peak = 1;
    agc->gain = 1.0f;
    if (level > 1.0f)
        agc->target = 32767.0f;
    else
        agc->target = (level > 0.5f ? level : 0.5f) * 32767.0f;
    return agc;
}

void pvcAGC(PvcAgcState* agc, int16_t* samples, int32_t count)
{
    if (agc == nullptr || samples == nullptr)
        return;
    for (int32_t i = 0; i < count; ++i) {
        const int32_t x = samples[i];
        const uint32_t magnitude = static_cast<uint32_t>(std::abs(x));
        if (magnitude > agc->peak)
            agc->peak = magnitude;
        ++agc->counted;
        if (static_cast<float>(magnitude) * agc->gain > agc->target) {
            agc->quietWindows = 0;
            agc->gain = agc->target / static_cast<float>(agc->peak) * kHeadroom;
        } else if (agc->counted >= kWindow) {
            if (agc->peak > kLoudPeak) {
                const float step = agc->target / static_cast<float>(agc->peak) * kHeadroom - agc->gain;
                agc->gain += step * (agc->quietWindows > kLongQuiet ? kFastStep : kSlowStep);
                agc->quietWindows = 0;
            } else {
                ++agc->quietWindows;
                if (agc->gain > 1.0f && agc->quietWindows >= kDecayAfter)
                    agc->gain *= kHeadroom;
            }
            agc->counted = 0;
            agc->peak = 1;
        }
        // |x| x gain never exceeds the target (at most full scale); the clamp only
        // keeps the conversion defined.
        float product = static_cast<float>(x) * agc->gain;
        if (product > 32767.0f)
            product = 32767.0f;
        if (product < -32768.0f)
            product = -32768.0f;
        samples[i] = static_cast<int16_t>(static_cast<int32_t>(product));
    }
}

} // extern "C"
