#include "services/ZelLanthorLogin.h"

namespace
{

using S = ELanthorLogin;
using E = ELanthorLoginEvent;
using A = ELanthorLoginAction;

struct Row {
    S state;
    E event;
    ZelLanthorLoginStep step;
};

constexpr Row kLoginTable[] = {
    {S::Idle, E::Connected, {S::HelloSent, A::SendHello}},
    {S::HelloSent, E::Version, {S::VersionReceived, A::TakeVersion}},
    {S::VersionReceived, E::Challenge, {S::ChallengeAnswered, A::AnswerChallenge}},
    {S::ChallengeAnswered, E::ChallengeReply, {S::ReadySent, A::CheckServerAndSendReady}},
    {S::ReadySent, E::Ready, {S::LoggedIn, A::StartSession}},
};

} // namespace

ZelLanthorLoginStep ZelLanthorLoginNext(ELanthorLogin state, ELanthorLoginEvent event)
{
    for (const Row& row : kLoginTable)
        if (row.state == state && row.event == event)
            return row.step;
    return {S::Idle, A::Reconnect};
}
