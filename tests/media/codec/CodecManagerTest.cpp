#include <gtest/gtest.h>

#include <speex/speex.h>

#include <chrono>
#include <cmath>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "QzUtils/CQzLifeTime.h"
#include "QzUtils/CQzProxyRegistrar.h"
#include "app/ZelSettings.h"
#include "app/interfaces/CQzProxyIZelAudioManager.h"
#include "app/interfaces/CQzProxyIZelRTPManager.h"
#include "media/CZelCodecManager.h"
#include "platform/time/QzPlatformTime.h"
#include "tests/program/ModuleFixture.h"
#include "tests/media/codec/CodecTestSupport.h"

using namespace codectest;

namespace
{

// The RTP manager's place: records the encoded payloads it is handed.
class CFakeRTPManager : public CQzLifeTime, public IZelRTPManager
{
  public:
    QZ_FORWARD_REFERENCE();

    int32_t NotifyEncoded(uint32_t line, uint32_t timestamp, uint32_t payload, uint8_t* data, uint32_t length,
                          uint8_t marker) override
    {
        std::lock_guard<std::mutex> lock(mutex);
        packets.push_back({line, timestamp, payload, std::vector<uint8_t>(data, data + length), marker != 0});
        QzFree(data);
        return 0;
    }
    int32_t NotifyReloadSettings() override
    {
        std::lock_guard<std::mutex> lock(mutex);
        ++fences;
        return 0;
    }
    int32_t StartRTP(uint32_t) override { return 0; }
    int32_t StopRTP(uint32_t) override { return 0; }
    int32_t SetState(uint32_t, uint32_t) override { return 0; }
    int32_t NotifyLineHungUp(uint32_t) override { return 0; }
    int32_t RequestDTMF(uint32_t, uint32_t) override { return 0; }
    int32_t NotifyPayloadNumber(uint32_t, uint32_t, uint32_t, uint32_t) override { return 0; }
    int32_t NotifyPreferredCodecMagicNumber(uint32_t, uint32_t) override { return 0; }
    int32_t NotifyPeerRTPPort(uint32_t, CQzIPAddress) override { return 0; }
    int32_t NotifySendAllowed(uint32_t, uint8_t) override { return 0; }
    int32_t SetSecurityKey(uint32_t, const char*) override { return 0; }
    int32_t NotifyNATMode(uint32_t) override { return 0; }
    int32_t NotifyUseSorbNAT(uint8_t) override { return 0; }
    int32_t NotifyLanthorRTPPorts(uint32_t, uint16_t) override { return 0; }
    int32_t NotifyPacketArrivedFromLanthor(uint16_t, uint32_t, uint32_t, uint16_t, uint8_t* data,
                                           uint32_t) override
    {
        QzFree(data);
        return 0;
    }
    int32_t NotifyKeepAliveDurationOkay(uint32_t) override { return 0; }

    std::mutex mutex;
    std::vector<Packet> packets;
    uint32_t fences = 0;

  private:
    QZ_SERVE_INTERFACE(CFakeRTPManager, IZelRTPManager, CQzProxyIZelRTPManager, ZEL_REGISTRATION_RTP_MANAGER);
};

// The audio manager's place: records what it is given to play.
class CFakeAudioManager : public CQzLifeTime, public IZelAudioManager
{
  public:
    QZ_FORWARD_REFERENCE();

    int32_t Play(uint32_t line, int16_t* samples, uint32_t count) override
    {
        std::lock_guard<std::mutex> lock(mutex);
        Decoded d{line, samples == nullptr, count, {}};
        if (samples != nullptr)
            d.samples.assign(samples, samples + count);
        played.push_back(std::move(d));
        QzFree(samples);
        return 0;
    }
    int32_t NotifyReloadSettings() override
    {
        std::lock_guard<std::mutex> lock(mutex);
        ++fences;
        return 0;
    }
    int32_t Start(uint32_t) override { return 0; }
    int32_t Stop(uint32_t) override { return 0; }
    int32_t Focus(uint32_t) override { return 0; }
    int32_t SetState(uint32_t, uint32_t) override { return 0; }
    int32_t PlayTone(uint32_t, uint32_t, uint8_t) override { return 0; }
    int32_t RecordTone(uint32_t, uint32_t) override { return 0; }
    int32_t RequestMute(uint8_t) override { return 0; }
    int32_t RequestTalkPushed(uint8_t) override { return 0; }
    int32_t RequestSpeakerVolumeLevel(uint32_t) override { return 0; }
    int32_t RequestMicrophoneVolumeLevel(uint32_t) override { return 0; }
    int32_t RequestSilenceDetectionLevel(uint32_t) override { return 0; }
    int32_t RequestEnableConferencing(uint8_t) override { return 0; }
    int32_t RequestEnableConferencingForLine(uint32_t, uint8_t) override { return 0; }
    int32_t RequestForceLastWasVoice(uint32_t, uint8_t) override { return 0; }
    int32_t RequestAudioTest(uint32_t) override { return 0; }
    int32_t NotifyVoxSettings(uint32_t, uint32_t, uint32_t, uint32_t) override { return 0; }
    int32_t NotifyAudioVoxAvailable(uint32_t, uint32_t, uint32_t, uint32_t, uint32_t, uint32_t, uint32_t,
                                    uint32_t, uint32_t, const char*) override
    {
        return 0;
    }
    int32_t NotifyOrskAudioMode(uint32_t, uint32_t) override { return 0; }
    int32_t RequestSilenceRing(uint32_t) override { return 0; }

    std::mutex mutex;
    std::vector<Decoded> played;
    uint32_t fences = 0;

  private:
    QZ_SERVE_INTERFACE(CFakeAudioManager, IZelAudioManager, CQzProxyIZelAudioManager,
                       ZEL_REGISTRATION_AUDIO_MANAGER);
};

std::vector<int16_t> Tone(uint32_t count)
{
    std::vector<int16_t> out(count);
    for (uint32_t i = 0; i < count; ++i)
        out[i] = static_cast<int16_t>(9000.0 * std::sin(i * 0.27));
    return out;
}

// A framework-heap copy, as the peers hand blocks over.
template <class T> T* Block(const std::vector<T>& values)
{
    auto* block = static_cast<T*>(QzAllocArray(values.size(), sizeof(T)));
    std::memcpy(block, values.data(), values.size() * sizeof(T));
    return block;
}

// The manager on the test's thread, its two peers on queue threads of their own behind
// their proxies, the default codec table (u-law, A-law, GSM, G.723, iLBC, Speex).
class CodecManager : public ModuleWithPrivateRegistry
{
  protected:
    CodecManager() : ModuleWithPrivateRegistry("Software\\WembrelCodecManagerTest") {}

    void SetUp() override
    {
        ModuleWithPrivateRegistry::SetUp();
        m_rtp = new CFakeRTPManager();
        m_audio = new CFakeAudioManager();
        ASSERT_TRUE(m_rtp->RegisterProxies(nullptr, QzGetProxyRegistrar()->CreateQueueThread(0)));
        ASSERT_TRUE(m_audio->RegisterProxies(nullptr, QzGetProxyRegistrar()->CreateQueueThread(0)));
        m_manager = new CZelCodecManager(*m_module, StandInIlbc());
        m_manager->Init(1);
        m_manager->Init(2);
    }
    void TearDown() override
    {
        m_manager->Release();
        m_rtp->UnregisterProxies();
        m_audio->UnregisterProxies();
        QzGetProxyRegistrar()->StopAllThreads(QZ_INFINITE);
        m_rtp->Release();
        m_audio->Release();
        ModuleWithPrivateRegistry::TearDown();
    }

    // Everything the manager handed its peers so far has arrived.
    void Settle()
    {
        uint32_t rtpWant = 0, audioWant = 0;
        {
            std::lock_guard<std::mutex> a(m_rtp->mutex);
            rtpWant = m_rtp->fences + 1;
        }
        {
            std::lock_guard<std::mutex> a(m_audio->mutex);
            audioWant = m_audio->fences + 1;
        }
        IZelRTPManager* rtp = QzGetProxyRegistrar()->FindObject<IZelRTPManager>(ZEL_REGISTRATION_RTP_MANAGER);
        rtp->NotifyReloadSettings();
        rtp->Release();
        IZelAudioManager* audio =
            QzGetProxyRegistrar()->FindObject<IZelAudioManager>(ZEL_REGISTRATION_AUDIO_MANAGER);
        audio->NotifyReloadSettings();
        audio->Release();
        const uint64_t end = QzPlatformTickCountMs() + 5000;
        for (;;) {
            {
                std::lock_guard<std::mutex> a(m_rtp->mutex);
                std::lock_guard<std::mutex> b(m_audio->mutex);
                if (m_rtp->fences >= rtpWant && m_audio->fences >= audioWant)
                    return;
            }
            ASSERT_LT(QzPlatformTickCountMs(), end) << "the peers did not answer";
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    }
    std::vector<Packet> Sent()
    {
        Settle();
        std::lock_guard<std::mutex> lock(m_rtp->mutex);
        return std::exchange(m_rtp->packets, {});
    }
    std::vector<Decoded> Played()
    {
        Settle();
        std::lock_guard<std::mutex> lock(m_audio->mutex);
        return std::exchange(m_audio->played, {});
    }
    void EncodeFrames(uint32_t line, uint32_t frames, uint32_t skipped = 0)
    {
        const std::vector<int16_t> tone = Tone(160);
        for (uint32_t i = 0; i < frames; ++i)
            m_manager->Encode(line, Block(tone), 160, i == 0 ? skipped : 0);
    }
    void Decode(uint32_t line, uint32_t payload, uint32_t timestamp, const std::vector<uint8_t>& bytes)
    {
        m_manager->Decode(line, payload, timestamp, Block(bytes), static_cast<uint32_t>(bytes.size()));
    }

    CFakeRTPManager* m_rtp = nullptr;
    CFakeAudioManager* m_audio = nullptr;
    CZelCodecManager* m_manager = nullptr;
};

std::vector<uint32_t> Timestamps(const std::vector<Packet>& packets)
{
    std::vector<uint32_t> out;
    for (const Packet& p : packets)
        out.push_back(p.timestamp);
    return out;
}

std::vector<std::string> Shape(const std::vector<Decoded>& played)
{
    std::vector<std::string> out;
    for (const Decoded& d : played)
        out.push_back((d.gap ? "G" : "S") + std::to_string(d.count));
    return out;
}

} // namespace

// The encoder follows the payload number: six frames of 160 samples give these packets.
// Numbers without an encoder (G.723, G.729, unknown ones) get the null encoder.
TEST_F(CodecManager, EncoderByPayloadNumber)
{
    struct Case {
        uint32_t payload;
        uint32_t packets;
        uint32_t firstTimestamp;
        uint32_t step;
        size_t bytes; // 0: varies
    };
    const Case cases[] = {
        {0, 6, 160, 160, 160}, {8, 6, 160, 160, 160}, {3, 6, 160, 160, 33}, {97, 6, 240, 160, 0},
        {98, 4, 240, 240, 50}, {4, 0, 0, 0, 0},       {18, 0, 0, 0, 0},     {1234, 0, 0, 0, 0},
    };
    uint32_t line = 1;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.payload);
        m_manager->StartCodec(line, c.payload, 0, 0);
        EncodeFrames(line, 6);
        const std::vector<Packet> sent = Sent();
        ASSERT_EQ(sent.size(), c.packets);
        for (uint32_t k = 0; k < c.packets; ++k) {
            EXPECT_EQ(sent[k].line, line);
            EXPECT_EQ(sent[k].payloadType, c.payload);
            EXPECT_EQ(sent[k].timestamp, c.firstTimestamp + k * c.step);
            EXPECT_EQ(sent[k].marker, k == 0);
            if (c.bytes != 0) {
                EXPECT_EQ(sent[k].bytes.size(), c.bytes);
            }
        }
        ++line;
    }
}

// A second start with the same codec and parameter keeps what runs (timestamps go on,
// no marker); another payload number or parameter starts afresh.
TEST_F(CodecManager, StartCodecAgainKeepsOrReplaces)
{
    m_manager->StartCodec(1, 0, 0, 0);
    EncodeFrames(1, 2);
    m_manager->StartCodec(1, 0, 0, 0);
    EncodeFrames(1, 1);
    std::vector<Packet> sent = Sent();
    EXPECT_EQ(Timestamps(sent), (std::vector<uint32_t>{160, 320, 480}));
    EXPECT_FALSE(sent[2].marker);

    // A decoder kept: no jump seen, so no gap reported.
    Decode(1, 0, 1000, std::vector<uint8_t>(160, 0xFF));
    m_manager->StartCodec(1, 0, 0, 0);
    Decode(1, 0, 1160, std::vector<uint8_t>(160, 0xFF));
    EXPECT_EQ(Shape(Played()), (std::vector<std::string>{"S160", "S160"}));

    m_manager->StartCodec(1, 3, 0, 0);
    EncodeFrames(1, 2);
    sent = Sent();
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[0].payloadType, 3u);
    EXPECT_EQ(Timestamps(sent), (std::vector<uint32_t>{160, 320}));
    EXPECT_TRUE(sent[0].marker);

    m_manager->StartCodec(1, 3, 0, 5);
    EncodeFrames(1, 1);
    sent = Sent();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].timestamp, 160u);
    EXPECT_TRUE(sent[0].marker);
}

// While our offer waits for its answer a line decodes without an encoder. When the answer
// names the codec, or the line falls back to waiting, the decoders that ran go on: a
// Speex decoder that misses the peer's first frames goes astray on a pure tone. Line 2,
// started with its codec before the first frame, hears what line 1 must hear.
TEST_F(CodecManager, ReceiveOnlyStartKeepsItsDecodersWhileTheCodecToSendChanges)
{
    const std::vector<std::vector<uint8_t>> frames = SpeexToneFrames(8000.0, 0.39, 8);
    m_manager->StartCodec(1, kZelNoCodec, 0, 0);
    m_manager->StartCodec(2, 97, 0, 0);
    EncodeFrames(1, 2);
    EXPECT_TRUE(Sent().empty());

    // What line 1 is started with before each frame (kZelNoCodec: receive only).
    const uint32_t steps[] = {kZelNoCodec, kZelNoCodec, 97, 97, kZelNoCodec, 97, 97, kZelNoCodec};
    std::vector<int16_t> heard[3];
    for (size_t k = 0; k < frames.size(); ++k) {
        SCOPED_TRACE(k);
        m_manager->StartCodec(1, steps[k], 0, 0);
        EncodeFrames(1, 1);
        EncodeFrames(2, 1);
        size_t sentByLine1 = 0;
        for (const Packet& p : Sent())
            sentByLine1 += p.line == 1 ? 1 : 0;
        EXPECT_EQ(sentByLine1, steps[k] == kZelNoCodec ? 0u : 1u);
        const auto timestamp = static_cast<uint32_t>(160 * (k + 1));
        Decode(1, 97, timestamp, frames[k]);
        Decode(2, 97, timestamp, frames[k]);
        for (const Decoded& d : Played())
            heard[d.line].insert(heard[d.line].end(), d.samples.begin(), d.samples.end());
    }
    ASSERT_EQ(heard[2].size(), frames.size() * 160);
    EXPECT_EQ(heard[1], heard[2]);
}

// Every line runs its own codec; a stopped line codes nothing and a line never started
// is ignored.
TEST_F(CodecManager, LinesAreIndependentAndStopEndsALine)
{
    m_manager->StartCodec(1, 0, 0, 0);
    m_manager->StartCodec(2, 3, 0, 0);
    EncodeFrames(1, 1);
    EncodeFrames(2, 1);
    EncodeFrames(9, 1);
    m_manager->SilenceStarted(9);
    m_manager->StopCodec(9);
    std::vector<Packet> sent = Sent();
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[0].line, 1u);
    EXPECT_EQ(sent[0].payloadType, 0u);
    EXPECT_EQ(sent[1].line, 2u);
    EXPECT_EQ(sent[1].payloadType, 3u);

    m_manager->StopCodec(1);
    EncodeFrames(1, 1);
    Decode(1, 0, 160, std::vector<uint8_t>(160, 0x80));
    EncodeFrames(2, 1);
    sent = Sent();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].line, 2u);
    EXPECT_EQ(sent[0].timestamp, 320u);
    EXPECT_TRUE(Played().empty());

    // Started again, the line begins afresh.
    m_manager->StartCodec(1, 0, 0, 0);
    EncodeFrames(1, 1);
    sent = Sent();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].timestamp, 160u);
    EXPECT_TRUE(sent[0].marker);
}

// Timestamps run on over skipped samples, and the first packet after silence is marked.
TEST_F(CodecManager, SkippedSamplesAndSilence)
{
    m_manager->StartCodec(4, 8, 0, 0);
    EncodeFrames(4, 2);
    m_manager->SilenceStarted(4);
    EncodeFrames(4, 2, 800);
    const std::vector<Packet> sent = Sent();
    EXPECT_EQ(Timestamps(sent), (std::vector<uint32_t>{160, 320, 1280, 1440}));
    EXPECT_EQ((std::vector<bool>{sent[0].marker, sent[1].marker, sent[2].marker, sent[3].marker}),
              (std::vector<bool>{true, false, true, false}));
}

// Whatever the line sends with, it decodes every codec of the table that has a decoder,
// and reports a jump of 480 samples its own way: G.711 as missing samples, GSM not at
// all (its decoder restarts), Speex and iLBC with substitute frames. G.723 (in the
// table) and G.729 (not in it) have no decoder; their payloads are dropped.
TEST_F(CodecManager, DecoderPerCodecTableEntryWithItsGapReport)
{
    std::vector<uint8_t> gsm(33, 0);
    gsm[0] = 0xD0;
    struct Case {
        uint32_t payload;
        std::vector<uint8_t> bytes;
        uint32_t frame;
        std::vector<std::string> afterJump;
    };
    const Case cases[] = {
        {0, std::vector<uint8_t>(160, 0x7F), 160, {"G160", "G160", "G160", "S160"}},
        {8, std::vector<uint8_t>(160, 0x55), 160, {"G160", "G160", "G160", "S160"}},
        {3, gsm, 160, {"S160"}},
        {97, SpeexToneFrame(5000.0, 0.2), 160, {"S160", "S160", "S160", "S160"}},
        {98, std::vector<uint8_t>(50, 0x03), 240, {"S240", "S240", "S240"}},
        {4, std::vector<uint8_t>(24, 0x01), 0, {}},
        {18, std::vector<uint8_t>(20, 0x01), 0, {}},
    };
    m_manager->StartCodec(1, 3, 0, 0);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.payload);
        Decode(1, c.payload, 1000, c.bytes);
        Decode(1, c.payload, 1000 + c.frame + 480, c.bytes);
        std::vector<Decoded> played = Played();
        if (c.frame == 0) {
            EXPECT_TRUE(played.empty());
            continue;
        }
        ASSERT_FALSE(played.empty());
        EXPECT_EQ(Shape(played)[0], "S" + std::to_string(c.frame));
        played.erase(played.begin());
        EXPECT_EQ(Shape(played), c.afterJump);
        for (const Decoded& d : played)
            EXPECT_EQ(d.line, 1u);
    }
    // A line without a codec decodes nothing.
    Decode(2, 0, 1000, std::vector<uint8_t>(160, 0x7F));
    EXPECT_TRUE(Played().empty());
}

// A frame size from the peer's SDP is taken from 80 to 480 samples in steps of 8;
// anything else gives the setting when that is such a size, else 160.
TEST_F(CodecManager, G711FrameSizeFromThePeerIsChecked)
{
    struct Case {
        uint32_t given;
        uint32_t setting; // 0: none written
        uint32_t frame;
    };
    const Case cases[] = {
        {0, 0, 160},   {80, 0, 80},         {240, 0, 240},     {480, 0, 480},
        {488, 0, 160}, {72, 0, 160},        {100, 0, 160},     {0xFFFFFFFFu, 0, 160},
        {0, 320, 320}, {4000000, 320, 320}, {0, 1000000, 160}, {240, 320, 240},
    };
    uint32_t line = 1;
    // The same when the line first ran receive-only, waiting for the answer.
    for (const bool receiveFirst : {false, true})
        for (const Case& c : cases) {
            SCOPED_TRACE(std::to_string(c.given) + " / " + std::to_string(c.setting) +
                         (receiveFirst ? " after receive-only" : ""));
            if (c.setting != 0)
                ASSERT_TRUE(SetSettingInt("g711u:SamplesPerFrame", c.setting, false));
            else
                DeleteSetting("g711u:SamplesPerFrame");
            if (receiveFirst)
                m_manager->StartCodec(line, kZelNoCodec, 0, 0);
            m_manager->StartCodec(line, 0, c.given, 0);
            EncodeFrames(line, 6);
            const std::vector<Packet> sent = Sent();
            ASSERT_EQ(sent.size(), 960 / c.frame);
            EXPECT_EQ(sent[0].bytes.size(), c.frame);
            EXPECT_EQ(sent[0].timestamp, c.frame);
            // The decoder reports gaps in frames of the same size.
            Decode(line, 0, 10000, std::vector<uint8_t>(8, 0x7F));
            Decode(line, 0, 10008 + 960, std::vector<uint8_t>(8, 0x7F));
            const std::vector<Decoded> played = Played();
            ASSERT_GE(played.size(), 2u);
            EXPECT_EQ(played[1].count, std::min(c.frame, 960u));
            ++line;
        }
}

// The Speex encoder reads its quality from the settings at start.
TEST_F(CodecManager, SpeexQualityFromTheSettings)
{
    auto firstPayload = [&](uint32_t line) {
        m_manager->StartCodec(line, 97, 0, 0);
        EncodeFrames(line, 3);
        const std::vector<Packet> sent = Sent();
        return sent.empty() ? size_t{0} : sent.back().bytes.size();
    };
    ASSERT_TRUE(SetSettingInt("Speex:SpeexQuality", 2, false));
    const size_t low = firstPayload(1);
    ASSERT_TRUE(SetSettingInt("Speex:SpeexQuality", 10, false));
    const size_t high = firstPayload(2);
    EXPECT_EQ(low, 15u);  // 5.95 kbit/s
    EXPECT_EQ(high, 62u); // 24.6 kbit/s
}

// After shut-down begins nothing is forwarded, nothing started, and every block handed
// in is still freed (the leak checker holds the test to that).
TEST_F(CodecManager, AfterDoneNothingIsForwarded)
{
    m_manager->StartCodec(1, 0, 0, 0);
    m_manager->Done(5);
    EncodeFrames(1, 2);
    Decode(1, 0, 160, std::vector<uint8_t>(160, 0x7F));
    m_manager->StartCodec(2, 0, 0, 0);
    EncodeFrames(2, 1);
    m_manager->OnEncoded(1, 160, 0, Block(std::vector<uint8_t>(160, 1)), 160, 1);
    m_manager->OnDecoded(1, Block(std::vector<int16_t>(160, 1)), 160);
    m_manager->OnDecoded(1, nullptr, 160);
    EXPECT_TRUE(Sent().empty());
    EXPECT_TRUE(Played().empty());
}

// Without peers (as before phase 1) the blocks are freed too.
TEST_F(CodecManager, BlocksAreFreedWithoutPeers)
{
    CZelCodecManager* manager = new CZelCodecManager(*m_module, StandInIlbc());
    manager->StartCodec(1, 0, 0, 0);
    manager->Encode(1, Block(Tone(160)), 160, 0);
    manager->Decode(1, 0, 160, Block(std::vector<uint8_t>(160, 0x7F)), 160);
    manager->Decode(1, 98, 160, Block(std::vector<uint8_t>(50, 0x7F)), 50);
    manager->Encode(3, Block(Tone(160)), 160, 0);
    manager->Release();
    EXPECT_TRUE(Sent().empty());
    EXPECT_TRUE(Played().empty());
}

// Without an iLBC coder, iLBC is not offered: its lines send and decode nothing.
TEST_F(CodecManager, WithoutAnIlbcCoderNoILBC)
{
    CZelCodecManager* manager = new CZelCodecManager(*m_module, nullptr);
    manager->Init(1);
    manager->StartCodec(1, 98, 0, 0);
    const std::vector<int16_t> tone = Tone(160);
    for (int i = 0; i < 3; ++i)
        manager->Encode(1, Block(tone), 160, 0);
    manager->Decode(1, 98, 240, Block(std::vector<uint8_t>(50, 0x7F)), 50);
    manager->Decode(1, 0, 240, Block(std::vector<uint8_t>(160, 0x7F)), 160);
    manager->Release();
    EXPECT_TRUE(Sent().empty());
    EXPECT_EQ(Shape(Played()), (std::vector<std::string>{"S160"}));
}

// The program's manager offers our iLBC coder: a line started with payload 98 sends
// 50-byte frames every 240 samples and decodes them.
TEST_F(CodecManager, TheBuiltInIlbcCoderIsOffered)
{
    CZelCodecManager* manager = new CZelCodecManager(*m_module);
    manager->Init(1);
    manager->StartCodec(1, 98, 0, 0);
    const std::vector<int16_t> tone = Tone(160);
    for (int i = 0; i < 3; ++i)
        manager->Encode(1, Block(tone), 160, 0);
    const std::vector<Packet> sent = Sent();
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[0].payloadType, 98u);
    EXPECT_EQ(sent[0].bytes.size(), 50u);
    EXPECT_EQ(Timestamps(sent), (std::vector<uint32_t>{240, 480}));
    manager->Decode(1, 98, 240, Block(sent[0].bytes), 50);
    manager->Release();
    EXPECT_EQ(Shape(Played()), (std::vector<std::string>{"S240"}));
}
