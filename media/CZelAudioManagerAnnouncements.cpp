// Announcements: the clips the announcement client hands over, the weighted choice
// before, during and after a call, their play-out on the speaker and send paths of a
// line, and the ring clip that replaces the ring sound.
#include <cstdio>
#include <cstring>
#include <fstream>

#include "QzUtils/CQzErrorStack.h"
#include "QzUtils/CQzNumeric.h"
#include "QzUtils/QzUtilsHelpers.h"
#include "app/ZelSettings.h"
#include "media/CZelAudioManager.h"
#include "media/ZelAudioClipChoice.h"

namespace
{

// Indexes into playsLeft and the kind passed to ChooseClip and ReportPlayed; the before and after
// kinds also pick which one-in-N setting applies.
constexpr uint32_t kBefore = 0, kDuring = 1, kAfter = 2;
// A cached announcement is short; a larger file is not one.
constexpr std::streamoff kLargestClipBytes = 32 * 1024 * 1024;

// One 32-bit draw, used alone for the one-in-N test and paired with a second draw for the weighted
// choice.
uint32_t Random32()
{
    return QzRandomRange(0xFFFFFFFFu, 0);
}

} // namespace

// A zero for either during value turns during-call announcements off, because DuringCallCheck
// returns at once. A before or after value below 2 makes every call draw a clip.
int32_t CZelAudioManager::NotifyVoxSettings(uint32_t beforeOneInN, uint32_t afterOneInN,
                                            uint32_t duringFirstAfterSeconds, uint32_t duringEverySeconds)
{
    if (m_stop.IsStopping())
        return 0;
    m_beforeOneInN = beforeOneInN;
    m_afterOneInN = afterOneInN;
    m_duringFirstAfter = duringFirstAfterSeconds;
    m_duringEvery = duringEverySeconds;
    return 0;
}

int32_t CZelAudioManager::NotifyAudioVoxAvailable(uint32_t id1, uint32_t id2, uint32_t id3, uint32_t id4,
                                                  uint32_t type, uint32_t weight, uint32_t playsBefore,
                                                  uint32_t playsDuring, uint32_t playsAfter, const char* path)
{
    try {
        if (m_stop.IsStopping())
            return 0;
        const uint32_t id[4] = {id1, id2, id3, id4};
        // A clip is known by all four id words together. A repeated id updates that clip's entry
        // in place rather than adding a second one.
        STVoxSoundClip* clip = FindClip(id);
        if (clip == nullptr) {
            m_clips.push_back(std::make_unique<STVoxSoundClip>());
            clip = m_clips.back().get();
            std::memcpy(clip->id, id, sizeof id);
        }
        clip->type = type;
        clip->weight = weight;
        clip->playsLeft[kBefore] = playsBefore;
        clip->playsLeft[kDuring] = playsDuring;
        clip->playsLeft[kAfter] = playsAfter;
        clip->path = path == nullptr ? "" : path;
    } catch (...) {
        QZ_REPORT_FATAL();
    }
    return 0;
}

CZelAudioManager::STVoxSoundClip* CZelAudioManager::FindClip(const uint32_t id[4]) const
{
    for (const auto& c : m_clips)
        if (std::memcmp(c->id, id, sizeof c->id) == 0)
            return c.get();
    return nullptr;
}

// Loads at most once, since a clip with samples counts as loaded. The whole file is read as
// little-endian 16-bit samples, cut down to whole 320-byte frames of 160 samples.
bool CZelAudioManager::LoadClip(STVoxSoundClip* clip)
{
    if (!clip->samples.empty())
        return true;
    std::ifstream file(static_cast<const char*>(clip->path), std::ios::binary);
    if (!file)
        return false;
    file.seekg(0, std::ios::end);
    std::streamoff size = file.tellg();
    // Files that are empty, under 2 bytes or over 32 MiB are refused.
    if (size < 2 || size > kLargestClipBytes)
        return false;
    file.seekg(0);
    // For example, 1000 bytes keep 960, which is 480 samples or 3 frames. A file under 320 bytes
    // keeps 0 bytes and fails below.
    size_t bytes = static_cast<size_t>(size) / 320 * 320;
    std::vector<uint8_t> raw(bytes);
    if (bytes == 0 || !file.read(reinterpret_cast<char*>(raw.data()), static_cast<std::streamsize>(bytes)))
        return false;
    clip->samples.resize(bytes / 2);
    for (size_t i = 0; i < clip->samples.size(); ++i)
        clip->samples[i] = static_cast<int16_t>(static_cast<uint16_t>(raw[2 * i] | (raw[2 * i + 1] << 8)));
    return true;
}

// Copies the frame at the position, taken modulo the frame count, and advances the position. It
// returns true only when the clip's last frame was just handed out; the position then wraps to 0.
// With 3 frames and position 2, frame 2 is copied, the position becomes 0 and the result is true.
// An empty clip or a negative position gives silence and false.
bool CZelAudioManager::ClipFrame(STVoxSoundClip* clip, int32_t* position, int16_t* out)
{
    uint32_t frames = static_cast<uint32_t>(clip->samples.size() / ZEL_FRAME_SAMPLES);
    if (frames == 0 || *position < 0) {
        std::memset(out, 0, ZEL_FRAME_SAMPLES * 2);
        return false;
    }
    uint32_t at = static_cast<uint32_t>(*position) % frames;
    std::memcpy(out, clip->samples.data() + at * ZEL_FRAME_SAMPLES, ZEL_FRAME_SAMPLES * 2);
    *position = static_cast<int32_t>(at + 1);
    if (at + 1 >= frames) {
        *position = 0;
        return true;
    }
    return false;
}

// Before and after announcements first pass a one-in-n draw; during announcements always go on to
// the choice. Eligible clips are those that are not ring tones and still have plays of this kind.
// Null comes back when nothing is eligible, the walk finds no index, or the file cannot be loaded.
CZelAudioManager::STVoxSoundClip* CZelAudioManager::ChooseClip(uint32_t kind)
{
    if (kind == kBefore || kind == kAfter) {
        uint32_t n = kind == kBefore ? m_beforeOneInN : m_afterOneInN;
        if (n < 2)
            n = 1;
        if (Random32() % n != 0)
            return nullptr;
    }
    std::vector<STVoxSoundClip*> eligible;
    std::vector<uint32_t> weights;
    uint64_t total = 0;
    for (const auto& c : m_clips) {
        if (c->type == STVoxSoundClip::kRingTone || c->playsLeft[kind] == 0)
            continue;
        eligible.push_back(c.get());
        weights.push_back(c->weight);
        total += static_cast<uint64_t>(c->weight) + 1;
    }
    if (total == 0)
        return nullptr;
    // Each eligible clip adds its weight plus one to the total, so a clip of weight 0 still
    // counts. For weights 0 and 3 the total is 5, and r falls in 0..4.
    uint64_t r = (static_cast<uint64_t>(Random32()) << 32 | Random32()) % total;
    int index = ZelClipWalk(weights, r);
    STVoxSoundClip* chosen = index < 0 ? nullptr : eligible[static_cast<size_t>(index)];
    if (chosen == nullptr || !LoadClip(chosen))
        return nullptr;
    return chosen;
}

// Exactly one of the three flags is set for the kind. The plays counter stops at zero.
void CZelAudioManager::ReportPlayed(STVoxSoundClip* clip, uint32_t kind)
{
    if (m_pellan != nullptr)
        m_pellan->NotifyReportPlayed(clip->id[0], clip->id[1], clip->id[2], clip->id[3],
                                     kind == kBefore ? 1 : 0, kind == kDuring ? 1 : 0,
                                     kind == kAfter ? 1 : 0);
    if (clip->playsLeft[kind] > 0)
        --clip->playsLeft[kind];
}

// When the clip cannot be attached, begin-played goes to SIP at once. Otherwise it is sent later,
// by LineClipFrame when both paths finish or by BeginPlayedWhenStuck.
void CZelAudioManager::BeforeCall(TLineInfo* line, uint64_t now)
{
    STVoxSoundClip* clip = ChooseClip(kBefore);
    // An announcement that cannot be heard now must not hold the call back.
    if (clip != nullptr && m_voice.open && line->line == m_currentLine && !ConferenceActive()) {
        line->clip = clip;
        line->speakerPosition = 0;
        line->sendPosition = 0;
        line->clipSince = now;
        return;
    }
    if (m_sip != nullptr)
        m_sip->NotifyAudioAdBeginPlayed(line->line);
}

// Only outgoing-ready lines are checked. clipSince is renewed by every LineClipFrame call, so 2000
// ms without one drops the clip unreported as played.
void CZelAudioManager::BeginPlayedWhenStuck(uint64_t now)
{
    for (auto& [id, l] : m_lines) {
        if (l->clip == nullptr || l->state != LineOutgoingReady || now - l->clipSince < 2000)
            continue;
        // Neither path has taken a frame for 2 s (line not current, devices gone): the
        // call goes on without it.
        l->clip = nullptr;
        l->speakerPosition = l->sendPosition = 0;
        if (m_sip != nullptr)
            m_sip->NotifyAudioAdBeginPlayed(l->line);
    }
}

// m_afterClip may be null when the draw fails or no clip is eligible.
void CZelAudioManager::AfterCall()
{
    m_afterClip = ChooseClip(kAfter);
    m_afterClipPosition = 0;
}

// Runs at most once a second, with at least duringEvery seconds between announcements on any line.
// The first is due duringFirstAfter seconds after connect, each later one every seconds after the
// last. With 60 and 300 and a connect at 10000 ms, it is due at 70000 ms, then at 370000 ms. The
// turn is spent even when a clip is already playing or none is chosen.
void CZelAudioManager::DuringCallCheck(uint64_t now)
{
    if (m_duringFirstAfter == 0 || m_duringEvery == 0)
        return;
    if (m_lastDuringCheck != 0 && now - m_lastDuringCheck <= 1000)
        return;
    m_lastDuringCheck = now;
    const uint64_t every = static_cast<uint64_t>(m_duringEvery) * 1000;
    if (m_lastDuring != 0 && now - m_lastDuring < every)
        return;
    TLineInfo* l = CurrentLine();
    if (l == nullptr)
        return;
    uint64_t due = 0;
    if (l->lastAnnouncement != 0)
        due = l->lastAnnouncement + every;
    else if (l->connectTime != 0)
        due = l->connectTime + static_cast<uint64_t>(m_duringFirstAfter) * 1000;
    if (due == 0 || now < due)
        return;
    l->lastAnnouncement = now;
    m_lastDuring = now;
    if (l->clip == nullptr) {
        if (STVoxSoundClip* clip = ChooseClip(kDuring)) {
            l->clip = clip;
            l->speakerPosition = l->sendPosition = 0;
            l->clipSince = now;
        }
    }
}

// The speaker and send paths each keep their own position, and -1 marks a path as finished. Both
// positions at 0 happens only before either path's first frame, so the text is shown once per
// play. Once both paths finish, the clip counts as a before-call play on an outgoing-ready line
// and as a during-call play otherwise.
bool CZelAudioManager::LineClipFrame(TLineInfo* l, bool speakerPath, int16_t* out)
{
    if (l->clip == nullptr)
        return false;
    int32_t* position = speakerPath ? &l->speakerPosition : &l->sendPosition;
    if (*position < 0)
        return false;
    if (l->speakerPosition == 0 && l->sendPosition == 0 && m_pellan != nullptr)
        m_pellan->NotifyDisplayTextAd(l->clip->id[0], l->clip->id[1], l->clip->id[2], l->clip->id[3]);
    if (ClipFrame(l->clip, position, out))
        *position = -1;
    l->clipSince = QzGetTickCount64();
    if (l->speakerPosition == -1 && l->sendPosition == -1) {
        STVoxSoundClip* clip = l->clip;
        uint32_t kind = kDuring;
        if (l->state == LineOutgoingReady) {
            if (m_sip != nullptr)
                m_sip->NotifyAudioAdBeginPlayed(l->line);
            kind = kBefore;
        }
        l->clip = nullptr;
        l->speakerPosition = l->sendPosition = 0;
        ReportPlayed(clip, kind);
    }
    return true;
}

// The setting is parsed as a GUID whose four words are the clip id. A clip that fails to load
// means no ring clip. Play positions reset only when the clip changes, so the same clip carries
// on.
void CZelAudioManager::ChooseRingClip()
{
    CQzString text;
    GetSettingString(&text, "pellan:RingTone", "");
    GUID guid{};
    STVoxSoundClip* clip = nullptr;
    if (!text.IsEmpty() && CQzNumeric(text).GetGuid(guid)) {
        uint32_t id[4];
        static_assert(sizeof id == sizeof guid, "a GUID is four 32-bit words");
        std::memcpy(id, &guid, sizeof id);
        clip = FindClip(id);
        if (clip != nullptr && !LoadClip(clip))
            clip = nullptr;
    }
    if (clip != m_ringClip) {
        m_ringClipVoicePosition = 0;
        m_ringClipRingPosition = 0;
    }
    m_ringClip = clip;
}
