#include "sip/ZelSIPBuild.h"

#include <strings.h>

#include <string>

#include "QzNet/QzNetText.h"
#include "QzUtils/QzUtilsHelpers.h"
#include "sip/CZelSIPCall.h"
#include "sip/CZelSIPRequest.h"
#include "sip/CZelSIPURL.h"
#include "sip/ZelSIPDigest.h"

const char* const kZelSIPAllow = "INVITE,ACK,BYE,CANCEL,OPTIONS,NOTIFY";

CQzString ZelNewGuidHex()
{
    GUID guid{};
    QzCreateGuid(&guid);
    CQzString text(guid);
    text.Remove("{");
    text.Remove("}");
    text.Remove("-");
    text.MakeUpper();
    return text;
}

CQzString ZelNewBranch()
{
    return "z9hG4bK" + ZelNewGuidHex();
}

CQzString ZelNewTag()
{
    CQzString tag;
    tag = QzRandomRange(4294967295u, 0);
    return tag;
}

bool ZelEchoHasTag(const CQzString& to)
{
    const std::string text(to.GetString(), to.GetLength());
    const size_t close = text.rfind('>');
    for (size_t at = text.find(';', close == std::string::npos ? 0 : close); at != std::string::npos;
         at = text.find(';', at + 1)) {
        size_t i = at + 1;
        while (i < text.size() && (text[i] == ' ' || text[i] == '\t'))
            ++i;
        if (text.size() - i < 3 || strncasecmp(text.c_str() + i, "tag", 3) != 0)
            continue;
        i += 3;
        while (i < text.size() && (text[i] == ' ' || text[i] == '\t'))
            ++i;
        if (i < text.size() && text[i] == '=')
            return true;
    }
    return false;
}

CQzString ZelEchoViaWithTop(const CQzString& via, const CZelSIPURL& top)
{
    std::string out = "SIP/2.0/";
    const CQzString* transport = top.FindParameter("transport");
    out.append(transport != nullptr && !transport->IsEmpty() ? transport->GetString() : "UDP");
    out.push_back(' ');
    top.AppendTo(out, false, false, true);
    // The first line's first entry ends at a comma outside quotes, or with the line.
    const char* p = via.GetString();
    const char* const end = p + via.GetLength();
    bool quoted = false;
    for (; p < end && *p != '\n'; ++p) {
        if (*p == '"')
            quoted = !quoted;
        else if (*p == ',' && !quoted)
            break;
    }
    out.append(p, end);
    return CQzString(out.c_str());
}

CQzString ZelEchoViaWithReceived(const CQzString& via, const CQzString& source)
{
    // The first line's first entry ends at a comma outside quotes, or with the line; the
    // parameter follows what it holds, before any blanks.
    const char* const begin = via.GetString();
    const char* p = begin;
    const char* const end = p + via.GetLength();
    bool quoted = false;
    for (; p < end && *p != '\n' && *p != '\r'; ++p) {
        if (*p == '"')
            quoted = !quoted;
        else if (*p == ',' && !quoted)
            break;
    }
    while (p > begin && (p[-1] == ' ' || p[-1] == '\t'))
        --p;
    std::string out(begin, p);
    out.append(";received=").append(source.GetString());
    out.append(p, end);
    return CQzString(out.c_str());
}

namespace
{

bool IsDirectDial(const CZelSIPCall& dialog)
{
    CZelProxyInfo info;
    uint32_t account = dialog.AccountId() == kZelNoAccount ? 0 : dialog.AccountId();
    return dialog.Owner().GetRegistrationInfo(account, info) && info.GetDirectDialIP();
}

} // namespace

namespace
{

// The address of a URL of the peer: its "maddr", else its host, with its port (5060 when
// it has none); looked up without blocking.
EZelLookUp URLAddress(IZelSIPCallOwner& owner, const CZelSIPURL& url, CQzIPAddress& address)
{
    address.Clear();
    if (url.IsEmpty())
        return EZelLookUp::Failed;
    uint16_t port = 5060;
    if (!QzReadPortText(url.GetPort().GetString(), port) || port == 0)
        port = 5060;
    const CQzString* maddr = url.Parameters().Find("maddr");
    if (maddr != nullptr && !maddr->IsEmpty()) {
        const EZelLookUp found = owner.LookUpHost(*maddr, port, address);
        if (found != EZelLookUp::Failed)
            return found;
    }
    return owner.LookUpHost(url.GetHost(), port, address);
}

} // namespace

bool CZelSIPRequest::ChooseRequestDestination(CQzIPAddress& address) const
{
    const CZelSIPCall& dialog = *m_dialog;
    IZelSIPCallOwner& owner = dialog.Owner();
    address.Clear();
    if (dialog.AccountId() == kZelNoAccount)
        return true;
    if (!m_routeSet.IsEmpty() && URLAddress(owner, m_routeSet.GetAt(m_routeSet.GetHeadPosition()).m_url,
                                            address) == EZelLookUp::Waiting)
        return false;
    if (address.IsNull() && URLAddress(owner, m_remoteTarget.m_url, address) == EZelLookUp::Waiting)
        return false;
    // The account's proxy is being looked up: the request waits for it rather than go
    // to the dialled host.
    if (address.IsNull() && m_dialog->AwaitsDestinations())
        return false;
    if (address.IsNull())
        address = dialog.CurrentDestination();
    if (address.IsNull())
        address = m_peerAddress;
    // A direct call: the URI as dialled, port and all.
    if (address.IsNull() && URLAddress(owner, m_dialledURI, address) == EZelLookUp::Waiting)
        return false;
    if (address.IsNull() && URLAddress(owner, m_to.m_url, address) == EZelLookUp::Waiting)
        return false;
    const CQzIPAddress& peer = m_peerAddress;
    if (owner.GetCallSettings().obeyReverseUDP && IsDirectDial(dialog) && !address.IsNull() &&
        address.GetIP() == peer.GetIP() && peer.GetPort() != 0)
        address.SetPort(peer.GetPort());
    if (address.GetPort() == 0)
        address.SetPort(5060);
    return true;
}

CQzIPAddress CZelSIPRequest::ChooseResponseDestination() const
{
    // The source of the request is the "received" its top Via implies; the Via's host
    // and "maddr" are never looked up nor followed, so an answer cannot be aimed at a
    // third address and the SIP thread never waits for a name server.
    const CQzIPAddress& source = m_peerAddress;
    CQzIPAddress address;
    if (source.IsNull())
        return address;
    address.Set(source.GetIP(), source.GetPort());
    // Without a Via there is nothing to go by but the source.
    uint16_t port = m_viaList.IsEmpty() ? source.GetPort() : 5060;
    if (!m_viaList.IsEmpty()) {
        const CZelSIPURL& top = m_viaList.GetAt(m_viaList.GetHeadPosition());
        uint16_t viaPort = 0;
        if (top.Parameters().Has("rport", true))
            port = source.GetPort();
        else if (QzReadPortText(top.GetPort().GetString(), viaPort) && viaPort != 0)
            port = viaPort;
    }
    // A direct-dialled peer is answered where it sent from.
    if (IsDirectDial(*m_dialog))
        port = source.GetPort();
    address.SetPort(port != 0 ? port : 5060);
    return address;
}

void CZelSIPRequest::SendRequest(uint64_t now)
{
    CZelSIPCall& dialog = *m_dialog;
    IZelSIPCallOwner& owner = dialog.Owner();
    const TZelSIPCallSettings& settings = owner.GetCallSettings();
    const uint32_t account = dialog.AccountId();
    if (account == kZelNoAccount) {
        MarkSent(now);
        return;
    }

    CZelSIPURL uri;
    bool strict = false;
    if (!m_routeSet.IsEmpty()) {
        const CZelContact& first = m_routeSet.GetAt(m_routeSet.GetHeadPosition());
        if (first.m_url.Parameters().Has("lr", true)) {
            uri = m_remoteTarget.m_url;
        } else {
            uri = first.m_url;
            strict = true;
        }
    } else {
        uri = m_remoteTarget.m_url;
    }
    if (uri.IsEmpty())
        uri = m_dialledURI;
    if (uri.IsEmpty())
        uri = m_to.m_url;
    if (uri.IsEmpty()) {
        // Nothing to address; the clock runs so that the transaction times out.
        MarkSent(now);
        return;
    }

    int32_t method = m_method;
    bool ackOfSuccess = false;
    if (m_method == SIPMethodInvite) {
        if (IsFinal()) {
            method = SIPMethodAck;
            ackOfSuccess = m_status >= 200 && m_status <= 299;
        } else if (m_state == SIPRequestCancelling) {
            method = SIPMethodCancel;
        }
    }
    CQzIPAddress destination;
    if (!ChooseRequestDestination(destination))
        return; // a name of the peer is being looked up: sent once it is known
    if (method == SIPMethodRegister) {
        uri.ClearField(CZelSIPURL::FieldUser);
        uri.ClearField(CZelSIPURL::FieldPort);
    }
    uri.ClearField(CZelSIPURL::FieldMaddr);

    CZelSIPMessage message(method, uri);
    message.m_compact = settings.compact;
    // A dialog that knows the address the peer reaches it at sends from there and names it.
    const CQzIPAddress& at = dialog.LocalAddress();
    auto localURL = [&](bool rport) {
        if (at.IsNull())
            return owner.MakeLocalURL(account, rport, destination);
        CZelSIPURL url = owner.MakeAnswerURL(account, destination, at);
        if (rport)
            url.Parameters().Set("rport", "", true);
        return url;
    };
    CZelSIPURL via = localURL(settings.rport);
    via.Parameters().Set("branch", ackOfSuccess ? m_ackBranch : m_branch);
    message.AddVia(via);
    message.m_maxForwardsPresent = true;
    message.m_maxForwards = 70;
    if (method == SIPMethodInvite && m_command.m_kind == SIPCommandInvite && !m_command.m_secondURL.IsEmpty())
        message.m_replaces = m_command.m_secondURL;

    const CZelSIPURL local = localURL(false);
    CZelProxyInfo info;
    owner.GetRegistrationInfo(account, info);
    if (method == SIPMethodRegister) {
        CZelContact contact;
        contact.m_url = local;
        contact.m_displayName = info.GetDisplayName();
        message.AddContactEntry(contact);
        m_boundContact = local;
    } else {
        message.AddContact(local);
    }

    if (!m_routeSet.IsEmpty()) {
        CQzList<CZelContact> routes(m_routeSet);
        if (strict) {
            routes.RemoveHead();
            if (!m_remoteTarget.m_url.IsEmpty())
                routes.AddTail(m_remoteTarget);
        }
        if (!routes.IsEmpty())
            message.SetRouteList(routes);
    }

    if (method == SIPMethodRegister) {
        // The address of record in both; only From carries the binding's tag.
        CZelContact record = m_from;
        record.ClearPort();
        message.SetFrom(record);
        record.m_tag.Empty();
        message.SetTo(record);
    } else {
        // A CANCEL's To is the cancelled request's as it went, without the tag a
        // provisional answer gave it since.
        if (method == m_method && !IsFinal() && m_firstSend == 0)
            m_requestTo = m_to;
        message.SetTo(method == SIPMethodCancel && !m_requestTo.m_url.IsEmpty() ? m_requestTo : m_to);
        message.SetFrom(m_from);
    }
    message.m_callID = dialog.CallId();
    message.m_cseq = static_cast<int32_t>(m_cseq);
    message.m_cseqMethod = method;

    switch (method) {
    case SIPMethodRegister:
        message.m_expiresPresent = true;
        message.m_expires = m_command.m_expires;
        break;
    case SIPMethodInvite:
        owner.WriteSDP(message, account, dialog.CallId(), m_command.m_kind == SIPCommandHold, destination);
        break;
    case SIPMethodBye:
        if (!m_command.m_firstURL.IsEmpty())
            message.m_also = m_command.m_firstURL.ToString();
        break;
    case SIPMethodRefer:
        if (!m_command.m_firstURL.IsEmpty()) {
            CZelContact target;
            target.m_url = m_command.m_firstURL;
            target.m_url.SetField(CZelSIPURL::FieldMethod, "INVITE");
            message.SetReferTo(target);
            message.SetReferredBy(owner.MakeLocalContact(account));
        }
        break;
    case SIPMethodNotify:
        if (!m_command.m_body.IsEmpty()) {
            message.m_body = m_command.m_body;
            message.m_sipfragBody = true;
        }
        if (!m_command.m_subscriptionState.IsEmpty())
            message.SetSubscriptionState(true, m_command.m_subscriptionState, 0,
                                         m_command.m_subscriptionExpires, m_command.m_subscriptionReason, 0,
                                         CQzString());
        break;
    default:
        break;
    }
    if (method == SIPMethodRefer || method == SIPMethodSubscribe || method == SIPMethodNotify) {
        message.m_event = m_command.m_event;
        if (m_command.m_expires != 0) {
            message.m_expiresPresent = true;
            message.m_expires = m_command.m_expires;
        }
    }

    if (!m_command.m_savedChallengeFrom.IsNull() && destination != m_command.m_savedChallengeFrom) {
        // Saved credentials go only to the address that challenged them; elsewhere the
        // request goes without and answers whatever challenge comes.
        m_useAuthorization = m_useProxyAuthorization = false;
    }
    if (method != SIPMethodAck && (m_useAuthorization || m_useProxyAuthorization)) {
        // Each answer is computed with its own challenge's values.
        auto answer = [&](const TZelDigestValues& values, bool proxy) {
            TZelDigestInput input;
            input.username = info.GetAuthorizationUsername();
            input.password = info.GetPassword();
            input.realm = values.realm;
            input.nonce = values.nonce;
            input.algorithm = values.algorithm;
            input.qop = values.qop;
            if (!values.qop.IsEmpty()) {
                input.cnonce = ZelNewGuidHex();
                input.nc = ZelDigestNonceCount(m_nonceCount);
            }
            input.method = ZelSIPMethodName(method);
            input.uri = uri.ToString();
            input.body = message.m_body;
            const CQzString response = ZelDigestResponse(input);
            if (proxy)
                message.SetProxyAuthorization(input.username, values.realm, values.nonce, response, input.uri,
                                              values.opaque, values.algorithm, values.qop, input.cnonce,
                                              input.nc);
            else
                message.SetAuthorization(input.username, values.realm, values.nonce, response, input.uri,
                                         values.opaque, values.algorithm, values.qop, input.cnonce, input.nc);
        };
        const TZelDigestValues plain{m_realm, m_nonce, m_opaque, m_qop, m_algorithm};
        if (m_useAuthorization)
            answer(plain, false);
        if (m_useProxyAuthorization)
            answer(m_useAuthorization ? m_proxyDigest : plain, true);
    }

    m_sentTo = destination;
    owner.SendMessageFrom(at, destination, message);
    MarkSent(now);
}

void CZelSIPRequest::SendResponse(uint64_t now)
{
    if (m_status == 487 && m_cancelled) {
        // 487 for the INVITE, then 200 for the CANCEL that ended it.
        if (SendOneResponse(487, m_method))
            SendOneResponse(200, SIPMethodCancel);
    } else {
        SendOneResponse(m_status, m_method);
    }
    // The clock runs even when nothing could be sent, so that the transaction ends.
    MarkSent(now);
    if (IsFinal() && m_finalSent == 0)
        m_finalSent = now;
}

bool CZelSIPRequest::SendOneResponse(uint32_t status, int32_t cseqMethod)
{
    CZelSIPCall& dialog = *m_dialog;
    IZelSIPCallOwner& owner = dialog.Owner();
    const uint32_t account = dialog.AccountId();
    const bool redirect = status >= 300 && status <= 399;
    if ((redirect && m_command.m_firstURL.IsEmpty()) || (!redirect && account == kZelNoAccount))
        return false;
    CZelSIPMessage message(status);
    message.m_request = false;
    message.m_compact = owner.GetCallSettings().compact;
    CQzList<CZelSIPURL> vias(m_viaList);
    bool topRebuilt = false;
    bool receivedAdded = false;
    const CQzString source = m_peerAddress.ToString(false);
    if (!vias.IsEmpty() && !m_peerAddress.IsNull()) {
        // The top Via tells where the request came from when its sent-by does not (a name,
        // or another address: RFC 3261 18.2.1), and the port when it asked for rport.
        CZelSIPURL& top = vias.GetAt(vias.GetHeadPosition());
        const bool hadReceived = top.Parameters().Has("received", true);
        if (top.Parameters().Has("rport", true) && top.Parameters().Get("rport").IsEmpty()) {
            top.Parameters().Set("rport", std::to_string(m_peerAddress.GetPort()).c_str());
            top.Parameters().Set("received", source);
            topRebuilt = true;
        } else if (top.GetHost().Compare(source) != 0 &&
                   (!hadReceived || top.Parameters().Get("received").Compare(source) != 0)) {
            top.Parameters().Set("received", source);
            topRebuilt = hadReceived;
            receivedAdded = !hadReceived;
        }
    }
    message.SetViaList(vias);
    // Via, From, To, Call-ID and CSeq as the request had them (RFC 3261 8.2.6.2); only the
    // source added changes the top Via, and To gains our tag unless it has one (a 100
    // may carry it too).
    message.m_echo = m_echo;
    if (topRebuilt && !m_echo.via.IsEmpty())
        message.m_echo.via = ZelEchoViaWithTop(m_echo.via, vias.GetAt(vias.GetHeadPosition()));
    else if (receivedAdded && !m_echo.via.IsEmpty())
        message.m_echo.via = ZelEchoViaWithReceived(m_echo.via, source);
    if (!m_echo.to.IsEmpty() && !m_echoToHasTag && !m_from.m_tag.IsEmpty())
        message.m_echo.to = m_echo.to + ";tag=" + m_from.m_tag;
    if (cseqMethod != m_method)
        message.m_echo.cseq.Empty();
    if (!m_routeSet.IsEmpty())
        message.SetRecordRouteList(m_routeSet);
    const CQzIPAddress destination = ChooseResponseDestination();
    if (redirect)
        message.AddContact(m_command.m_firstURL);
    else
        message.AddContact(owner.MakeAnswerURL(account, destination, m_arrival));
    message.SetFrom(m_to);
    message.SetTo(m_from);
    message.m_callID = dialog.CallId();
    message.m_cseq = static_cast<int32_t>(m_cseq);
    message.m_cseqMethod = cseqMethod;
    if (cseqMethod == SIPMethodUnknown)
        message.m_cseqMethodText = m_methodText;
    if (status == 405 || status == 501 || m_method == SIPMethodOptions)
        message.m_allow = kZelSIPAllow;
    if (status == 415)
        message.m_accept = "application/sdp";
    if (status == 420)
        message.m_unsupported = m_unsupported;
    if (status == 500 && m_rejectedDuplicate) {
        message.m_retryAfterPresent = true;
        message.m_retryAfter = m_retryAfter;
        message.m_retryAfterText = std::to_string(m_retryAfter).c_str(); // written when 0
    }
    if (cseqMethod == SIPMethodInvite && status >= 200 && status <= 299)
        owner.WriteSDP(message, account, dialog.CallId(), m_command.m_kind == SIPCommandHold, destination);
    owner.SendMessageFrom(m_arrival, destination, message);
    return true;
}
