// Coding speed of the codec wrappers: encode and decode of one 20 ms frame (160
// samples), each next to the library's own calls for the same work.
#include <benchmark/benchmark.h>

#include <gsm.h>
#include <speex/speex.h>

#include <cmath>
#include <vector>

#include "QzCodec/QzCodec.h"
#include "QzUtils/QzUtilsHelpers.h"
#include "media/CZelCodecG711.h"
#include "media/CZelCodecGSM.h"
#include "media/CZelCodecSpeex.h"
#include "media/CZelCodeciLBC.h"
#include "QzCodec/ilbc/QzIlbc.h"

namespace
{

std::vector<int16_t> Frame()
{
    std::vector<int16_t> out(160);
    for (int i = 0; i < 160; ++i)
        out[i] = static_cast<int16_t>(7000.0 * std::sin(i * 0.31) + 2000.0 * std::sin(i * 1.9 + 0.4));
    return out;
}

// Each packet goes straight to the decoder; decoded blocks are freed.
class Loop : public IZelEncodeCodecSink, public IZelDecodeCodecSink
{
  public:
    Loop(IZelEncodeCodec* encoder, IZelDecodeCodec* decoder) : m_encoder(encoder), m_decoder(decoder)
    {
        m_encoder->SetSink(1, 0, this);
        m_decoder->SetSink(1, 0, this);
        m_encoder->Start();
        m_decoder->Start();
    }
    ~Loop()
    {
        m_encoder->Release();
        m_decoder->Release();
    }
    int32_t OnEncoded(uint32_t, uint32_t timestamp, uint32_t, uint8_t* data, uint32_t length,
                      uint8_t) override
    {
        m_decoder->Decode(timestamp, data, length);
        QzFree(data);
        return 0;
    }
    int32_t OnDecoded(uint32_t, int16_t* samples, uint32_t) override
    {
        QzFree(samples);
        return 0;
    }
    IZelEncodeCodec* m_encoder;
    IZelDecodeCodec* m_decoder;
};

void RunWrapper(benchmark::State& state, IZelEncodeCodec* encoder, IZelDecodeCodec* decoder)
{
    const std::vector<int16_t> frame = Frame();
    Loop loop(encoder, decoder);
    for (auto _ : state)
        encoder->Encode(frame.data(), 160, 0);
}

void BM_WrapperG711u(benchmark::State& state)
{
    RunWrapper(state, new CZelCodecG711Encode(true, 160), new CZelCodecG711Decode(true, 160));
}
void BM_LibraryG711u(benchmark::State& state)
{
    const std::vector<int16_t> frame = Frame();
    uint8_t bytes[160];
    int16_t out[160];
    for (auto _ : state) {
        QzLinearToULaw(frame.data(), bytes, 160);
        QzULawToLinear(bytes, out, 160);
        benchmark::DoNotOptimize(out);
    }
}
// The same, with the two framework-heap blocks every hand-over between components
// needs (the payload to the RTP manager, the samples to the audio manager).
void BM_LibraryG711uWithBlocks(benchmark::State& state)
{
    const std::vector<int16_t> frame = Frame();
    for (auto _ : state) {
        auto* bytes = static_cast<uint8_t*>(QzAlloc(160));
        QzLinearToULaw(frame.data(), bytes, 160);
        auto* out = static_cast<int16_t*>(QzAllocArray(160, sizeof(int16_t)));
        QzULawToLinear(bytes, out, 160);
        benchmark::DoNotOptimize(out);
        QzFree(bytes);
        QzFree(out);
    }
}
void BM_WrapperG711a(benchmark::State& state)
{
    RunWrapper(state, new CZelCodecG711Encode(false, 160), new CZelCodecG711Decode(false, 160));
}
void BM_LibraryG711a(benchmark::State& state)
{
    const std::vector<int16_t> frame = Frame();
    uint8_t bytes[160];
    int16_t out[160];
    for (auto _ : state) {
        QzLinearToALaw(frame.data(), bytes, 160);
        QzALawToLinear(bytes, out, 160);
        benchmark::DoNotOptimize(out);
    }
}
void BM_WrapperGSM(benchmark::State& state)
{
    pvcHint(1, 0);
    RunWrapper(state, new CZelCodecGSMEncode(), new CZelCodecGSMDecode());
}
void BM_LibraryGSM(benchmark::State& state)
{
    const std::vector<int16_t> frame = Frame();
    gsm encoder = gsm_create();
    gsm decoder = gsm_create();
    gsm_byte bytes[33];
    gsm_signal in[160], out[160];
    for (auto _ : state) {
        std::copy(frame.begin(), frame.end(), in);
        gsm_encode(encoder, in, bytes);
        gsm_decode(decoder, bytes, out);
        benchmark::DoNotOptimize(out);
    }
    gsm_destroy(encoder);
    gsm_destroy(decoder);
}
void BM_WrapperSpeex(benchmark::State& state)
{
    RunWrapper(state, new CZelCodecSpeexEncode(), new CZelCodecSpeexDecode());
}
void BM_LibrarySpeex(benchmark::State& state)
{
    const std::vector<int16_t> frame = Frame();
    void* encoder = speex_encoder_init(&speex_nb_mode);
    void* decoder = speex_decoder_init(&speex_nb_mode);
    spx_int32_t quality = 8, complexity = 4;
    speex_encoder_ctl(encoder, SPEEX_SET_QUALITY, &quality);
    speex_encoder_ctl(encoder, SPEEX_SET_COMPLEXITY, &complexity);
    SpeexBits bits;
    speex_bits_init(&bits);
    float in[160], out[160];
    char bytes[160];
    for (auto _ : state) {
        std::copy(frame.begin(), frame.end(), in);
        speex_bits_reset(&bits);
        speex_encode(encoder, in, &bits);
        const int n = speex_bits_write(&bits, bytes, 160);
        speex_bits_read_from(&bits, bytes, n);
        speex_decode(decoder, &bits, out);
        benchmark::DoNotOptimize(out);
    }
    speex_bits_destroy(&bits);
    speex_encoder_destroy(encoder);
    speex_decoder_destroy(decoder);
}

// iLBC codes 30 ms frames: one iteration is a frame of 240 samples.
void BM_WrapperILBC(benchmark::State& state)
{
    std::vector<int16_t> frame = Frame();
    frame.insert(frame.end(), frame.begin(), frame.begin() + 80);
    Loop loop(new CZelCodeciLBCEncode(ZelBuiltInIlbcCoders()),
              new CZelCodeciLBCDecode(ZelBuiltInIlbcCoders()));
    for (auto _ : state)
        loop.m_encoder->Encode(frame.data(), 240, 0);
}
void BM_LibraryILBC(benchmark::State& state)
{
    std::vector<int16_t> frame = Frame();
    frame.insert(frame.end(), frame.begin(), frame.begin() + 80);
    QzIlbc::CQzIlbcEncoder encoder;
    QzIlbc::CQzIlbcDecoder decoder(true);
    uint8_t bytes[50];
    int16_t out[240];
    for (auto _ : state) {
        encoder.Encode(frame.data(), bytes);
        decoder.Decode(bytes, 50, out);
        benchmark::DoNotOptimize(out);
    }
}

} // namespace

BENCHMARK(BM_WrapperG711u);
BENCHMARK(BM_LibraryG711u);
BENCHMARK(BM_LibraryG711uWithBlocks);
BENCHMARK(BM_WrapperG711a);
BENCHMARK(BM_LibraryG711a);
BENCHMARK(BM_WrapperGSM);
BENCHMARK(BM_LibraryGSM);
BENCHMARK(BM_WrapperSpeex);
BENCHMARK(BM_LibrarySpeex);
BENCHMARK(BM_WrapperILBC);
BENCHMARK(BM_LibraryILBC);

BENCHMARK_MAIN();
