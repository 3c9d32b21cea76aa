// Cost of one 30 ms frame: encode, decode, and decode with the enhancer off.
#include <benchmark/benchmark.h>

#include <cmath>
#include <vector>

#include "QzCodec/ilbc/QzIlbc.h"

using namespace QzIlbc;

namespace
{

// A voiced, slowly changing test signal: a 120 Hz pulse-like tone with formants.
std::vector<int16_t> TestSignal(int frames)
{
    std::vector<int16_t> pcm(static_cast<size_t>(frames) * kIlbcFrameSamples);
    for (size_t n = 0; n < pcm.size(); ++n) {
        const double t = static_cast<double>(n) / 8000.0;
        const double v = 3000.0 * std::sin(2 * M_PI * 120 * t) + 2000.0 * std::sin(2 * M_PI * 720 * t) +
                         1000.0 * std::sin(2 * M_PI * 1230 * t + std::sin(2 * M_PI * 3 * t));
        pcm[n] = static_cast<int16_t>(v);
    }
    return pcm;
}

void EncodeFrame(benchmark::State& state)
{
    const std::vector<int16_t> pcm = TestSignal(50);
    CQzIlbcEncoder encoder;
    uint8_t frame[kIlbcFrameBytes];
    size_t at = 0;
    for (auto _ : state) {
        encoder.Encode(pcm.data() + at, frame);
        benchmark::DoNotOptimize(frame);
        at = (at + kIlbcFrameSamples) % pcm.size();
    }
}

void DecodeFrame(benchmark::State& state, bool enhancer)
{
    const std::vector<int16_t> pcm = TestSignal(50);
    CQzIlbcEncoder encoder;
    std::vector<uint8_t> frames(50 * kIlbcFrameBytes);
    for (int f = 0; f < 50; ++f)
        encoder.Encode(pcm.data() + f * kIlbcFrameSamples, frames.data() + f * kIlbcFrameBytes);
    CQzIlbcDecoder decoder(enhancer);
    int16_t out[kIlbcFrameSamples];
    int f = 0;
    for (auto _ : state) {
        decoder.Decode(frames.data() + f * kIlbcFrameBytes, kIlbcFrameBytes, out);
        benchmark::DoNotOptimize(out);
        f = (f + 1) % 50;
    }
}

void DecodeFrameEnhanced(benchmark::State& state)
{
    DecodeFrame(state, true);
}

void DecodeFramePlain(benchmark::State& state)
{
    DecodeFrame(state, false);
}

} // namespace

BENCHMARK(EncodeFrame);
BENCHMARK(DecodeFrameEnhanced);
BENCHMARK(DecodeFramePlain);
BENCHMARK_MAIN();
