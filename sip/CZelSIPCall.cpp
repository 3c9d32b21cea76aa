#include "sip/CZelSIPCall.h"

#include "QzUtils/QzUtilsHelpers.h"
#include "sip/ZelSIPBuild.h"

namespace
{

bool KeepsAfterBye(ESIPCommandKind kind)
{
    return kind == SIPCommandSubscribe || kind == SIPCommandNotify;
}

} // namespace

CZelSIPCall::CZelSIPCall(IZelSIPCallOwner* owner, uint32_t accountId, const CQzString& callId, bool resolve)
    : m_owner(owner)
{
    InitMembers();
    m_accountId = accountId;
    m_callId = callId;
    if (resolve)
        ResolveDestinations();
}

CZelSIPCall::~CZelSIPCall()
{
    Clear();
}

void CZelSIPCall::InitMembers()
{
    m_lastActivity = 0;
    m_lastHousekeeping = 0;
    m_endingClock = 0;
    m_ending = false;
    m_terminated = false;
    m_confirmed = false;
    m_ownsCallId = false;
    m_retryAt = 0;
    m_retries = 0;
    m_endedForks.RemoveAll();
    m_accountId = kZelNoAccount;
    m_lastRemoteCSeq = 4294967295u;
    m_nextCSeq = QzRandomRange(65536, 1);
}

void CZelSIPCall::Clear()
{
    m_ending = true;
    m_terminated = true;
    m_callId.Empty();
    m_remoteParty.Clear();
    m_localParty.Clear();
    m_routeSet.RemoveAll();
    m_remoteTarget.Clear();
    m_requests.clear();
    m_commands.RemoveAll();
    InitMembers();
}

void CZelSIPCall::ResolveDestinations()
{
    m_destinationsPending = false;
    CZelProxyInfo info;
    if (!m_owner->GetRegistrationInfo(m_accountId, info))
        return;
    m_destinations.RemoveAll();
    // Each source counts only when the one before found nothing, so a look-up that runs
    // holds the list until it settles.
    EZelLookUp state = m_owner->GetOutboundProxyAddresses(m_accountId, m_destinations);
    if (m_destinations.IsEmpty() && state != EZelLookUp::Waiting) {
        CQzString name = m_owner->GetGlobalOutboundProxy();
        name.Trim(" \n\t\t");
        if (!name.IsEmpty())
            state = m_owner->LookUpService("_outboundsip._udp.", name, 5060, m_destinations);
    }
    if (m_destinations.IsEmpty() && state != EZelLookUp::Waiting)
        state = m_owner->GetProxyAddresses(m_accountId, m_destinations);
    m_destinationsPending = m_destinations.IsEmpty() && state == EZelLookUp::Waiting;
}

bool CZelSIPCall::AwaitsDestinations()
{
    if (m_destinationsPending)
        ResolveDestinations();
    return m_destinationsPending;
}

CQzIPAddress CZelSIPCall::CurrentDestination() const
{
    if (m_destination.IsNull() && !m_destinations.IsEmpty())
        return m_destinations.GetAt(m_destinations.GetHeadPosition());
    return m_destination;
}

void CZelSIPCall::FixDestination(const CQzIPAddress& from)
{
    if (!m_destination.IsNull() || m_destinations.IsEmpty())
        return;
    m_destination = m_destinations.GetHead();
    if (from.IsNull())
        return;
    for (const CQzIPAddress& address : m_destinations) {
        if (address == from) {
            m_destination = address;
            return;
        }
    }
}

void CZelSIPCall::FailOver()
{
    if (!m_destinations.IsEmpty())
        m_destinations.RemoveHead();
}

void CZelSIPCall::GiveUpDestination()
{
    if (!m_destination.IsNull())
        return;
    if (!m_destinations.IsEmpty())
        m_destinations.RemoveHead();
    ResolveDestinations();
}

void CZelSIPCall::ChooseAccount(const CZelSIPMessage& request, const CQzIPAddress& from)
{
    if (m_accountId == kZelNoAccount)
        m_accountId = m_owner->FindAccountForRequest(request, from);
}

void CZelSIPCall::EnsureLocalTag()
{
    if (m_localParty.m_tag.IsEmpty())
        m_localParty.m_tag = ZelNewTag();
}

void CZelSIPCall::TakeInviteAnswer(const CQzList<CZelContact>& routeSet, const CZelContact& remoteTarget,
                                   const CZelContact& remoteParty, const CZelContact& localParty)
{
    if (!routeSet.IsEmpty() && !m_confirmed)
        m_routeSet = routeSet;
    if (!remoteTarget.m_url.IsEmpty())
        m_remoteTarget = remoteTarget;
    m_remoteParty = remoteParty;
    m_remoteParty.ClearPort();
    m_localParty = localParty;
    m_localParty.ClearPort();
}

bool CZelSIPCall::EndingGraceOver(uint64_t now)
{
    if (!m_ending)
        return false;
    if (m_endingClock == 0)
        m_endingClock = now;
    if (now - m_endingClock <= kEndingGraceMs)
        return false;
    m_endingClock = 0;
    return true;
}

bool CZelSIPCall::IsAccountProxy(const CQzIPAddress& address) const
{
    if (address.IsNull())
        return false;
    CQzList<CQzIPAddress> proxies;
    m_owner->GetOutboundProxyAddresses(m_accountId, proxies);
    m_owner->GetProxyAddresses(m_accountId, proxies);
    // Resolved from the account's proxy settings (the general outbound proxy included),
    // unless targets of direct dialling joined them.
    CZelProxyInfo info;
    if (m_owner->GetRegistrationInfo(m_accountId, info) && !info.GetDirectDialIP()) {
        for (const CQzIPAddress& destination : m_destinations)
            proxies.AddTail(destination);
    }
    for (const CQzIPAddress& proxy : proxies) {
        if (proxy == address)
            return true;
    }
    return false;
}

bool CZelSIPCall::HasPendingOpeningInvite() const
{
    for (const auto& request : m_requests) {
        if (request->IsClient() && request->Method() == SIPMethodInvite &&
            request->Command().m_kind == SIPCommandInvite && !request->IsFinal())
            return true;
    }
    return false;
}

void CZelSIPCall::ExecuteCommand(const CZelSIPCommand& command)
{
    if (m_accountId == kZelNoAccount)
        return;
    switch (command.m_kind) {
    case SIPCommandNone:
        return;
    case SIPCommandAnswer:
    case SIPCommandReject:
    case SIPCommandRedirect: {
        CZelSIPRequest* open = OpenIncomingInvite();
        if (open == nullptr)
            return;
        const uint32_t status =
            command.m_kind == SIPCommandAnswer ? 200 : (command.m_kind == SIPCommandReject ? 486 : 302);
        AnswerOpenInvite(*open, status, command);
        return;
    }
    case SIPCommandBye:
        m_ending = true;
        [[fallthrough]];
    case SIPCommandHold:
    case SIPCommandResume:
        // A newer order replaces a re-INVITE waiting to go again.
        m_retryAt = 0;
        [[fallthrough]];
    default:
        m_commands.AddTail(command);
        ProcessCommands();
        return;
    }
}

CZelSIPRequest* CZelSIPCall::OpenIncomingInvite() const
{
    for (auto request = m_requests.rbegin(); request != m_requests.rend(); ++request) {
        if ((*request)->IsServer() && (*request)->Method() == SIPMethodInvite && !(*request)->IsFinal() &&
            !(*request)->IsRejectedDuplicate() && (*request)->Command().m_kind == SIPCommandNone)
            return request->get();
    }
    return nullptr;
}

void CZelSIPCall::AnswerOpenInvite(CZelSIPRequest& open, uint32_t status, const CZelSIPCommand& command)
{
    open.Decide(status, command);
    if (status >= 300)
        m_ending = true;
    OnRequestResult(open);
    OnTimer(QzGetTickCount64(), false);
}

bool CZelSIPCall::RefuseOpenInvite(uint32_t status, const CZelSIPCommand& command)
{
    CZelSIPRequest* open = OpenIncomingInvite();
    if (open == nullptr || status < 300)
        return false;
    CZelSIPCommand refusal = command;
    if (refusal.m_kind == SIPCommandNone)
        refusal.m_kind = SIPCommandReject;
    AnswerOpenInvite(*open, status, refusal);
    return true;
}

CZelSIPRequest* CZelSIPCall::NewestUnflagged() const
{
    for (auto request = m_requests.rbegin(); request != m_requests.rend(); ++request) {
        if (!(*request)->IsRejectedDuplicate() && !(*request)->IsFork())
            return request->get();
    }
    return nullptr;
}

void CZelSIPCall::ProcessCommands()
{
    // A BYE under way (not one that was challenged and is being sent again with
    // credentials) lets only SUBSCRIBE and NOTIFY follow. A cancelled INVITE does not
    // count: its BYE must still leave when a 2xx crossed the CANCEL.
    bool byeUnderway = false;
    for (const auto& request : m_requests) {
        if (!request->IsClient() || request->Method() == SIPMethodInvite ||
            request->Command().m_kind != SIPCommandBye || request->IsFork())
            continue;
        if (!request->AnsweredChallenge())
            byeUnderway = true;
    }
    if (m_terminated || byeUnderway) {
        for (auto pos = m_commands.GetHeadPosition(); pos != nullptr;) {
            auto current = pos;
            if (!KeepsAfterBye(m_commands.GetNext(pos).m_kind))
                m_commands.RemoveAt(current);
        }
        if (!m_requests.empty()) {
            const CZelSIPRequest& newest = *m_requests.back();
            if (newest.IsFinal() && !newest.IsRejectedDuplicate())
                StartClientRequest();
        }
        return;
    }
    bool byePassed = false;
    for (auto pos = m_commands.GetHeadPosition(); pos != nullptr;) {
        auto current = pos;
        ESIPCommandKind kind = m_commands.GetNext(pos).m_kind;
        if (byePassed && !KeepsAfterBye(kind))
            m_commands.RemoveAt(current);
        else if (kind == SIPCommandBye)
            byePassed = true;
    }
    if (m_commands.IsEmpty())
        return;
    if (m_requests.empty()) {
        StartClientRequest();
        return;
    }
    CZelSIPRequest* newest = NewestUnflagged();
    if (newest == nullptr || newest->IsFinal()) {
        StartClientRequest();
        return;
    }
    if (newest->Method() != SIPMethodInvite || newest->IsCancelling() || newest->IsServer())
        return;
    // A re-INVITE of a call that stood waits for its answer (the call's first INVITE
    // may be gone); only a first INVITE is cancelled.
    if (m_confirmed)
        return;
    for (const auto& request : m_requests) {
        if (request.get() == newest || request->IsRejectedDuplicate() || request->Method() != SIPMethodInvite)
            continue;
        if (request->IsServer() || !request->IsFinal() ||
            (request->Status() >= 200 && request->Status() <= 299))
            return;
    }
    for (auto pos = m_commands.GetHeadPosition(); pos != nullptr;) {
        auto current = pos;
        if (m_commands.GetNext(pos).m_kind == SIPCommandBye) {
            newest->Cancel(m_commands.GetAt(current));
            m_commands.RemoveAt(current);
            OnTimer(QzGetTickCount64(), false);
            return;
        }
    }
}

void CZelSIPCall::StartClientRequest()
{
    if (m_commands.IsEmpty())
        return;
    const CZelSIPCommand& command = m_commands.GetHead();
    const uint32_t cseq = ++m_nextCSeq;
    int32_t method = SIPMethodInvite;
    switch (command.m_kind) {
    case SIPCommandRegister:
        method = SIPMethodRegister;
        break;
    case SIPCommandBye:
        method = SIPMethodBye;
        break;
    case SIPCommandRefer:
        method = SIPMethodRefer;
        break;
    case SIPCommandSubscribe:
        method = SIPMethodSubscribe;
        break;
    case SIPCommandNotify:
        method = SIPMethodNotify;
        break;
    default:
        break;
    }
    if (command.m_kind == SIPCommandInvite) {
        m_ownsCallId = true;
        m_remoteParty.Clear();
        m_remoteParty.m_url = command.m_firstURL;
        m_remoteParty.ClearPort();
        CZelProxyInfo info;
        if (m_owner->GetRegistrationInfo(m_accountId, info) && info.GetDirectDialIP()) {
            // The target may come from a peer (a redirect, a transfer): a name is looked
            // up without blocking, and the INVITE waits for it (see the dialled URI in
            // the request's destination).
            uint16_t port = 5060;
            if (!command.m_firstURL.GetPort().IsEmpty())
                port = static_cast<uint16_t>(atoi(command.m_firstURL.GetPort()));
            CQzIPAddress target;
            if (m_owner->LookUpHost(command.m_firstURL.GetHost(), port, target) == EZelLookUp::Found)
                m_destinations.AddTail(target);
        }
        if (m_localParty.m_url.IsEmpty()) {
            m_localParty = m_owner->MakeLocalContact(m_accountId);
            m_localParty.ClearPort();
            m_localParty.m_tag = ZelNewTag();
        }
    } else if (command.m_kind == SIPCommandRegister) {
        // The address of record may change with the NAT mode; the From tag stays.
        const CQzString tag = m_localParty.m_tag;
        m_remoteParty = m_owner->MakeLocalContact(m_accountId);
        m_remoteParty.ClearPort();
        m_localParty = m_remoteParty;
        m_localParty.m_tag = tag;
    }
    auto request = std::make_unique<CZelSIPRequest>(*this);
    // Credentials from a saved challenge bring their own count, kept with the challenge.
    uint32_t nonceCount = command.m_nonceCount;
    if (nonceCount == 0 && !command.m_nonce.IsEmpty())
        nonceCount = m_owner->NextNonceCount(command.m_nonce);
    request->StartClient(cseq, method, command, nonceCount);
    CZelSIPRequest& started = Keep(std::move(request));
    m_commands.RemoveHead();
    OnRequestResult(started);
    OnTimer(QzGetTickCount64(), false);
}

CZelSIPRequest& CZelSIPCall::Keep(std::unique_ptr<CZelSIPRequest> request)
{
    return *m_requests.emplace_back(std::move(request));
}

std::unique_ptr<CZelSIPRequest> CZelSIPCall::NewServerRequest(const CZelSIPMessage& message,
                                                              const CQzIPAddress& from)
{
    auto request = std::make_unique<CZelSIPRequest>(*this);
    request->StartServer(message, from);
    return request;
}

void CZelSIPCall::OnMessage(CZelSIPMessage& message, const CQzIPAddress& from)
{
    // Only a message that a transaction takes keeps the dialog: datagrams that are
    // dropped or refused here do not hold a dialog that is done.
    const uint64_t now = QzGetTickCount64();
    if (message.m_cseq < 0)
        return;
    // An ACK is never answered: acknowledging such an "answer" would loop with its sender.
    if (!message.m_request && message.m_cseqMethod == SIPMethodAck)
        return;
    const auto cseq = static_cast<uint32_t>(message.m_cseq);
    for (auto found = m_requests.rbegin(); found != m_requests.rend(); ++found) {
        CZelSIPRequest* request = found->get();
        if (request->CSeq() != cseq || (message.m_request ? !request->IsServer() : !request->IsClient()))
            continue;
        // A request of another method with the same number is no part of this transaction.
        if (message.m_request && message.m_method != request->Method() && message.m_method != SIPMethodAck &&
            message.m_method != SIPMethodCancel)
            break;
        if (message.m_request && !BelongsToDialog(message, true)) {
            AnswerOutsideDialog(message, from);
            return;
        }
        m_lastActivity = now;
        if (!message.m_request && request->Method() == SIPMethodInvite)
            NoteLocalAddress();
        request->OnMessage(message, from);
        ProcessCommands();
        return;
    }
    if (!message.m_request)
        return;
    if (!BelongsToDialog(message, false)) {
        AnswerOutsideDialog(message, from);
        return;
    }
    if (message.m_method == SIPMethodCancel) {
        AnswerWithoutKeeping(message, from, 481); // no transaction of ours to cancel
        return;
    }
    if (m_lastRemoteCSeq != 4294967295u && cseq <= m_lastRemoteCSeq)
        return;
    if (message.m_method == SIPMethodAck)
        return;
    if (!m_owner->HasLine(m_callId)) {
        // Without a call, what a peer can make us keep is a few transactions.
        RemoveFinishedRequests(now, true);
        if (m_requests.size() >= kMaxRequestsWithoutCall) {
            AnswerWithoutKeeping(message, from, 503);
            return;
        }
    }
    m_lastActivity = now;
    if (!(message.m_method == SIPMethodInvite && HasPendingOpeningInvite()))
        m_lastRemoteCSeq = cseq;
    // The route set is fixed when the dialog is made; later requests do not change it.
    if (message.m_method == SIPMethodInvite && !m_confirmed) {
        CQzList<CZelContact> routes;
        message.GetRecordRouteList(routes);
        if (routes.IsEmpty())
            message.GetRouteList(routes);
        if (!routes.IsEmpty())
            m_routeSet = routes;
    }
    if (!message.m_contacts.IsEmpty()) {
        m_remoteTarget.Clear();
        m_remoteTarget.m_url = message.GetFirstContactURL();
    }
    const CQzString remoteTag = m_remoteParty.m_tag;
    EnsureLocalTag();
    const CQzString localTag = m_localParty.m_tag;
    if (message.From() != nullptr && !message.From()->m_url.IsEmpty()) {
        m_remoteParty = *message.From();
        m_remoteParty.ClearPort();
        if (m_remoteParty.m_tag.IsEmpty())
            m_remoteParty.m_tag = remoteTag;
    }
    if (message.To() != nullptr && !message.To()->m_url.IsEmpty()) {
        m_localParty = *message.To();
        m_localParty.ClearPort();
        if (m_localParty.m_tag.IsEmpty())
            m_localParty.m_tag = localTag;
    }
    if (message.m_method == SIPMethodInvite)
        NoteLocalAddress();
    Keep(NewServerRequest(message, from)).OnMessage(message, from);
    ProcessCommands();
}

void CZelSIPCall::NoteLocalAddress()
{
    if (m_localAddress.IsNull())
        m_localAddress = m_owner->ArrivalAddress();
}

// A request of this dialog carries our tag as its To tag and the peer's as its From tag
// (RFC 3261 12.2.2); the peer's tag is checked once we know it. Only an INVITE (the
// one that opens the dialog, or a call that crosses our own) and its CANCEL come
// without our tag.
bool CZelSIPCall::BelongsToDialog(const CZelSIPMessage& request, bool matchedTransaction) const
{
    if (request.To() == nullptr || request.From() == nullptr)
        return false;
    const CQzString& toTag = request.To()->m_tag;
    const CQzString& fromTag = request.From()->m_tag;
    if (!m_remoteParty.m_tag.IsEmpty() && fromTag != m_remoteParty.m_tag)
        return false;
    if (toTag.IsEmpty()) {
        if (request.m_method == SIPMethodCancel)
            return matchedTransaction;
        // A new INVITE without our tag cannot join a call that stood.
        return request.m_method == SIPMethodInvite && (matchedTransaction || !m_confirmed);
    }
    return toTag == m_localParty.m_tag;
}

void CZelSIPCall::AnswerOutsideDialog(CZelSIPMessage& request, const CQzIPAddress& from)
{
    uint32_t status = 0;
    switch (request.m_method) {
    case SIPMethodAck:
        return;
    case SIPMethodOptions:
        status = 200;
        break;
    case SIPMethodInvite:
    case SIPMethodBye:
    case SIPMethodCancel:
    case SIPMethodRefer:
    case SIPMethodNotify:
        status = 481;
        break;
    case SIPMethodSubscribe:
        // We serve no event package.
        status = 489;
        break;
    default:
        status = request.m_method == SIPMethodUnknown ? 501 : 405;
        break;
    }
    if (status == 200 || status == 481)
        if (const uint32_t refusal = ZelSIPRefusal(request); refusal != 0)
            status = refusal;
    // Answered as a dialog of its own that is not kept: this one stays as it was.
    CZelSIPCall transient(m_owner, m_accountId, request.m_callID, false);
    transient.AnswerStateless(request, from, status);
}

void CZelSIPCall::AnswerWithoutKeeping(CZelSIPMessage& message, const CQzIPAddress& from, uint32_t status)
{
    const std::unique_ptr<CZelSIPRequest> request = NewServerRequest(message, from);
    request->AnswerOnce(status, QzGetTickCount64());
}

void CZelSIPCall::AnswerStateless(CZelSIPMessage& message, const CQzIPAddress& from, uint32_t status)
{
    m_lastActivity = QzGetTickCount64();
    if (message.From() != nullptr) {
        m_remoteParty = *message.From();
        m_remoteParty.ClearPort();
    }
    if (message.To() != nullptr) {
        m_localParty = *message.To();
        m_localParty.ClearPort();
    }
    EnsureLocalTag();
    CZelSIPRequest& request = Keep(NewServerRequest(message, from));
    request.AnswerOnce(status, m_lastActivity);
}

void CZelSIPCall::OnTimer(uint64_t now, bool housekeeping)
{
    // A transaction started meanwhile is passed too, unless it came after the last one.
    for (auto next = m_requests.begin(); next != m_requests.end();) {
        CZelSIPRequest& request = **next;
        ++next;
        request.OnTimer(now);
    }
    if (m_retryAt != 0 && now >= m_retryAt) {
        m_retryAt = 0;
        m_commands.AddTail(m_retry);
        ProcessCommands();
    }
    if (housekeeping && now - m_lastHousekeeping > kHousekeepingMs) {
        RemoveFinishedRequests(now, false);
        m_lastHousekeeping = now;
    }
}

void CZelSIPCall::RemoveFinishedRequests(uint64_t now, bool serverOnly)
{
    for (auto next = m_requests.begin(); next != m_requests.end();) {
        auto current = next++;
        const CZelSIPRequest* request = current->get();
        if (!request->IsFinal() || (serverOnly && request->IsClient()))
            continue;
        const bool inviteOrBye = request->Method() == SIPMethodInvite || request->Method() == SIPMethodBye;
        bool remove = false;
        if (request->IsRejectedDuplicate())
            remove = true; // its answer went out when it was chosen
        else if (request->IsClient())
            // Its final answer reset the timers, so it is done without a send since.
            remove = !inviteOrBye;
        else
            // A server transaction ends on its timer, counted from its final answer:
            // once that needs no more resends and no retransmission of the request
            // can still come.
            remove = request->HasEnded() && request->IsOver(now);
        if (remove)
            m_requests.erase(current);
    }
}

void CZelSIPCall::ScheduleRetry(const CZelSIPRequest& refused)
{
    if (m_retries >= kMaxPendingRetries)
        return;
    ++m_retries;
    m_retry = refused.Command();
    m_retry.m_useAuthorization = m_retry.m_useProxyAuthorization = false;
    m_retry.m_savedChallengeFrom.Clear();
    m_retry.m_nonceCount = 0;
    // In steps of 10 ms.
    const uint64_t wait = m_ownsCallId ? 2100 + 10ull * QzRandomRange(191, 0) : 10ull * QzRandomRange(201, 0);
    m_retryAt = QzGetTickCount64() + wait;
}

void CZelSIPCall::EndFork(const CZelSIPRequest& invite, const CZelSIPMessage& response,
                          const CQzIPAddress& from)
{
    const uint64_t now = QzGetTickCount64();
    auto fork = std::make_unique<CZelSIPRequest>(*this);
    fork->AcknowledgeFork(invite, response, from, now);
    bool ended = false;
    for (const CQzString& tag : m_endedForks)
        ended = ended || tag.Compare(fork->To().m_tag) == 0;
    if (ended || m_endedForks.GetCount() >= kMaxEndedForks)
        return;
    m_endedForks.AddTail(fork->To().m_tag);
    fork->EndFork(++m_nextCSeq);
    Keep(std::move(fork)).OnTimer(now);
}

void CZelSIPCall::OnRequestResult(CZelSIPRequest& request)
{
    if (request.IsFork())
        return;
    const bool success = request.Status() >= 200 && request.Status() <= 299;
    const bool invite = request.Method() == SIPMethodInvite;
    if (invite && success) {
        m_confirmed = true;
        m_retries = 0;
    }
    // A refused re-INVITE leaves the dialog as it was; a refused first INVITE ends it.
    if ((invite && request.IsFinal() && !success && !m_confirmed) ||
        (request.Method() == SIPMethodBye && request.IsFinal()))
        m_terminated = true;
    const ESIPCommandKind kind = request.Command().m_kind;
    if (invite && request.IsClient() && request.Status() == 491 &&
        (kind == SIPCommandHold || kind == SIPCommandResume) && !m_ending)
        ScheduleRetry(request);
    request.NameReason();
    m_owner->OnRequestResult(request);
}

bool CZelSIPCall::IsDone() const
{
    if (!m_commands.IsEmpty())
        return false;
    for (const auto& request : m_requests) {
        if (!request->HasEnded())
            return false;
    }
    return !m_owner->HoldsCallID(m_callId);
}

bool CZelSIPCall::IsFinished(uint64_t now) const
{
    return (m_terminated || IsDone()) && (m_lastActivity == 0 || now - m_lastActivity >= kLingerMs);
}
