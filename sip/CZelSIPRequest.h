#pragma once
// One SIP transaction of a dialog: a client transaction for a request we send or a
// server transaction for a request we received. It decides, on every message and every
// timer pass, what to send: it resends with a doubling interval, times out, sends the
// ACK and the CANCEL of an INVITE and answers a CANCEL. Runs on the SIP thread only.
#include <cstdint>

#include "QzNet/CQzIPAddress.h"
#include "QzUtils/CQzList.h"
#include "QzUtils/CQzString.h"
#include "sip/CZelContact.h"
#include "sip/CZelSIPCommand.h"
#include "sip/CZelSIPMessage.h"
#include "sip/ZelSIPDigest.h"
#include "sip/ZelSIPTransactionStates.h"
#include "sip/CZelSIPURL.h"

class CZelSIPCall;
struct TZelSIPCallSettings;

enum ESIPRequestState : int32_t {
    SIPRequestClient = 1,
    SIPRequestCancelling = 3, // a client INVITE that must be cancelled
    SIPRequestServer = 4,
};

// How long a non-INVITE client transaction lives at most: the time its sends take
// until the interval reaches the time-out, plus the time-out.
uint64_t ZelSIPTransactionLifetime(uint64_t resendMs, uint64_t timeOutMs);
// The longest resend interval below the time-out (the interval once a provisional came).
uint64_t ZelSIPLongestResendInterval(uint64_t resendMs, uint64_t timeOutMs);

// What a request is refused for before its method is acted on: 420 for an extension it
// requires that we lack, 415 for an INVITE's body that is not SDP, 406 for an INVITE
// whose Accept leaves out SDP; 0 when none applies.
uint32_t ZelSIPRefusal(const CZelSIPMessage& request);

class CZelSIPRequest
{
  public:
    explicit CZelSIPRequest(CZelSIPCall& dialog);
    CZelSIPRequest(const CZelSIPRequest&) = delete;
    CZelSIPRequest& operator=(const CZelSIPRequest&) = delete;

    // A client transaction for an order of the dialog, with the dialog's parties, route
    // set and remote target as they stand; nonceCount counts the command's nonce.
    void StartClient(uint32_t cseq, int32_t method, const CZelSIPCommand& command, uint32_t nonceCount);
    // A server transaction for a request that came from an address.
    void StartServer(const CZelSIPMessage& request, const CQzIPAddress& from);
    // Another fork's 2xx to our INVITE: this transaction acknowledges it in that fork's
    // dialog at once.
    void AcknowledgeFork(const CZelSIPRequest& invite, const CZelSIPMessage& response,
                         const CQzIPAddress& from, uint64_t now);
    // The acknowledged fork is ended: the transaction becomes its BYE.
    void EndFork(uint32_t cseq);

    // Server: the final status the owner chose for an open INVITE, with the order that
    // chose it (a redirect's Contact is its first URL); sent on the next timer pass.
    void Decide(uint32_t status, const CZelSIPCommand& command);
    // Server: the status that refuses a request already answered 2xx (an offer we cannot
    // take), with its own reason phrase.
    void Refuse(uint32_t status);
    // A server transaction's answer, decided by the owner while the request is reported
    // (a REFER): sent at once.
    void Answer(uint32_t status) { AnswerNow(status, false); }
    // One answer and no more: for a request no dialog keeps.
    void AnswerOnce(uint32_t status, uint64_t now);
    // Client INVITE: the order (a BYE) that cancels it; the CANCEL goes on the next pass.
    void Cancel(const CZelSIPCommand& bye);
    // The reason phrase of the status, unless the answer brought one.
    void NameReason();

    void OnMessage(CZelSIPMessage& message, const CQzIPAddress& from);
    void OnTimer(uint64_t now);

    bool IsClient() const { return m_state >= SIPRequestClient && m_state <= SIPRequestCancelling; }
    bool IsServer() const { return m_state == SIPRequestServer; }
    bool IsCancelling() const { return m_state == SIPRequestCancelling; }
    ESIPTransactionState TransactionState() const { return m_transactionState; }
    bool IsFinal() const
    {
        return m_transactionState != ESIPTransactionState::Calling &&
               m_transactionState != ESIPTransactionState::Trying &&
               m_transactionState != ESIPTransactionState::Proceeding &&
               m_transactionState != ESIPTransactionState::Cancelled;
    }
    bool IsProvisional() const
    {
        return m_transactionState == ESIPTransactionState::Proceeding ||
               m_transactionState == ESIPTransactionState::Cancelled;
    }
    // Server INVITE: the final answer went and its ACK has neither come nor timed out.
    bool AwaitsAck() const
    {
        return IsServer() && m_method == SIPMethodInvite &&
               (m_transactionState == ESIPTransactionState::Completed ||
                m_transactionState == ESIPTransactionState::Accepted);
    }
    // Server INVITE: its 2xx was never acknowledged.
    bool AckTimedOut() const
    {
        return IsServer() && m_method == SIPMethodInvite &&
               m_transactionState == ESIPTransactionState::Terminated && m_status >= 200 && m_status <= 299;
    }
    // Nothing more will be sent or awaited: a final answer that needs no more resends.
    bool HasEnded() const;
    // A server transaction whose final answer went out long enough ago that neither a
    // resend of it nor a retransmission of the request is due any more.
    bool IsOver(uint64_t now) const;

    CZelSIPCall& Dialog() const { return *m_dialog; }
    uint32_t CSeq() const { return m_cseq; }
    int32_t Method() const { return m_method; }
    uint32_t Status() const { return m_status; }
    const CQzString& Reason() const { return m_reason; }
    // The SDP or other body of the request (server) or of the last answer (client).
    const CQzString& Body() const { return m_body; }
    const CZelSIPCommand& Command() const { return m_command; }
    // The remote party, as the request names it.
    const CZelContact& To() const { return m_to; }
    // The Contact of a 3xx answer.
    const CZelContact& RedirectContact() const { return m_redirectContact; }
    // The Replaces of an INVITE that came.
    const CZelSIPURL& Replaces() const { return m_replaces; }
    uint32_t MinExpires() const { return m_minExpires; }
    // When the request first went to its current destination; 0 = never.
    uint64_t FirstSend() const { return m_firstSend; }
    // An INVITE that only got a refusal for crossing another (or a duplicate): it took
    // no part in the call.
    bool IsRejectedDuplicate() const { return m_rejectedDuplicate; }
    // The BYE that ends another fork's dialog: neither reported nor counted by the
    // command logic.
    bool IsFork() const { return m_fork; }
    // Client: a challenge was answered by a new transaction with credentials.
    bool AnsweredChallenge() const { return m_answeredChallenge; }
    // Client: the credentials the request goes out with (none when both flags are off),
    // and their nonce count.
    TZelDigestCredentials Credentials() const
    {
        return {m_useAuthorization,
                m_useProxyAuthorization,
                {m_realm, m_nonce, m_opaque, m_qop, m_algorithm},
                m_proxyDigest};
    }
    uint32_t NonceCount() const { return m_nonceCount; }
    // Client: where the request last went.
    const CQzIPAddress& SentTo() const { return m_sentTo; }

  private:
    ESIPTransactionKind Kind() const;
    // Starts the transaction in the first state of its kind, once its role and method
    // are set.
    void Begin();
    // The status we chose (server) or that a transaction built by the dialog has; moves
    // the state as the answer does. Sending is left to the next timer pass.
    void SetStatus(uint32_t status);
    void ResetTimers();
    void MarkSent(uint64_t now);
    bool IsResendDue(uint64_t now) const;
    bool IsTimedOut(uint64_t now, bool bye) const;
    const TZelSIPCallSettings& Settings() const;
    // Our message of this state has not gone out since the state changed (the timers
    // were reset).
    bool Due() const { return m_lastSend == 0; }
    // Moves the state on the event; returns what to do.
    ESIPTransactionAction Fire(ESIPTransactionEvent event);
    void Do(ESIPTransactionAction action, uint64_t now);
    // The event the clocks give now, if any.
    bool TimerEvent(uint64_t now, ESIPTransactionEvent& event) const;
    void AfterSend();
    void ClientReceive(CZelSIPMessage& response, const CQzIPAddress& from);
    void ServerReceive(CZelSIPMessage& request, const CQzIPAddress& from);
    void ServerReceiveInvite(uint64_t now);
    // Another INVITE of the dialog is under way: 491 or 500 with Retry-After (glare).
    bool RefuseCrossingInvite();
    void OnChallenge(CZelSIPMessage& response);
    bool MayAnswer(const TZelDigestChallenge& challenge, CQzString& failure) const;
    void ReissueBye();
    void TakeAnswer(CZelSIPMessage& response, uint64_t now);
    void TimeOut(uint64_t now);
    void Send(uint64_t now);
    void Report();
    void AnswerNow(uint32_t status, bool report);
    // Build and send the request (client) or the response (server); both end with
    // MarkSent.
    void SendRequest(uint64_t now);
    void SendResponse(uint64_t now);
    // False when nothing could be sent.
    bool SendOneResponse(uint32_t status, int32_t cseqMethod);
    // Where the request goes; false while a host name it needs is being looked up
    // (nothing is sent then, and the next timer pass asks again).
    bool ChooseRequestDestination(CQzIPAddress& address) const;
    // Responses go back to the request's source address: to the top Via's port (5060
    // when it has none), or to the source port when the Via has "rport", when there is
    // no Via, or when the account dials directly.
    CQzIPAddress ChooseResponseDestination() const;

    CZelSIPCall* m_dialog; // the owner; never null
    uint32_t m_cseq = 0;
    ESIPRequestState m_state = SIPRequestClient;
    int32_t m_method = SIPMethodInvite;
    CQzString m_methodText;
    uint32_t m_status = 0;
    CZelContact m_to; // remote party
    // Client: the To of the request's first send, which its CANCEL repeats.
    CZelContact m_requestTo;
    CZelContact m_from; // local party
    CQzList<CZelSIPURL> m_viaList;
    // A server transaction's request headers as they came, for its answers to copy.
    TZelSIPEcho m_echo;
    bool m_echoToHasTag = false;
    CQzList<CZelContact> m_routeSet;
    CZelContact m_remoteTarget;
    CZelContact m_redirectContact;
    // A dialog-opening INVITE: the URI as dialled, the Request-URI while there is no
    // remote target.
    CZelSIPURL m_dialledURI;
    CQzIPAddress m_peerAddress;
    // Server: the local address the request came to (null: unknown); answers leave from it.
    CQzIPAddress m_arrival;
    CQzIPAddress m_sentTo; // client: where the request last went
    CQzString m_body;
    uint64_t m_lastSend = 0;
    uint64_t m_resendInterval = 0;
    uint64_t m_lastReceive = 0;
    uint64_t m_firstSend = 0; // first send to the current destination
    // Server: when the final answer was first sent. Its retransmissions, and those of
    // the request, end a transaction's life after it (they never prolong it).
    uint64_t m_finalSent = 0;
    bool m_useAuthorization = false;
    bool m_useProxyAuthorization = false;
    CQzString m_realm;
    CQzString m_nonce;
    CQzString m_opaque;
    CQzString m_qop;
    CQzString m_algorithm;
    TZelDigestValues m_proxyDigest; // see CZelSIPCommand
    uint32_t m_nonceCount = 0;
    uint32_t m_minExpires = 0; // of a 423 answer
    CZelSIPCommand m_command;
    CQzString m_reason;
    CQzString m_branch;
    CQzString m_ackBranch;
    CZelSIPURL m_replaces;
    bool m_rejectedDuplicate = false;
    bool m_cancelled = false; // its 487 answers a CANCEL too
    bool m_answeredChallenge = false;
    // Server: the Retry-After of a 500 (seconds), the option tags a 420 names.
    uint32_t m_retryAfter = 0;
    CQzString m_unsupported;
    // REGISTER: the Contact we bound, whose expiry in the answer governs.
    CZelSIPURL m_boundContact;
    bool m_fork = false;
    ESIPTransactionState m_transactionState = ESIPTransactionState::Calling;
};
