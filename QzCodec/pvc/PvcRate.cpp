// Linear interpolation between two sample rates. Positions count in units of 1/L
// second, L the least common multiple of the rates, so every step is a whole number.
#include <numeric>

#include "QzCodec/QzCodec.h"
#include "QzUtils/QzUtilsHelpers.h"

struct PvcRateState {
    uint64_t inputStep;
    uint64_t outputStep;
    bool started;
    uint64_t inputPosition;
    uint64_t outputPosition;
    int32_t last;
};

extern "C" {

PvcRateState* pvcNewRate(uint32_t inputRate, uint32_t outputRate)
{
    // The product must fit 32 bits: positions and steps are kept below it.
    const uint64_t product = uint64_t{inputRate} * outputRate;
    if (inputRate == 0 || outputRate == 0 || product > 0xFFFFFFFFu)
        return nullptr;
    auto* rate = static_cast<PvcRateState*>(QzAlloc(sizeof(PvcRateState)));
    if (rate == nullptr)
        return nullptr;
    const uint64_t lcm = product / std::gcd(inputRate, outputRate);
    rate->inputStep = lcm / inputRate;
    rate->outputStep = lcm / outputRate;
    return rate;
}

void pvcDeleteRate(PvcRateState* rate)
{
    QzFree(rate);
}

int32_t pvcRateFlow(PvcRateState* rate, const int16_t* input, int16_t* output, uint32_t* inputCount,
                    uint32_t* outputCount)
{
    if (rate == nullptr || input == nullptr || output == nullptr || inputCount == nullptr ||
        outputCount == nullptr)
        return 0;
    const uint32_t inputs = *inputCount;
    uint64_t wanted = rate->inputStep * inputs / rate->outputStep;
    if (wanted > *outputCount)
        wanted = *outputCount;
    uint32_t used = 0;
    uint32_t made = 0;
    auto consume = [&] {
        while (used < inputs && rate->inputPosition + rate->inputStep <= rate->outputPosition) {
            rate->last = input[used++];
            rate->inputPosition += rate->inputStep;
        }
        if (rate->inputPosition == rate->outputPosition)
            rate->inputPosition = rate->outputPosition = 0;
    };
    if (!rate->started && wanted > 0 && inputs > 0) {
        rate->started = true;
        output[made++] = input[0];
        rate->outputPosition += rate->outputStep;
        consume();
    }
    // When the inputs run out early, the outputs made so far are reported.
    while (made < wanted && used < inputs) {
        const int64_t current = input[used];
        const int64_t offset = static_cast<int64_t>(rate->outputPosition - rate->inputPosition);
        output[made++] = static_cast<int16_t>(rate->last + (current - rate->last) * offset /
                                                               static_cast<int64_t>(rate->inputStep));
        rate->outputPosition += rate->outputStep;
        consume();
    }
    *inputCount = used;
    *outputCount = made;
    return static_cast<int32_t>(made);
}

} // extern "C"
