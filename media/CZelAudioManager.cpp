#include "media/CZelAudioManager.h"

#include <algorithm>
#include <cstdlib>
#include <string>
#include <utility>

#include "QzUtils/CQzErrorStack.h"
#include "QzUtils/CQzNumeric.h"
#include "QzUtils/CQzProxyRegistrar.h"
#include "QzUtils/QzUtilsHelpers.h"
#include "app/CZelSettingsStore.h"
#include "app/ZelSettings.h"

namespace
{

constexpr uint32_t kNoLine = 0xFFFFFFFFu;
constexpr uint32_t kResourceIds[3] = {393, 395, 396};

} // namespace

CZelAudioManager::TLineInfo::~TLineInfo()
{
    DropIncoming();
    if (incomingVox != nullptr)
        incomingVox->Release();
    if (outgoingVox != nullptr)
        outgoingVox->Release();
    if (concealment != nullptr)
        concealment->Release();
}

void CZelAudioManager::TLineInfo::DropIncoming()
{
    incoming.clear();
    incomingSamples = 0;
}

CZelAudioManager::CZelAudioManager(IZelAppModule& app)
    : m_app(app),
      m_voice(false, "settings:SpeakerAudioDeviceID", "settings:SpeakerTemporyAudioDeviceIDOverride",
              "settings:MicrophoneAudioDeviceID", "settings:MicrophoneTemporyAudioDeviceIDOverride"),
      m_ring(true, "settings:RingAudioDeviceID", "settings:RingTemporyAudioDeviceIDOverride",
             "settings:RingAudioDeviceID", "settings:RingTemporyAudioDeviceIDOverride")
{
    std::srand(static_cast<unsigned>(QzGetTickCount64()));
    m_voice.panicLevel = m_settings.panicFillMs;
    m_ring.panicLevel = m_settings.panicFillMs;
}

CZelAudioManager::~CZelAudioManager() = default;

int32_t CZelAudioManager::Init(uint32_t phase)
{
    try {
        if (phase == QZ_PHASE_FIND_PEERS) {
            if (QzErrorSinkLoaded())
                QzErrorSinkNotifyMessage("Cocec manager thread starting...", nullptr, 0);
            m_sip = QzFindPeer<IZelSIPProtocol>(ZEL_REGISTRATION_SIP_PROTOCOL);
            m_codec = QzFindPeer<IZelCodecManager>(ZEL_REGISTRATION_CODEC_MANAGER);
            m_ui = QzFindPeer<IZelSIPUI>(ZEL_REGISTRATION_SIP_UI);
            m_pellan = QzFindPeer<IZelPellan>(ZEL_REGISTRATION_PELLAN);
        } else if (phase == QZ_PHASE_START) {
            LoadSettings();
            m_voice.panicLevel = m_settings.panicFillMs;
            m_ring.panicLevel = m_settings.panicFillMs;
            UpdateSecondTimer();
        }
    } catch (...) {
        QZ_REPORT_FATAL();
    }
    return CQzLifeTime::Init(phase);
}

int32_t CZelAudioManager::Done(uint32_t phase)
{
    try {
        if (phase == QZ_PHASE_STOP) {
            QzGetTimer()->KillTimer(m_secondTimer);
            m_secondTimer = 0;
            StopTickTimer();
            m_stop.BeginStopping();
            CloseBlock(&m_voice);
            CloseBlock(&m_ring);
            QzReleasePeer(m_sip);
            QzReleasePeer(m_codec);
            QzReleasePeer(m_ui);
            QzReleasePeer(m_pellan);
            m_lines.clear();
            m_recorded.clear();
            m_ringClip = nullptr;
            m_afterClip = nullptr;
            m_clips.clear();
        }
    } catch (...) {
        QZ_REPORT_FATAL();
    }
    return CQzLifeTime::Done(phase);
}

void CZelAudioManager::LoadSettings()
{
    TSettings& s = m_settings;
    s.pushToTalk = GetSettingInt("settings:PushToTalk", 0) != 0;
    s.pushToTalkSilenceSpeaker = GetSettingInt("settings:PushToTalkSilenceSpeaker", 0) != 0;
    s.useConcealment = GetSettingInt("settings:UseConcealment", 0) != 0;
    s.hangoverMs = GetSettingInt("settings:ThresholdSilenceUntilStopTransmitting", 500);
    s.meterEveryMs = GetSettingInt("settings:UpdateAudioMetersInMilliseconds", 500);
    s.transmitSilence = GetSettingInt("settings:TransmitSilence", 0) != 0;
    s.panicShortenAfterMs = GetSettingInt("settings:PlayPanicShortenWhenAudioOkayFor", 20000);
    s.increasePanicBelowMs = GetSettingInt("settings:PlayIncreasePanicWhenSamplesBelow", 30);
    s.panicFillMs = GetSettingInt("settings:PlayPanicFillWhenBufferSamplesBelow", 180);
    s.panicFillConferenceMs = GetSettingInt("settings:PlayPanicFillConferenceWhenBufferSamplesBelow", 180);
    s.idealFillMs = GetSettingInt("settings:PlayIdealBufferSamplesFill", 210);
    s.delayStopMs = GetSettingInt("settings:DelayStopAudioInMilliseconds", 0);
    s.silenceLevel = GetSettingInt("settings:SilenceDetectionLevel", 75);
    s.speakerSilenceLevel = GetSettingInt("settings:SpeakerSilenceDetectionLevel", 75);
    s.dtmfToneLength = GetSettingInt("settings:DTMFToneLengthInSamples", 800);
    if (!s.pushToTalk) {
        m_talkPushed = false;
        m_voice.releaseCounter = 0;
        m_ring.releaseCounter = 0;
        s.pushToTalkSilenceSpeaker = false;
    }
    IQzVox* vox = QzCreateVox(static_cast<int32_t>(s.hangoverMs * 8), static_cast<int32_t>(s.silenceLevel));
    if (vox != nullptr)
        vox->ForceLastWasVoice(1, 960);
    if (m_voice.microphoneVox != nullptr)
        m_voice.microphoneVox->Release();
    m_voice.microphoneVox = vox;
    LoadAgcSettings(&m_voice);
    LoadAgcSettings(&m_ring);
}

void CZelAudioManager::LoadAgcSettings(TDeviceInfo* block)
{
    if (block->ringBlock) {
        block->useSpeakerAgc = false;
        block->useMicrophoneAgc = false;
        return;
    }
    if (block->speakerAgc != nullptr)
        block->speakerAgc->Release();
    if (block->microphoneAgc != nullptr)
        block->microphoneAgc->Release();
    block->useSpeakerAgc = GetSettingInt("settings:UseSpeakerAGC", 0) != 0;
    block->useMicrophoneAgc = GetSettingInt("settings:UseMicrophoneAGC", 0) != 0;
    auto level = [](const char* key) {
        CQzString text;
        GetSettingString(&text, key, "0.8");
        float value = 0.8f;
        if (!CQzNumeric(text).GetFloat(value))
            value = 0.8f;
        return value;
    };
    block->speakerAgc = QzCreateAgc(level("settings:SpeakerAGCLevel"));
    block->microphoneAgc = QzCreateAgc(level("settings:MicrophoneAGCLevel"));
}

bool CZelAudioManager::ConferenceActive() const
{
    if (!m_conferencing)
        return false;
    TLineInfo* current = CurrentLine();
    return current == nullptr || current->conferenceMember;
}

CZelAudioManager::TLineInfo* CZelAudioManager::FindLine(uint32_t line) const
{
    auto it = m_lines.find(line);
    return it == m_lines.end() ? nullptr : it->second.get();
}

bool CZelAudioManager::AnyLineIn(std::initializer_list<uint32_t> states) const
{
    for (const auto& [id, line] : m_lines)
        for (uint32_t s : states)
            if (line->state == s && !(line->ringSilenced && ZelLineIncoming(s)))
                return true;
    return false;
}

uint32_t CZelAudioManager::GetQueuedSamples(uint32_t line) const
{
    TLineInfo* l = FindLine(line);
    return l == nullptr ? 0 : l->incomingSamples;
}

// ---- interface -------------------------------------------------------------------------

int32_t CZelAudioManager::Start(uint32_t line)
{
    try {
        if (m_stop.IsStopping() || FindLine(line) != nullptr)
            return 0;
        if (m_lines.empty()) {
            // A first call starts with the speaker's fill low, whatever the last one needed.
            if (m_voice.open)
                m_voice.fill.Reset(m_settings.idealFillMs, QzGetTickCount64());
            OpenBlock(&m_voice);
        }
        auto record = std::make_unique<TLineInfo>();
        record->line = line;
        int32_t hangover = static_cast<int32_t>(m_settings.hangoverMs * 8);
        record->incomingVox = QzCreateVox(hangover, static_cast<int32_t>(m_settings.speakerSilenceLevel));
        record->outgoingVox = QzCreateVox(hangover, static_cast<int32_t>(m_settings.silenceLevel));
        record->concealment = QzCreateConcealment(960);
        if (record->incomingVox == nullptr || record->outgoingVox == nullptr ||
            record->concealment == nullptr)
            return 0;
        record->outgoingVox->ForceLastWasVoice(1, 960);
        m_lines[line] = std::move(record);
        UpdateSecondTimer();
    } catch (...) {
        QZ_REPORT_FATAL();
    }
    return 0;
}

void CZelAudioManager::DestroyLine(uint32_t line)
{
    m_lines.erase(line);
}

int32_t CZelAudioManager::Stop(uint32_t line)
{
    try {
        if (m_stop.IsStopping() || FindLine(line) == nullptr)
            return 0;
        DestroyLine(line);
        IdleCheck(QzGetTickCount64());
        UpdateSecondTimer();
    } catch (...) {
        QZ_REPORT_FATAL();
    }
    return 0;
}

int32_t CZelAudioManager::Focus(uint32_t line)
{
    try {
        if (m_stop.IsStopping())
            return 0;
        if (line == 0xFFFFFFFEu)
            line = kNoLine;
        if (line == m_currentLine)
            return 0;
        bool conferenceBefore = ConferenceActive();
        m_currentLine = line;
        if (TLineInfo* l = CurrentLine()) {
            l->DropIncoming();
            l->localTones.clear();
            l->sendTones.clear();
            l->sendToneCounter = 0;
        }
        if (m_voice.microphoneVox != nullptr)
            m_voice.microphoneVox->ForceLastWasVoice(1, 960);
        if (ConferenceActive() != conferenceBefore) {
            for (auto& [id, l] : m_lines) {
                l->conferenceIn.clear();
                l->outgoingVox->ForceLastWasVoice(1, 960);
            }
        }
        FillVoice(true);
    } catch (...) {
        QZ_REPORT_FATAL();
    }
    return 0;
}

int32_t CZelAudioManager::SetState(uint32_t line, uint32_t state)
{
    try {
        TLineInfo* l = FindLine(line);
        if (m_stop.IsStopping() || l == nullptr || l->state == state)
            return 0;
        l->state = state;
        l->ringSilenced = l->ringSilenced && ZelLineIncoming(state);
        uint64_t now = QzGetTickCount64();
        switch (state) {
        case LineRinging:
            m_lastReopen = 0;
            ChooseRingClip();
            break;
        case LineOutgoingReady:
            BeforeCall(l, now);
            break;
        case LineEarlyMedia:
        case LineConnected:
            AfterCall();
            if (state == LineConnected && l->connectTime == 0)
                l->connectTime = now;
            if (line == m_currentLine && m_voice.microphoneVox != nullptr)
                m_voice.microphoneVox->ForceLastWasVoice(1, 960);
            l->outgoingVox->ForceLastWasVoice(1, 960);
            break;
        default:
            break;
        }
    } catch (...) {
        QZ_REPORT_FATAL();
    }
    return 0;
}

int32_t CZelAudioManager::PlayTone(uint32_t line, uint32_t tone, uint8_t suppress)
{
    try {
        TLineInfo* l = FindLine(line);
        if (m_stop.IsStopping() || l == nullptr || line != m_currentLine || ConferenceActive())
            return 0;
        l->localTones.push_back(tone);
        if (suppress != 0) {
            // The microphone is held off while the key's tone plays, so that the tone does
            // not go back in-band beside its telephone event; the voice goes on after it.
            const uint32_t samples = std::min<uint32_t>(m_settings.dtmfToneLength, 0xFFFF);
            const uint32_t frames =
                std::max<uint32_t>(1, (samples + ZEL_FRAME_SAMPLES - 1) / ZEL_FRAME_SAMPLES);
            m_voice.microphoneSuppress = frames * ZEL_FRAME_SAMPLES;
            m_ring.microphoneSuppress = frames * ZEL_FRAME_SAMPLES;
        }
    } catch (...) {
        QZ_REPORT_FATAL();
    }
    return 0;
}

int32_t CZelAudioManager::RecordTone(uint32_t line, uint32_t tone)
{
    try {
        TLineInfo* l = FindLine(line);
        if (m_stop.IsStopping() || l == nullptr || line != m_currentLine || ConferenceActive())
            return 0;
        l->sendTones.push_back(tone);
    } catch (...) {
        QZ_REPORT_FATAL();
    }
    return 0;
}

int32_t CZelAudioManager::Play(uint32_t line, int16_t* samples, uint32_t count)
{
    TQzOwnedBlock<int16_t> owned(samples);
    try {
        TLineInfo* l = FindLine(line);
        bool accepted = !m_stop.IsStopping() && count != 0 && l != nullptr &&
                        (samples != nullptr || m_settings.useConcealment);
        if (accepted)
            accepted = ConferenceActive() ? l->conferenceMember : line == m_currentLine;
        if (!accepted)
            return 0;
        uint64_t now = QzGetTickCount64();
        // How evenly the line's audio comes, silence included: what the speaker must hold.
        if (!ConferenceActive())
            m_voice.fill.NoteArrival(line, now, count / 8);
        if (samples != nullptr) {
            int32_t level = 0;
            bool voice = l->incomingVox->Detect(samples, static_cast<int32_t>(count), &level);
            SetSpeakerLevel(static_cast<uint32_t>(level), now);
            if (!voice)
                return 0;
        }
        static uint32_t arrivals = 0;
        const bool quiet = l->quietFrames.Quiet(samples, count);
        l->incoming.push_back({arrivals++, std::move(owned), count, 0, quiet});
        l->incomingSamples += count;
        FillVoice(false);
        if (l->incomingSamples >= 4000)
            l->DropIncoming();
    } catch (...) {
        QZ_REPORT_FATAL();
    }
    return 0;
}

int32_t CZelAudioManager::RequestMute(uint8_t on)
{
    if (!m_stop.IsStopping())
        m_muted = on != 0;
    return 0;
}

int32_t CZelAudioManager::RequestTalkPushed(uint8_t on)
{
    if (!m_stop.IsStopping()) {
        m_talkPushed = on != 0;
        m_voice.releaseCounter = 0;
        m_ring.releaseCounter = 0;
    }
    return 0;
}

int32_t CZelAudioManager::RequestSpeakerVolumeLevel(uint32_t percent)
{
    if (!m_stop.IsStopping())
        m_speakerPercent = percent;
    return 0;
}

int32_t CZelAudioManager::RequestMicrophoneVolumeLevel(uint32_t percent)
{
    if (!m_stop.IsStopping())
        m_microphonePercent = percent;
    return 0;
}

int32_t CZelAudioManager::RequestSilenceDetectionLevel(uint32_t level)
{
    try {
        if (m_stop.IsStopping())
            return 0;
        m_settings.silenceLevel = level;
        int32_t hangover = static_cast<int32_t>(m_settings.hangoverMs * 8);
        auto renew = [&](IQzVox** vox) {
            IQzVox* fresh = QzCreateVox(hangover, static_cast<int32_t>(level));
            if (fresh == nullptr)
                return;
            fresh->ForceLastWasVoice(1, 0);
            if (*vox != nullptr)
                (*vox)->Release();
            *vox = fresh;
        };
        renew(&m_voice.microphoneVox);
        for (auto& [id, l] : m_lines)
            renew(&l->outgoingVox);
    } catch (...) {
        QZ_REPORT_FATAL();
    }
    return 0;
}

int32_t CZelAudioManager::RequestEnableConferencing(uint8_t on)
{
    if (m_stop.IsStopping())
        return 0;
    if (on != 0 || ConferenceActive())
        m_currentLine = kNoLine;
    m_conferencing = on != 0;
    for (auto& [id, l] : m_lines)
        l->conferenceMember = false;
    return 0;
}

int32_t CZelAudioManager::RequestEnableConferencingForLine(uint32_t line, uint8_t on)
{
    TLineInfo* l = FindLine(line);
    if (!m_stop.IsStopping() && m_conferencing && l != nullptr)
        l->conferenceMember = on != 0;
    return 0;
}

int32_t CZelAudioManager::RequestSilenceRing(uint32_t line)
{
    try {
        TLineInfo* l = FindLine(line);
        if (m_stop.IsStopping() || l == nullptr || !ZelLineIncoming(l->state))
            return 0;
        l->ringSilenced = true;
        if (m_voice.open)
            DecideRingBlock();
    } catch (...) {
        QZ_REPORT_FATAL();
    }
    return 0;
}

int32_t CZelAudioManager::RequestForceLastWasVoice(uint32_t line, uint8_t flag)
{
    TLineInfo* l = FindLine(line);
    if (m_stop.IsStopping() || l == nullptr)
        return 0;
    l->outgoingVox->ForceLastWasVoice(flag, 960);
    if (line == m_currentLine && m_voice.microphoneVox != nullptr)
        m_voice.microphoneVox->ForceLastWasVoice(flag, 960);
    return 0;
}

int32_t CZelAudioManager::NotifyReloadSettings()
{
    try {
        if (!m_stop.IsStopping())
            LoadSettings();
    } catch (...) {
        QZ_REPORT_FATAL();
    }
    return 0;
}

int32_t CZelAudioManager::NotifyOrskAudioMode(uint32_t line, uint32_t mode)
{
    TLineInfo* l = FindLine(line);
    if (m_stop.IsStopping() || l == nullptr)
        return 0;
    l->mediaKeyMode = mode;
    LoadSound(mode == ZEL_MEDIA_KEY_REMOTE_ENGAGED ? SOUND_KEY_1 : SOUND_KEY_2, false);
    return 0;
}

void CZelAudioManager::LoadSound(ESound which, bool afresh)
{
    TSound& s = m_sounds[which];
    if (s.data != nullptr && !afresh)
        return;
    s.data.reset(LoadIniResource(kResourceIds[which], &s.length));
    if (s.data == nullptr)
        s.length = 0;
}

// ---- audio tests -----------------------------------------------------------------------

int32_t CZelAudioManager::RequestAudioTest(uint32_t mode)
{
    try {
        EZelAudioTestEvent event{};
        if (m_stop.IsStopping() || !ZelAudioTestRequestEvent(mode, &event))
            return 0;
        const TZelAudioTestStep step = StepTest(event);
        // A refused request leaves the running test as it was, its calibration included.
        if (!step.taken)
            return 0;
        m_calibrateSkip = m_calibrateMeasure = m_calibrateLevel = 0;
        if (step.action == EZelAudioTestAction::ChooseClip) {
            DoTestAction(step.action, QzGetTickCount64());
            if (m_ringClip == nullptr)
                return RequestAudioTest(ZEL_AUDIO_TEST_STOP);
        }
        if (!ZelAudioTestRuns(m_test)) {
            IdleCheck(QzGetTickCount64());
            UpdateSecondTimer();
            return 0;
        }
        // The test's frames follow whatever a clip left queued: its end is no longer waited for.
        m_clipDraining = false;
        UpdateSecondTimer();
        OpenBlock(&m_voice);
        if (step.action != EZelAudioTestAction::ChooseClip)
            DoTestAction(step.action, QzGetTickCount64());
        if (m_sip != nullptr)
            m_sip->NotifyAudioState(m_deviceStatus);
    } catch (...) {
        QZ_REPORT_FATAL();
    }
    return 0;
}

TZelAudioTestStep CZelAudioManager::StepTest(EZelAudioTestEvent event)
{
    const TZelAudioTestStep step = ZelAudioTestStep(m_test, event);
    if (!step.taken) {
        const std::string text = std::string("Audio test ignores ") + ZelAudioTestEventName(event) +
                                 " while " + ZelAudioTestStateName(m_test) + "\r\n\r\n";
        if (m_ui != nullptr)
            m_ui->NotifyAddDiagnosticInformation(text.c_str());
        return step;
    }
    m_test = step.next;
    return step;
}

void CZelAudioManager::DoTestAction(EZelAudioTestAction action, uint64_t now)
{
    switch (action) {
    case EZelAudioTestAction::None:
        break;
    case EZelAudioTestAction::LoadSound:
        LoadSound(SOUND_TEST, true);
        break;
    case EZelAudioTestAction::Record:
        m_recorded.clear();
        m_testPhaseTime = now;
        if (m_ui != nullptr)
            m_ui->NotifyMicrophoneTestState(1); // recording
        break;
    case EZelAudioTestAction::PlayBack:
        m_testPhaseTime = now;
        if (m_ui != nullptr)
            m_ui->NotifyMicrophoneTestState(0); // playing back
        break;
    case EZelAudioTestAction::Measure:
        m_calibrateSkip = 60;
        m_calibrateMeasure = 250;
        m_calibrateLevel = 0;
        break;
    case EZelAudioTestAction::ChooseClip:
        ChooseRingClip();
        break;
    case EZelAudioTestAction::Drain:
        m_clipDraining = true;
        break;
    }
}

void CZelAudioManager::AdvanceMicrophoneTest(uint64_t now)
{
    constexpr uint64_t kPhaseMs = 5000;
    if (!ZelAudioTestOfMicrophone(m_test) || now - m_testPhaseTime <= kPhaseMs)
        return;
    DoTestAction(StepTest(EZelAudioTestEvent::PhaseDue).action, now);
}

// ---- meters ----------------------------------------------------------------------------

void CZelAudioManager::SetMicrophoneLevel(uint32_t level, uint64_t now)
{
    m_microphoneLevel = level;
    m_microphoneLevelTime = now;
    SendLevelsWhenDue(now);
}

void CZelAudioManager::SetSpeakerLevel(uint32_t level, uint64_t now)
{
    m_speakerLevel = level;
    m_speakerLevelTime = now;
    SendLevelsWhenDue(now);
}

void CZelAudioManager::SendLevelsWhenDue(uint64_t now)
{
    if (m_ui == nullptr || (m_levelChecked && now - m_lastLevelCheck <= m_settings.meterEveryMs))
        return;
    m_levelChecked = true;
    m_lastLevelCheck = now;
    if (m_speakerLevel == m_sentSpeakerLevel && m_microphoneLevel == m_sentMicrophoneLevel)
        return;
    m_ui->NotifyLevels(m_speakerLevel, m_microphoneLevel);
    m_sentSpeakerLevel = m_speakerLevel;
    m_sentMicrophoneLevel = m_microphoneLevel;
}

void CZelAudioManager::ClearLevels()
{
    m_microphoneLevel = m_speakerLevel = 0;
    if (m_ui == nullptr || (m_sentSpeakerLevel == 0 && m_sentMicrophoneLevel == 0))
        return;
    m_ui->NotifyLevels(0, 0);
    m_sentSpeakerLevel = m_sentMicrophoneLevel = 0;
}

// ---- the tick --------------------------------------------------------------------------

int32_t CZelAudioManager::NotifyTimeEvent(uint32_t /*timerId*/, uint32_t reason)
{
    try {
        if (m_stop.IsStopping() || reason != QZ_TIMER_DUE)
            return 0;
        uint64_t now = QzGetTickCount64();
        if (m_voice.open) {
            DecideRingBlock();
            IdleCheck(now);
        } else if (AudioWanted() && now - m_lastReopen > 4000) {
            m_lastReopen = now;
            OpenBlock(&m_voice);
            DecideRingBlock();
        }
        // A call waiting for its announcement goes on even while the devices are closed.
        BeginPlayedWhenStuck(now);
        if (!m_voice.open) {
            // A call goes on sending while its devices are tried again; with nothing that
            // wants sound the tick has no more work.
            if (m_tick.IsRunning())
                StandInCapture(now);
            if (!AudioWanted())
                StopTickTimer();
            UpdateSecondTimer();
            return 0;
        }
        CapturePoll(now);
        PlaybackPoll(&m_voice, now, false);
        PlaybackPoll(&m_ring, now, false);
        AdvanceMicrophoneTest(now);
        DuringCallCheck(now);
        if (m_sentMicrophoneLevel != 0 || m_sentSpeakerLevel != 0) {
            if (now - m_microphoneLevelTime > 10000 && m_microphoneLevel != 0)
                SetMicrophoneLevel(0, now);
            if (now - m_speakerLevelTime > 10000 && m_speakerLevel != 0)
                SetSpeakerLevel(0, now);
        }
        UpdateSecondTimer();
    } catch (...) {
        QZ_REPORT_FATAL();
    }
    return 0;
}
