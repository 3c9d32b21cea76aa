#pragma once
// The relay login: its states, the events that move it and the one table of its steps.
#include <cstdint>

// The states advance only in this order; anything out of order goes back to Idle.
enum class ELanthorLogin : uint32_t {
    Idle,              // no connection, or an attempt pending
    HelloSent,         // connected, Version and Hello sent
    VersionReceived,   // the server's Version came
    ChallengeAnswered, // the server's Challenge answered
    ReadySent,         // the server proved it knows the password; Ready sent
    LoggedIn,          // the server's Ready came: ports, packets and pings run
};

enum class ELanthorLoginEvent {
    Connected,      // the TCP connection is up
    Version,        // the server's Version (2)
    Challenge,      // the server's Challenge (300)
    ChallengeReply, // the server's ChallengeReply (100)
    Ready,          // the server's Ready (301)
};

enum class ELanthorLoginAction {
    Reconnect,               // out of order: end the connection, try the next server
    SendHello,               // send Version and Hello
    TakeVersion,             // keep the server's protocol version
    AnswerChallenge,         // prove the password, offer a session key
    CheckServerAndSendReady, // check the server's proof, take its key, send Ready
    StartSession,            // take the session, tell the SIP component
};

struct ZelLanthorLoginStep {
    ELanthorLogin next;
    ELanthorLoginAction action;
};

// The step for event in state; a pair the table does not hold is out of order.
ZelLanthorLoginStep ZelLanthorLoginNext(ELanthorLogin state, ELanthorLoginEvent event);
