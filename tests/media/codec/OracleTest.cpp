#include <gtest/gtest.h>

#include <speex/speex.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "QzCodec/QzCodec.h"
#include "QzCodec/ilbc/QzIlbc.h"
#include "media/CZelCodecG711.h"
#include "media/CZelCodecGSM.h"
#include "media/CZelCodecSpeex.h"
#include "media/CZelCodeciLBC.h"
#include "tests/QzCodec/Speech.h"
#include "tests/media/codec/CodecTestSupport.h"

#include <spandsp/telephony.h>
#include <spandsp/gsm0610.h>

using namespace codectest;

namespace
{

// The speech cut to whole frames of 160.
std::vector<int16_t> Speech()
{
    std::vector<int16_t> s = TestSpeech();
    s.resize(s.size() / 160 * 160);
    return s;
}

// Encodes the speech in frames of 160 and decodes every packet in order.
struct RoundTrip {
    EncodeSink encoded;
    DecodeSink decoded;
};

void RunTrip(IZelEncodeCodec* encoder, IZelDecodeCodec* decoder, const std::vector<int16_t>& speech,
             RoundTrip* out)
{
    encoder->SetSink(1, 0, &out->encoded);
    decoder->SetSink(1, 0, &out->decoded);
    encoder->Start();
    decoder->Start();
    for (size_t at = 0; at + 160 <= speech.size(); at += 160)
        encoder->Encode(speech.data() + at, 160, 0);
    for (const Packet& p : out->encoded.packets)
        decoder->Decode(p.timestamp, p.bytes.data(), static_cast<uint32_t>(p.bytes.size()));
}

std::vector<uint8_t> ReadFile(const std::string& path)
{
    std::ifstream file(path, std::ios::binary);
    return std::vector<uint8_t>((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
}

class TempDir
{
  public:
    TempDir()
    {
        char pattern[] = "/tmp/zel-codec-XXXXXX";
        path = mkdtemp(pattern) != nullptr ? pattern : "";
    }
    ~TempDir()
    {
        if (!path.empty())
            std::filesystem::remove_all(path);
    }
    std::string path;
};

} // namespace

// G.711 round trips of the sentence keep a segmental SNR of 33 dB.
TEST(CodecOracles, G711RoundTripSegmentalSnr)
{
    const std::vector<int16_t> speech = Speech();
    for (bool uLaw : {true, false}) {
        SCOPED_TRACE(uLaw ? "u-law" : "A-law");
        RoundTrip trip;
        Held<IZelEncodeCodec> encoder(new CZelCodecG711Encode(uLaw, 160));
        Held<IZelDecodeCodec> decoder(new CZelCodecG711Decode(uLaw, 160));
        RunTrip(encoder.wrapper, decoder.wrapper, speech, &trip);
        const std::vector<int16_t> out = trip.decoded.Samples();
        ASSERT_EQ(out.size(), speech.size());
        EXPECT_GE(SegmentalSnr(speech, out), 33.0);
    }
}

// GSM: the payloads are what libgsm's toast writes for the sentence and what spandsp
// codes; decoded, they are untoast's samples; the round trip keeps 9 dB segmental SNR.
TEST(CodecOracles, GSMMatchesToastUntoastAndSpandsp)
{
    pvcHint(1, 0); // full quality, as the codec module sets it
    const std::vector<int16_t> speech = Speech();
    RoundTrip trip;
    Held<IZelEncodeCodec> encoder(new CZelCodecGSMEncode());
    Held<IZelDecodeCodec> decoder(new CZelCodecGSMDecode());
    RunTrip(encoder.wrapper, decoder.wrapper, speech, &trip);
    std::vector<uint8_t> ours;
    for (const Packet& p : trip.encoded.packets) {
        ASSERT_EQ(p.bytes.size(), 33u);
        ours.insert(ours.end(), p.bytes.begin(), p.bytes.end());
    }
    ASSERT_EQ(ours.size(), speech.size() / 160 * 33);

    TempDir dir;
    ASSERT_FALSE(dir.path.empty());
    const std::string raw = dir.path + "/speech.raw";
    {
        std::ofstream file(raw, std::ios::binary);
        file.write(reinterpret_cast<const char*>(speech.data()),
                   static_cast<std::streamsize>(speech.size() * 2));
    }
    const std::string toasted = dir.path + "/speech.gsm";
    const std::string untoasted = dir.path + "/back.raw";
    ASSERT_EQ(std::system((std::string(ZEL_TOAST) + " -l -c < " + raw + " > " + toasted).c_str()), 0);
    ASSERT_EQ(std::system((std::string(ZEL_UNTOAST) + " -l -c < " + toasted + " > " + untoasted).c_str()), 0);
    EXPECT_EQ(ours, ReadFile(toasted));

    gsm0610_state_t* spandsp = gsm0610_init(nullptr, GSM0610_PACKING_VOIP);
    std::vector<uint8_t> bySpandsp(ours.size());
    for (size_t f = 0; f < speech.size() / 160; ++f)
        gsm0610_encode(spandsp, bySpandsp.data() + f * 33, speech.data() + f * 160, 160);
    gsm0610_free(spandsp);
    EXPECT_EQ(ours, bySpandsp);

    const std::vector<int16_t> out = trip.decoded.Samples();
    const std::vector<uint8_t> back = ReadFile(untoasted);
    ASSERT_EQ(back.size(), out.size() * 2);
    EXPECT_EQ(std::memcmp(back.data(), out.data(), back.size()), 0);
    EXPECT_GE(SegmentalSnr(speech, out), 9.0);
}

// After a gap the GSM decoder starts afresh for the first frame of the packet only: the
// second frame of a two-frame packet continues from the first, as in spandsp.
TEST(CodecOracles, GSMGapRestartsOnceAPacket)
{
    const std::vector<int16_t> speech = Speech();
    gsm0610_state_t* coder = gsm0610_init(nullptr, GSM0610_PACKING_VOIP);
    std::vector<uint8_t> frames(33 * 4);
    for (size_t f = 0; f < 4; ++f)
        gsm0610_encode(coder, frames.data() + f * 33, speech.data() + 3200 + f * 160, 160);
    gsm0610_free(coder);

    DecodeSink sink;
    Held<IZelDecodeCodec> decoder(new CZelCodecGSMDecode());
    decoder->SetSink(1, 0, &sink);
    decoder->Start();
    decoder->Decode(160, frames.data(), 33);
    decoder->Decode(640, frames.data() + 66, 66); // 320 samples lost
    ASSERT_EQ(sink.calls.size(), 3u);

    gsm0610_state_t* fresh = gsm0610_init(nullptr, GSM0610_PACKING_VOIP);
    std::vector<int16_t> expected(320);
    gsm0610_decode(fresh, expected.data(), frames.data() + 66, 66);
    gsm0610_free(fresh);
    std::vector<int16_t> ours = sink.calls[1].samples;
    ours.insert(ours.end(), sink.calls[2].samples.begin(), sink.calls[2].samples.end());
    EXPECT_EQ(ours, expected);
}

// Speex: a run of libspeex itself with the same settings (narrow band, quality 8,
// complexity 4, one frame per packet) gives the same bytes and the same samples; the
// decoded sentence stays spectrally close to the input.
TEST(CodecOracles, SpeexMatchesLibspeexAndKeepsTheSpectrum)
{
    const std::vector<int16_t> speech = Speech();
    RoundTrip trip;
    Held<IZelEncodeCodec> encoder(new CZelCodecSpeexEncode());
    Held<IZelDecodeCodec> decoder(new CZelCodecSpeexDecode());
    RunTrip(encoder.wrapper, decoder.wrapper, speech, &trip);
    ASSERT_EQ(trip.encoded.packets.size(), speech.size() / 160);

    void* enc = speex_encoder_init(&speex_nb_mode);
    void* dec = speex_decoder_init(&speex_nb_mode);
    spx_int32_t quality = 8, complexity = 4;
    speex_encoder_ctl(enc, SPEEX_SET_QUALITY, &quality);
    speex_encoder_ctl(enc, SPEEX_SET_COMPLEXITY, &complexity);
    SpeexBits bits;
    speex_bits_init(&bits);
    std::vector<int16_t> reference;
    for (size_t f = 0; f < speech.size() / 160; ++f) {
        float in[160], out[160];
        for (int i = 0; i < 160; ++i)
            in[i] = speech[f * 160 + i];
        speex_bits_reset(&bits);
        speex_encode(enc, in, &bits);
        char bytes[200];
        const int n = speex_bits_write(&bits, bytes, 200);
        ASSERT_EQ(trip.encoded.packets[f].bytes, std::vector<uint8_t>(bytes, bytes + n)) << f;
        speex_bits_read_from(&bits, bytes, n);
        speex_decode(dec, &bits, out);
        for (float v : out)
            reference.push_back(static_cast<int16_t>(std::floor(std::clamp(v, -32000.0f, 32000.0f) + 0.5f)));
    }
    speex_bits_destroy(&bits);
    speex_encoder_destroy(enc);
    speex_decoder_destroy(dec);

    const std::vector<int16_t> out = trip.decoded.Samples();
    EXPECT_EQ(out, reference);
    const size_t delay = BestDelay(speech, out, 160);
    const double distance = LogSpectralDistance(speech, out, delay);
    // Near 6 dB here; the sentence against itself a word later: near 24 dB.
    const double unrelated = LogSpectralDistance(speech, speech, 4000);
    EXPECT_LT(distance, 8.0) << "delay " << delay << " unrelated " << unrelated;
    EXPECT_LT(distance * 2, unrelated);
}

// iLBC: the wrappers hand our coder's own frames and samples on, and a lost frame is
// what the coder makes of an empty frame.
TEST(CodecOracles, ILBCWrappersCarryOurCoder)
{
    ASSERT_NE(ZelBuiltInIlbcCoders(), nullptr);
    const std::vector<int16_t> speech = Speech();
    RoundTrip trip;
    Held<IZelEncodeCodec> encoder(new CZelCodeciLBCEncode(ZelBuiltInIlbcCoders()));
    Held<IZelDecodeCodec> decoder(new CZelCodeciLBCDecode(ZelBuiltInIlbcCoders()));
    RunTrip(encoder.wrapper, decoder.wrapper, speech, &trip);
    const size_t frames = speech.size() / 240;
    ASSERT_EQ(trip.encoded.packets.size(), frames);

    QzIlbc::CQzIlbcEncoder ownEncoder;
    QzIlbc::CQzIlbcDecoder ownDecoder(true);
    std::vector<int16_t> ownSamples;
    for (size_t f = 0; f < frames; ++f) {
        uint8_t frame[50];
        ownEncoder.Encode(speech.data() + f * 240, frame);
        ASSERT_EQ(trip.encoded.packets[f].bytes, std::vector<uint8_t>(frame, frame + 50)) << f;
        EXPECT_EQ(trip.encoded.packets[f].timestamp, 240 * (f + 1));
        int16_t pcm[240];
        ownDecoder.Decode(frame, 50, pcm);
        ownSamples.insert(ownSamples.end(), pcm, pcm + 240);
    }
    EXPECT_EQ(trip.decoded.Samples(), ownSamples);

    // Frame 2 lost: the decoder conceals it as the coder conceals an empty frame.
    DecodeSink sink;
    Held<IZelDecodeCodec> lossy(new CZelCodeciLBCDecode(ZelBuiltInIlbcCoders()));
    lossy->SetSink(1, 0, &sink);
    lossy->Start();
    const std::vector<Packet>& packets = trip.encoded.packets;
    lossy->Decode(packets[0].timestamp, packets[0].bytes.data(), 50);
    lossy->Decode(packets[2].timestamp, packets[2].bytes.data(), 50);
    QzIlbc::CQzIlbcDecoder reference(true);
    std::vector<int16_t> expected(720);
    const uint8_t empty[50] = {};
    reference.Decode(packets[0].bytes.data(), 50, expected.data());
    reference.Decode(empty, 50, expected.data() + 240);
    reference.Decode(packets[2].bytes.data(), 50, expected.data() + 480);
    EXPECT_EQ(sink.Samples(), expected);
}
