#pragma once
// The audio manager: owns the sound devices, captures 160-sample frames every 20 ms and
// hands them to the codec manager per line, queues the decoded frames of each line, mixes
// them with tones, comfort noise, concealment, conference sums and announcements into the
// speaker, and reports levels, device problems and announcement plays. Everything runs on
// the component's own thread, the 20 ms tick too: a timer of the thread's own queue, which
// a decoded frame arriving shortly before it takes along (one wake a frame).
//
// The work is spread over files by concern: devices (CZelAudioManagerDevices.cpp),
// capture (CZelAudioManagerCapture.cpp), playback and mixing (CZelAudioManagerPlayback.cpp),
// announcements (CZelAudioManagerAnnouncements.cpp).
#include <algorithm>
#include <array>
#include <deque>
#include <map>
#include <memory>
#include <vector>

#include "QzCodec/IQzCodecObjects.h"
#include "QzUtils/CQzLifeTime.h"
#include "QzUtils/CQzStopFlag.h"
#include "QzUtils/QzOwnedBlock.h"
#include "QzUtils/CQzString.h"
#include "QzUtils/CQzTimer.h"
#include "app/IZelAppModule.h"
#include "app/ZelLineState.h"
#include "app/ZelMediaKeyState.h"
#include "app/interfaces/CQzProxyIZelAudioManager.h"
#include "app/interfaces/IZelCodecManager.h"
#include "app/interfaces/IZelPellan.h"
#include "app/interfaces/IZelSIPProtocol.h"
#include "app/interfaces/IZelSIPUI.h"
#include "media/ZelAudioDevice.h"
#include "media/ZelAudioTestStates.h"
#include "media/ZelAudioTones.h"
#include "media/ZelQuietFrames.h"
#include "media/ZelThreadTick.h"

// Where the device tables come from: "|"-separated device names ("alsa:PCM", "null",
// "wav:PATH"); empty keeps the system's table (its default sound device, then "null").
inline constexpr const char* ZEL_SETTING_OUTPUT_DEVICES = "audio_devices:Output";
inline constexpr const char* ZEL_SETTING_INPUT_DEVICES = "audio_devices:Input";

class CZelAudioManager : public CQzLifeTime, public IQzTimerSink, public IZelAudioManager
{
  public:
    using Frame = std::array<int16_t, ZEL_FRAME_SAMPLES>;
    using TDeviceInfo = ZelAudioDeviceInfo;

    // One announcement file.
    struct STVoxSoundClip {
        // A ring tone is never chosen to play; it only replaces the ring sound.
        static constexpr uint32_t kRingTone = 2;
        uint32_t id[4] = {};
        uint32_t type = 0;
        uint32_t weight = 0;
        uint32_t playsLeft[3] = {}; // before, during, after
        CQzString path;
        std::vector<int16_t> samples; // whole frames, loaded on first need
    };

    struct TLineInfo {
        struct Chunk {
            uint32_t arrival;
            TQzOwnedBlock<int16_t> samples; // null for a lost frame
            uint32_t count;
            uint32_t used; // samples already taken from the front
            bool quiet;    // may be left out to take delay back
        };
        ~TLineInfo();
        void DropIncoming();

        IQzVox* incomingVox = nullptr;
        IQzVox* outgoingVox = nullptr;
        IQzConcealment* concealment = nullptr;
        uint32_t line = 0;
        std::deque<Chunk> incoming;
        uint32_t incomingSamples = 0;
        std::deque<Frame> conferenceIn;
        uint32_t dropBudget = 0;
        uint32_t localToneCounter = 0;
        uint32_t sendToneCounter = 0;
        STVoxSoundClip* clip = nullptr;
        int32_t speakerPosition = 0; // frames; -1 finished
        int32_t sendPosition = 0;
        uint64_t clipSince = 0;
        uint64_t connectTime = 0;
        uint64_t lastAnnouncement = 0;
        std::deque<uint32_t> localTones;
        std::deque<uint32_t> sendTones;
        uint32_t state = LineFree;
        bool ringSilenced = false; // a ringing call the person silenced
        bool conferenceMember = false;
        uint32_t unsentSamples = 0;
        bool silence = true;
        bool ready = false;
        Frame mix{};
        uint32_t mediaKeyMode = ZEL_MEDIA_KEY_NEITHER_ENGAGED;
        ZelQuietFrames quietFrames;
    };

    // app: the module's face, for settings, accounts and addresses.
    explicit CZelAudioManager(IZelAppModule& app);
    ~CZelAudioManager() override;

    QZ_FORWARD_REFERENCE();

    int32_t Init(uint32_t phase) override;
    int32_t Done(uint32_t phase) override;

    // IZelAudioManager
    int32_t Start(uint32_t line) override;
    int32_t Stop(uint32_t line) override;
    int32_t Focus(uint32_t line) override;
    int32_t SetState(uint32_t line, uint32_t state) override;
    int32_t PlayTone(uint32_t line, uint32_t tone, uint8_t suppress) override;
    int32_t RecordTone(uint32_t line, uint32_t tone) override;
    int32_t Play(uint32_t line, int16_t* samples, uint32_t count) override;
    int32_t RequestMute(uint8_t on) override;
    int32_t RequestTalkPushed(uint8_t on) override;
    int32_t RequestSpeakerVolumeLevel(uint32_t percent) override;
    int32_t RequestMicrophoneVolumeLevel(uint32_t percent) override;
    int32_t RequestSilenceDetectionLevel(uint32_t level) override;
    int32_t RequestEnableConferencing(uint8_t on) override;
    int32_t RequestEnableConferencingForLine(uint32_t line, uint8_t on) override;
    int32_t RequestForceLastWasVoice(uint32_t line, uint8_t flag) override;
    int32_t RequestSilenceRing(uint32_t line) override;
    int32_t NotifyReloadSettings() override;
    int32_t RequestAudioTest(uint32_t mode) override;
    int32_t NotifyVoxSettings(uint32_t beforeOneInN, uint32_t afterOneInN, uint32_t duringFirstAfterSeconds,
                              uint32_t duringEverySeconds) override;
    int32_t NotifyAudioVoxAvailable(uint32_t fileId1, uint32_t fileId2, uint32_t fileId3, uint32_t fileId4,
                                    uint32_t type, uint32_t weight, uint32_t playsBefore,
                                    uint32_t playsDuring, uint32_t playsAfter, const char* path) override;
    int32_t NotifyOrskAudioMode(uint32_t line, uint32_t mode) override;

    // IQzTimerSink
    int32_t NotifyTimeEvent(uint32_t timerId, uint32_t reason) override;

    // The loudest silence level a calibration may report: a level above it is a voice or
    // a steady sound, not a room's quiet, and as a silence level it would mute the person.
    static constexpr uint32_t kCalibrationCeiling = 500;

    // For the diagnostics and the tests: the state the rules above act on.
    bool IsVoiceOpen() const { return m_voice.open; }
    bool IsRingOpen() const { return m_ring.open; }
    uint32_t GetVoicePanicLevel() const { return m_voice.panicLevel; }
    uint32_t GetVoiceFillMs() const { return m_voice.fill.TargetMs(); }
    // What the speaker device holds still to play, in ms.
    uint32_t GetVoiceQueuedMs() const
    {
        return m_voice.QueuedOutputSamples() /
               std::max<uint32_t>(m_voice.speakerResampler.GetRate() / 1000, 1);
    }
    uint32_t GetDeviceStatus() const { return m_deviceStatus; }
    size_t GetLineCount() const { return m_lines.size(); }
    uint32_t GetQueuedSamples(uint32_t line) const;
    uint32_t GetCurrentLine() const { return m_currentLine; }
    EZelAudioTestState GetTestState() const { return m_test; }

  private:
    struct TSettings {
        bool pushToTalk = false;
        bool pushToTalkSilenceSpeaker = false;
        bool useConcealment = false;
        uint32_t hangoverMs = 500;
        uint32_t meterEveryMs = 500;
        bool transmitSilence = false;
        uint32_t panicShortenAfterMs = 20000;
        uint32_t increasePanicBelowMs = 30;
        uint32_t panicFillMs = 180;
        uint32_t panicFillConferenceMs = 180;
        uint32_t idealFillMs = 210;
        uint32_t delayStopMs = 0;
        uint32_t silenceLevel = 75;
        uint32_t speakerSilenceLevel = 75;
        uint32_t dtmfToneLength = 800;
    };
    struct TSound {
        TQzOwnedBlock<char> data;
        uint32_t length = 0;
    };
    enum ESound { SOUND_TEST = 0, SOUND_KEY_1 = 1, SOUND_KEY_2 = 2 };

    // CZelAudioManager.cpp
    void LoadSettings();
    void LoadAgcSettings(TDeviceInfo* block);
    bool ConferenceActive() const;
    TLineInfo* FindLine(uint32_t line) const;
    TLineInfo* CurrentLine() const { return FindLine(m_currentLine); }
    // A line in one of the states that sounds: a ringing line silenced does not.
    bool AnyLineIn(std::initializer_list<uint32_t> states) const;
    void SetMicrophoneLevel(uint32_t level, uint64_t now);
    void SetSpeakerLevel(uint32_t level, uint64_t now);
    void SendLevelsWhenDue(uint64_t now);
    // Closed devices measure nothing: both meters fall to zero at once.
    void ClearLevels();
    void LoadSound(ESound which, bool afresh);
    // The one writer of the test state: the table's step, refused steps traced.
    TZelAudioTestStep StepTest(EZelAudioTestEvent event);
    void DoTestAction(EZelAudioTestAction action, uint64_t now);
    void AdvanceMicrophoneTest(uint64_t now);
    void DestroyLine(uint32_t line);

    // CZelAudioManagerDevices.cpp
    void OpenBlock(TDeviceInfo* block);
    void CloseBlock(TDeviceInfo* block);
    void ReleaseDevices(TDeviceInfo* block);
    void ReportStatus(uint32_t status);
    // A voice block that failed, at its open or in use: said once until it works again.
    void ReportFailure(uint32_t status, bool lost);
    // The voice devices stopped working in use: released as a failed open leaves them,
    // the tick going on, so that the call keeps sending and the open is tried again.
    void LoseVoice(uint64_t now);
    void IdleCheck(uint64_t now);
    void DecideRingBlock();
    bool AudioWanted() const;
    // An after-call announcement or the ring clip test ended but is still queued in the
    // speaker.
    bool ClipStillPlaying(uint64_t now);
    void StartTickTimer();
    // The 1000 ms timer runs while audio is wanted (a line, a test, an announcement
    // after a call) and the tick does not run: it retries closed devices and moves calls
    // on past announcements.
    void UpdateSecondTimer();
    void StopTickTimer();
    void ApplyDeviceTable();
    // ALSA's own error lines, kept by the platform, go to the phone face's trace.
    void PassOnLibraryMessages();
    // Open voice devices: working, or silent for want of a sound card.
    uint32_t WorkingStatus() const { return m_noSoundCard ? ZEL_AUDIO_NO_SOUND_CARD : ZEL_AUDIO_WORKING; }

    // CZelAudioManagerCapture.cpp
    void CapturePoll(uint64_t now);
    // standIn: a frame of silence in place of a microphone that cannot be opened; it is
    // sent as a silent microphone's frames are with transmit silence on.
    void CaptureFrame(Frame& frame, bool conference, uint64_t now, bool standIn = false);
    // While the voice devices are closed in a call: silence at the microphone's pace.
    void StandInCapture(uint64_t now);
    void CalibrationStep(uint32_t level);
    void SendFrame(TLineInfo* line, const int16_t* samples);

    // CZelAudioManagerPlayback.cpp
    void PlaybackPoll(TDeviceInfo* block, uint64_t now, bool forced);
    // lineAudio: set when the frame is the current line's own audio.
    bool GetFrame(TDeviceInfo* block, bool fabricate, bool conference, bool conferenceBelow, int* readyNoted,
                  Frame* out, bool* lineAudio);
    bool LineFrame(TDeviceInfo* block, bool fabricate, Frame* out, bool* lineAudio);
    // What the speaker plays for the line when it has no audio of its own.
    void MadeUpLineFrame(TDeviceInfo* block, TLineInfo* line, Frame* out);
    // Appends made-up frames until target samples are queued; false when the fill must stop.
    bool MadeUpUntil(TDeviceInfo* block, uint32_t target, uint32_t* queued);
    // Leaves out one of the line's quiet frames when more is queued ahead of the speaker
    // than the fill wants.
    void TrimLine(TDeviceInfo* block, uint64_t now, uint32_t queuedMs);
    bool ConferenceFrame(bool fabricate, bool conferenceBelow, int* readyNoted, Frame* out);
    bool TestFrame(TDeviceInfo* block, bool fabricate, Frame* out);
    void RingingFrame(TDeviceInfo* block, Frame* out);
    void AlertMix(TDeviceInfo* block, Frame* out);
    void TakeIncoming(TLineInfo* line, int16_t* out, bool conceal);
    bool AppendFrame(TDeviceInfo* block, Frame& frame, bool lineAudio, uint32_t* added);
    void FillVoice(bool forced);

    // CZelAudioManagerAnnouncements.cpp
    STVoxSoundClip* FindClip(const uint32_t id[4]) const;
    static bool LoadClip(STVoxSoundClip* clip);
    static bool ClipFrame(STVoxSoundClip* clip, int32_t* position, int16_t* out);
    STVoxSoundClip* ChooseClip(uint32_t kind);
    void ReportPlayed(STVoxSoundClip* clip, uint32_t kind);
    void BeforeCall(TLineInfo* line, uint64_t now);
    void AfterCall();
    void DuringCallCheck(uint64_t now);
    void ChooseRingClip();
    // The line's announcement frame on one path (speaker or send); false when none plays.
    bool LineClipFrame(TLineInfo* line, bool speakerPath, int16_t* out);
    void BeginPlayedWhenStuck(uint64_t now);

    QZ_SERVE_INTERFACE(CZelAudioManager, IZelAudioManager, CQzProxyIZelAudioManager,
                       ZEL_REGISTRATION_AUDIO_MANAGER);
    QZ_SERVE_INTERFACE(CZelAudioManager, IQzTimerSink, CQzProxyIQzTimerSink, nullptr);

    IZelAppModule& m_app;

    // Peers.
    IZelSIPProtocol* m_sip = nullptr;
    IZelCodecManager* m_codec = nullptr;
    IZelSIPUI* m_ui = nullptr;
    IZelPellan* m_pellan = nullptr;

    uint32_t m_secondTimer = 0;
    // The 20 ms tick: a timer of the manager's own thread.
    static void TickOnThread(void* self);
    CZelThreadTick m_tick{"ZelAudioTick", &CZelAudioManager::TickOnThread, this};

    CZelAudioTones m_tones;
    TDeviceInfo m_voice;
    TDeviceInfo m_ring;

    uint32_t m_currentLine = 0xFFFFFFFFu;
    CQzStopFlag m_stop;
    bool m_muted = false;
    bool m_talkPushed = false;
    bool m_conferencing = false;
    uint32_t m_speakerPercent = 100;
    uint32_t m_microphonePercent = 100;
    std::map<uint32_t, std::unique_ptr<TLineInfo>> m_lines;
    uint64_t m_lastReopen = 0;

    // Meters.
    uint32_t m_microphoneLevel = 0;
    uint32_t m_speakerLevel = 0;
    uint32_t m_sentMicrophoneLevel = 0;
    uint32_t m_sentSpeakerLevel = 0;
    uint64_t m_lastLevelCheck = 0;
    bool m_levelChecked = false;
    uint64_t m_microphoneLevelTime = 0;
    uint64_t m_speakerLevelTime = 0;

    TSettings m_settings;

    // Audio tests.
    EZelAudioTestState m_test = EZelAudioTestState::Idle;
    uint64_t m_testPhaseTime = 0; // when the microphone test last turned
    std::deque<Frame> m_recorded;
    uint32_t m_calibrateSkip = 0;
    uint32_t m_calibrateMeasure = 0;
    uint32_t m_calibrateLevel = 0;

    uint32_t m_deviceStatus = ZEL_AUDIO_FAILED;
    bool m_failureSaid = false; // the voice devices' failure was told; a repeat is not
    uint64_t m_standInAt = 0;   // the time the stand-in silence was made up to; 0: none
    bool m_nullDeviceTold = false;
    bool m_noSoundCard = false; // the devices of the last open are the silent fallback
    TSound m_sounds[3];

    // Announcements.
    uint32_t m_beforeOneInN = 0;
    uint32_t m_afterOneInN = 0;
    uint32_t m_duringFirstAfter = 0;
    uint32_t m_duringEvery = 0;
    std::vector<std::unique_ptr<STVoxSoundClip>> m_clips;
    STVoxSoundClip* m_ringClip = nullptr;
    int32_t m_ringClipVoicePosition = 0;
    int32_t m_ringClipRingPosition = 0;
    STVoxSoundClip* m_afterClip = nullptr;
    int32_t m_afterClipPosition = 0;
    bool m_clipDraining = false; // a clip ended; its last frames are still queued in the speaker
    uint64_t m_lastDuring = 0;
    uint64_t m_lastDuringCheck = 0;
};
