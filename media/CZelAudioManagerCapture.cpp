// The capture half of the tick: microphone buffers become 160-sample frames at 8000 Hz,
// pass gain, push-to-talk, mute, volume, in-band tones and announcements and VOX, and go
// to the codec manager per line.
#include <algorithm>
#include <cstring>

#include "QzCodec/QzCodec.h"
#include "QzUtils/QzUtilsHelpers.h"
#include "media/CZelAudioManager.h"
#include "media/ZelAudioVolume.h"

// Done buffers are drained and cut into frames. At 8000 Hz each buffer becomes one frame. At other
// rates the resampler collects output until it has a frame. Input buffers are then topped up. A
// missing driver releases the voice block instead.
void CZelAudioManager::CapturePoll(uint64_t now)
{
    TDeviceInfo& b = m_voice;
    if (!b.open || b.input == nullptr)
        return;
    // Computed once, so every frame of this poll takes the same conference or single-line path.
    bool conference = ConferenceActive();
    if (QzWaveInPoll(b.input) == QZ_MMSYSERR_NODRIVER) {
        LoseVoice(now);
        return;
    }
    uint32_t rate = b.microphoneResampler.GetRate();
    // Only the front buffer is taken, so frames keep recording order; a done buffer behind an
    // unfinished one waits for the next poll.
    while (!b.inputQueue.empty() && (b.inputQueue.front()->flags & QZ_WHDR_DONE) != 0) {
        QzWaveHeader* h = b.inputQueue.front();
        b.inputQueue.pop_front();
        QzWaveInUnprepareHeader(b.input, h);
        TQzOwnedBlock<int16_t> data(reinterpret_cast<int16_t*>(h->data));
        // Bytes to samples; the min keeps a recorded count larger than the buffer from reading
        // past it, e.g. 320 bytes give 160 samples.
        uint32_t count = std::min<uint32_t>(h->bytesRecorded, h->bufferLength) / 2;
        delete h;
        if (rate == 8000) {
            Frame frame{};
            // A shorter buffer leaves the frame's tail zero from Frame{}; samples beyond one frame
            // are dropped.
            std::memcpy(frame.data(), data.get(), std::min<uint32_t>(count, ZEL_FRAME_SAMPLES) * 2);
            data.reset();
            CaptureFrame(frame, conference, now);
            continue;
        }
        uint32_t offset = 0;
        while (offset < count) {
            uint32_t used = 0;
            // Each pass consumes what it can toward one frame of output; leftover input stays at
            // offset for the next pass.
            b.microphoneResampler.Run(ZEL_FRAME_SAMPLES, data.get() + offset, count - offset, &used);
            offset += used;
            if (b.microphoneResampler.GetOutputCount() < ZEL_FRAME_SAMPLES) {
                // Nothing consumed and no full frame means the loop would spin, so the rest waits
                // for the next buffer.
                if (used == 0)
                    break;
                continue;
            }
            uint32_t n = 0;
            TQzOwnedBlock<int16_t> out = b.microphoneResampler.Take(&n);
            Frame frame{};
            std::memcpy(frame.data(), out.get(), std::min<uint32_t>(n, ZEL_FRAME_SAMPLES) * 2);
            out.reset();
            CaptureFrame(frame, conference, now);
        }
    }
    // Buffers kept queued scale with the rate: 8000 gives 8*1800/160 = 90, 48000 gives 540; the
    // loop stops early if a buffer cannot be added.
    uint32_t want = rate / 1000 * 1800 / ZEL_FRAME_SAMPLES;
    while (b.inputQueue.size() < want && b.AddInputBuffer()) {
    }
}

void CZelAudioManager::StandInCapture(uint64_t now)
{
    // A call whose microphone cannot be opened still sends, so that the peer keeps it:
    // silence at the microphone's pace. A thread held longer than a few frames does not
    // make up the time, as a device's overrun would not.
    constexpr uint64_t kFrameMs = ZEL_FRAME_SAMPLES / 8;
    // kFrameMs is 160/8 = 20 ms, so the clock may lag at most 100 ms before it restarts.
    constexpr uint64_t kMostBehindMs = 5 * kFrameMs;
    if (m_lines.empty()) {
        m_standInAt = 0;
        return;
    }
    // On the first call, or after lagging too far, the clock is set one frame back so exactly one
    // frame goes out now; the min keeps a small now from wrapping.
    if (m_standInAt == 0 || now - m_standInAt > kMostBehindMs)
        m_standInAt = now - std::min<uint64_t>(now, kFrameMs);
    const bool conference = ConferenceActive();
    while (now - m_standInAt >= kFrameMs) {
        m_standInAt += kFrameMs;
        Frame frame{};
        // standIn forces transmitSilence, so these zero frames are sent rather than held back by
        // the VOX.
        CaptureFrame(frame, conference, now, true);
    }
}

void CZelAudioManager::CaptureFrame(Frame& frame, bool conference, uint64_t now, bool standIn)
{
    TDeviceInfo& b = m_voice;
    int16_t* s = frame.data();
    const bool transmitSilence = m_settings.transmitSilence || standIn;
    if (b.useMicrophoneAgc && b.microphoneAgc != nullptr)
        b.microphoneAgc->Process(s, ZEL_FRAME_SAMPLES);
    bool talk = true;
    if (m_settings.pushToTalk && !m_talkPushed) {
        ++b.releaseCounter;
        // Each released frame raises the counter; talk stays on only while it is below 7, so a
        // counter starting at zero passes six more frames.
        talk = b.releaseCounter < 7;
    }
    bool suppressed = b.microphoneSuppress > 0;
    // microphoneSuppress counts samples down; the min stops it at zero instead of wrapping.
    b.microphoneSuppress -= std::min(b.microphoneSuppress, ZEL_FRAME_SAMPLES);
    bool silent = m_muted || suppressed || !talk;
    ZelApplyVolume(s, ZEL_FRAME_SAMPLES, m_microphonePercent);

    TLineInfo* current = CurrentLine();
    if (!conference && current != nullptr) {
        // An announcement or queued tone overwrites the samples and goes out even when muted or
        // released.
        if (LineClipFrame(current, false, s)) {
            silent = false;
        } else if (!current->sendTones.empty()) {
            if (m_tones.Dtmf(current->sendTones.front(), m_settings.dtmfToneLength, &current->sendToneCounter,
                             s))
                current->sendTones.pop_front();
            silent = false;
        }
    }

    bool silentForSending = false;
    if (!silent) {
        int32_t level = 0;
        // Without a VOX every unmuted frame counts as voice and the level stays 0.
        bool voice = b.microphoneVox == nullptr || b.microphoneVox->Detect(s, ZEL_FRAME_SAMPLES, &level);
        silentForSending = !voice;
        CalibrationStep(static_cast<uint32_t>(level));
        SetMicrophoneLevel(static_cast<uint32_t>(level), now);
    } else {
        // Silence reports the VOX hangover; during it the frame is zeroed but still counts as sent
        // audio.
        bool hangover = b.microphoneVox != nullptr && b.microphoneVox->Silence(ZEL_FRAME_SAMPLES);
        silentForSending = !hangover;
        if (hangover || transmitSilence)
            frame.fill(0);
        SetMicrophoneLevel(0, now);
    }

    if (m_test == EZelAudioTestState::MicrophoneRecording) {
        m_recorded.push_back(frame);
        if (m_lines.empty())
            return;
    }
    if (m_lines.empty())
        return;

    if (!conference) {
        // Only speech, or silence the settings force out, is sent.
        bool send = current != nullptr && !(silentForSending && !transmitSilence);
        if (current == nullptr)
            return;
        if (send && ZelLineSendsVoice(current->state)) {
            if (current->state == LineEarlyMedia)
                frame.fill(0);
            SendFrame(current, s);
        } else {
            current->silence = true;
            // The unsent gap accumulates and is passed to the next Encode, which then clears it.
            current->unsentSamples += ZEL_FRAME_SAMPLES;
        }
        return;
    }
    // Each member sends the microphone (zero if silent) plus the other members' mix queued by
    // ConferenceFrame.
    for (auto& [id, l] : m_lines) {
        if (!l->conferenceMember)
            continue;
        Frame buffer{};
        if (!silentForSending)
            buffer = frame;
        if (!l->conferenceIn.empty()) {
            QzMixSaturated(buffer.data(), buffer.data(), l->conferenceIn.front().data(), ZEL_FRAME_SAMPLES);
            l->conferenceIn.pop_front();
            SendFrame(l.get(), buffer.data());
            continue;
        }
        // With no others' audio the buffer is silent here; the line's own VOX decides, and
        // SilenceStarted fires only on the first frame of a silent stretch.
        if (silentForSending && !l->outgoingVox->Detect(buffer.data(), ZEL_FRAME_SAMPLES, nullptr) &&
            !transmitSilence) {
            if (!l->silence && m_codec != nullptr)
                m_codec->SilenceStarted(l->line);
            l->silence = true;
            l->unsentSamples += ZEL_FRAME_SAMPLES;
            continue;
        }
        SendFrame(l.get(), buffer.data());
    }
}

void CZelAudioManager::SendFrame(TLineInfo* line, const int16_t* samples)
{
    if (m_codec == nullptr)
        return;
    auto* copy = static_cast<int16_t*>(QzAllocArray(ZEL_FRAME_SAMPLES, sizeof(int16_t)));
    // On a failed allocation unsentSamples is kept, so the dropped frame's length joins the next
    // gap.
    if (copy == nullptr)
        return;
    std::memcpy(copy, samples, ZEL_FRAME_SAMPLES * 2);
    m_codec->Encode(line->line, copy, ZEL_FRAME_SAMPLES, line->unsentSamples);
    line->unsentSamples = 0;
    // A frame went out: the next silent stretch of a conference member is announced.
    line->silence = false;
}

void CZelAudioManager::CalibrationStep(uint32_t level)
{
    if (m_test != EZelAudioTestState::Calibrating)
        return;
    if (m_calibrateSkip > 0) {
        --m_calibrateSkip;
        return;
    }
    if (m_calibrateMeasure == 0)
        return;
    uint32_t found = m_calibrateLevel;
    if (level > found) {
        // The first level is taken as is. Later rises count only if plausible. From 400, a level
        // of 1100 (below 1200) gives 1155. From 600, a level of 800 (not below 720) is ignored.
        if (found == 0)
            m_calibrateLevel = level;
        else if (level < 500 || (found < 500 && level < found * 300 / 100) ||
                 (found >= 500 && level < found * 120 / 100))
            m_calibrateLevel = level * 105 / 100;
    }
    if (--m_calibrateMeasure == 0) {
        if (m_ui != nullptr)
            m_ui->NotifyCalibrateAudioComplete(std::min(m_calibrateLevel, kCalibrationCeiling));
        StepTest(EZelAudioTestEvent::Measured);
    }
}
