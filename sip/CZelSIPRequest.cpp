#include "sip/CZelSIPRequest.h"

#include <strings.h>

#include <algorithm>
#include <string>

#include "QzUtils/QzUtilsHelpers.h"
#include "sip/CZelSIPCall.h"
#include "sip/ZelSIPBuild.h"
#include "sip/ZelSIPDigest.h"

namespace
{

bool IsSuccess(uint32_t status)
{
    return status >= 200 && status <= 299;
}

ESIPTransactionEvent AnswerEvent(uint32_t status)
{
    if (status < 200)
        return ESIPTransactionEvent::Provisional;
    return IsSuccess(status) ? ESIPTransactionEvent::Success : ESIPTransactionEvent::Failure;
}

// A "stale" challenge is answered with its new nonce this many times per request.
constexpr uint32_t kMaxStaleAnswers = 2;

// The option tags of a Require value that we do not support, joined by ", ". The one
// extension we have is Replaces.
CQzString UnsupportedOptions(const CQzString& require)
{
    std::string out;
    const std::string text = require.GetString();
    size_t start = 0;
    while (start <= text.size()) {
        size_t end = text.find(',', start);
        if (end == std::string::npos)
            end = text.size();
        const size_t first = text.find_first_not_of(" \t", start);
        std::string tag;
        if (first != std::string::npos && first < end) {
            const size_t last = text.find_last_not_of(" \t", end - 1);
            tag = text.substr(first, last - first + 1);
        }
        if (!tag.empty() && strcasecmp(tag.c_str(), "replaces") != 0)
            out += (out.empty() ? "" : ", ") + tag;
        start = end + 1;
    }
    return CQzString(out.c_str());
}

// The Contact of a REGISTER's answer that is the binding we asked for: same user, host
// (case-blind) and port.
const CZelContact* FindBinding(const CZelSIPMessage& response, const CZelSIPURL& bound)
{
    auto port = [](const CZelSIPURL& url) {
        return url.GetPort().IsEmpty() ? CQzString("5060") : url.GetPort();
    };
    for (const CZelContact* contact : response.m_contacts) {
        const CZelSIPURL& url = contact->m_url;
        if (url.GetUser().Compare(bound.GetUser()) == 0 &&
            url.GetHost().Compare(bound.GetHost(), true) == 0 && port(url).Compare(port(bound)) == 0)
            return contact;
    }
    return nullptr;
}

} // namespace

uint32_t ZelSIPRefusal(const CZelSIPMessage& request)
{
    if (request.m_method == SIPMethodAck || request.m_method == SIPMethodCancel)
        return 0;
    // An extension it requires that we do not have (RFC 3261 8.2.2.3).
    if (!UnsupportedOptions(request.m_require).IsEmpty())
        return 420;
    if (request.m_method == SIPMethodInvite) {
        // A body we cannot read (8.2.3), or an answer the caller could not read (21.4.7).
        if (!request.m_body.IsEmpty() && request.m_otherContentType)
            return 415;
        if (!request.m_acceptsSDP)
            return 406;
    }
    return 0;
}

uint64_t ZelSIPTransactionLifetime(uint64_t resendMs, uint64_t timeOutMs)
{
    uint64_t total = 0;
    if (resendMs != 0) {
        for (uint64_t interval = resendMs; interval < timeOutMs; interval *= 2)
            total += interval;
    }
    return total + timeOutMs;
}

uint64_t ZelSIPLongestResendInterval(uint64_t resendMs, uint64_t timeOutMs)
{
    if (resendMs == 0 || resendMs >= timeOutMs)
        return resendMs;
    uint64_t interval = resendMs;
    while (interval * 2 < timeOutMs)
        interval *= 2;
    return interval;
}

CZelSIPRequest::CZelSIPRequest(CZelSIPCall& dialog)
    : m_dialog(&dialog), m_branch(ZelNewBranch()), m_ackBranch(ZelNewBranch()),
      m_transactionState(ZelSIPTransactionStart(ESIPTransactionKind::ClientInvite))
{
}

void CZelSIPRequest::Begin()
{
    m_transactionState = ZelSIPTransactionStart(Kind());
}

void CZelSIPRequest::StartClient(uint32_t cseq, int32_t method, const CZelSIPCommand& command,
                                 uint32_t nonceCount)
{
    const CZelSIPCall& dialog = *m_dialog;
    m_cseq = cseq;
    m_state = SIPRequestClient;
    m_method = method;
    Begin();
    m_command = command;
    // The Request-URI of the first INVITE is the URI as dialled, port and all.
    if (command.m_kind == SIPCommandInvite)
        m_dialledURI = command.m_firstURL;
    m_to = dialog.RemoteParty();
    m_to.ClearPort();
    m_from = dialog.LocalParty();
    m_from.ClearPort();
    m_routeSet = dialog.RouteSet();
    m_remoteTarget = dialog.RemoteTarget();
    m_body = command.m_body;
    m_useAuthorization = command.m_useAuthorization;
    m_useProxyAuthorization = command.m_useProxyAuthorization;
    m_realm = command.m_realm;
    m_nonce = command.m_nonce;
    m_opaque = command.m_opaque;
    m_qop = command.m_qop;
    m_algorithm = command.m_algorithm;
    m_proxyDigest = command.m_proxyDigest;
    m_nonceCount = nonceCount;
}

void CZelSIPRequest::StartServer(const CZelSIPMessage& message, const CQzIPAddress& from)
{
    const CZelSIPCall& dialog = *m_dialog;
    m_cseq = message.m_cseq < 0 ? 0 : static_cast<uint32_t>(message.m_cseq);
    m_state = SIPRequestServer;
    m_method = message.m_method;
    m_arrival = dialog.Owner().ArrivalAddress();
    Begin();
    m_methodText = message.m_methodText;
    // Answers copy the request's From and To as they came; To gains our tag when it has none.
    m_to = message.From() != nullptr ? *message.From() : dialog.RemoteParty();
    m_from = message.To() != nullptr ? *message.To() : dialog.LocalParty();
    if (m_from.m_tag.IsEmpty())
        m_from.m_tag = dialog.LocalParty().m_tag;
    message.GetViaList(m_viaList);
    m_echo = message.m_echo;
    m_unsupported = UnsupportedOptions(message.m_require);
    m_echoToHasTag = (message.To() != nullptr && !message.To()->m_tag.IsEmpty()) || ZelEchoHasTag(m_echo.to);
    m_routeSet = dialog.RouteSet();
    m_remoteTarget = dialog.RemoteTarget();
    m_peerAddress = from;
    m_body = message.m_body;
    uint32_t expires = 0;
    if (message.m_expiresPresent)
        m_command.m_expires = message.m_expires;
    else if (message.GetContactExpires(expires))
        m_command.m_expires = expires;
    m_command.m_event = message.m_event;
    const TZelSubscriptionState& state = message.m_subscriptionState;
    if (state.present) {
        m_command.m_subscriptionState = state.state;
        m_command.m_subscriptionExpires = state.expiresText;
        m_command.m_subscriptionReason = state.reason;
    }
    if (message.ReferTo() != nullptr && !message.ReferTo()->m_url.IsEmpty()) {
        m_command.m_firstURL = message.ReferTo()->m_url;
    } else if (!message.m_also.IsEmpty()) {
        CZelContact also;
        const char* cursor = message.m_also.GetString();
        bool valid = false;
        if (also.Parse(cursor, valid) && valid)
            m_command.m_firstURL = also.m_url;
    }
}

void CZelSIPRequest::AcknowledgeFork(const CZelSIPRequest& invite, const CZelSIPMessage& response,
                                     const CQzIPAddress& from, uint64_t now)
{
    m_fork = true;
    m_cseq = invite.m_cseq;
    SetStatus(response.m_statusCode);
    m_to = *response.To();
    m_to.ClearPort();
    m_from = invite.m_from;
    CQzList<CZelContact> recordRoutes;
    response.GetRecordRouteList(recordRoutes);
    for (const CZelContact& route : recordRoutes)
        m_routeSet.AddHead(route);
    if (!response.m_contacts.IsEmpty())
        m_remoteTarget.m_url = response.GetFirstContactURL();
    m_peerAddress = from;
    SendRequest(now); // the ACK of its 2xx
}

void CZelSIPRequest::EndFork(uint32_t cseq)
{
    m_method = SIPMethodBye;
    m_status = 0;
    Begin();
    ResetTimers();
    m_firstSend = 0;
    m_cseq = cseq;
    m_command.m_kind = SIPCommandBye;
}

void CZelSIPRequest::Decide(uint32_t status, const CZelSIPCommand& command)
{
    SetStatus(status);
    m_reason.Empty();
    m_command = command;
    ResetTimers();
}

void CZelSIPRequest::Refuse(uint32_t status)
{
    SetStatus(status);
    m_reason.Empty();
}

void CZelSIPRequest::AnswerOnce(uint32_t status, uint64_t now)
{
    SetStatus(status);
    SendResponse(now);
}

void CZelSIPRequest::Cancel(const CZelSIPCommand& bye)
{
    m_command = bye;
    m_state = SIPRequestCancelling;
    ResetTimers();
}

void CZelSIPRequest::NameReason()
{
    if (m_reason.IsEmpty())
        m_reason = ZelSIPReasonPhrase(m_status);
}

ESIPTransactionKind CZelSIPRequest::Kind() const
{
    if (IsServer())
        return m_method == SIPMethodInvite ? ESIPTransactionKind::ServerInvite
                                           : ESIPTransactionKind::ServerNonInvite;
    if (m_state == SIPRequestCancelling)
        return ESIPTransactionKind::ClientCancelling;
    return m_method == SIPMethodInvite ? ESIPTransactionKind::ClientInvite
                                       : ESIPTransactionKind::ClientNonInvite;
}

ESIPTransactionAction CZelSIPRequest::Fire(ESIPTransactionEvent event)
{
    const TZelSIPTransactionStep step = ZelSIPTransactionStep(Kind(), m_transactionState, event);
    if (step.next != m_transactionState) {
        const std::string text = std::string("TRANSACTION ") + ZelSIPMethodName(m_method) + " " +
                                 std::to_string(m_cseq) + (IsClient() ? " client: " : " server: ") +
                                 ZelSIPTransactionStateName(m_transactionState) + " -> " +
                                 ZelSIPTransactionStateName(step.next) + " on " +
                                 ZelSIPTransactionEventName(event) + "\r\n\r\n";
        m_dialog->Owner().Trace(text.c_str());
    }
    m_transactionState = step.next;
    return step.action;
}

void CZelSIPRequest::SetStatus(uint32_t status)
{
    m_status = status;
    Fire(AnswerEvent(status));
}

const TZelSIPCallSettings& CZelSIPRequest::Settings() const
{
    return m_dialog->Owner().GetCallSettings();
}

bool CZelSIPRequest::HasEnded() const
{
    if (IsClient())
        return IsFinal() && (m_method != SIPMethodInvite || !Due()); // the ACK went out
    switch (m_transactionState) {
    case ESIPTransactionState::Trying:
        return true; // nothing to answer
    case ESIPTransactionState::Proceeding:
        return false;
    default:
        return !AwaitsAck();
    }
}

bool CZelSIPRequest::IsOver(uint64_t now) const
{
    const TZelSIPCallSettings& settings = Settings();
    return IsServer() && m_finalSent != 0 &&
           now > m_finalSent + ZelSIPTransactionLifetime(settings.resendMs, settings.timeOutMs);
}

void CZelSIPRequest::ResetTimers()
{
    m_lastSend = 0;
    m_resendInterval = 0;
}

void CZelSIPRequest::MarkSent(uint64_t now)
{
    m_lastSend = now;
    m_resendInterval = m_resendInterval == 0 ? Settings().resendMs : m_resendInterval * 2;
    if (m_firstSend == 0)
        m_firstSend = now;
}

bool CZelSIPRequest::IsResendDue(uint64_t now) const
{
    if (Due())
        return true;
    const uint64_t interval = m_resendInterval == 0 ? Settings().resendMs : m_resendInterval;
    return now > m_lastSend + interval;
}

bool CZelSIPRequest::IsTimedOut(uint64_t now, bool bye) const
{
    if (Due())
        return false;
    return now > m_lastSend + (bye ? Settings().byeTimeOutMs : Settings().timeOutMs);
}

void CZelSIPRequest::Report()
{
    m_dialog->OnRequestResult(*this);
}

void CZelSIPRequest::Send(uint64_t now)
{
    if (IsClient())
        SendRequest(now);
    else
        SendResponse(now);
}

void CZelSIPRequest::OnMessage(CZelSIPMessage& message, const CQzIPAddress& from)
{
    m_lastReceive = QzGetTickCount64();
    if (IsClient()) {
        if (!message.m_request)
            ClientReceive(message, from);
    } else if (message.m_request) {
        ServerReceive(message, from);
    }
}

void CZelSIPRequest::AnswerNow(uint32_t status, bool report)
{
    SetStatus(status);
    ResetTimers();
    if (report)
        Report();
    OnTimer(QzGetTickCount64());
}

void CZelSIPRequest::ServerReceive(CZelSIPMessage& request, const CQzIPAddress& from)
{
    const uint64_t now = QzGetTickCount64();
    CZelSIPCall& dialog = *m_dialog;
    dialog.FixDestination(from);
    m_peerAddress = from;
    switch (request.m_method) {
    case SIPMethodAck:
        if (!IsFinal())
            return;
        Fire(ESIPTransactionEvent::Ack);
        if (IsSuccess(m_status) && request.m_sdpBody && !request.m_body.IsEmpty()) {
            m_body = request.m_body;
            Report();
        }
        return;
    case SIPMethodCancel:
        // Too late to cancel, or nothing that a CANCEL ends: 200 and no effect.
        if (IsFinal() || m_method != SIPMethodInvite) {
            dialog.AnswerWithoutKeeping(request, from, 200);
            return;
        }
        m_cancelled = true;
        AnswerNow(487, true);
        return;
    default:
        break;
    }
    if (IsFinal()) {
        Do(Fire(ESIPTransactionEvent::Retransmission), now);
        return;
    }
    dialog.ChooseAccount(request, from);
    // An extension the request requires and we do not have: 420, and nothing else.
    m_unsupported = UnsupportedOptions(request.m_require);
    if (const uint32_t refusal = ZelSIPRefusal(request); refusal != 0) {
        m_rejectedDuplicate = request.m_method == SIPMethodInvite;
        AnswerNow(refusal, false);
        return;
    }
    switch (request.m_method) {
    case SIPMethodInvite:
        m_replaces = request.m_replaces;
        ServerReceiveInvite(now);
        return;
    case SIPMethodOptions:
        AnswerNow(200, false);
        return;
    case SIPMethodBye:
        // A dialog that ended before any INVITE of it succeeded (a cancelled call) is gone.
        if (dialog.IsTerminated() && !dialog.IsConfirmed()) {
            AnswerNow(481, false);
            return;
        }
        AnswerNow(200, true);
        // A BYE in the early dialog ends the INVITE not yet answered (RFC 3261 15.1.2).
        dialog.RefuseOpenInvite(487);
        return;
    case SIPMethodSubscribe:
        // We serve no event package, in a call or outside one.
        AnswerNow(489, false);
        return;
    case SIPMethodNotify:
        AnswerNow(200, true);
        return;
    case SIPMethodRefer:
        // The owner accepts or refuses it while it is reported; a REFER that nobody
        // took, or that names no target, belongs to no call of ours.
        if (m_command.m_firstURL.IsEmpty()) {
            AnswerNow(400, false);
            return;
        }
        Report();
        if (!IsFinal())
            AnswerNow(481, false);
        return;
    default:
        AnswerNow(405, false);
        return;
    }
}

void CZelSIPRequest::ServerReceiveInvite(uint64_t now)
{
    CZelSIPCall& dialog = *m_dialog;
    if (dialog.AccountId() == kZelNoAccount) {
        AnswerNow(404, false);
        return;
    }
    AnswerNow(100, false);
    if (dialog.HasPendingOpeningInvite()) {
        m_rejectedDuplicate = true;
        AnswerNow(486, false);
        return;
    }
    if (dialog.IsTerminated()) {
        AnswerNow(480, true);
        return;
    }
    if (RefuseCrossingInvite())
        return;
    IZelSIPCallOwner& owner = dialog.Owner();
    if (!owner.HasLine(dialog.CallId()) && owner.IsBusy(dialog.AccountId())) {
        AnswerNow(486, false);
        return;
    }
    // A re-INVITE of a call that stands (its first INVITE's transaction may be gone).
    if (dialog.IsConfirmed()) {
        AnswerNow(200, true);
        return;
    }
    for (const auto& other : dialog.Requests()) {
        if (other.get() != this && other->IsServer() && other->m_method == SIPMethodInvite &&
            other->IsFinal()) {
            AnswerNow(other->m_status, true);
            return;
        }
    }
    (void)now;
    AnswerNow(180, true);
}

bool CZelSIPRequest::RefuseCrossingInvite()
{
    for (const auto& other : m_dialog->Requests()) {
        if (other.get() == this || other->m_rejectedDuplicate || other->m_method != SIPMethodInvite)
            continue;
        uint32_t status = 0;
        if (other->IsClient() && !other->IsFinal())
            status = 491; // our own re-INVITE is under way
        else if (other->IsServer() && !other->IsFinal())
            status = 500; // the peer's earlier INVITE is not answered yet
        else if (other->IsServer() && IsSuccess(other->m_status) && other->AwaitsAck() &&
                 other->m_body.IsEmpty())
            status = 491; // the offer in our 2xx still awaits its answer in the ACK
        if (status == 0)
            continue;
        m_rejectedDuplicate = true;
        if (status == 500)
            m_retryAfter = QzRandomRange(11, 0);
        AnswerNow(status, false);
        return true;
    }
    return false;
}

void CZelSIPRequest::ClientReceive(CZelSIPMessage& response, const CQzIPAddress& from)
{
    const uint64_t now = QzGetTickCount64();
    CZelSIPCall& dialog = *m_dialog;
    dialog.FixDestination();
    const uint32_t status = response.m_statusCode;
    // A 2xx of another fork: acknowledged and ended in its own dialog; the call stays
    // with the first.
    if (m_method == SIPMethodInvite && IsSuccess(m_status) && IsSuccess(status) &&
        response.m_cseqMethod == SIPMethodInvite && response.To() != nullptr &&
        !response.To()->m_tag.IsEmpty() && response.To()->m_tag.Compare(m_to.m_tag) != 0) {
        dialog.EndFork(*this, response, from);
        return;
    }
    // The 200 of our CANCEL made this INVITE 487, but the peer had answered first: the
    // call stands there until it is acknowledged and ended.
    const bool answeredDespiteCancel = IsFinal() && m_method == SIPMethodInvite &&
                                       m_command.m_kind == SIPCommandBye && !IsSuccess(m_status) &&
                                       IsSuccess(status) && response.m_cseqMethod == SIPMethodInvite;
    if (IsFinal() && !answeredDespiteCancel) {
        // A retransmitted final answer: an INVITE's ACK goes out again. A provisional one
        // that a proxy's workers delivered after the final, or our CANCEL's answer, is no
        // resend of it: acknowledging it again makes the peer resend its 2xx.
        if (status >= 200 && response.m_cseqMethod == m_method)
            Do(Fire(ESIPTransactionEvent::Retransmission), now);
        return;
    }
    if (answeredDespiteCancel)
        dialog.Reopen();
    const bool toCancel = response.m_cseqMethod == SIPMethodCancel;
    ESIPTransactionAction action = ESIPTransactionAction::None;
    if (toCancel) {
        // Only the CANCEL ends here; the INVITE keeps its state until its own answer.
        if (status >= 200)
            Do(Fire(ESIPTransactionEvent::CancelAnswered), now);
    } else {
        m_status = status;
        m_reason = response.m_reasonPhrase;
        m_minExpires = status == 423 ? response.m_minExpires : 0;
        action = Fire(answeredDespiteCancel ? ESIPTransactionEvent::LateSuccess : AnswerEvent(status));
    }
    m_peerAddress = from;
    if (!response.m_body.IsEmpty())
        m_body = response.m_body;
    auto refresh = [](CZelContact& party, const CZelContact* received) {
        if (received == nullptr)
            return;
        const CQzString tag = party.m_tag;
        party = *received;
        party.ClearPort();
        if (party.m_tag.IsEmpty())
            party.m_tag = tag;
    };
    if (!toCancel && (IsFinal() || m_status == 0))
        refresh(m_to, response.To());
    if (!toCancel && IsSuccess(m_status)) {
        uint32_t expires = 0;
        if (m_method == SIPMethodRegister) {
            // Our own binding's expiry governs, then the header; other bindings are not ours.
            const CZelContact* binding = FindBinding(response, m_boundContact);
            if (binding != nullptr && binding->m_expiresPresent)
                m_command.m_expires = binding->m_expires;
            else if (response.m_expiresPresent)
                m_command.m_expires = response.m_expires;
        } else if (response.m_expiresPresent) {
            m_command.m_expires = response.m_expires;
        } else if (response.GetContactExpires(expires)) {
            m_command.m_expires = expires;
        }
        CQzList<CZelContact> recordRoutes;
        response.GetRecordRouteList(recordRoutes);
        if (!recordRoutes.IsEmpty()) {
            m_routeSet.RemoveAll();
            for (const CZelContact& route : recordRoutes)
                m_routeSet.AddHead(route);
        }
        refresh(m_from, response.From());
        response.GetViaList(m_viaList);
        if (!response.m_contacts.IsEmpty()) {
            m_remoteTarget.Clear();
            m_remoteTarget.m_url = response.GetFirstContactURL();
        }
    }
    if (!toCancel && m_status >= 300 && m_status <= 399 && !response.m_contacts.IsEmpty()) {
        m_redirectContact.Clear();
        m_redirectContact.m_url = response.GetFirstContactURL();
    }
    if (m_method == SIPMethodInvite && IsSuccess(m_status) && !toCancel) {
        // The route set is the first 2xx's; a re-INVITE's answer does not change it.
        dialog.TakeInviteAnswer(m_routeSet, m_remoteTarget, m_to, m_from);
    }
    if (!toCancel)
        ResetTimers();
    // The table says whether the answer is taken (an INVITE being cancelled only learns
    // from a provisional one that its CANCEL may go); how depends on the status.
    if (action == ESIPTransactionAction::Report)
        TakeAnswer(response, now);
    OnTimer(now);
}

// A client transaction takes the answer the table passed on: a provisional one is
// reported; a final one is reported, or answered with credentials when challenged.
void CZelSIPRequest::TakeAnswer(CZelSIPMessage& response, uint64_t now)
{
    const uint32_t status = response.m_statusCode;
    const bool cancelled = m_method == SIPMethodInvite && m_command.m_kind == SIPCommandBye;
    // Our credentials were refused, or right with an old nonce ("stale"): then sent again
    // at once with the new one.
    const bool refused = (status == 401 && m_useAuthorization) || (status == 407 && m_useProxyAuthorization);
    const TZelSIPChallenge& challenge =
        status == 401 ? response.m_wwwAuthenticate : response.m_proxyAuthenticate;
    const bool staleNonce = refused && challenge.present && challenge.stalePresent && challenge.stale &&
                            m_command.m_staleAnswers < kMaxStaleAnswers;
    // Credentials from a saved challenge may be refused for a nonce the server has let go
    // without saying "stale": its new challenge is answered once, as a first one.
    const bool savedRefused = refused && !m_command.m_savedChallengeFrom.IsNull();
    if (!IsFinal()) {
        Report();
    } else if ((m_status != 401 && m_status != 407) || cancelled) {
        if (cancelled) {
            Send(now); // the ACK
            // A 2xx crossed our CANCEL: the call stands at the peer until our BYE.
            if (IsSuccess(m_status))
                ReissueBye();
        }
        Report();
    } else if (refused && !staleNonce && !savedRefused) {
        Report(); // our credentials were refused
    } else {
        if (m_method == SIPMethodInvite)
            Send(now); // the ACK
        if (staleNonce)
            ++m_command.m_staleAnswers;
        OnChallenge(response);
    }
}

void CZelSIPRequest::ReissueBye()
{
    CZelSIPCommand bye = m_command;
    m_dialog->ExecuteCommand(bye);
}

void CZelSIPRequest::OnChallenge(CZelSIPMessage& response)
{
    TZelDigestChallenge challenge;
    CQzString failure;
    if (!ReadDigestChallenge(response, challenge, failure) || !MayAnswer(challenge, failure)) {
        // Reported as the failure it is, saying why no answer was sent.
        if (m_reason.IsEmpty())
            m_reason = ZelSIPReasonPhrase(m_status);
        m_reason += " (";
        m_reason += failure;
        m_reason += ")";
        Report();
        return;
    }
    CZelSIPCommand retry = m_command;
    // The retry answers this challenge; a refusal of it stands.
    const bool saved = !retry.m_savedChallengeFrom.IsNull();
    retry.m_savedChallengeFrom.Clear();
    retry.m_nonceCount = 0;
    const TZelDigestValues values{challenge.realm, challenge.nonce, challenge.opaque, challenge.qop,
                                  challenge.algorithm};
    const TZelDigestValues earlier{m_realm, m_nonce, m_opaque, m_qop, m_algorithm};
    auto setPlain = [&retry](const TZelDigestValues& v) {
        retry.m_realm = v.realm;
        retry.m_nonce = v.nonce;
        retry.m_opaque = v.opaque;
        retry.m_qop = v.qop;
        retry.m_algorithm = v.algorithm;
    };
    const bool ours = (challenge.useAuthorization && m_useAuthorization) ||
                      (challenge.useProxyAuthorization && m_useProxyAuthorization);
    if (challenge.stale && ours) {
        // The same challenger with a new nonce: only its own values change.
        if (m_useAuthorization && m_useProxyAuthorization && challenge.useProxyAuthorization)
            retry.m_proxyDigest = values;
        else
            setPlain(values);
    } else if ((m_useAuthorization || m_useProxyAuthorization) && !saved) {
        // The proxy and the far end both ask (RFC 3261 22.3): the retry answers each once.
        retry.m_proxyDigest = challenge.useProxyAuthorization ? values : earlier;
        setPlain(challenge.useProxyAuthorization ? earlier : values);
        retry.m_useAuthorization = retry.m_useProxyAuthorization = true;
    } else {
        setPlain(values);
        retry.m_proxyDigest = TZelDigestValues();
        retry.m_useAuthorization = challenge.useAuthorization;
        retry.m_useProxyAuthorization = challenge.useProxyAuthorization;
    }
    m_answeredChallenge = true;
    m_dialog->ExecuteCommand(retry);
}

// Credentials answer only a challenge to a request that went to the account's registrar,
// proxy or outbound proxy (what its servers, or its domain, resolve to). A far peer
// reached directly, in a dialog or by a direct call, never gets them, whatever realm it
// names: a digest response can be broken offline.
bool CZelSIPRequest::MayAnswer(const TZelDigestChallenge& challenge, CQzString& failure) const
{
    if (m_dialog->IsAccountProxy(m_sentTo))
        return true;
    failure = "no credentials for realm \"";
    failure += challenge.realm;
    failure += "\" to a peer that is not the account's server";
    return false;
}

void CZelSIPRequest::TimeOut(uint64_t now)
{
    m_status = 408;
    m_reason.Empty();
    MarkSent(now);
    Report();
}

void CZelSIPRequest::OnTimer(uint64_t now)
{
    if (IsProvisional() && m_dialog->EndingGraceOver(now)) {
        Do(Fire(ESIPTransactionEvent::Abandoned), now);
        return;
    }
    ESIPTransactionEvent event{};
    if (TimerEvent(now, event))
        Do(Fire(event), now);
}

bool CZelSIPRequest::TimerEvent(uint64_t now, ESIPTransactionEvent& event) const
{
    using E = ESIPTransactionEvent;
    using S = ESIPTransactionState;
    auto give = [&event](E e) {
        event = e;
        return true;
    };
    auto due = [&] { return Due() && give(E::Due); };
    auto resend = [&] { return Due() ? give(E::Due) : IsResendDue(now) && give(E::Resend); };
    const TZelSIPCallSettings& settings = Settings();
    const S state = m_transactionState;
    const bool bye = m_command.m_kind == SIPCommandBye;
    switch (Kind()) {
    case ESIPTransactionKind::ServerInvite:
        // A final answer goes again until its ACK comes; its life counts from its first
        // send, and a non-2xx also ends a time-out after its last.
        if (state == S::Completed && (IsTimedOut(now, false) || IsOver(now)))
            return give(E::TimeOut);
        if (state == S::Accepted && IsOver(now))
            return give(E::TimeOut);
        if (state == S::Completed || state == S::Accepted)
            return resend();
        return state == S::Proceeding && due();
    case ESIPTransactionKind::ServerNonInvite:
        return state != S::Trying && due();
    case ESIPTransactionKind::ClientCancelling:
        if ((state == S::Calling || state == S::Proceeding || state == S::Cancelled) && IsTimedOut(now, true))
            return give(E::TimeOut);
        return state == S::Proceeding ? resend() : due();
    case ESIPTransactionKind::ClientInvite:
    case ESIPTransactionKind::ClientNonInvite:
        break;
    }
    if (state == S::Calling || state == S::Trying) {
        if (IsTimedOut(now, bye)) {
            return give(m_dialog->CanFailOver() ? E::FailOver : E::TimeOut);
        }
        return resend();
    }
    if (state != S::Proceeding)
        return due(); // the ACK of an INVITE's final answer
    if (Kind() == ESIPTransactionKind::ClientInvite)
        return false; // an INVITE waits for its final answer
    const uint64_t timeOut = bye ? settings.byeTimeOutMs : settings.timeOutMs;
    if (m_firstSend != 0 && now > m_firstSend + ZelSIPTransactionLifetime(settings.resendMs, timeOut))
        return give(E::TimeOut);
    if (Due())
        return give(E::Due);
    return now > m_lastSend + ZelSIPLongestResendInterval(settings.resendMs, timeOut) && give(E::Resend);
}

void CZelSIPRequest::Do(ESIPTransactionAction action, uint64_t now)
{
    CZelSIPCall& dialog = *m_dialog;
    switch (action) {
    case ESIPTransactionAction::None:
        return;
    case ESIPTransactionAction::Send:
        Send(now);
        AfterSend();
        return;
    case ESIPTransactionAction::StartClock:
        m_lastSend = now;
        AfterSend();
        return;
    case ESIPTransactionAction::Report:
    case ESIPTransactionAction::AckLost:
        Report();
        return;
    case ESIPTransactionAction::Ack:
    case ESIPTransactionAction::ResendNow:
        ResetTimers();
        OnTimer(now);
        return;
    case ESIPTransactionAction::GiveUp:
        dialog.GiveUpDestination();
        TimeOut(now);
        return;
    case ESIPTransactionAction::TimeOut:
        TimeOut(now);
        return;
    case ESIPTransactionAction::FailOver:
        // The next address gets the request at once, with a schedule of its own.
        dialog.FailOver();
        ResetTimers();
        m_firstSend = 0;
        SendRequest(now);
        return;
    }
}

// The pace of resends after a send: a non-INVITE that got a provisional answer resends
// at the longest interval, and a 2xx never waits longer than that between its sends.
void CZelSIPRequest::AfterSend()
{
    const TZelSIPCallSettings& settings = Settings();
    if (Kind() == ESIPTransactionKind::ClientNonInvite &&
        m_transactionState == ESIPTransactionState::Proceeding) {
        const uint64_t timeOut =
            m_command.m_kind == SIPCommandBye ? settings.byeTimeOutMs : settings.timeOutMs;
        m_resendInterval = ZelSIPLongestResendInterval(settings.resendMs, timeOut);
    } else if (Kind() == ESIPTransactionKind::ServerInvite &&
               m_transactionState == ESIPTransactionState::Accepted) {
        m_resendInterval =
            std::min(m_resendInterval, ZelSIPLongestResendInterval(settings.resendMs, settings.timeOutMs));
    }
}
