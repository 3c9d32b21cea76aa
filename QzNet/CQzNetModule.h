#pragma once
// The network layer's module: start and end of the socket layer, the socket error texts
// and the one rule by which every socket failure is reported.
#include <cstdint>

#include "QzUtils/CQzModuleBase.h"
#include "QzNet/QzNetSocket.h"

// The network layer's framework module. The application creates one, makes it the
// process-wide net module, gives it the two tables below and starts it with Init.
class CQzNetModule : public CQzModuleBase
{
  public:
    using CQzModuleBase::Init;
    // Counts this user of the socket layer; true when it started.
    virtual bool Init();
    virtual void Term();
};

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

// The net module's error tables: no code map of its own (an empty one) and the socket
// error texts, each ended by 0.
extern const QzErrorCodeEntry g_qzNetErrorCodes[];
extern const QzErrorTextEntry g_qzNetErrorTexts[];
// The text of an id (the net module's table when one is set, else the built-in one), or null.
const char* QzNetErrorText(uint32_t id);

// Sends a trace line to the error sinks while tracing is on (a sink is loaded).
void QzNetTrace(const char* text);
void QzNetTrace(const char* text, uint32_t id);

// Reports the calling thread's last socket error with the text of textId, each "%s"
// replaced by the next of first and second. Level 6, on the calling thread's stack.
void QzReportSocketError(uint32_t textId, const char* first = nullptr, const char* second = nullptr);
