// Our encoder and decoder together: quality, lost and broken frames, state.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <functional>
#include <random>
#include <vector>

#include "QzCodec/ilbc/IlbcDsp.h"
#include "QzCodec/ilbc/IlbcFrame.h"
#include "QzCodec/ilbc/QzIlbc.h"
#include "tests/QzCodec/Speech.h"
#include "tests/QzCodec/ilbc/IlbcTestAudio.h"

using namespace QzIlbc;

namespace
{

constexpr int kEnhancerDelay = 80;

// A vowel-like sound: a glottal pulse train (pitch gliding 110..150 Hz) through two
// formant resonators, with a slow loudness swell.
std::vector<int16_t> Vowel(int frames)
{
    std::vector<int16_t> pcm(static_cast<size_t>(frames) * kIlbcFrameSamples);
    double phase = 0.0;
    double y1[2] = {}, y2[2] = {};
    const double formant[2] = {700.0, 1220.0};
    for (size_t n = 0; n < pcm.size(); ++n) {
        const double t = static_cast<double>(n) / 8000.0;
        const double pitch = 130.0 + 20.0 * std::sin(2 * M_PI * 0.7 * t);
        phase += pitch / 8000.0;
        double x = 0.0;
        if (phase >= 1.0) {
            phase -= 1.0;
            x = 1.0;
        }
        double v = 0.0;
        for (int f = 0; f < 2; ++f) {
            const double r = 0.97, w = 2 * M_PI * formant[f] / 8000.0;
            const double y = x + 2 * r * std::cos(w) * y1[f] - r * r * y2[f];
            y2[f] = y1[f];
            y1[f] = y;
            v += y;
        }
        const double loud = 900.0 * (1.2 + std::sin(2 * M_PI * 0.5 * t));
        pcm[n] = static_cast<int16_t>(std::clamp(loud * v, -32000.0, 32000.0));
    }
    return pcm;
}

std::vector<int16_t> DecodeAll(CQzIlbcDecoder& decoder, const std::vector<uint8_t>& frames)
{
    int refused = 0;
    std::vector<int16_t> pcm = IlbcTest::DecodeAll(decoder, frames, &refused);
    EXPECT_EQ(refused, 0);
    return pcm;
}

// FNV-1a over the samples' bytes, low byte first.
uint64_t Digest(const std::vector<int16_t>& pcm)
{
    uint64_t h = 14695981039346656037ull;
    for (int16_t v : pcm) {
        for (int shift : {0, 8}) {
            h ^= (static_cast<uint16_t>(v) >> shift) & 0xFF;
            h *= 1099511628211ull;
        }
    }
    return h;
}

int Peak(const int16_t* x, int n)
{
    int peak = 0;
    for (int i = 0; i < n; ++i)
        peak = std::max(peak, std::abs(static_cast<int>(x[i])));
    return peak;
}

} // namespace

TEST(IlbcCodec, AVowelComesBackCloseToTheInput)
{
    const std::vector<int16_t> vowel = Vowel(40);
    const std::vector<int16_t> reference = IlbcTest::ThroughCodecHighPass(vowel);
    const std::vector<uint8_t> frames = IlbcTest::EncodeAll(vowel);
    for (bool enhancer : {false, true}) {
        SCOPED_TRACE(enhancer ? "enhancer on" : "enhancer off");
        CQzIlbcDecoder decoder(enhancer);
        const std::vector<int16_t> decoded = DecodeAll(decoder, frames);
        EXPECT_GE(IlbcTest::SegmentalSnr(reference, decoded, enhancer ? kEnhancerDelay : 0), 8.0);
        EXPECT_LE(IlbcTest::LoudestFrameDb(decoded), IlbcTest::LoudestFrameDb(vowel) + 3.0);
    }
}

TEST(IlbcCodec, ExtremeInputsStayBounded)
{
    struct Case {
        const char* name;
        std::function<int16_t(int)> sample;
        int maxPeak; // of the decoded output, after the first frames
    };
    const std::vector<Case> cases = {
        {"silence", [](int) -> int16_t { return 0; }, 2},
        {"full-scale square wave", [](int n) -> int16_t { return (n / 20) % 2 ? 32767 : -32768; }, 32768},
        {"full-scale clicks", [](int n) -> int16_t { return n % 97 == 0 ? 32767 : 0; }, 32768},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<int16_t> pcm(20 * kIlbcFrameSamples);
        for (size_t n = 0; n < pcm.size(); ++n)
            pcm[n] = c.sample(static_cast<int>(n));
        CQzIlbcDecoder decoder;
        const std::vector<int16_t> decoded = DecodeAll(decoder, IlbcTest::EncodeAll(pcm));
        EXPECT_LE(Peak(decoded.data(), static_cast<int>(decoded.size())), c.maxPeak);
        // No louder than the input (silence: than a sample of 1).
        EXPECT_LE(IlbcTest::LoudestFrameDb(decoded), std::max(IlbcTest::LoudestFrameDb(pcm), 0.0) + 3.0);
    }
}

TEST(IlbcCodec, UnusableFramesAreConcealedLikeLostOnes)
{
    const std::vector<uint8_t> good = IlbcTest::EncodeAll(Vowel(6));
    struct Case {
        const char* name;
        size_t length;
        std::function<void(uint8_t*)> spoil;
    };
    auto setStart = [](uint8_t* f, int start) { f[5] = static_cast<uint8_t>((f[5] & 0x1F) | (start << 5)); };
    const std::vector<Case> cases = {
        {"one byte short", kIlbcFrameBytes - 1, [](uint8_t*) {}},
        {"one byte long", kIlbcFrameBytes + 1, [](uint8_t*) {}},
        {"no bytes", 0, [](uint8_t*) {}},
        {"empty-frame bit set", kIlbcFrameBytes, [](uint8_t* f) { f[kIlbcFrameBytes - 1] |= 1; }},
        {"start position 0", kIlbcFrameBytes, [&](uint8_t* f) { setStart(f, 0); }},
        {"start position 6", kIlbcFrameBytes, [&](uint8_t* f) { setStart(f, 6); }},
        {"start position 7", kIlbcFrameBytes, [&](uint8_t* f) { setStart(f, 7); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CQzIlbcDecoder tested, lost;
        int16_t a[kIlbcFrameSamples], b[kIlbcFrameSamples];
        for (int f = 0; f < 5; ++f) {
            tested.Decode(good.data() + f * kIlbcFrameBytes, kIlbcFrameBytes, a);
            lost.Decode(good.data() + f * kIlbcFrameBytes, kIlbcFrameBytes, b);
        }
        std::vector<uint8_t> bad(good.begin() + 5 * kIlbcFrameBytes, good.end());
        bad.resize(kIlbcFrameBytes + 1, 0);
        c.spoil(bad.data());
        EXPECT_FALSE(tested.Decode(bad.data(), c.length, a));
        lost.DecodeLost(b);
        EXPECT_EQ(0, std::memcmp(a, b, sizeof(a)));
    }
}

TEST(IlbcCodec, ConcealmentCarriesAVoicedSoundOnThenFadesOut)
{
    const std::vector<int16_t> vowel = Vowel(24);
    const std::vector<uint8_t> frames = IlbcTest::EncodeAll(vowel);
    for (bool enhancer : {false, true}) {
        SCOPED_TRACE(enhancer ? "enhancer on" : "enhancer off");
        CQzIlbcDecoder whole(enhancer), lossy(enhancer);
        const std::vector<int16_t> expected = DecodeAll(whole, frames);
        std::vector<int16_t> got;
        int16_t out[kIlbcFrameSamples];
        for (int f = 0; f < 24; ++f) {
            if (f < 12)
                lossy.Decode(frames.data() + f * kIlbcFrameBytes, kIlbcFrameBytes, out);
            else
                lossy.DecodeLost(out);
            got.insert(got.end(), out, out + kIlbcFrameSamples);
        }
        // The first lost frame goes on with the sound: close to what it would have been.
        const std::vector<int16_t> wanted(expected.begin() + 12 * kIlbcFrameSamples,
                                          expected.begin() + 13 * kIlbcFrameSamples);
        const std::vector<int16_t> concealed(got.begin() + 12 * kIlbcFrameSamples,
                                             got.begin() + 13 * kIlbcFrameSamples);
        EXPECT_GE(IlbcTest::SegmentalSnr(wanted, concealed, 0), 3.0);
        // Long losses end in silence.
        EXPECT_LE(Peak(got.data() + 20 * kIlbcFrameSamples, 4 * kIlbcFrameSamples), 30);
    }
}

TEST(IlbcCodec, AnyBytesAreDecodedOrConcealedAsTheirStartAndEmptyBitSay)
{
    // Random bytes: most frames are valid (any fields), some have an impossible
    // start or the empty bit and are concealed.
    std::mt19937 random(3951);
    for (bool enhancer : {false, true}) {
        SCOPED_TRACE(enhancer ? "enhancer on" : "enhancer off");
        CQzIlbcDecoder decoder(enhancer);
        int16_t out[kIlbcFrameSamples];
        for (int f = 0; f < 200; ++f) {
            uint8_t frame[kIlbcFrameBytes];
            for (uint8_t& b : frame)
                b = static_cast<uint8_t>(random());
            const int start = frame[5] >> 5;
            const bool usable = start >= 1 && start <= 5 && (frame[kIlbcFrameBytes - 1] & 1) == 0;
            EXPECT_EQ(decoder.Decode(frame, kIlbcFrameBytes, out), usable);
            if (f % 17 == 0)
                decoder.DecodeLost(out);
        }
    }
}

TEST(IlbcCodec, ResetStartsOverLikeANewCoder)
{
    const std::vector<int16_t> vowel = Vowel(8);
    CQzIlbcEncoder encoder;
    CQzIlbcDecoder decoder;
    std::vector<uint8_t> first, second;
    std::vector<int16_t> firstPcm, secondPcm;
    for (int round = 0; round < 2; ++round) {
        std::vector<uint8_t>& frames = round == 0 ? first : second;
        std::vector<int16_t>& pcm = round == 0 ? firstPcm : secondPcm;
        for (int f = 0; f < 8; ++f) {
            uint8_t frame[kIlbcFrameBytes];
            int16_t out[kIlbcFrameSamples];
            encoder.Encode(vowel.data() + f * kIlbcFrameSamples, frame);
            decoder.Decode(frame, kIlbcFrameBytes, out);
            if (f == 3)
                decoder.DecodeLost(out);
            frames.insert(frames.end(), frame, frame + kIlbcFrameBytes);
            pcm.insert(pcm.end(), out, out + kIlbcFrameSamples);
        }
        encoder.Reset();
        decoder.Reset();
    }
    EXPECT_EQ(first, second);
    EXPECT_EQ(firstPcm, secondPcm);
}

TEST(IlbcCodec, SevenBitIndicesOfTheFirstBlockMapOntoTheirCodebookVectors)
{
    // Narrow index -> codebook index: the first 44 plain lags, then the plain short
    // lags and filtered first lags, then the filtered short lags.
    const std::vector<std::pair<int, int>> cases = {{0, 0},    {43, 43},   {44, 108},  {63, 127},
                                                    {64, 128}, {107, 171}, {108, 236}, {127, 255}};
    for (auto [narrow, wide] : cases) {
        SCOPED_TRACE(narrow);
        EXPECT_EQ(WideIndexFromNarrow(narrow), wide);
        EXPECT_EQ(NarrowIndexFromWide(wide), narrow);
    }
    for (int wide : {44, 107, 172, 235})
        EXPECT_EQ(NarrowIndexFromWide(wide), -1) << wide;
}

// The decoded samples are pinned: a faster enhancer or filter must give every sample
// unchanged. The figures hold where float arithmetic is plain IEEE single precision
// with no fused multiply-add (x86-64 without -mfma); elsewhere the test is skipped.
TEST(IlbcCodec, DecodedSamplesStayTheSameBitForBit)
{
#if !defined(__x86_64__) || defined(__FMA__)
    GTEST_SKIP() << "the pinned digests are those of x86-64 arithmetic without fused multiply-add";
#endif
    const std::vector<int16_t>& speech = TestSpeech();
    ASSERT_FALSE(speech.empty());
    const std::vector<uint8_t> spoken = IlbcTest::EncodeAll(speech);
    // Random valid frames (any fields, start 1..5, not empty), every seventh lost.
    std::mt19937 random(3951);
    std::vector<uint8_t> noise;
    for (int f = 0; f < 80; ++f) {
        uint8_t frame[kIlbcFrameBytes];
        for (uint8_t& b : frame)
            b = static_cast<uint8_t>(random());
        frame[5] = static_cast<uint8_t>((frame[5] & 0x1F) | ((1 + static_cast<int>(random() % 5)) << 5));
        frame[kIlbcFrameBytes - 1] &= 0xFE;
        if (f % 7 == 6)
            frame[kIlbcFrameBytes - 1] |= 1;
        noise.insert(noise.end(), frame, frame + kIlbcFrameBytes);
    }
    struct Case {
        const char* name;
        const std::vector<uint8_t>& frames;
        bool enhancer;
        uint64_t digest;
    };
    const Case cases[] = {
        {"speech, enhanced", spoken, true, 0xdaea3976867e6072ull},
        {"speech, plain", spoken, false, 0x461c626b2730934bull},
        {"random frames with losses, enhanced", noise, true, 0x23dc29b74ce3668dull},
        {"random frames with losses, plain", noise, false, 0x775aec6187dd1feeull},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CQzIlbcDecoder decoder(c.enhancer);
        const std::vector<int16_t> decoded = IlbcTest::DecodeAll(decoder, c.frames);
        EXPECT_EQ(decoded.size(), c.frames.size() / kIlbcFrameBytes * kIlbcFrameSamples);
        EXPECT_EQ(Digest(decoded), c.digest);
    }
}
