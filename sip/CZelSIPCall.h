#pragma once
// One SIP dialog (or one registration binding): everything that shares a Call-ID. It
// keeps the dialog state (parties with their tags, CSeq, route set, remote target),
// chooses where requests go, turns the orders of the line logic into client
// transactions one at a time and hands every transaction result to its owner. Runs on
// the SIP thread only; there are no locks.
#include <cstdint>
#include <list>
#include <memory>
#include <string>

#include "QzNet/CQzIPAddress.h"
#include "QzUtils/CQzList.h"
#include "QzUtils/CQzString.h"
#include "sip/CZelContact.h"
#include "sip/CZelSIPCommand.h"
#include "sip/CZelSIPMessage.h"
#include "sip/CZelSIPRequest.h"
#include "sip/IZelSIPCallOwner.h"

class CZelSIPCall
{
  public:
    // How long a dialog that is done stays for late retransmissions after its last
    // received message.
    static constexpr uint64_t kLingerMs = 10000;
    static constexpr uint64_t kHousekeepingMs = 2000;
    static constexpr uint64_t kEndingGraceMs = 5000;
    // Transactions a dialog without a call (no line holds its Call-ID) keeps at most: a
    // request beyond them is refused without keeping one.
    static constexpr uint32_t kMaxRequestsWithoutCall = 4;
    // A re-INVITE refused with 491 goes again after a random wait: 2.1 to 4 s for the
    // side that chose the Call-ID, up to 2 s for the other; this many times at most.
    static constexpr uint32_t kMaxPendingRetries = 3;

    // resolve false leaves the destination list empty (an answer that keeps no dialog).
    CZelSIPCall(IZelSIPCallOwner* owner, uint32_t accountId, const CQzString& callId, bool resolve = true);
    CZelSIPCall(const CZelSIPCall&) = delete;
    CZelSIPCall& operator=(const CZelSIPCall&) = delete;
    ~CZelSIPCall();

    // The destinations of the account's requests, from its outbound proxy or proxy;
    // none yet while a look-up they depend on runs (see AwaitsDestinations).
    void ResolveDestinations();
    // Whether the destinations still wait for a look-up; asks it again first.
    bool AwaitsDestinations();

    // The only entry for orders; the command is copied.
    void ExecuteCommand(const CZelSIPCommand& command);
    void OnMessage(CZelSIPMessage& message, const CQzIPAddress& from);
    void OnTimer(uint64_t now, bool housekeeping);
    void OnRequestResult(CZelSIPRequest& request);
    // Terminated, or every transaction ended with no order waiting and no line or
    // registration holding the Call-ID; and no message for kLingerMs.
    bool IsFinished(uint64_t now) const;
    // Nothing to send, await or do, and no line or registration holds the Call-ID: only
    // late retransmissions to absorb.
    bool IsDone() const;

    // Answers a request that keeps no dialog with the status given, as a server
    // transaction of this (transient) dialog would.
    void AnswerStateless(CZelSIPMessage& request, const CQzIPAddress& from, uint32_t status);
    // The answer a dialog gives a request that belongs to none of its own, keeping none.
    void AnswerOutsideDialog(CZelSIPMessage& request, const CQzIPAddress& from);
    // Answers a request with the status given, as a server transaction of this dialog
    // would, and keeps nothing of it.
    void AnswerWithoutKeeping(CZelSIPMessage& request, const CQzIPAddress& from, uint32_t status);

    IZelSIPCallOwner& Owner() const { return *m_owner; }
    // The transactions, oldest first.
    using TRequests = std::list<std::unique_ptr<CZelSIPRequest>>;
    const TRequests& Requests() const { return m_requests; }
    const CQzList<CZelSIPCommand>& Commands() const { return m_commands; }
    // A dialog-opening INVITE of ours without a final status.
    bool HasPendingOpeningInvite() const;
    // The address is one of the account's proxies.
    bool IsAccountProxy(const CQzIPAddress& address) const;
    // An incoming INVITE not answered finally yet.
    bool HasOpenIncomingInvite() const { return OpenIncomingInvite() != nullptr; }
    // Refuses the open incoming INVITE with a final status of 300 or more (a redirect
    // takes its Contact from the command's first URL); the dialog ends. False when no
    // INVITE is open.
    bool RefuseOpenInvite(uint32_t status, const CZelSIPCommand& command = CZelSIPCommand());
    // Another fork's 2xx to our INVITE: ACK in that fork's dialog and, the first time,
    // a BYE.
    void EndFork(const CZelSIPRequest& invite, const CZelSIPMessage& response, const CQzIPAddress& from);
    static constexpr uint32_t kMaxEndedForks = 8;
    // A new call is placed in the dialog: whom it was with is forgotten.
    void ForgetRemoteParty() { m_remoteParty.Clear(); }
    // A re-INVITE refused with 491 waits to go again.
    bool IsRetryPending() const { return m_retryAt != 0; }

    uint32_t AccountId() const { return m_accountId; }
    const CQzString& CallId() const { return m_callId; }
    const CZelContact& RemoteParty() const { return m_remoteParty; }
    const CZelContact& LocalParty() const { return m_localParty; }
    const CQzList<CZelContact>& RouteSet() const { return m_routeSet; }
    const CZelContact& RemoteTarget() const { return m_remoteTarget; }
    bool IsTerminated() const { return m_terminated; }
    // An INVITE of the dialog, ours or the peer's, was answered 2xx: the call stood at
    // some time, whether or not that transaction is still kept. A later refused INVITE
    // leaves the session as it was.
    bool IsConfirmed() const { return m_confirmed; }

    // The local address (IP only) the dialog's INVITE came to, or the first answer to our
    // INVITE came to; null while unknown. The dialog's requests leave from it and name it.
    const CQzIPAddress& LocalAddress() const { return m_localAddress; }
    // Who opened the dialog's call, as the flood guard counts it (empty: we did).
    const std::string& FloodSource() const { return m_floodSource; }
    void SetFloodSource(const std::string& source) { m_floodSource = source; }

    // The destination the dialog's first answer or request fixed; null until then.
    const CQzIPAddress& Destination() const { return m_destination; }
    // Where the dialog's requests go now: the fixed destination, else the first of the
    // account's; null when there is none.
    CQzIPAddress CurrentDestination() const;
    // Nothing fixed the destination and another address waits after the first.
    bool CanFailOver() const { return m_destination.IsNull() && m_destinations.GetCount() > 1; }
    // The first message of the peer fixes the destination (when none is yet): the
    // address it came from when that is one of the account's, else the first of them. A
    // null address fixes the first.
    void FixDestination(const CQzIPAddress& from = CQzIPAddress());
    // The first address did not answer and others wait: the next one is tried.
    void FailOver();
    // No address answered: unless one was fixed, the first is dropped and the list is
    // made again from the account's settings.
    void GiveUpDestination();

    // A request that came for no account of a dialog: the account the owner finds for it.
    void ChooseAccount(const CZelSIPMessage& request, const CQzIPAddress& from);
    // Our tag, made the first time it is needed.
    void EnsureLocalTag();
    // The 2xx of our INVITE: its parties and remote target (when it names one) become the
    // dialog's, and so does its route set unless an earlier 2xx fixed one.
    void TakeInviteAnswer(const CQzList<CZelContact>& routeSet, const CZelContact& remoteTarget,
                          const CZelContact& remoteParty, const CZelContact& localParty);
    // A 2xx crossed our CANCEL: the call stands at the peer until our BYE ends it.
    void Reopen() { m_terminated = false; }
    // The dialog is ending and a transaction still waits on a provisional answer: the
    // first pass that sees it starts the grace clock; true once kEndingGraceMs went by
    // (the clock starts again for the next).
    bool EndingGraceOver(uint64_t now);

  private:
    void InitMembers();
    void Clear();
    CZelSIPRequest* OpenIncomingInvite() const;
    void AnswerOpenInvite(CZelSIPRequest& open, uint32_t status, const CZelSIPCommand& command);
    void ProcessCommands();
    void StartClientRequest();
    // serverOnly leaves client transactions to the housekeeping pass.
    void RemoveFinishedRequests(uint64_t now, bool serverOnly);
    // A server transaction for a request, not yet kept.
    std::unique_ptr<CZelSIPRequest> NewServerRequest(const CZelSIPMessage& request, const CQzIPAddress& from);
    CZelSIPRequest& Keep(std::unique_ptr<CZelSIPRequest> request);
    CZelSIPRequest* NewestUnflagged() const;
    bool BelongsToDialog(const CZelSIPMessage& request, bool matchedTransaction) const;
    // The address the message in hand came to becomes the dialog's, unless it has one.
    void NoteLocalAddress();
    void ScheduleRetry(const CZelSIPRequest& refused);

    TRequests m_requests;
    CQzList<CZelSIPCommand> m_commands; // oldest first
    CZelSIPCommand m_retry;             // the re-INVITE refused with 491
    uint64_t m_retryAt = 0;             // when it goes again; 0 = none waits
    uint32_t m_retries = 0;             // 491s in a row
    CQzList<CQzString> m_endedForks;    // To tags of the forks sent a BYE

    IZelSIPCallOwner* m_owner;
    uint32_t m_accountId = kZelNoAccount;
    bool m_ending = false;
    bool m_terminated = false;
    bool m_confirmed = false;
    uint64_t m_lastActivity = 0;
    uint64_t m_lastHousekeeping = 0;
    uint64_t m_endingClock = 0;
    CQzString m_callId;
    CZelContact m_remoteParty;
    CZelContact m_localParty;
    uint32_t m_nextCSeq = 1;
    uint32_t m_lastRemoteCSeq = 4294967295u;
    CQzIPAddress m_destination;
    CQzIPAddress m_localAddress;
    std::string m_floodSource;
    CQzList<CQzIPAddress> m_destinations;
    // The account's look-ups run: m_destinations is made when they settle.
    bool m_destinationsPending = false;
    CQzList<CZelContact> m_routeSet;
    CZelContact m_remoteTarget;
    // We chose the Call-ID (our INVITE opened the dialog).
    bool m_ownsCallId = false;
};
