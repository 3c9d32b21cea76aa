// Our iLBC decoder and our LPC-10 coder beside the decoders others ship, on the same
// frames of the test sentence in one run: ffmpeg's iLBC decoder (libavcodec) and
// spandsp's LPC-10. Each benchmark is one frame; the frames of the sentence are taken in
// turn, so the decoders' state follows real speech.
#include <benchmark/benchmark.h>

extern "C" {
#include <libavcodec/avcodec.h>
#include <spandsp.h>
}

#include <vector>

#include "QzCodec/QzCodec.h"
#include "QzCodec/ilbc/QzIlbc.h"
#include "QzCodec/pvc/PvcState.h"
#include "tests/QzCodec/Speech.h"

using namespace QzIlbc;

namespace
{

const std::vector<uint8_t>& IlbcFrames()
{
    static const std::vector<uint8_t> frames = [] {
        const std::vector<int16_t>& speech = TestSpeech();
        CQzIlbcEncoder encoder;
        const size_t count = speech.size() / kIlbcFrameSamples;
        std::vector<uint8_t> made(count * kIlbcFrameBytes);
        for (size_t f = 0; f < count; ++f)
            encoder.Encode(speech.data() + f * kIlbcFrameSamples, made.data() + f * kIlbcFrameBytes);
        return made;
    }();
    return frames;
}

void OurIlbcDecode(benchmark::State& state, bool enhancer)
{
    const std::vector<uint8_t>& frames = IlbcFrames();
    const size_t count = frames.size() / kIlbcFrameBytes;
    CQzIlbcDecoder decoder(enhancer);
    int16_t out[kIlbcFrameSamples];
    size_t f = 0;
    for (auto _ : state) {
        decoder.Decode(frames.data() + f * kIlbcFrameBytes, kIlbcFrameBytes, out);
        benchmark::DoNotOptimize(out);
        f = f + 1 == count ? 0 : f + 1;
    }
}

void IlbcOursEnhanced(benchmark::State& state)
{
    OurIlbcDecode(state, true);
}

void IlbcOursPlain(benchmark::State& state)
{
    OurIlbcDecode(state, false);
}

// ffmpeg's decoder through its own API, each frame a reference-counted packet made
// beforehand (sending one is then a count, not a copy).
void IlbcFfmpeg(benchmark::State& state)
{
    const std::vector<uint8_t>& frames = IlbcFrames();
    const size_t count = frames.size() / kIlbcFrameBytes;
    const AVCodec* codec = avcodec_find_decoder(AV_CODEC_ID_ILBC);
    if (codec == nullptr) {
        state.SkipWithError("this libavcodec has no iLBC decoder");
        return;
    }
    AVCodecContext* context = avcodec_alloc_context3(codec);
    context->sample_rate = 8000;
    av_channel_layout_default(&context->ch_layout, 1);
    context->block_align = kIlbcFrameBytes;
    if (avcodec_open2(context, codec, nullptr) < 0) {
        state.SkipWithError("ffmpeg's iLBC decoder did not open");
        avcodec_free_context(&context);
        return;
    }
    std::vector<AVPacket*> packets(count);
    for (size_t f = 0; f < count; ++f) {
        packets[f] = av_packet_alloc();
        av_new_packet(packets[f], kIlbcFrameBytes);
        std::copy_n(frames.data() + f * kIlbcFrameBytes, kIlbcFrameBytes, packets[f]->data);
    }
    AVFrame* frame = av_frame_alloc();
    size_t f = 0;
    for (auto _ : state) {
        if (avcodec_send_packet(context, packets[f]) < 0 || avcodec_receive_frame(context, frame) < 0) {
            state.SkipWithError("ffmpeg refused a frame");
            break;
        }
        benchmark::DoNotOptimize(frame->data[0]);
        av_frame_unref(frame);
        f = f + 1 == count ? 0 : f + 1;
    }
    av_frame_free(&frame);
    for (AVPacket*& packet : packets)
        av_packet_free(&packet);
    avcodec_free_context(&context);
}

constexpr int kLpc10Samples = 180;
constexpr int kLpc10Bytes = 7;

const std::vector<uint8_t>& Lpc10Frames()
{
    static const std::vector<uint8_t> frames = [] {
        const std::vector<int16_t>& speech = TestSpeech();
        lpc10_encode_state_t* encoder = lpc10_encode_init(nullptr, 0);
        const size_t count = speech.size() / kLpc10Samples;
        std::vector<uint8_t> made(count * kLpc10Bytes);
        for (size_t f = 0; f < count; ++f)
            lpc10_encode(encoder, made.data() + f * kLpc10Bytes, speech.data() + f * kLpc10Samples,
                         kLpc10Samples);
        lpc10_encode_free(encoder);
        return made;
    }();
    return frames;
}

// Ours takes the channel bits least significant first, spandsp most significant first:
// the same frames, each byte mirrored.
std::vector<uint8_t> Mirrored(const std::vector<uint8_t>& bytes)
{
    std::vector<uint8_t> out(bytes.size());
    for (size_t i = 0; i < bytes.size(); ++i)
        for (int bit = 0; bit < 8; ++bit)
            if ((bytes[i] >> bit) & 1)
                out[i] = static_cast<uint8_t>(out[i] | (0x80 >> bit));
    return out;
}

void Lpc10OursDecode(benchmark::State& state)
{
    const std::vector<uint8_t> frames = Mirrored(Lpc10Frames());
    const size_t count = frames.size() / kLpc10Bytes;
    PvcCodecState* decoder = pvcNewDecState();
    pvcDecStateSetCodec(decoder, 1);
    std::vector<uint8_t> payload(kLpc10Bytes);
    int16_t out[kLpc10Samples];
    size_t f = 0;
    for (auto _ : state) {
        // The decoder may work in the payload it is given: a fresh copy each time.
        std::copy_n(frames.data() + f * kLpc10Bytes, kLpc10Bytes, payload.data());
        benchmark::DoNotOptimize(
            QzSinglePacketDecode(0, payload.data(), kLpc10Bytes, out, kLpc10Samples, nullptr, decoder));
        f = f + 1 == count ? 0 : f + 1;
    }
    pvcDeleteDecState(decoder);
}

void Lpc10SpandspDecode(benchmark::State& state)
{
    const std::vector<uint8_t>& frames = Lpc10Frames();
    const size_t count = frames.size() / kLpc10Bytes;
    lpc10_decode_state_t* decoder = lpc10_decode_init(nullptr, 0);
    std::vector<uint8_t> payload(kLpc10Bytes);
    int16_t out[kLpc10Samples];
    size_t f = 0;
    for (auto _ : state) {
        std::copy_n(frames.data() + f * kLpc10Bytes, kLpc10Bytes, payload.data());
        benchmark::DoNotOptimize(lpc10_decode(decoder, out, payload.data(), kLpc10Bytes));
        f = f + 1 == count ? 0 : f + 1;
    }
    lpc10_decode_free(decoder);
}

void Lpc10OursEncode(benchmark::State& state)
{
    const std::vector<int16_t>& speech = TestSpeech();
    const size_t count = speech.size() / kLpc10Samples;
    PvcCodecState* encoder = pvcNewEncState();
    pvcEncStateSetCodec(encoder, 1);
    uint8_t frame[16];
    size_t f = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(QzSinglePacketEncode(frame, kLpc10Samples, speech.data() + f * kLpc10Samples,
                                                      sizeof frame, nullptr, encoder));
        f = f + 1 == count ? 0 : f + 1;
    }
    pvcDeleteEncState(encoder);
}

void Lpc10SpandspEncode(benchmark::State& state)
{
    const std::vector<int16_t>& speech = TestSpeech();
    const size_t count = speech.size() / kLpc10Samples;
    lpc10_encode_state_t* encoder = lpc10_encode_init(nullptr, 0);
    uint8_t frame[16];
    size_t f = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(
            lpc10_encode(encoder, frame, speech.data() + f * kLpc10Samples, kLpc10Samples));
        f = f + 1 == count ? 0 : f + 1;
    }
    lpc10_encode_free(encoder);
}

} // namespace

BENCHMARK(IlbcOursEnhanced);
BENCHMARK(IlbcOursPlain);
BENCHMARK(IlbcFfmpeg);
BENCHMARK(Lpc10OursDecode);
BENCHMARK(Lpc10SpandspDecode);
BENCHMARK(Lpc10OursEncode);
BENCHMARK(Lpc10SpandspEncode);
BENCHMARK_MAIN();
