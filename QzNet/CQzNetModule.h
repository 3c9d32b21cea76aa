#pragma once
// The network layer's module: start and end of the socket layer, the socket error texts
// and the one rule by which every socket failure is reported.
#include <cstdint>

#include "QzNetSocket.h"

class CQzNetModule;

// Counts a user of the network layer; 0 on success.
int32_t QzNetInit();
// Uncounts a user; the last one stops the framework helpers again.
void QzNetExit();
int32_t QzNetUsers();

// The process-wide net module (null until the application sets it).
CQzNetModule* QzGetNetModule();
void QzSetNetModule(CQzNetModule* module);

// Text ids of the socket error texts.
enum : uint32_t {
    QZ_NET_TEXT_CREATE_TCP = 10,
    QZ_NET_TEXT_CREATE_UDP = 20,
    QZ_NET_TEXT_BIND = 30,
    QZ_NET_TEXT_CONNECT = 40,
    QZ_NET_TEXT_LISTEN = 50,
    QZ_NET_TEXT_ACCEPT = 60,
    QZ_NET_TEXT_SHUTDOWN = 70,
    QZ_NET_TEXT_CLOSE = 80,
    QZ_NET_TEXT_GET_OPTION = 90,
    QZ_NET_TEXT_SET_OPTION = 100,
    QZ_NET_TEXT_READ = 110,
    QZ_NET_TEXT_RECEIVE = 120,
    QZ_NET_TEXT_SEND = 130,
    QZ_NET_TEXT_SEND_TO = 140,
    QZ_NET_TEXT_LOCAL_ADDRESS = 150,
    QZ_NET_TEXT_REMOTE_ADDRESS = 160,
    QZ_NET_TEXT_BLOCKING = 170,
};

struct STQzNetErrorText {
    uint32_t id;
    const char* text;
};
// The text table, ended by id 0.
extern const STQzNetErrorText g_qzNetErrorTexts[];
// The text of an id, or null.
const char* QzNetErrorText(uint32_t id);

// Reports the calling thread's last socket error with the text of textId, each "%s"
// replaced by the next of first and second. Level 6, on the calling thread's stack.
void QzReportSocketError(uint32_t textId, const char* first = nullptr, const char* second = nullptr);
