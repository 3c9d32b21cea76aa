#pragma once
// The audio manager on the test's own thread, with WAV-file and null devices, a driven
// clock, and recording stand-ins for the four components it talks to. Every call the
// manager posts lands in the test thread's queue and is run by Pump, so a test decides
// exactly when time passes and what has arrived.
#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include <sndfile.h>

#include "QzUtils/CQzLifeTime.h"
#include "QzUtils/CQzProxy.h"
#include "QzUtils/QzUtilsHelpers.h"
#include "app/ZelLineState.h"
#include "app/ZelSettings.h"
#include "app/interfaces/CQzProxyIZelCodecManager.h"
#include "app/interfaces/CQzProxyIZelPellan.h"
#include "media/CZelAudioManager.h"
#include "platform/audio/QzPlatformAudio.h"
#include "platform/msg/QzPlatformMsg.h"
#include "platform/time/QzPlatformTime.h"
#include "sip/CZelSIPProtocol.h"
#include "tests/program/ModuleFixture.h"
#include "ui/face/CZelSIPUI.h"

using AudioFrame = std::array<int16_t, 160>;

struct EncodedFrame {
    uint32_t line;
    AudioFrame samples;
    uint32_t skipped;
};

class RecordingCodecManager : public CQzLifeTime, public IZelCodecManager
{
  public:
    QZ_FORWARD_REFERENCE();
    int32_t StartCodec(uint32_t, uint32_t, uint32_t, uint32_t) override { return 0; }
    int32_t StopCodec(uint32_t) override { return 0; }
    int32_t Decode(uint32_t, uint32_t, uint32_t, uint8_t* data, uint32_t) override
    {
        QzFree(data);
        return 0;
    }
    int32_t Encode(uint32_t line, int16_t* samples, uint32_t count, uint32_t skipped) override
    {
        EncodedFrame f{line, {}, skipped};
        for (uint32_t i = 0; i < count && i < 160; ++i)
            f.samples[i] = samples[i];
        QzFree(samples);
        encoded.push_back(f);
        return 0;
    }
    int32_t SilenceStarted(uint32_t line) override
    {
        silenceStarted.push_back(line);
        return 0;
    }
    std::vector<EncodedFrame> ForLine(uint32_t line) const
    {
        std::vector<EncodedFrame> out;
        for (const EncodedFrame& f : encoded)
            if (f.line == line)
                out.push_back(f);
        return out;
    }

    std::vector<EncodedFrame> encoded;
    std::vector<uint32_t> silenceStarted;

  private:
    QZ_SERVE_INTERFACE(RecordingCodecManager, IZelCodecManager, CQzProxyIZelCodecManager,
                       ZEL_REGISTRATION_CODEC_MANAGER);
};

class RecordingPellan : public CQzLifeTime, public IZelPellan
{
  public:
    struct Report {
        uint32_t id1, before, during, after;
    };
    QZ_FORWARD_REFERENCE();
    int32_t NotifyReloadSettings() override { return 0; }
    int32_t NotifyKeepAliveDurationOkay(uint32_t) override { return 0; }
    int32_t NotifyLinesActive(uint32_t) override { return 0; }
    int32_t NotifyReportPlayed(uint32_t id1, uint32_t, uint32_t, uint32_t, uint32_t before, uint32_t during,
                               uint32_t after) override
    {
        reports.push_back({id1, before, during, after});
        return 0;
    }
    int32_t NotifyDisplayTextAd(uint32_t id1, uint32_t, uint32_t, uint32_t) override
    {
        shown.push_back(id1);
        return 0;
    }
    std::vector<Report> reports;
    std::vector<uint32_t> shown;

  private:
    QZ_SERVE_INTERFACE(RecordingPellan, IZelPellan, CQzProxyIZelPellan, ZEL_REGISTRATION_PELLAN);
};

class RecordingSIP : public CZelSIPProtocol
{
  public:
    using CZelSIPProtocol::CZelSIPProtocol;
    int32_t NotifyAudioState(uint32_t state) override
    {
        audioStates.push_back(state);
        return 0;
    }
    int32_t NotifyAudioAdBeginPlayed(uint32_t line) override
    {
        beginPlayed.push_back(line);
        return 0;
    }
    std::vector<uint32_t> audioStates;
    std::vector<uint32_t> beginPlayed;
};

class RecordingUI : public CZelSIPUI
{
  public:
    using CZelSIPUI::CZelSIPUI;
    int32_t NotifyLevels(uint32_t speaker, uint32_t microphone) override
    {
        levels.push_back({speaker, microphone});
        return 0;
    }
    int32_t NotifyCalibrateAudioComplete(uint32_t level) override
    {
        calibrated.push_back(level);
        return 0;
    }
    int32_t NotifyMicrophoneTestState(uint8_t state) override
    {
        microphoneTest.push_back(state);
        return 0;
    }
    std::vector<std::pair<uint32_t, uint32_t>> levels;
    std::vector<uint32_t> calibrated;
    std::vector<uint8_t> microphoneTest;
};

// Reads a mono 16-bit WAV file whole.
inline std::vector<int16_t> ReadWav(const std::string& path, int* rate = nullptr)
{
    SF_INFO info{};
    SNDFILE* f = sf_open(path.c_str(), SFM_READ, &info);
    std::vector<int16_t> out;
    if (f == nullptr)
        return out;
    out.resize(static_cast<size_t>(info.frames));
    sf_count_t got = sf_readf_short(f, out.data(), info.frames);
    out.resize(static_cast<size_t>(got > 0 ? got : 0));
    if (rate != nullptr)
        *rate = info.samplerate;
    sf_close(f);
    return out;
}

inline void WriteWav(const std::string& path, const std::vector<int16_t>& samples, int rate = 8000)
{
    SF_INFO info{};
    info.samplerate = rate;
    info.channels = 1;
    info.format = SF_FORMAT_WAV | SF_FORMAT_PCM_16;
    SNDFILE* f = sf_open(path.c_str(), SFM_WRITE, &info);
    ASSERT_NE(f, nullptr) << path;
    sf_writef_short(f, samples.data(), static_cast<sf_count_t>(samples.size()));
    sf_close(f);
}

class AudioManagerTest : public ModuleWithPrivateRegistry
{
  protected:
    AudioManagerTest() : ModuleWithPrivateRegistry("Software\\WembrelAudioTest") {}

    void SetUp() override
    {
        ModuleWithPrivateRegistry::SetUp();
        ASSERT_TRUE(QzMsgEnsureQueue());
        QzPlatformClockDrive(5000000);
        m_thread = QzMsgCurrentThreadId();
        speakerWav = m_dir + "/speaker.wav";
        ringWav = m_dir + "/ring.wav";
        microphoneWav = m_dir + "/microphone.wav";
        // Silence in the microphone unless a test records something else.
        WriteWav(microphoneWav, std::vector<int16_t>(8000 * 30, 0));
        Set("audio_devices:Output", ("wav:" + speakerWav + "|wav:" + ringWav).c_str());
        Set("audio_devices:Input", ("wav:" + microphoneWav).c_str());
    }

    void TearDown() override
    {
        StopManager();
        Pump();
        QzPlatformClockRelease();
        ModuleWithPrivateRegistry::TearDown();
    }

    void Set(const char* key, const char* value) { SetSettingString(key, value, true); }
    void SetInt(const char* key, uint32_t value) { SetSettingInt(key, value, true); }

    // Creates the manager and its peers and runs its start-up phases.
    void StartManager(bool withCodecManager = true)
    {
        sip = new RecordingSIP(*m_module);
        ui = new RecordingUI(*m_module);
        codec = new RecordingCodecManager;
        pellan = new RecordingPellan;
        ASSERT_TRUE(sip->RegisterProxies(nullptr, m_thread));
        ASSERT_TRUE(ui->RegisterProxies(nullptr, m_thread));
        if (withCodecManager) {
            ASSERT_TRUE(codec->RegisterProxies(nullptr, m_thread));
        }
        ASSERT_TRUE(pellan->RegisterProxies(nullptr, m_thread));
        am = new CZelAudioManager(*m_module);
        ASSERT_TRUE(am->RegisterProxies(nullptr, m_thread));
        am->Init(1);
        am->Init(2);
        Pump();
    }

    void StopManager()
    {
        if (am == nullptr)
            return;
        am->Done(5);
        Pump();
        am->UnregisterProxies();
        sip->UnregisterProxies();
        ui->UnregisterProxies();
        codec->UnregisterProxies();
        pellan->UnregisterProxies();
        Pump();
        for (CQzLifeTime* o : std::initializer_list<CQzLifeTime*>{am, sip, ui, codec, pellan})
            o->Release();
        Pump();
        am = nullptr;
    }

    // Runs what was posted to this thread.
    void Pump()
    {
        QzMsg msg{};
        while (QzMsgPeekMessage(&msg, nullptr, 0, 0, QZ_PM_REMOVE)) {
            if (!QzDispatchWork(&msg))
                QzMsgDispatchMessage(&msg);
        }
    }

    // n ticks of 20 ms on the driven clock.
    void Tick(int n = 1)
    {
        for (int i = 0; i < n; ++i) {
            QzPlatformClockAdvance(20);
            QzGetTimer()->Check();
            Pump();
        }
    }

    // A line started, made current and put in a state.
    void CallOn(uint32_t line, uint32_t state)
    {
        am->Start(line);
        am->Focus(line);
        am->SetState(line, state);
        Pump();
    }

    // Hands a decoded frame to a line (the manager frees it).
    void PlayFrame(uint32_t line, const AudioFrame& f)
    {
        auto* block = static_cast<int16_t*>(QzAllocArray(160, sizeof(int16_t)));
        std::copy(f.begin(), f.end(), block);
        am->Play(line, block, 160);
    }

    // The speaker file as far as written: the manager closes it when the devices close.
    std::vector<int16_t> Speaker() { return ReadWav(speakerWav); }

    CZelAudioManager* am = nullptr;
    RecordingSIP* sip = nullptr;
    RecordingUI* ui = nullptr;
    RecordingCodecManager* codec = nullptr;
    RecordingPellan* pellan = nullptr;
    std::string speakerWav, ringWav, microphoneWav;

  private:
    uint32_t m_thread = 0;
};

inline AudioFrame Constant(int16_t v)
{
    AudioFrame f;
    f.fill(v);
    return f;
}
