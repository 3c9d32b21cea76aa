// The audio manager's device blocks: opening and closing them by rule, the idle check,
// the ring block, and the 20 ms tick that lives while the voice devices are open.
#include <cstdio>
#include <cstdlib>
#include <string>

#include "QzUtils/CQzErrorStack.h"
#include "QzUtils/QzUtilsHelpers.h"
#include "app/ZelSettings.h"
#include "media/CZelAudioManager.h"
#include "platform/audio/QzPlatformAlsaLog.h"

namespace
{

// A device id setting: -1 (the default device) gives way to a decimal override.
uint32_t DeviceId(const CQzString& key, const CQzString& overrideKey, uint32_t defaultId)
{
    uint32_t id = GetSettingInt(key, defaultId);
    if (id == QZ_WAVE_MAPPER) {
        CQzString text;
        GetSettingString(&text, overrideKey, "");
        if (!text.IsEmpty()) {
            char* end = nullptr;
            unsigned long value = std::strtoul(text, &end, 10);
            if (end != nullptr && *end == '\0')
                id = static_cast<uint32_t>(value);
        }
    }
    return id;
}

std::vector<std::string> SplitNames(const CQzString& text)
{
    std::vector<std::string> names;
    std::string all = static_cast<const char*>(text);
    size_t start = 0;
    while (start <= all.size()) {
        size_t bar = all.find('|', start);
        std::string name = all.substr(start, bar == std::string::npos ? std::string::npos : bar - start);
        if (!name.empty())
            names.push_back(name);
        if (bar == std::string::npos)
            break;
        start = bar + 1;
    }
    return names;
}

} // namespace

void CZelAudioManager::ApplyDeviceTable()
{
    CQzString outputs, inputs;
    GetSettingString(&outputs, ZEL_SETTING_OUTPUT_DEVICES, "");
    GetSettingString(&inputs, ZEL_SETTING_INPUT_DEVICES, "");
    std::vector<std::string> out = SplitNames(outputs), in = SplitNames(inputs);
    if (!out.empty())
        QzWaveSetDevices(QzWaveDirection::Output, out);
    if (!in.empty())
        QzWaveSetDevices(QzWaveDirection::Input, in);
    // Without a sound card the system's table holds only the silent device: the status says
    // so at each open, standard error once, in a line of the program's own that names what
    // could not be opened (ALSA's own lines go to the trace).
    m_noSoundCard = false;
    std::string problem;
    for (const auto& [configured, direction] :
         {std::pair{!out.empty(), QzWaveDirection::Output}, std::pair{!in.empty(), QzWaveDirection::Input}}) {
        if (configured)
            continue;
        const std::vector<std::string> system = QzWaveGetDevices(direction);
        if (system.empty() || system.front() != "null")
            continue;
        m_noSoundCard = true;
        if (problem.empty())
            problem = QzWaveDefaultDeviceProblem(direction);
    }
    if (m_noSoundCard && !m_nullDeviceTold) {
        m_nullDeviceTold = true;
        // Once in the process: the phone face may have said it when it listed the devices.
        const std::string line = ZelNoSoundCardLine(problem);
        if (problem.empty() || QzWaveTakeDefaultDeviceProblem(&problem))
            std::fprintf(stderr, "%s\n", line.c_str());
        QzErrorSinkNotifyMessage(("The audio manager uses the silent null device. " + line).c_str(), nullptr,
                                 0);
    }
    PassOnLibraryMessages();
}

void CZelAudioManager::PassOnLibraryMessages()
{
    const std::vector<std::string> lines = QzAudioTakeLibraryMessages();
    if (lines.empty() || m_ui == nullptr)
        return;
    std::string text;
    for (const std::string& line : lines)
        text += line + "\r\n";
    m_ui->NotifyAddDiagnosticInformation((text + "\r\n").c_str());
}

namespace
{

constexpr uint32_t kTickMs = 20;
// A decoded frame that comes this close before the tick takes the tick with it, so that
// the thread wakes once a frame; the tick then keeps to the frames' arrival.
constexpr uint32_t kTickSlackMs = 10;

} // namespace

void CZelAudioManager::TickOnThread(void* self)
{
    static_cast<CZelAudioManager*>(self)->NotifyTimeEvent(0, QZ_TIMER_DUE);
}

void CZelAudioManager::StartTickTimer()
{
    // The tick is a timer of the manager's own thread: no other thread wakes to pass it on.
    m_tick.Start(kTickMs, kTickSlackMs);
}

void CZelAudioManager::UpdateSecondTimer()
{
    // The running tick does the second timer's work (the same pass) every 20 ms: the
    // timer only stands in while sound is wanted without a tick, such as devices closed.
    const bool needed = !m_stop.IsStopping() && AudioWanted() && !m_tick.IsRunning();
    if (needed && m_secondTimer == 0) {
        m_secondTimer = QzGetTimer()->AddTimer(m_proxyIQzTimerSink.GetFace(), 1000, true);
    } else if (!needed && m_secondTimer != 0) {
        QzGetTimer()->KillTimer(m_secondTimer);
        m_secondTimer = 0;
    }
}

void CZelAudioManager::StopTickTimer()
{
    m_tick.Stop();
}

void CZelAudioManager::ReportStatus(uint32_t status)
{
    m_deviceStatus = status;
    if (m_sip != nullptr)
        m_sip->NotifyAudioState(status);
}

namespace
{

std::string FailureReason(uint32_t status)
{
    switch (status) {
    case ZEL_AUDIO_ALLOCATED:
        return "in use";
    case ZEL_AUDIO_BAD_DEVICE:
        return "no such device";
    case ZEL_AUDIO_NO_DRIVER:
        return "no audio driver";
    case ZEL_AUDIO_NO_MEMORY:
        return "no memory";
    case ZEL_AUDIO_BAD_FORMAT:
        return "format not taken";
    default:
        return "failed";
    }
}

} // namespace

void CZelAudioManager::ReportFailure(uint32_t status, bool lost)
{
    // The face keeps the status standing; each retry's same result is not news.
    if (m_failureSaid && status == m_deviceStatus)
        return;
    ReportStatus(status);
    if (m_failureSaid)
        return;
    m_failureSaid = true;
    std::string names;
    for (const std::string& name :
         {QzWaveOutGetName(m_voice.speakerId), QzWaveInGetName(m_voice.microphoneId)})
        if (!name.empty() && names.find(name) == std::string::npos)
            names += (names.empty() ? "" : ", ") + name;
    std::fprintf(
        stderr,
        "wembrel: the sound devices%s %s (%s); calls go on sending silence, and they are tried again "
        "every 4 s.\n",
        names.empty() ? "" : (" (" + names + ")").c_str(), lost ? "stopped working" : "cannot be opened",
        FailureReason(status).c_str());
}

void CZelAudioManager::LoseVoice(uint64_t now)
{
    ReleaseDevices(&m_voice);
    m_lastReopen = now;
    ReportFailure(ZEL_AUDIO_NO_DRIVER, true);
    PassOnLibraryMessages();
}

void CZelAudioManager::OpenBlock(TDeviceInfo* b)
{
    if (b->open) {
        if (!b->ringBlock)
            m_deviceStatus = WorkingStatus();
        return;
    }
    if (!b->ringBlock)
        m_lastReopen = QzGetTickCount64(); // the next attempt comes 4 s after this one
    ApplyDeviceTable();
    uint32_t defaultId = b->ringBlock ? QZ_WAVE_NO_DEVICE : QZ_WAVE_MAPPER;
    b->speakerId = DeviceId(b->speakerKey, b->speakerOverrideKey, defaultId);
    b->microphoneId = DeviceId(b->microphoneKey, b->microphoneOverrideKey, defaultId);
    if (b->ringBlock) {
        uint32_t voiceSpeaker = DeviceId(m_voice.speakerKey, m_voice.speakerOverrideKey, QZ_WAVE_MAPPER);
        if (b->speakerId == QZ_WAVE_NO_DEVICE || b->speakerId == voiceSpeaker)
            return;
    }
    StartTickTimer();
    UpdateSecondTimer();
    if (m_stop.IsStopping()) {
        CloseBlock(b);
        return;
    }
    if (b->speakerAgc == nullptr || b->microphoneAgc == nullptr || m_codec == nullptr ||
        (!b->ringBlock && b->microphoneVox == nullptr)) {
        // Nothing opened: that is a failure to report, not a working device.
        if (!b->ringBlock)
            ReportFailure(ZEL_AUDIO_FAILED, false);
        return;
    }
    uint32_t result = QZ_MMSYSERR_NOERROR;
    if ((!b->ringBlock && QzWaveInGetNumDevs() == 0) || QzWaveOutGetNumDevs() == 0)
        result = QZ_MMSYSERR_NODRIVER;
    uint64_t now = QzGetTickCount64();
    if (result == QZ_MMSYSERR_NOERROR) {
        b->speakerResampler.Reset();
        b->microphoneResampler.Reset();
        uint32_t speakerRate = GetSettingInt("settings:ForceSpeakerKHzRate", 0);
        uint32_t microphoneRate = GetSettingInt("settings:ForceMicrophoneKHzRate", 0);
        if (speakerRate == 0)
            speakerRate = ZelProbeRate(b->speakerId, false);
        if (!b->ringBlock && microphoneRate == 0)
            microphoneRate = ZelProbeRate(b->microphoneId, true);
        b->speakerResampler.SetRate(speakerRate);
        b->speakerResampler.Setup(8000, speakerRate);
        if (!b->ringBlock) {
            b->microphoneResampler.SetRate(microphoneRate);
            b->microphoneResampler.Setup(microphoneRate, 8000);
            QzWaveFormat in = ZelMonoFormat(microphoneRate);
            result = QzWaveInOpen(&b->input, b->microphoneId, &in, 0);
        }
        if (result == QZ_MMSYSERR_NOERROR) {
            QzWaveFormat out = ZelMonoFormat(speakerRate);
            result = QzWaveOutOpen(&b->output, b->speakerId, &out, 0);
        }
        b->lastPanicChange = now;
        b->fill.Reset(m_settings.idealFillMs, now);
        if (result == QZ_MMSYSERR_NOERROR) {
            QzWaveOutPause(b->output);
            QzWaveOutRestart(b->output);
            if (!b->ringBlock)
                result = QzWaveInStart(b->input);
        }
    }
    if (result != QZ_MMSYSERR_NOERROR) {
        // The tick stays, so that the open is tried again.
        ReleaseDevices(b);
        if (!b->ringBlock) {
            // A block that could not open never reads as working.
            uint32_t status = ZelAudioStatusOf(result);
            ReportFailure(status == ZEL_AUDIO_WORKING ? ZEL_AUDIO_FAILED : status, false);
        }
        PassOnLibraryMessages();
        return;
    }
    PassOnLibraryMessages();
    if (!b->ringBlock) {
        ReportStatus(WorkingStatus());
        if (m_failureSaid)
            std::fprintf(stderr, "wembrel: the sound devices work again.\n");
        m_failureSaid = false;
        m_standInAt = 0;
    }
    b->idleSince = 0;
    b->open = true;
}

void CZelAudioManager::CloseBlock(TDeviceInfo* b)
{
    if (!b->open)
        return;
    ReleaseDevices(b);
    if (!b->ringBlock) {
        // The level adapts only while the speaker plays, so it is kept for the next run
        // here, once a call's audio ends, rather than at exit beside the face's own save.
        SetSettingInt("settings:PlayPanicFillWhenBufferSamplesBelow", b->panicLevel, false);
        StopTickTimer();
        UpdateSecondTimer();
        if (!m_stop.IsStopping())
            ClearLevels();
    }
}

void CZelAudioManager::ReleaseDevices(TDeviceInfo* b)
{
    uint64_t now = QzGetTickCount64();
    if (b->output != nullptr)
        QzWaveOutReset(b->output);
    if (b->input != nullptr)
        QzWaveInReset(b->input);
    b->ReclaimOutput(now, true);
    b->ReclaimInput(now, true);
    for (auto& [id, l] : m_lines) {
        l->conferenceIn.clear();
        l->outgoingVox->ForceLastWasVoice(1, 960);
    }
    if (b->input != nullptr)
        QzWaveInClose(b->input);
    if (b->output != nullptr)
        QzWaveOutClose(b->output);
    b->input = nullptr;
    b->output = nullptr;
    b->open = false;
    b->idleSince = 0;
}

bool CZelAudioManager::AudioWanted() const
{
    return !m_lines.empty() || ZelAudioTestRuns(m_test) || m_afterClip != nullptr;
}

bool CZelAudioManager::ClipStillPlaying(uint64_t now)
{
    if (!m_clipDraining || !m_lines.empty() || m_voice.output == nullptr) {
        m_clipDraining = false;
        return false;
    }
    QzWaveOutPoll(m_voice.output);
    m_voice.ReclaimOutput(now, false);
    m_clipDraining = m_voice.QueuedOutputSamples() > 0;
    return m_clipDraining;
}

void CZelAudioManager::IdleCheck(uint64_t now)
{
    if (!m_voice.open || AudioWanted() || ClipStillPlaying(now)) {
        // Needed again before the delay ran out: the idle time starts afresh next time.
        m_voice.idleSince = 0;
        return;
    }
    if (m_settings.delayStopMs == 0) {
        CloseBlock(&m_voice);
        CloseBlock(&m_ring);
        return;
    }
    if (m_voice.idleSince == 0)
        m_voice.idleSince = now;
    if (now - m_voice.idleSince >= m_settings.delayStopMs) {
        CloseBlock(&m_voice);
        CloseBlock(&m_ring);
    }
}

void CZelAudioManager::DecideRingBlock()
{
    if (AnyLineIn({LineRinging}))
        OpenBlock(&m_ring);
    else
        CloseBlock(&m_ring);
}
