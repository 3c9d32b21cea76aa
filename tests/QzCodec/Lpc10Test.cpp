// The LPC-10 vocoder (codec id 1): its channel-bit layout and quantisers, the decoder on
// hand-built frames, what it keeps of the test sentence, and spandsp's LPC-10 as the
// outside oracle in both directions.
#include <gtest/gtest.h>

extern "C" {
#include <spandsp.h>
}

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <utility>
#include <vector>

#include "QzCodec/QzCodec.h"
#include "QzCodec/pvc/PvcCoder.h"
#include "QzCodec/pvc/PvcState.h"
#include "tests/QzCodec/CoderTestUtil.h"
#include "tests/QzCodec/Speech.h"
#include "tests/QzCodec/VocoderCheck.h"

namespace
{

using Frame = std::vector<uint8_t>; // 7 bytes

std::vector<Frame> EncodeFrames(const std::vector<int16_t>& samples)
{
    return vocoder::EncodeSingles(1, 180, 7, samples);
}

std::vector<int16_t> DecodeFrames(std::vector<Frame> frames)
{
    return vocoder::DecodeSingles(1, 180, std::move(frames));
}

// spandsp packs the channel bits most significant bit first; ours least significant
// first: the same bits, each byte mirrored.
Frame Mirrored(const Frame& frame)
{
    Frame out(frame.size());
    for (size_t i = 0; i < frame.size(); ++i) {
        uint8_t b = 0;
        for (int bit = 0; bit < 8; ++bit)
            if ((frame[i] >> bit) & 1)
                b = static_cast<uint8_t>(b | (0x80 >> bit));
        out[i] = b;
    }
    return out;
}

std::vector<Frame> SpandspEncode(const std::vector<int16_t>& samples)
{
    lpc10_encode_state_t* state = lpc10_encode_init(nullptr, 0);
    std::vector<Frame> frames;
    for (size_t at = 0; at + 180 <= samples.size(); at += 180) {
        Frame frame(7);
        EXPECT_EQ(lpc10_encode(state, frame.data(), samples.data() + at, 180), 7);
        frames.push_back(Mirrored(frame));
    }
    lpc10_encode_free(state);
    return frames;
}

std::vector<int16_t> SpandspDecode(const std::vector<Frame>& frames)
{
    lpc10_decode_state_t* state = lpc10_decode_init(nullptr, 0);
    std::vector<int16_t> out;
    for (const Frame& frame : frames) {
        const Frame theirs = Mirrored(frame);
        int16_t samples[180];
        EXPECT_EQ(lpc10_decode(state, samples, theirs.data(), 7), 180);
        out.insert(out.end(), samples, samples + 180);
    }
    lpc10_decode_free(state);
    return out;
}

// The channel-bit order: which parameter each of bits 0..52 carries (P pitch and voicing,
// E RMS, K1..K10), each parameter from its lowest bit upward.
std::vector<int> ChannelOrder()
{
    const char* names =
        "K1 K2 K3 P E K1 K2 K3 P E K1 K4 K3 E P K4 K1 K2 K3 K4 E K1 K2 K3 K4 E P K2 K7 K8 P K4 K5 "
        "K6 K7 K10 K8 K5 K6 K7 K9 P K5 K6 K10 K8 P K9 K5 K6 K7 K9 K8";
    std::vector<int> order; // 0 = P, 1 = E, 1 + i = Ki
    for (const char* p = names; *p != 0;) {
        order.push_back(*p == 'P' ? 0 : (*p == 'E' ? 1 : 1 + std::atoi(p + 1)));
        while (*p != 0 && *p != ' ')
            ++p;
        while (*p == ' ')
            ++p;
    }
    return order;
}

constexpr int kWidths[12] = {7, 5, 5, 5, 5, 5, 4, 4, 4, 4, 3, 2};

// The parameters of a frame (signed for K1..K10) and a frame of them.
std::vector<int> Fields(const Frame& frame)
{
    const std::vector<int> order = ChannelOrder();
    std::vector<int> value(12, 0), used(12, 0);
    for (size_t bit = 0; bit < order.size(); ++bit) {
        const int p = order[bit];
        value[static_cast<size_t>(p)] |= ((frame[bit / 8] >> (bit % 8)) & 1)
                                         << used[static_cast<size_t>(p)]++;
    }
    for (size_t p = 2; p < 12; ++p)
        if (value[p] >= 1 << (kWidths[p] - 1))
            value[p] -= 1 << kWidths[p];
    return value;
}

Frame FrameOf(const std::vector<int>& value, int sync)
{
    const std::vector<int> order = ChannelOrder();
    std::vector<int> used(12, 0);
    Frame frame(7, 0);
    for (size_t bit = 0; bit < order.size(); ++bit) {
        const size_t p = static_cast<size_t>(order[bit]);
        if ((value[p] >> used[p]++) & 1)
            frame[bit / 8] = static_cast<uint8_t>(frame[bit / 8] | (1 << (bit % 8)));
    }
    if (sync != 0)
        frame[6] = static_cast<uint8_t>(frame[6] | (1 << 5));
    return frame;
}

double Rms(const int16_t* x, size_t n)
{
    double sum = 0;
    for (size_t i = 0; i < n; ++i)
        sum += static_cast<double>(x[i]) * x[i];
    return std::sqrt(sum / static_cast<double>(n));
}

// The pitch code of a lag of the table (20..39, 40..78 by 2, 80..156 by 4).
int PitchCode(int lag)
{
    constexpr int kCodes[60] = {19, 11, 27, 25, 29, 21,  23,  22,  30, 14,  15,  7,   39,  38,  46,
                                42, 43, 41, 45, 37, 53,  49,  51,  50, 54,  52,  60,  56,  58,  26,
                                90, 88, 92, 84, 86, 82,  83,  81,  85, 69,  77,  73,  75,  74,  78,
                                70, 71, 67, 99, 97, 113, 112, 114, 98, 106, 104, 108, 100, 101, 76};
    const int index = lag < 40 ? lag - 20 : (lag < 80 ? 20 + (lag - 40) / 2 : 40 + (lag - 80) / 4);
    return kCodes[index];
}

// A frame: pitch-and-voicing code, RMS code, k1..k10 codes.
Frame Params(int p, int e, std::vector<int> k = std::vector<int>(10, 0))
{
    std::vector<int> value = {p, e};
    value.insert(value.end(), k.begin(), k.end());
    return FrameOf(value, 0);
}

TEST(Lpc10Coder, FrameSizeSyncBitAndSpareBits)
{
    PvcStatePtr state(pvcNewEncState());
    EXPECT_EQ(pvcEncStateSetCodec(state.get(), 1), 180);
    const std::vector<Frame> frames = EncodeFrames(TestSpeech());
    ASSERT_GT(frames.size(), 10u);
    for (size_t f = 0; f < frames.size(); ++f) {
        EXPECT_EQ((frames[f][6] >> 5) & 1, static_cast<int>(f % 2)) << f;
        EXPECT_EQ(frames[f][6] >> 6, 0) << f;
    }
    const std::vector<uint8_t> packet = EncodePacket(state.get(), TestSpeech().data() + 4000, 3 * 180 + 100);
    ASSERT_EQ(packet.size(), 5u + 2 + 21);
    EXPECT_EQ(packet[2], 1);
    EXPECT_EQ(PvcRead16(packet.data() + 5), 540);
}

TEST(Lpc10Coder, QuantisersOnSilenceAndFullScale)
{
    // Silence: unvoiced, RMS code 0, k = 0 codes K1, K2 as 0 and K3..K10 by their offsets.
    for (const Frame& frame : EncodeFrames(std::vector<int16_t>(1800, 0)))
        EXPECT_EQ(Fields(frame), (std::vector<int>{0, 0, 0, 0, -2, 4, 1, 3, 1, 2, -1, 0}));
    // An RMS far above 1023 codes as 1023: the top code.
    std::vector<int16_t> loud(1800);
    uint32_t seed = 7;
    for (int16_t& s : loud) {
        seed = seed * 69069 + 1;
        s = (seed >> 31) != 0 ? 32767 : -32767;
    }
    const std::vector<Frame> frames = EncodeFrames(loud);
    for (size_t f = 2; f < frames.size(); ++f)
        EXPECT_EQ(Fields(frames[f])[1], 31) << f;
}

TEST(Lpc10Coder, VoicedInputCodesItsPitch)
{
    for (double period : {32.0, 50.0, 84.0, 120.0}) {
        const std::vector<Frame> frames = EncodeFrames(vocoder::Voiced(period, 3600, 12000));
        const int lag =
            period < 40 ? static_cast<int>(period)
                        : (period < 80 ? static_cast<int>(period) / 2 * 2 : static_cast<int>(period) / 4 * 4);
        for (size_t f = 3; f < frames.size(); ++f) {
            const std::vector<int> fields = Fields(frames[f]);
            EXPECT_EQ(fields[0], PitchCode(lag)) << period << " frame " << f;
            // A first formant at 500 Hz: a strongly positive k1.
            EXPECT_GE(fields[2], 5) << period;
        }
    }
}

// The strongest repeat of 320 samples is the period or a whole multiple of it.
bool RepeatsAt(const int16_t* x, double period)
{
    const double repeats = vocoder::Pitch(x, 320) / period;
    return repeats >= 0.97 && std::fabs(repeats - std::round(repeats)) <= 0.03 * std::round(repeats);
}

TEST(Lpc10Coder, DecoderPitchLevelAndVoicing)
{
    // Lag 50, both halves voiced: pulses every 50 samples.
    const std::vector<int16_t> voiced = DecodeFrames(std::vector<Frame>(6, Params(PitchCode(50), 25)));
    EXPECT_TRUE(RepeatsAt(voiced.data() + 540, 50));
    // The RMS code sets the level: 1024 at code 31 against 144 at code 20.
    const std::vector<int16_t> loud = DecodeFrames(std::vector<Frame>(6, Params(PitchCode(50), 31)));
    const std::vector<int16_t> soft = DecodeFrames(std::vector<Frame>(6, Params(PitchCode(50), 20)));
    EXPECT_NEAR(Rms(loud.data() + 540, 540) / Rms(soft.data() + 540, 540), 1024.0 / 144, 1.0);
    // Unvoiced: noise, no period.
    const std::vector<int16_t> noise = DecodeFrames(std::vector<Frame>(6, Params(0, 25)));
    EXPECT_EQ(vocoder::Pitch(noise.data() + 540, 320), 0);
    EXPECT_GT(Rms(noise.data() + 540, 540), 50);
    // A code that is no pitch code keeps the last pitch; so does an unvoiced frame.
    const std::vector<int16_t> kept = DecodeFrames(
        {Params(PitchCode(84), 25), Params(0, 25), Params(127, 25), Params(127, 25), Params(127, 25)});
    EXPECT_TRUE(RepeatsAt(kept.data() + 540, 84));
}

TEST(Lpc10Coder, HalfFrameVoicingSwitchesAtTheMiddle)
{
    // Code 2 voices the first half only, code 1 the second; code 3 (no pitch code) both.
    const Frame v = Params(PitchCode(40), 25);
    const std::vector<int16_t> both = DecodeFrames({v, v, v, Params(3, 25), v, v});
    const std::vector<int16_t> first = DecodeFrames({v, v, v, Params(2, 25), v, v});
    const std::vector<int16_t> second = DecodeFrames({v, v, v, Params(1, 25), v, v});
    const std::vector<int16_t> none = DecodeFrames({v, v, v, Params(0, 25), v, v});
    // Epochs that start in the first half of the fourth frame are the same as long as
    // that half is voiced alike.
    const auto until = [](const std::vector<int16_t>& a, const std::vector<int16_t>& b) {
        size_t n = 0;
        while (n < a.size() && a[n] == b[n])
            ++n;
        return n;
    };
    EXPECT_GE(until(both, first), 540u + 90);
    EXPECT_LT(until(both, first), 540u + 90 + 40);
    EXPECT_GE(until(second, none), 540u + 90);
    EXPECT_LT(until(second, none), 540u + 90 + 40);
    EXPECT_LT(until(both, none), 540u + 40);
}

TEST(Lpc10Coder, EveryFrameDecodesAndNoiseIsPerDecoder)
{
    std::vector<Frame> frames = {Frame(7, 0xFF), Frame(7, 0),
                                 Params(0, 31, {-16, -16, -16, -16, -8, -8, -8, -8, -4, -2}),
                                 Params(PitchCode(20), 31, {15, 15, 15, 15, 7, 7, 7, 7, 3, 1})};
    uint32_t seed = 3;
    for (int i = 0; i < 200; ++i) {
        Frame frame(7);
        for (uint8_t& b : frame) {
            seed = seed * 1103515245 + 12345;
            b = static_cast<uint8_t>(seed >> 16);
        }
        frames.push_back(frame);
    }
    EXPECT_EQ(DecodeFrames(frames).size(), frames.size() * 180);

    // Two decoders at once draw their noise apart: each gives what it gives alone.
    const std::vector<Frame> unvoiced(4, Params(0, 25));
    const std::vector<int16_t> alone = DecodeFrames(unvoiced);
    PvcStatePtr a = NewDecoder();
    PvcStatePtr b = NewDecoder();
    ASSERT_TRUE(pvcDecStateSetCodec(a.get(), 1));
    ASSERT_TRUE(pvcDecStateSetCodec(b.get(), 1));
    std::vector<int16_t> together;
    for (const Frame& f : unvoiced) {
        Frame x = f;
        Frame y = f;
        std::vector<int16_t> samples(180);
        ASSERT_EQ(QzSinglePacketDecode(0, y.data(), 7, samples.data(), 180, nullptr, b.get()), 180);
        ASSERT_EQ(QzSinglePacketDecode(0, x.data(), 7, samples.data(), 180, nullptr, a.get()), 180);
        together.insert(together.end(), samples.begin(), samples.end());
    }
    EXPECT_EQ(together, alone);
}

TEST(Lpc10Coder, LostPacketRestartsTheDecoder)
{
    const std::vector<Frame> frames =
        EncodeFrames(std::vector<int16_t>(TestSpeech().begin() + 3000, TestSpeech().begin() + 3000 + 1800));
    const std::vector<int16_t> fresh = DecodeFrames({frames.begin() + 4, frames.end()});
    PvcStatePtr decoder = NewDecoder();
    ASSERT_TRUE(pvcDecStateSetCodec(decoder.get(), 1));
    std::vector<int16_t> samples(180);
    std::vector<int16_t> restarted;
    for (size_t f = 0; f < frames.size(); ++f) {
        if (f == 3)
            continue;
        Frame frame = frames[f];
        ASSERT_EQ(QzSinglePacketDecode(f == 4 ? 1 : 0, frame.data(), 7, samples.data(), 180, nullptr,
                                       decoder.get()),
                  180);
        if (f >= 4)
            restarted.insert(restarted.end(), samples.begin(), samples.end());
    }
    EXPECT_EQ(restarted, fresh);
}

// Noise from a fixed seed, uniform in [-amplitude, amplitude], in integers only.
std::vector<int16_t> Noise(size_t count, int amplitude, uint32_t seed)
{
    std::vector<int16_t> out(count);
    for (int16_t& s : out) {
        seed = seed * 1664525u + 1013904223u;
        s = static_cast<int16_t>(static_cast<int>((seed >> 16) % static_cast<uint32_t>(2 * amplitude + 1)) -
                                 amplitude);
    }
    return out;
}

std::vector<Frame> RecordedFrames(const std::string& name)
{
    std::ifstream file(std::string(QZ_CODEC_DATA) + "/lpc10-" + name + ".frames", std::ios::binary);
    const std::vector<char> bytes((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    std::vector<Frame> frames;
    for (size_t at = 0; at + 7 <= bytes.size(); at += 7)
        frames.emplace_back(bytes.begin() + static_cast<std::ptrdiff_t>(at),
                            bytes.begin() + static_cast<std::ptrdiff_t>(at + 7));
    return frames;
}

// The encoder's analysis is arranged for speed (sums in lanes, filters in registers);
// the frames it codes must stay those it coded before, bit for bit, on speech, on noise
// and on speech in noise.
TEST(Lpc10Coder, FasterAnalysisCodesTheRecordedFrames)
{
    std::vector<int16_t> mixed = TestSpeech();
    const std::vector<int16_t> hiss = Noise(mixed.size(), 600, 2);
    for (size_t i = 0; i < mixed.size(); ++i)
        mixed[i] = static_cast<int16_t>(std::clamp(mixed[i] + hiss[i], -32768, 32767));
    const std::pair<const char*, std::vector<int16_t>> cases[] = {
        {"speech", TestSpeech()}, {"noise", Noise(9000, 3000, 1)}, {"speech-in-noise", mixed}};
    for (const auto& [name, samples] : cases) {
        const std::vector<Frame> recorded = RecordedFrames(name);
        const std::vector<Frame> coded = EncodeFrames(samples);
        ASSERT_EQ(coded.size(), recorded.size()) << name;
        for (size_t f = 0; f < coded.size(); ++f)
            ASSERT_EQ(coded[f], recorded[f]) << name << " frame " << f;
    }
}

// spandsp's LPC-10 decodes our frames and ours decodes its frames: energy contour,
// voicing, pitch, envelope and level of the sentence survive either way.
TEST(Lpc10Coder, SpandspDecodesOursAndOursDecodesSpandsp)
{
    const std::vector<int16_t>& speech = TestSpeech();
    struct Case {
        const char* what;
        std::vector<int16_t> out;
        double voicing;
    } cases[] = {
        {"ours to ours", DecodeFrames(EncodeFrames(speech)), 0.75},
        {"ours to spandsp", SpandspDecode(EncodeFrames(speech)), 0.8},
        {"spandsp to ours", DecodeFrames(SpandspEncode(speech)), 0.8},
    };
    for (const Case& c : cases) {
        const vocoder::Agreement a = vocoder::Compare(speech, c.out, 900);
        const size_t n = std::min(speech.size(), c.out.size());
        const double level = Rms(c.out.data(), n) / Rms(speech.data(), n);
        std::printf("lpc-10 %s: delay %zu energy %.3f voicing %.3f pitch %.3f envelope %.2f dB level %.2f\n",
                    c.what, a.delay, a.energyCorr, a.voicing, a.pitch, a.envelopeDb, level);
        EXPECT_GT(a.energyCorr, 0.8) << c.what;
        EXPECT_GT(a.voicing, c.voicing) << c.what;
        EXPECT_GT(a.pitch, c.voicing) << c.what;
        EXPECT_LT(a.envelopeDb, 6) << c.what;
        EXPECT_NEAR(level, 1.0, 0.4) << c.what;
    }
}

} // namespace
