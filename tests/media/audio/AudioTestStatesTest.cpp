// The sound tests' table: which state takes which event, checked as rules over every
// state and event rather than as a copy of the rows.
#include <gtest/gtest.h>

#include <string>

#include "media/ZelAudioTestStates.h"

namespace
{

using S = EZelAudioTestState;
using E = EZelAudioTestEvent;
using A = EZelAudioTestAction;

// What the table lets happen, over every state and event: the face may switch from any
// test to any other or stop it, but the ring clip interrupts no other test; only the
// microphone test turns its phase, only a calibration finishes measuring, only the ring
// clip ends by itself; and the face hears of every phase the microphone test enters.
TEST(AudioTestStates, EachEventIsTakenOnlyWhereItCanHappen)
{
    const S states[] = {
        S::Idle,           S::CheckingDevices, S::Speaker, S::MicrophoneRecording, S::MicrophonePlayingBack,
        S::LeftMicrophone, S::Calibrating,     S::RingClip};
    const struct {
        E event;
        bool (*takenIn)(S);
        bool request; // the face asks for it
    } rules[] = {
        {E::Stop, [](S) { return true; }, true},
        {E::CheckDevices, [](S) { return true; }, true},
        {E::Speaker, [](S) { return true; }, true},
        {E::Microphone, [](S) { return true; }, true},
        {E::LeaveMicrophone, [](S) { return true; }, true},
        {E::Calibrate, [](S) { return true; }, true},
        {E::RingClip, [](S s) { return s == S::Idle || s == S::RingClip; }, true},
        {E::PhaseDue, [](S s) { return ZelAudioTestOfMicrophone(s); }, false},
        {E::Measured, [](S s) { return s == S::Calibrating; }, false},
        {E::ClipEnded, [](S s) { return s == S::RingClip; }, false},
    };
    for (const auto& rule : rules) {
        for (const S state : states) {
            SCOPED_TRACE(std::string(ZelAudioTestEventName(rule.event)) + " while " +
                         ZelAudioTestStateName(state));
            const TZelAudioTestStep step = ZelAudioTestStep(state, rule.event);
            EXPECT_EQ(step.taken, rule.takenIn(state));
            if (!step.taken) {
                EXPECT_EQ(step.next, state);
                EXPECT_EQ(step.action, A::None);
                continue;
            }
            // Only a stop or the ring clip's end leaves no test running.
            EXPECT_EQ(ZelAudioTestRuns(step.next), rule.event != E::Stop && rule.event != E::ClipEnded);
            // A test asked for starts afresh, whatever ran before.
            if (rule.request && rule.event != E::Stop) {
                EXPECT_EQ(step.next, ZelAudioTestStep(S::Idle, rule.event).next);
            }
            if (rule.event == E::PhaseDue) {
                EXPECT_TRUE(ZelAudioTestOfMicrophone(step.next));
                EXPECT_NE(step.next, state);
            }
            // Entering a phase of the microphone test is told, and recording starts empty.
            EXPECT_EQ(step.action == A::Record, step.next == S::MicrophoneRecording);
            EXPECT_EQ(step.action == A::PlayBack, step.next == S::MicrophonePlayingBack);
            EXPECT_EQ(step.action == A::ChooseClip, rule.event == E::RingClip);
            EXPECT_EQ(step.action == A::Drain, rule.event == E::ClipEnded);
        }
    }
}

// Each mode the face can ask for names its event; any other value names none.
TEST(AudioTestStates, EachModeNamesItsRequest)
{
    const struct {
        uint32_t mode;
        bool names;
        E event;
    } cases[] = {
        {ZEL_AUDIO_TEST_STOP, true, E::Stop},
        {ZEL_AUDIO_TEST_CHECK_DEVICES, true, E::CheckDevices},
        {ZEL_AUDIO_TEST_SPEAKER, true, E::Speaker},
        {ZEL_AUDIO_TEST_MICROPHONE, true, E::Microphone},
        {ZEL_AUDIO_TEST_LEAVE_MICROPHONE, true, E::LeaveMicrophone},
        {ZEL_AUDIO_TEST_CALIBRATE, true, E::Calibrate},
        {ZEL_AUDIO_TEST_RING_CLIP, true, E::RingClip},
        {7, false, E::Stop},
        {0xFFFFFFFFu, false, E::Stop},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.mode);
        E event = E::Stop;
        EXPECT_EQ(ZelAudioTestRequestEvent(c.mode, &event), c.names);
        if (c.names) {
            EXPECT_EQ(event, c.event);
        }
    }
}

} // namespace
