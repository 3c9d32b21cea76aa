// Coding cost of one 20 ms frame (160 samples) per codec, against libgsm's own calls,
// and the cost of mixing three streams.
#include <benchmark/benchmark.h>
#include <gsm.h>

#include <algorithm>
#include <cmath>
#include <vector>

#include "QzCodec/QzCodec.h"

namespace
{

std::vector<int16_t> Voice(size_t count, double hz)
{
    std::vector<int16_t> samples(count);
    for (size_t i = 0; i < count; ++i)
        samples[i] =
            static_cast<int16_t>(8000.0 * std::sin(2.0 * M_PI * hz * static_cast<double>(i) / 8000.0) +
                                 2000.0 * std::sin(2.0 * M_PI * 3.7 * hz * static_cast<double>(i) / 8000.0));
    return samples;
}

void Encode(benchmark::State& run, int32_t codecId)
{
    PvcCodecState* state = pvcNewEncState();
    // One frame of the codec (160 samples for codecs that take any count).
    const int32_t count = std::max(pvcEncStateSetCodec(state, codecId), 160);
    const std::vector<int16_t> frame = Voice(static_cast<size_t>(count), 220);
    uint8_t packet[1024];
    for (auto _ : run)
        benchmark::DoNotOptimize(pvcPacketEncode(packet, count, frame.data(), sizeof packet, nullptr, state));
    pvcDeleteEncState(state);
}

void Decode(benchmark::State& run, int32_t codecId)
{
    PvcCodecState* encoder = pvcNewEncState();
    const int32_t count = std::max(pvcEncStateSetCodec(encoder, codecId), 160);
    const std::vector<int16_t> frame = Voice(static_cast<size_t>(count), 220);
    uint8_t packet[1024];
    const int32_t bytes = pvcPacketEncode(packet, count, frame.data(), sizeof packet, nullptr, encoder);
    PvcCodecState* decoder = pvcNewDecState();
    std::vector<int16_t> samples(static_cast<size_t>(count));
    uint8_t copy[1024];
    for (auto _ : run) {
        // Each packet numbered as the last: no restart between frames.
        std::copy(packet, packet + bytes, copy);
        benchmark::DoNotOptimize(pvcPacketDecode(copy, bytes, samples.data(), count, nullptr, decoder));
    }
    pvcDeleteEncState(encoder);
    pvcDeleteDecState(decoder);
}

void BM_EncodeULaw(benchmark::State& run)
{
    Encode(run, 5);
}
void BM_DecodeULaw(benchmark::State& run)
{
    Decode(run, 5);
}
void BM_EncodeALaw(benchmark::State& run)
{
    Encode(run, 11);
}
void BM_DecodeALaw(benchmark::State& run)
{
    Decode(run, 11);
}
void BM_EncodeAdpcm(benchmark::State& run)
{
    Encode(run, 4);
}
void BM_DecodeAdpcm(benchmark::State& run)
{
    Decode(run, 4);
}
void BM_EncodeLpc(benchmark::State& run)
{
    Encode(run, 2);
}
void BM_DecodeLpc(benchmark::State& run)
{
    Decode(run, 2);
}
void BM_EncodeOpenLpc14(benchmark::State& run)
{
    Encode(run, 6);
}
void BM_DecodeOpenLpc14(benchmark::State& run)
{
    Decode(run, 6);
}
void BM_EncodeOpenLpc18(benchmark::State& run)
{
    Encode(run, 7);
}
void BM_DecodeOpenLpc18(benchmark::State& run)
{
    Decode(run, 7);
}
void BM_EncodeLpc10(benchmark::State& run)
{
    Encode(run, 1);
}
void BM_DecodeLpc10(benchmark::State& run)
{
    Decode(run, 1);
}
// CELP with the default search length (256 codewords): a frame of 30, 45 or 60 ms must
// cost under 5 % of that on one core.
void BM_EncodeCelp45(benchmark::State& run)
{
    Encode(run, 8);
}
void BM_DecodeCelp45(benchmark::State& run)
{
    Decode(run, 8);
}
void BM_EncodeCelp30(benchmark::State& run)
{
    Encode(run, 9);
}
void BM_DecodeCelp30(benchmark::State& run)
{
    Decode(run, 9);
}
void BM_EncodeCelp23(benchmark::State& run)
{
    Encode(run, 10);
}
void BM_DecodeCelp23(benchmark::State& run)
{
    Decode(run, 10);
}
void BM_EncodeGsm(benchmark::State& run)
{
    Encode(run, 3);
}
void BM_DecodeGsm(benchmark::State& run)
{
    Decode(run, 3);
}

void BM_EncodeGsmSingle(benchmark::State& run)
{
    const std::vector<int16_t> frame = Voice(160, 220);
    PvcCodecState* state = pvcNewEncState();
    pvcEncStateSetCodec(state, 3);
    uint8_t out[33];
    for (auto _ : run)
        benchmark::DoNotOptimize(QzSinglePacketEncode(out, 160, frame.data(), 33, nullptr, state));
    pvcDeleteEncState(state);
}

void BM_DecodeGsmSingle(benchmark::State& run)
{
    const std::vector<int16_t> frame = Voice(160, 220);
    PvcCodecState* state = pvcNewEncState();
    pvcEncStateSetCodec(state, 3);
    uint8_t payload[33];
    QzSinglePacketEncode(payload, 160, frame.data(), 33, nullptr, state);
    pvcDeleteEncState(state);
    PvcCodecState* decoder = pvcNewDecState();
    uint8_t header[5 + 2 + 33];
    // Give the decoder its codec through one packet.
    PvcCodecState* encoder = pvcNewEncState();
    pvcEncStateSetCodec(encoder, 3);
    const int32_t bytes = pvcPacketEncode(header, 160, frame.data(), sizeof header, nullptr, encoder);
    int16_t samples[160];
    pvcPacketDecode(header, bytes, samples, 160, nullptr, decoder);
    pvcDeleteEncState(encoder);
    for (auto _ : run)
        benchmark::DoNotOptimize(QzSinglePacketDecode(0, payload, 33, samples, 160, nullptr, decoder));
    pvcDeleteDecState(decoder);
}

// libgsm called directly: what the GSM coder must stay within 10 % of.
void BM_LibgsmEncode(benchmark::State& run)
{
    std::vector<int16_t> frame = Voice(160, 220);
    gsm handle = gsm_create();
    gsm_byte out[33];
    for (auto _ : run) {
        gsm_encode(handle, frame.data(), out);
        benchmark::DoNotOptimize(out);
    }
    gsm_destroy(handle);
}

void BM_LibgsmDecode(benchmark::State& run)
{
    std::vector<int16_t> frame = Voice(160, 220);
    gsm handle = gsm_create();
    gsm_byte payload[33];
    gsm_encode(handle, frame.data(), payload);
    gsm_destroy(handle);
    handle = gsm_create();
    gsm_signal samples[160];
    for (auto _ : run)
        benchmark::DoNotOptimize(gsm_decode(handle, payload, samples));
    gsm_destroy(handle);
}

void BM_MixThreeStreams(benchmark::State& run)
{
    const std::vector<int16_t> a = Voice(160, 220), b = Voice(160, 330), c = Voice(160, 440);
    const int16_t* streams[3] = {a.data(), b.data(), c.data()};
    int16_t out[160];
    for (auto _ : run) {
        benchmark::DoNotOptimize(pvcMix(out, streams, 3, 160));
        benchmark::ClobberMemory();
    }
}

BENCHMARK(BM_EncodeULaw);
BENCHMARK(BM_DecodeULaw);
BENCHMARK(BM_EncodeALaw);
BENCHMARK(BM_DecodeALaw);
BENCHMARK(BM_EncodeAdpcm);
BENCHMARK(BM_DecodeAdpcm);
BENCHMARK(BM_EncodeLpc);
BENCHMARK(BM_DecodeLpc);
BENCHMARK(BM_EncodeOpenLpc14);
BENCHMARK(BM_DecodeOpenLpc14);
BENCHMARK(BM_EncodeOpenLpc18);
BENCHMARK(BM_DecodeOpenLpc18);
BENCHMARK(BM_EncodeLpc10);
BENCHMARK(BM_DecodeLpc10);
BENCHMARK(BM_EncodeCelp45);
BENCHMARK(BM_DecodeCelp45);
BENCHMARK(BM_EncodeCelp30);
BENCHMARK(BM_DecodeCelp30);
BENCHMARK(BM_EncodeCelp23);
BENCHMARK(BM_DecodeCelp23);
BENCHMARK(BM_EncodeGsm);
BENCHMARK(BM_EncodeGsmSingle);
BENCHMARK(BM_LibgsmEncode);
BENCHMARK(BM_DecodeGsm);
BENCHMARK(BM_DecodeGsmSingle);
BENCHMARK(BM_LibgsmDecode);
BENCHMARK(BM_MixThreeStreams);

} // namespace

BENCHMARK_MAIN();
