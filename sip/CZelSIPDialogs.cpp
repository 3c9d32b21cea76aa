#include "sip/CZelSIPDialogs.h"

#include <memory>

#include "QzUtils/QzUtilsHelpers.h"

namespace
{

// What a request must carry before anything acts on it (RFC 3261 8.2): no answer at all
// when its top Via cannot be read (nothing tells where it would go); 505 for a version
// other than SIP/2.0; the fault its reading found (400, or 416 for a Request-URI scheme
// we do not serve); 501 for a method we do not know (8.2.1); 400 for a missing From, To,
// Call-ID or CSeq, one given twice, two Content-Lengths, or a CSeq whose method is not
// the request's; 0 when it is sound.
constexpr uint32_t kNoAnswer = 1;

uint32_t RequestFault(const CZelSIPMessage& request)
{
    if (request.m_topViaUnreadable || !request.HasVia())
        return kNoAnswer;
    if (request.m_otherVersion)
        return 505;
    if (request.m_fault != 0)
        return request.m_fault;
    if (request.m_method == SIPMethodUnknown)
        return 501;
    const TZelSIPEcho& echo = request.m_echo;
    // A From or To of a scheme we do not read is there all the same (RFC 4475 3.3.4).
    if ((request.From() == nullptr && echo.from.IsEmpty()) ||
        (request.To() == nullptr && echo.to.IsEmpty()) || request.m_callID.IsEmpty() || request.m_cseq < 0)
        return 400;
    if (echo.fromCount > 1 || echo.toCount > 1 || echo.callIDCount > 1 || echo.cseqCount > 1 ||
        echo.contentLengthCount > 1)
        return 400;
    if (request.m_cseqMethod != request.m_method)
        return 400;
    return 0;
}

} // namespace

CZelSIPDialogs::CZelSIPDialogs(IZelSIPCallOwner& owner) : m_owner(owner) {}

CZelSIPDialogs::~CZelSIPDialogs()
{
    RemoveAll();
}

void CZelSIPDialogs::RemoveAll()
{
    m_dialogs.Clear();
}

void CZelSIPDialogs::Remove(const CZelSIPCall& dialog)
{
    m_dialogs.Take(dialog.CallId().GetString()); // freed as it is handed back
}

CZelSIPCall* CZelSIPDialogs::Find(const CQzString& callId) const
{
    return m_dialogs.Find(callId.GetString());
}

CZelSIPCall* CZelSIPDialogs::Create(uint32_t accountId, const CQzString& callId)
{
    if (callId.IsEmpty())
        return nullptr;
    if (CZelSIPCall* existing = Find(callId))
        return existing;
    return m_dialogs.Add(callId.GetString(), std::make_unique<CZelSIPCall>(&m_owner, accountId, callId));
}

void CZelSIPDialogs::OnDatagram(const CQzIPAddress& from, const uint8_t* bytes, uint32_t length)
{
    if (bytes == nullptr || length == 0)
        return;
    CZelSIPMessage message;
    message.Parse(reinterpret_cast<const char*>(bytes), length);
    if (message.m_invalid)
        return;
    OnMessage(message, from);
}

void CZelSIPDialogs::OnMessage(CZelSIPMessage& message, const CQzIPAddress& from)
{
    if (message.m_invalid)
        return;
    if (message.m_request) {
        if (const uint32_t fault = RequestFault(message); fault != 0) {
            if (fault != kNoAnswer)
                RefuseMalformed(message, from, fault);
            return;
        }
    }
    if (message.m_callID.IsEmpty())
        return;
    // Nothing of a message with a body above the limit is kept; a request is refused.
    if (message.m_body.GetLength() > kMaxBodyBytes) {
        if (message.m_request)
            RefuseMalformed(message, from, 413);
        return;
    }
    if (CZelSIPCall* dialog = Find(message.m_callID)) {
        dialog->OnMessage(message, from);
        return;
    }
    if (!message.m_request || message.m_cseq < 0)
        return;
    const uint32_t account = m_owner.FindAccountForRequest(message, from);
    if (GetCount() >= m_owner.GetCallSettings().maxDialogs)
        RemoveDone();
    const bool full = GetCount() >= m_owner.GetCallSettings().maxDialogs;
    // The cap bounds the dialogs kept; answers that keep none are given however full
    // the table is, so that a flood of calls never silences OPTIONS.
    // A REGISTER is refused wherever it comes from: whoever sent it (a proxy that took
    // us for a registrar names no user) must learn that we are none.
    if (message.m_method == SIPMethodRegister) {
        CZelSIPCall transient(&m_owner, account == kZelNoAccount ? 0 : account, message.m_callID, false);
        transient.AnswerOutsideDialog(message, from);
        return;
    }
    // A request for nobody here gets nothing: an answer would only tell a scanner that
    // a phone listens. Where calls to this machine's address are taken, it is known to
    // listen: the user asked for is not here (RFC 3261 8.2.2.1).
    if (account == kZelNoAccount) {
        const uint32_t direct = m_owner.DirectDialAccount();
        if (direct != kZelNoAccount && message.m_method != SIPMethodAck) {
            CZelSIPCall refusal(&m_owner, direct, message.m_callID, false);
            refusal.AnswerStateless(message, from, 404);
        }
        return;
    }
    if (message.m_method != SIPMethodInvite) {
        CZelSIPCall transient(&m_owner, account, message.m_callID, false);
        transient.AnswerOutsideDialog(message, from);
        return;
    }
    const std::string source = FloodSourceOf(message, from, account);
    const uint64_t now = QzGetTickCount64();
    const CZelSIPFloodGuard::TVerdict verdict = m_floodGuard.OnNewCall(source, now);
    if (verdict.floodBegan)
        EndStormCalls([&source](const std::string& of) { return of == source; });
    if (verdict.hostFloodBegan) {
        const std::string host = CZelSIPFloodGuard::HostOf(source);
        EndStormCalls([&host](const std::string& of) { return CZelSIPFloodGuard::HostOf(of) == host; });
    }
    if (verdict.stormBegan)
        EndStormCalls([this, now](const std::string& of) { return m_floodGuard.IsStormSource(of, now); });
    if (full || !verdict.admit) {
        CZelSIPCall refusal(&m_owner, account, message.m_callID, false);
        refusal.AnswerStateless(message, from, 503);
        return;
    }
    CZelSIPCall* dialog = Create(account, message.m_callID);
    if (dialog != nullptr) {
        dialog->SetFloodSource(source);
        dialog->OnMessage(message, from);
    }
}

std::string CZelSIPDialogs::FloodSourceOf(const CZelSIPMessage& request, const CQzIPAddress& from,
                                          uint32_t account)
{
    // A call relayed by one of the account's proxies is counted by the hop the proxy
    // heard it from: the proxy vouches for that address, not for the From.
    CQzList<CQzIPAddress> proxies;
    m_owner.GetOutboundProxyAddresses(account, proxies);
    m_owner.GetProxyAddresses(account, proxies);
    bool fromProxy = false;
    for (const CQzIPAddress& proxy : proxies)
        fromProxy = fromProxy || (!from.IsNull() && proxy.GetIP() == from.GetIP());
    // Its host is the address alone: received, else the sent-by host, never a port the
    // caller wrote.
    bool relayed = false;
    std::string hopHost;
    std::string hopPort;
    if (fromProxy) {
        CQzList<CZelSIPURL> vias;
        request.GetViaList(vias);
        if (vias.GetCount() >= 2) {
            auto at = vias.GetHeadPosition();
            vias.GetNext(at);
            const CZelSIPURL& hop = vias.GetAt(at);
            relayed = true;
            const CQzString* received = hop.FindParameter("received");
            const CQzString* rport = hop.FindParameter("rport");
            hopHost = received != nullptr && !received->IsEmpty() ? received->GetString()
                                                                  : hop.GetHost().GetString();
            hopPort = rport != nullptr && !rport->IsEmpty() ? rport->GetString() : hop.GetPort().GetString();
        }
    }
    return ZelFloodSource(from.ToString(false).GetString(), from.GetPort(), relayed, hopHost, hopPort);
}

void CZelSIPDialogs::EndStormCalls(const std::function<bool(const std::string&)>& ofStorm)
{
    for (CZelSIPCall* dialog : m_dialogs.Snapshot()) {
        if (dialog->FloodSource().empty() || !ofStorm(dialog->FloodSource()) ||
            !dialog->HasOpenIncomingInvite())
            continue;
        if (!m_owner.EndStormCall(dialog->CallId()))
            dialog->RefuseOpenInvite(503);
    }
}

// Answered without a dialog (none is found or made for it), and only for one of our
// accounts; an ACK is never answered.
void CZelSIPDialogs::RefuseMalformed(CZelSIPMessage& request, const CQzIPAddress& from, uint32_t status)
{
    if (request.m_method == SIPMethodAck)
        return;
    const uint32_t account = m_owner.FindAccountForRequest(request, from);
    if (account == kZelNoAccount)
        return;
    CZelSIPCall transient(&m_owner, account, request.m_callID, false);
    transient.AnswerStateless(request, from, status);
}

// Dialogs that only linger for late retransmissions make room for new ones.
void CZelSIPDialogs::RemoveDone()
{
    for (CZelSIPCall* dialog : m_dialogs.Snapshot()) {
        if (dialog->IsDone())
            Remove(*dialog);
    }
}

bool CZelSIPDialogs::NeedTicks() const
{
    for (const auto& dialog : m_dialogs) {
        if (!dialog->Requests().empty() || !dialog->Commands().IsEmpty() || dialog->IsRetryPending() ||
            !m_owner.HoldsCallID(dialog->CallId()))
            return true;
    }
    return false;
}

void CZelSIPDialogs::OnTimer(uint64_t now)
{
    // A handler may start dialogs while the pass runs; those wait for the next pass.
    const std::vector<CZelSIPCall*> dialogs = m_dialogs.Snapshot();
    for (CZelSIPCall* dialog : dialogs)
        dialog->OnTimer(now, true);
    for (CZelSIPCall* dialog : dialogs) {
        if (dialog->IsFinished(now))
            Remove(*dialog);
    }
}
