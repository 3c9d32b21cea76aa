#pragma once
// Host look-up on the system resolver, without the framework's list type (the CQzDns
// helpers wrap these).
#include <cstdint>
#include <memory>
#include <vector>

#include "QzNet/CQzIPAddress.h"

// Addresses of "host[:port]" (a dotted text or a name), each with the port (the text's
// own port wins); an empty host gives the machine's own addresses. With randomise set,
// each address goes to the front or the back by a coin toss.
void QzLookupHost(const char* text, uint16_t port, bool randomise, std::vector<CQzIPAddress>& list);

// The first public address of the candidates, or their first private one (a loopback
// address as the last resort when no private one follows).
bool QzPickLocalAddress(const std::vector<CQzIPAddress>& candidates, CQzIPAddress& address, bool wantPublic);

// One name handed to the system resolver on the look-up module's worker thread, so the
// asking thread never waits for it: Poll reads whether the answer has come. The worker
// takes one name at a time; at most kMaxPending names wait or run, and a name beyond
// them is refused. Destroying or cancelling the look-up drops its answer.
class CQzBackgroundHostLookUp
{
  public:
    static constexpr size_t kMaxPending = 16;
    enum EState { Idle, Waiting, Done };

    CQzBackgroundHostLookUp() = default;
    ~CQzBackgroundHostLookUp() { Cancel(); }
    CQzBackgroundHostLookUp(const CQzBackgroundHostLookUp&) = delete;
    CQzBackgroundHostLookUp& operator=(const CQzBackgroundHostLookUp&) = delete;

    // Queues "host[:port]" as QzLookupHost reads it; false when the queue is full or the
    // text is empty.
    bool Start(const char* text, uint16_t port);
    // Done with the addresses found (none when the resolver found nothing or the worker
    // was stopped), Waiting while the worker has it, Idle when nothing was started.
    EState Poll(std::vector<CQzIPAddress>& result);
    void Cancel();

    struct TRequest;
    struct TWorker;

  private:
    std::shared_ptr<TRequest> m_request;
};

// Ends the worker thread in its owner's shut-down phase: names still queued are dropped
// (their look-ups come Done without addresses). A worker inside the system resolver
// cannot be interrupted: it is let go, and ends by itself once the resolver returns.
// A later look-up starts a new worker.
void QzStopBackgroundHostLookUps();
