// The line table against every (state, event) pair: the moves the requests, the timer
// passes and the results of the transactions make, the stays, and every other pair refused.
#include <gtest/gtest.h>

#include <map>
#include <set>
#include <utility>
#include <vector>

#include "sip/ZelSIPLineStates.h"

namespace
{

using E = EZelLineEvent;
using A = EZelLineAction;

constexpr ELineState kEveryState[] = {
    LineFree,       LineDialTone,         LineDigits,         LineIncomingStarting, LineIncomingReady,
    LineRinging,    LineOutgoingStarting, LineOutgoingReady,  LineConnecting,       LineTrying,
    LineEarlyMedia, LineRemoteRinging,    LineBeingForwarded, LineQueued,           LineAnswering,
    LineResuming,   LineConnected,        LinePlacingOnHold,  LineOnHold,           LineToVoiceMail,
    LineBusy,       LineReorder,          LineIgnored,        LineHangingUp,        LineReleased,
};

constexpr E kEveryEvent[] = {
    E::OffHook,      E::DigitsEntered, E::DigitsCleared, E::Dial,
    E::IncomingCall, E::MediaReady,    E::RingStart,     E::AnnouncementPlayed,
    E::Trying,       E::EarlyMedia,    E::RemoteRinging, E::BeingForwarded,
    E::Queued,       E::Answer,        E::Accepted,      E::Answered,
    E::Hold,         E::HoldAccepted,  E::Resume,        E::ReinviteRefused,
    E::ToVoiceMail,  E::Ignore,        E::HangUp,        E::Failed,
    E::Release,
};

struct TMove {
    std::vector<ELineState> from;
    E event;
    ELineState to;
};

const std::vector<ELineState> kIdle{LineFree, LineDialTone, LineDigits};
const std::vector<ELineState> kUnanswered{LineIncomingStarting, LineIncomingReady, LineRinging};
const std::vector<ELineState> kCallProgress{LineConnecting,     LineTrying, LineEarlyMedia, LineRemoteRinging,
                                            LineBeingForwarded, LineQueued, LineResuming};

std::vector<ELineState> Join(std::vector<std::vector<ELineState>> groups)
{
    std::vector<ELineState> all;
    for (const auto& group : groups)
        all.insert(all.end(), group.begin(), group.end());
    return all;
}

// What each request, timer pass and result does to a line, state by state.
const std::vector<TMove>& Moves()
{
    static const std::vector<TMove> moves = {
        // A line selected or called on without a record: a new one, off hook.
        {{LineFree}, E::OffHook, LineDialTone},
        // Digits dialled on a live, idle line.
        {kIdle, E::DigitsEntered, LineDigits},
        {kIdle, E::DigitsCleared, LineDialTone},
        // A call placed on an idle line.
        {kIdle, E::Dial, LineOutgoingStarting},
        // A new INVITE on a new record.
        {{LineFree}, E::IncomingCall, LineIncomingStarting},
        // The RTP manager's ports: 3 to 4, 6 to 7.
        {{LineIncomingStarting}, E::MediaReady, LineIncomingReady},
        {{LineOutgoingStarting}, E::MediaReady, LineOutgoingReady},
        // The line timer pass in state 4.
        {{LineIncomingReady}, E::RingStart, LineRinging},
        // The announcement in state 7: the INVITE goes.
        {{LineOutgoingReady}, E::AnnouncementPlayed, LineConnecting},
        // Provisional answers to a dialog-opening INVITE in states 8 to 13 and 15.
        {kCallProgress, E::Trying, LineTrying},
        {kCallProgress, E::RemoteRinging, LineRemoteRinging},
        {kCallProgress, E::BeingForwarded, LineBeingForwarded},
        {kCallProgress, E::Queued, LineQueued},
        {kCallProgress, E::EarlyMedia, LineEarlyMedia},
        // A 2xx to our INVITE or our resume; to our hold.
        {kCallProgress, E::Accepted, LineConnected},
        {{LinePlacingOnHold}, E::HoldAccepted, LineOnHold},
        // Our 200 to the peer's INVITE: connected from 5 or 14; in a call the line stays.
        {{LineRinging, LineAnswering}, E::Answered, LineConnected},
        {{LineResuming}, E::Answered, LineResuming},
        {{LineConnected}, E::Answered, LineConnected},
        {{LinePlacingOnHold}, E::Answered, LinePlacingOnHold},
        {{LineOnHold}, E::Answered, LineOnHold},
        // The selected line in 5 is answered, in 18 resumed; a connected line that lost
        // the selection goes on hold.
        {{LineRinging}, E::Answer, LineAnswering},
        {{LineOnHold}, E::Resume, LineResuming},
        {{LineConnected}, E::Hold, LinePlacingOnHold},
        // A refused hold or resume: the session as it was.
        {{LinePlacingOnHold}, E::ReinviteRefused, LineConnected},
        {{LineResuming}, E::ReinviteRefused, LineOnHold},
        // Voice mail and refusal, for a line in 3, 4 or 5.
        {kUnanswered, E::ToVoiceMail, LineToVoiceMail},
        {kUnanswered, E::Ignore, LineIgnored},
        // A final failure of the call: reorder.
        {Join({kUnanswered, kCallProgress, {LineAnswering}}), E::Failed, LineReorder},
        // Hang-up: 0, 1, 2, 6, 7, 20, 21 are released at once; 3 to 5 and 8 to 19 hang
        // up; 22, 23 and a released line stay.
        {Join({kIdle, {LineOutgoingStarting, LineOutgoingReady, LineBusy, LineReorder}}), E::HangUp,
         LineReleased},
        {Join({kUnanswered,
               kCallProgress,
               {LineAnswering, LineConnected, LinePlacingOnHold, LineOnHold, LineToVoiceMail}}),
         E::HangUp, LineHangingUp},
        {{LineIgnored}, E::HangUp, LineIgnored},
        {{LineHangingUp}, E::HangUp, LineHangingUp},
        {{LineReleased}, E::HangUp, LineReleased},
        // The release, from any state; a released line stays released.
        {Join({kIdle,
               kUnanswered,
               kCallProgress,
               {LineOutgoingStarting, LineOutgoingReady, LineAnswering, LineConnected, LinePlacingOnHold,
                LineOnHold, LineToVoiceMail, LineBusy, LineReorder, LineIgnored, LineHangingUp,
                LineReleased}}),
         E::Release, LineReleased},
    };
    return moves;
}

// What entering each state does besides the announcements.
A EntryAction(ELineState state)
{
    static const std::map<ELineState, A> kEntry = {
        {LineFree, A::StopMedia},
        {LineDialTone, A::StopMedia},
        {LineDigits, A::StopMedia},
        {LineBusy, A::StopMedia},
        {LineReorder, A::StopMedia},
        {LineIncomingStarting, A::StartMedia},
        {LineOutgoingStarting, A::StartMedia},
        {LineIncomingReady, A::StopCodec},
        {LineRinging, A::StopCodec},
        {LineOutgoingReady, A::StopCodec},
        {LineOnHold, A::StopCodec},
        {LineConnecting, A::Invite},
        {LineTrying, A::Listen},
        {LineRemoteRinging, A::Listen},
        {LineBeingForwarded, A::Listen},
        {LineQueued, A::Listen},
        {LineEarlyMedia, A::Talk},
        {LineConnected, A::Talk},
        {LineAnswering, A::SendAnswer},
        {LineResuming, A::SendResume},
        {LinePlacingOnHold, A::SendHold},
        {LineToVoiceMail, A::Redirect},
        {LineIgnored, A::Refuse},
        {LineHangingUp, A::EndCall},
        {LineReleased, A::Release},
    };
    return kEntry.at(state);
}

} // namespace

TEST(LineTable, EveryStateTakesTheEventsOfItsCallsAndRefusesEveryOther)
{
    std::map<std::pair<ELineState, E>, ELineState> expected;
    for (const TMove& move : Moves()) {
        for (const ELineState from : move.from)
            ASSERT_TRUE(expected.emplace(std::make_pair(from, move.event), move.to).second)
                << ZelLineStateName(from) << " " << ZelLineEventName(move.event) << " twice";
    }
    for (const ELineState state : kEveryState) {
        for (const E event : kEveryEvent) {
            SCOPED_TRACE(std::string(ZelLineStateName(state)) + " on " + ZelLineEventName(event));
            const TZelLineStep step = ZelLineStep(state, event);
            const auto move = expected.find({state, event});
            if (move == expected.end()) {
                EXPECT_FALSE(step.taken);
                EXPECT_EQ(step.next, state);
                EXPECT_EQ(step.action, A::None);
                continue;
            }
            EXPECT_TRUE(step.taken);
            EXPECT_EQ(ZelLineStateName(step.next), std::string(ZelLineStateName(move->second)));
            // A stay does nothing; a change does what entering its state does.
            EXPECT_EQ(step.action, step.next == state ? A::None : EntryAction(step.next));
        }
    }
}

TEST(LineTable, EveryStateAndEventHasAName)
{
    std::set<std::string> names;
    for (const ELineState state : kEveryState)
        EXPECT_TRUE(names.insert(ZelLineStateName(state)).second) << static_cast<uint32_t>(state);
    for (const E event : kEveryEvent)
        EXPECT_TRUE(names.insert(std::string("event ") + ZelLineEventName(event)).second)
            << static_cast<uint32_t>(event);
    EXPECT_EQ(names.count(""), 0u);
    EXPECT_EQ(names.count("event "), 0u);
}
