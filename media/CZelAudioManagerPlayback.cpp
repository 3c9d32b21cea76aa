// The playback half of the tick: each open block's output is topped up with 160-sample
// frames. Real audio from the lines comes first; when the device is close to running dry
// the fill fabricates audio instead (concealment, tones, ring sounds, comfort noise), and
// the safety margin (the panic level) adapts to how often the output ran low. In a
// conference the speaker hears the sum of the members, and each member is given the sum
// of the others to send along with the microphone.
#include <algorithm>
#include <cstring>
#include <iterator>
#include <utility>
#include <vector>

#include "QzCodec/QzCodec.h"
#include "QzUtils/QzUtilsHelpers.h"
#include "media/CZelAudioManager.h"
#include "media/ZelAudioVolume.h"
#include "media/ZelPlayoutCut.h"

void CZelAudioManager::FillVoice(bool forced)
{
    PlaybackPoll(&m_voice, QzGetTickCount64(), forced);
}

void CZelAudioManager::PlaybackPoll(TDeviceInfo* b, uint64_t now, bool forced)
{
    if (!b->open || b->output == nullptr)
        return;
    if (QzWaveOutPoll(b->output) == QZ_MMSYSERR_NODRIVER) {
        if (b->ringBlock)
            CloseBlock(b);
        else
            LoseVoice(now);
        return;
    }
    b->ReclaimOutput(now, false);
    uint32_t queued = b->QueuedOutputSamples();
    const uint32_t r = std::max<uint32_t>(b->speakerResampler.GetRate() / 1000, 1);
    // The voice block keeps the line's audio only as far ahead as the gaps seen asked for;
    // the settings bound it. The ring block plays no one's voice: it keeps the settings.
    uint32_t idealMs = m_settings.idealFillMs;
    uint32_t starvedMs = m_settings.increasePanicBelowMs;
    if (!b->ringBlock) {
        b->fill.SetUpper(m_settings.idealFillMs);
        b->fill.NoteDevice(now, queued / r);
        b->fill.Settle(now, m_settings.panicShortenAfterMs);
        idealMs = b->fill.TargetMs();
        // Starvation is judged against the fill in use, in the settings' proportion.
        if (m_settings.idealFillMs != 0)
            starvedMs = static_cast<uint32_t>(uint64_t{starvedMs} * idealMs / m_settings.idealFillMs);
    }
    if (queued > r * starvedMs || forced) {
        if (now - b->lastPanicChange > m_settings.panicShortenAfterMs) {
            b->panicLevel = b->panicLevel >= 10 ? b->panicLevel - 10 : 0;
            b->lastPanicChange = now;
        }
    } else {
        b->panicLevel += 10;
        b->lastPanicChange = now;
    }
    const uint32_t panicMs = b->ringBlock ? b->panicLevel : b->fill.PanicMs(b->panicLevel);
    const bool belowPanic = queued < r * panicMs;
    const uint32_t ideal = r * idealMs;
    Frame frame;
    if (b->ringBlock) {
        while (belowPanic && queued < ideal) {
            RingingFrame(b, &frame);
            uint32_t added = 0;
            if (!AppendFrame(b, frame, false, &added))
                return;
            queued += added;
        }
        return;
    }
    const bool conference = ConferenceActive();
    if (!conference)
        TrimLine(b, now, queued / r);
    int readyNoted = -1;
    bool fabricate = false;
    uint32_t target = ideal;
    for (;;) {
        if (queued >= target)
            break;
        bool conferenceBelow = queued < r * m_settings.panicFillConferenceMs;
        bool lineAudio = false;
        if (!GetFrame(b, fabricate, conference, conferenceBelow, &readyNoted, &frame, &lineAudio)) {
            if (fabricate || queued >= r * panicMs)
                break;
            fabricate = true;
            target = r * panicMs;
            continue;
        }
        // Made-up audio fills only to the panic level, so the line's audio would play with no
        // margin above it, and the least delay of this thread or of the network would be made
        // up again. At the start of the line's audio (the call's start, or after it stopped
        // talking) it therefore starts behind the fill; after a gap, behind what the late
        // frames coming with it leave of the grown fill.
        if (lineAudio) {
            const bool fresh = !b->fill.LineHeard();
            uint32_t beforeMs = b->fill.NoteLineAudio(now);
            if (beforeMs != 0 && !(fresh && b->HoldsLineAudio()) && !MadeUpUntil(b, r * beforeMs, &queued))
                return;
        }
        uint32_t added = 0;
        if (!AppendFrame(b, frame, lineAudio, &added))
            return;
        queued += added;
        if (!lineAudio && CurrentLine() != nullptr)
            b->fill.NoteMadeUp(added / r);
    }
    b->fill.NoteFilled(now, queued / r);
}

namespace
{

// Whether the quiet chunk at c can be left out: a chunk of audio follows it, into which
// it fades.
bool CanLeaveOut(const CZelAudioManager::TLineInfo* l,
                 std::deque<CZelAudioManager::TLineInfo::Chunk>::const_iterator c)
{
    auto next = std::next(c);
    return c->samples != nullptr && c->used == 0 && next != l->incoming.end() && next->samples != nullptr &&
           next->used == 0;
}

// Leaves out the quiet chunk at c, fading it into the chunk after it, so that the join is
// smooth whatever the two held.
void LeaveOutQuiet(CZelAudioManager::TLineInfo* l, std::deque<CZelAudioManager::TLineInfo::Chunk>::iterator c)
{
    auto next = std::next(c);
    const uint32_t window = std::min(ZelPlayoutCut::kQuietWindow, next->count);
    // The quiet chunk and the fade's length of the next one, joined.
    std::vector<int16_t> joined(c->samples.get(), c->samples.get() + c->count);
    joined.insert(joined.end(), next->samples.get(), next->samples.get() + window);
    ZelPlayoutCut::Cut(joined.data(), static_cast<uint32_t>(joined.size()), c->count, window);
    std::copy(joined.begin(), joined.begin() + window, next->samples.get());
    l->incomingSamples -= c->count;
    l->incoming.erase(c);
}

} // namespace

void CZelAudioManager::TrimLine(TDeviceInfo* b, uint64_t now, uint32_t queuedMs)
{
    // After a gap the late frames come in a burst and stay queued behind the audio made
    // up for the gap, and once the fill gives time back the device holds more than it
    // wants. That delay is taken back by leaving out quiet frames (pauses, dips between
    // syllables) one at a time, spaced so no pause vanishes at once. A sound that never
    // dips (a tone, music, steady noise, a long vowel) gives it back by time-scale steps:
    // once the surplus has waited a while for a quiet frame, a stretch of a frame is left
    // out where the sound after it continues the sound before it.
    constexpr uint32_t kSlackMs = ZelPlayoutFill::kFrameMs;
    constexpr uint64_t kSpacingMs = 40;
    // A time-scale step at most once a frame played (a tick may come a little early).
    constexpr uint64_t kStepSpacingMs = ZelPlayoutFill::kFrameMs * 3 / 4;
    // Longer than the dips of speech are apart, so that speech gives its time back in them.
    constexpr uint64_t kQuietWaitMs = 300;
    TLineInfo* l = CurrentLine();
    if (l == nullptr || !l->localTones.empty() || l->incomingSamples < ZEL_FRAME_SAMPLES)
        return;
    const uint64_t aheadMs = uint64_t{queuedMs} + l->incomingSamples / 8;
    const uint64_t wantedMs = uint64_t{b->fill.TargetMs()} + kSlackMs;
    if (aheadMs <= wantedMs) {
        b->surplusSince = 0;
        return;
    }
    if (b->surplusSince == 0)
        b->surplusSince = now;
    if (now - b->lastTrim < kStepSpacingMs)
        return;
    const uint64_t surplusMs = aheadMs - b->fill.TargetMs();
    for (auto c = l->incoming.begin(); c != l->incoming.end() && now - b->lastQuietTrim >= kSpacingMs; ++c) {
        if (!c->quiet || c->count / 8 > surplusMs || !CanLeaveOut(l, c))
            continue;
        LeaveOutQuiet(l, c);
        b->lastTrim = b->lastQuietTrim = now;
        return;
    }
    if (now - std::max(b->surplusSince, b->lastQuietTrim) < kQuietWaitMs)
        return;
    for (TLineInfo::Chunk& c : l->incoming) {
        if (c.samples == nullptr || c.used != 0)
            continue;
        const ZelCutPoint cut = ZelPlayoutCut::Find(
            c.samples.get(), c.count, static_cast<uint32_t>(std::min<uint64_t>(surplusMs * 8, UINT32_MAX)));
        if (cut.lag == 0)
            continue;
        c.count = ZelPlayoutCut::Cut(c.samples.get(), c.count, cut.lag, ZelPlayoutCut::kWindow);
        l->incomingSamples -= cut.lag;
        b->lastTrim = now;
        return;
    }
}

bool CZelAudioManager::MadeUpUntil(TDeviceInfo* b, uint32_t target, uint32_t* queued)
{
    Frame frame;
    while (*queued < target) {
        MadeUpLineFrame(b, CurrentLine(), &frame);
        uint32_t added = 0;
        if (!AppendFrame(b, frame, false, &added))
            return false;
        *queued += added;
    }
    return true;
}

bool CZelAudioManager::AppendFrame(TDeviceInfo* b, Frame& frame, bool lineAudio, uint32_t* added)
{
    *added = 0;
    int16_t* s = frame.data();
    if (m_talkPushed && m_settings.pushToTalkSilenceSpeaker)
        frame.fill(0);
    if (b->useSpeakerAgc && b->speakerAgc != nullptr)
        b->speakerAgc->Process(s, ZEL_FRAME_SAMPLES);
    if (!b->ringBlock)
        ZelApplyVolume(s, ZEL_FRAME_SAMPLES, m_speakerPercent);
    const uint32_t rate = b->speakerResampler.GetRate();
    TQzOwnedBlock<int16_t> data;
    uint32_t count = 0;
    if (rate != 8000) {
        uint32_t room = (ZEL_FRAME_SAMPLES / 8) * rate / 1000 + rate / 1000;
        uint32_t used = 0;
        b->speakerResampler.Run(room, s, ZEL_FRAME_SAMPLES, &used);
        data = b->speakerResampler.Take(&count);
        if (data == nullptr || count == 0)
            return false;
    } else {
        data.reset(static_cast<int16_t*>(QzAllocArray(ZEL_FRAME_SAMPLES, sizeof(int16_t))));
        if (data == nullptr)
            return false;
        std::memcpy(data.get(), s, ZEL_FRAME_SAMPLES * 2);
        count = ZEL_FRAME_SAMPLES;
    }
    *added = count;
    return b->WriteOutput(std::move(data), count, lineAudio);
}

bool CZelAudioManager::GetFrame(TDeviceInfo* b, bool fabricate, bool conference, bool conferenceBelow,
                                int* readyNoted, Frame* out, bool* lineAudio)
{
    if (b->ringBlock) {
        RingingFrame(b, out);
        return true;
    }
    if (ZelAudioTestRuns(m_test))
        return TestFrame(b, fabricate, out);
    if (!m_lines.empty())
        return conference ? ConferenceFrame(fabricate, conferenceBelow, readyNoted, out)
                          : LineFrame(b, fabricate, out, lineAudio);
    if (!fabricate)
        return false;
    if (m_afterClip != nullptr) {
        STVoxSoundClip* clip = m_afterClip;
        if (ClipFrame(clip, &m_afterClipPosition, out->data())) {
            m_afterClip = nullptr;
            m_clipDraining = true;
            ReportPlayed(clip, 2);
        }
        return true;
    }
    // Nothing more is queued behind a clip that ended, so the devices close once it is heard.
    if (m_clipDraining)
        return false;
    m_tones.Noise(out->data());
    return true;
}

void CZelAudioManager::RingingFrame(TDeviceInfo* b, Frame* out)
{
    int32_t* position = b->ringBlock ? &m_ringClipRingPosition : &m_ringClipVoicePosition;
    if (m_ringClip != nullptr)
        ClipFrame(m_ringClip, position, out->data());
    else
        m_tones.Cadence(CZelAudioTones::ECadence::Ringback, &b->tones, out->data());
}

bool CZelAudioManager::LineFrame(TDeviceInfo* b, bool fabricate, Frame* out, bool* lineAudio)
{
    int16_t* s = out->data();
    TLineInfo* l = CurrentLine();
    if (l != nullptr) {
        if (LineClipFrame(l, true, s))
            return true;
        if (!l->localTones.empty()) {
            if (l->localToneCounter == 0)
                l->dropBudget = 16480;
            if (m_tones.Dtmf(l->localTones.front(), m_settings.dtmfToneLength, &l->localToneCounter, s))
                l->localTones.pop_front();
            // What the peer said under the local tone is not heard late.
            while (!l->incoming.empty() && l->dropBudget > 0) {
                TLineInfo::Chunk& c = l->incoming.front();
                uint32_t size = c.count - c.used;
                l->dropBudget -= std::min(l->dropBudget, size);
                l->incomingSamples -= size;
                l->incoming.pop_front();
            }
            return true;
        }
        if (l->incomingSamples >= ZEL_FRAME_SAMPLES) {
            TakeIncoming(l, s, m_settings.useConcealment);
            AlertMix(b, out);
            *lineAudio = true;
            return true;
        }
        // Less than a frame is left where a time-scale step shortened one: about to run
        // dry, the speaker plays it rather than hold it back until the line's next audio,
        // fading it out into the silence after it.
        if (fabricate && l->incomingSamples > 0 && l->incoming.front().samples != nullptr) {
            const uint32_t left = l->incomingSamples;
            TakeIncoming(l, s, m_settings.useConcealment);
            ZelPlayoutCut::FadeOut(s, left, ZelPlayoutCut::kQuietWindow);
            AlertMix(b, out);
            return true;
        }
    }
    if (!fabricate)
        return false;
    MadeUpLineFrame(b, l, out);
    return true;
}

void CZelAudioManager::MadeUpLineFrame(TDeviceInfo* b, TLineInfo* l, Frame* out)
{
    int16_t* s = out->data();
    if (l != nullptr) {
        switch (l->state) {
        case LineDialTone:
            m_tones.Cadence(CZelAudioTones::ECadence::Dial, &b->tones, s);
            return;
        case LineIncomingStarting:
        case LineIncomingReady:
        case LineRinging:
            if (l->ringSilenced)
                m_tones.Noise(s);
            else
                RingingFrame(b, out);
            return;
        case LineRemoteRinging:
            m_tones.Cadence(CZelAudioTones::ECadence::Ringback, &b->tones, s);
            return;
        case LineConnected:
            if (l->mediaKeyMode == ZEL_MEDIA_KEY_REMOTE_ENGAGED ||
                l->mediaKeyMode == ZEL_MEDIA_KEY_REMOTE_DISENGAGED) {
                const TSound& sound =
                    m_sounds[l->mediaKeyMode == ZEL_MEDIA_KEY_REMOTE_ENGAGED ? SOUND_KEY_1 : SOUND_KEY_2];
                if (sound.data != nullptr)
                    m_tones.Sound(reinterpret_cast<const uint8_t*>(sound.data.get()), sound.length,
                                  &b->tones.frame, s);
                else
                    m_tones.Noise(s);
                return;
            }
            break;
        case LinePlacingOnHold:
        case LineOnHold:
            m_tones.Cadence(CZelAudioTones::ECadence::Alert, &b->tones, s);
            return;
        case LineBusy:
        case LineIgnored:
            m_tones.Cadence(CZelAudioTones::ECadence::Busy, &b->tones, s);
            return;
        case LineReorder:
            m_tones.Cadence(CZelAudioTones::ECadence::Reorder, &b->tones, s);
            return;
        default:
            break;
        }
    }
    if (AnyLineIn({LineIncomingStarting, LineIncomingReady, LineRinging})) {
        bool allRinging = std::all_of(m_lines.begin(), m_lines.end(),
                                      [](const auto& e) { return ZelLineIncoming(e.second->state); });
        if (allRinging)
            RingingFrame(b, out);
        else
            m_tones.Cadence(CZelAudioTones::ECadence::Alert, &b->tones, s);
        return;
    }
    m_tones.Noise(s);
}

void CZelAudioManager::AlertMix(TDeviceInfo* b, Frame* out)
{
    if (!AnyLineIn({LineIncomingStarting, LineIncomingReady, LineRinging}))
        return;
    bool allRinging = std::all_of(m_lines.begin(), m_lines.end(),
                                  [](const auto& e) { return ZelLineIncoming(e.second->state); });
    Frame alert;
    m_tones.Cadence(allRinging ? CZelAudioTones::ECadence::Ringback : CZelAudioTones::ECadence::Alert,
                    &b->tones, alert.data());
    QzMixSaturated(out->data(), out->data(), alert.data(), ZEL_FRAME_SAMPLES);
}

void CZelAudioManager::TakeIncoming(TLineInfo* l, int16_t* out, bool conceal)
{
    uint32_t filled = 0;
    while (filled < ZEL_FRAME_SAMPLES && !l->incoming.empty()) {
        TLineInfo::Chunk& c = l->incoming.front();
        if (c.used == 0 && conceal) {
            if (c.samples != nullptr) {
                l->concealment->AddGood(c.samples.get(), c.count);
            } else {
                c.samples.reset(static_cast<int16_t*>(QzAllocArray(c.count, sizeof(int16_t))));
                if (c.samples != nullptr)
                    l->concealment->Conceal(c.samples.get(), c.count);
            }
        }
        uint32_t take = std::min(ZEL_FRAME_SAMPLES - filled, c.count - c.used);
        if (c.samples != nullptr)
            std::memcpy(out + filled, c.samples.get() + c.used, take * 2);
        else
            std::memset(out + filled, 0, take * 2);
        c.used += take;
        filled += take;
        l->incomingSamples -= take;
        if (c.used == c.count)
            l->incoming.pop_front();
    }
    if (filled < ZEL_FRAME_SAMPLES)
        std::memset(out + filled, 0, (ZEL_FRAME_SAMPLES - filled) * 2);
}

bool CZelAudioManager::ConferenceFrame(bool fabricate, bool conferenceBelow, int* readyNoted, Frame* out)
{
    int members = 0, ready = 0;
    for (auto& [id, l] : m_lines) {
        if (!l->conferenceMember)
            continue;
        ++members;
        l->ready = l->incomingSamples >= ZEL_FRAME_SAMPLES;
        ready += l->ready ? 1 : 0;
    }
    if (ready == 0) {
        if (!fabricate)
            return false;
        out->fill(0);
        return true;
    }
    if (ready < members) {
        if (!fabricate && !conferenceBelow)
            return false;
        if (*readyNoted >= 0 && *readyNoted != ready && !fabricate)
            return false;
        *readyNoted = ready;
    }
    out->fill(0);
    for (auto& [id, l] : m_lines) {
        if (!l->conferenceMember || !l->ready)
            continue;
        TakeIncoming(l.get(), l->mix.data(), true);
        QzMixSaturated(out->data(), out->data(), l->mix.data(), ZEL_FRAME_SAMPLES);
    }
    // Each member hears the others, not itself.
    for (auto& [id, l] : m_lines) {
        if (!l->conferenceMember)
            continue;
        Frame others{};
        bool any = false;
        for (auto& [otherId, o] : m_lines) {
            if (o.get() == l.get() || !o->conferenceMember || !o->ready)
                continue;
            QzMixSaturated(others.data(), others.data(), o->mix.data(), ZEL_FRAME_SAMPLES);
            any = true;
        }
        if (any)
            l->conferenceIn.push_back(others);
    }
    return true;
}

bool CZelAudioManager::TestFrame(TDeviceInfo* b, bool fabricate, Frame* out)
{
    if (!fabricate)
        return false;
    int16_t* s = out->data();
    switch (m_test) {
    case EZelAudioTestState::Idle:
        return false;
    case EZelAudioTestState::Speaker: {
        const TSound& sound = m_sounds[SOUND_TEST];
        if (sound.data != nullptr)
            m_tones.Sound(reinterpret_cast<const uint8_t*>(sound.data.get()), sound.length, &b->tones.frame,
                          s);
        else
            m_tones.Cadence(CZelAudioTones::ECadence::Busy, &b->tones, s);
        return true;
    }
    case EZelAudioTestState::MicrophonePlayingBack:
        if (!m_recorded.empty()) {
            *out = m_recorded.front();
            m_recorded.pop_front();
        } else {
            m_tones.Noise(s);
        }
        return true;
    case EZelAudioTestState::RingClip:
        if (m_ringClip == nullptr) {
            m_tones.Noise(s);
        } else if (ClipFrame(m_ringClip, &m_ringClipVoicePosition, s)) {
            // Played once: nothing is queued behind its last frame, which the speaker plays
            // out before the devices close.
            DoTestAction(StepTest(EZelAudioTestEvent::ClipEnded).action, QzGetTickCount64());
        }
        return true;
    case EZelAudioTestState::CheckingDevices:
    case EZelAudioTestState::MicrophoneRecording:
    case EZelAudioTestState::LeftMicrophone:
    case EZelAudioTestState::Calibrating:
        m_tones.Noise(s);
        return true;
    }
    return false;
}
