#pragma once
// Which sound test the audio manager runs and what moves it on. The manager turns the
// face's requests, its clock and its frames into events and does the actions; the table
// alone decides the next state. An event a state does not take is refused: the test stays
// as it was.
#include <cstdint>

#include "app/interfaces/IZelAudioManager.h"

enum class EZelAudioTestState : uint8_t {
    Idle,                  // no test: the devices follow the lines alone
    CheckingDevices,       // comfort noise out while the capture and the meters run
    Speaker,               // the speaker test sound over and over
    MicrophoneRecording,   // the microphone test keeps what is captured
    MicrophonePlayingBack, // the microphone test plays back what it kept
    LeftMicrophone,        // comfort noise after a microphone test or a calibration
    Calibrating,           // the microphone's level is measured
    RingClip,              // the ring clip, once
};

enum class EZelAudioTestEvent : uint8_t {
    Stop,            // the face ends the test
    CheckDevices,    // the face asks for each test by its mode
    Speaker,         //
    Microphone,      //
    LeaveMicrophone, //
    Calibrate,       //
    RingClip,        //
    PhaseDue,        // more than the phase's time passed since the microphone test turned
    Measured,        // the calibration measured its last frame
    ClipEnded,       // the ring clip's last frame went to the speaker
};

enum class EZelAudioTestAction : uint8_t {
    None,
    LoadSound,  // the speaker test sound is read afresh
    Record,     // the kept frames are dropped, the phase starts now, the face hears "recording"
    PlayBack,   // the phase starts now, the face hears "playing back"
    Measure,    // the calibration skips its first frames, then measures
    ChooseClip, // the ring clip is chosen from the settings (none: the test stops)
    Drain,      // nothing more is queued: the devices close once the speaker played it out
};

struct TZelAudioTestStep {
    bool taken;
    EZelAudioTestState next;
    EZelAudioTestAction action;
};

// The step from a state on an event; not taken (the state kept, nothing done) when the
// state does not take the event.
TZelAudioTestStep ZelAudioTestStep(EZelAudioTestState state, EZelAudioTestEvent event);

// The event of a requested mode; false for a mode that names no test.
bool ZelAudioTestRequestEvent(uint32_t mode, EZelAudioTestEvent* event);

constexpr bool ZelAudioTestRuns(EZelAudioTestState state)
{
    return state != EZelAudioTestState::Idle;
}

constexpr bool ZelAudioTestOfMicrophone(EZelAudioTestState state)
{
    return state == EZelAudioTestState::MicrophoneRecording ||
           state == EZelAudioTestState::MicrophonePlayingBack;
}

const char* ZelAudioTestStateName(EZelAudioTestState state);
const char* ZelAudioTestEventName(EZelAudioTestEvent event);
