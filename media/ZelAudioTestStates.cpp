#include "media/ZelAudioTestStates.h"

#include <iterator>

namespace
{

using S = EZelAudioTestState;
using E = EZelAudioTestEvent;
using A = EZelAudioTestAction;

struct TRow {
    S state;
    E event;
    S next;
    A action;
};

struct TAnyRow {
    E event;
    S next;
    A action;
};

// clang-format off
// Taken whatever runs: the face switches from any test to any other, and asking for the
// running one again starts it afresh.
constexpr TAnyRow kFromAny[] = {
    {E::Stop,            S::Idle,                A::None},
    {E::CheckDevices,    S::CheckingDevices,     A::None},
    {E::Speaker,         S::Speaker,             A::LoadSound},
    {E::Microphone,      S::MicrophoneRecording, A::Record},
    {E::LeaveMicrophone, S::LeftMicrophone,      A::None},
    {E::Calibrate,       S::Calibrating,         A::Measure},
};

constexpr TRow kRows[] = {
    // The ring clip never interrupts another test.
    {S::Idle,                  E::RingClip,  S::RingClip,              A::ChooseClip},
    {S::RingClip,              E::RingClip,  S::RingClip,              A::ChooseClip},
    {S::RingClip,              E::ClipEnded, S::Idle,                  A::Drain},

    {S::MicrophoneRecording,   E::PhaseDue,  S::MicrophonePlayingBack, A::PlayBack},
    {S::MicrophonePlayingBack, E::PhaseDue,  S::MicrophoneRecording,   A::Record},

    {S::Calibrating,           E::Measured,  S::LeftMicrophone,        A::None},
};
// clang-format on

} // namespace

TZelAudioTestStep ZelAudioTestStep(EZelAudioTestState state, EZelAudioTestEvent event)
{
    for (const TAnyRow& row : kFromAny) {
        if (row.event == event)
            return {true, row.next, row.action};
    }
    for (const TRow& row : kRows) {
        if (row.state == state && row.event == event)
            return {true, row.next, row.action};
    }
    return {false, state, A::None};
}

bool ZelAudioTestRequestEvent(uint32_t mode, EZelAudioTestEvent* event)
{
    switch (mode) {
    case ZEL_AUDIO_TEST_STOP:
        *event = E::Stop;
        return true;
    case ZEL_AUDIO_TEST_CHECK_DEVICES:
        *event = E::CheckDevices;
        return true;
    case ZEL_AUDIO_TEST_SPEAKER:
        *event = E::Speaker;
        return true;
    case ZEL_AUDIO_TEST_MICROPHONE:
        *event = E::Microphone;
        return true;
    case ZEL_AUDIO_TEST_LEAVE_MICROPHONE:
        *event = E::LeaveMicrophone;
        return true;
    case ZEL_AUDIO_TEST_CALIBRATE:
        *event = E::Calibrate;
        return true;
    case ZEL_AUDIO_TEST_RING_CLIP:
        *event = E::RingClip;
        return true;
    default:
        return false;
    }
}

const char* ZelAudioTestStateName(EZelAudioTestState state)
{
    static const char* const kNames[] = {
        "Idle",           "CheckingDevices", "Speaker", "MicrophoneRecording", "MicrophonePlayingBack",
        "LeftMicrophone", "Calibrating",     "RingClip"};
    const auto index = static_cast<size_t>(state);
    return index < std::size(kNames) ? kNames[index] : "";
}

const char* ZelAudioTestEventName(EZelAudioTestEvent event)
{
    static const char* const kNames[] = {
        "Stop",      "CheckDevices", "Speaker",  "Microphone", "LeaveMicrophone",
        "Calibrate", "RingClip",     "PhaseDue", "Measured",   "ClipEnded"};
    const auto index = static_cast<size_t>(event);
    return index < std::size(kNames) ? kNames[index] : "";
}
