// What the results of transactions do to the lines, by method: INVITE, BYE, REFER and
// NOTIFY. REGISTER results belong to the registration cycle.
#include <algorithm>
#include <cctype>
#include <strings.h>

#include "QzUtils/CQzErrorStack.h"
#include "app/ZelSettings.h"
#include "app/ZelUIMessages.h"
#include "app/interfaces/IZelAudioManager.h"
#include "app/interfaces/IZelSIPUI.h"
#include "sip/CZelSIPCall.h"
#include "sip/CZelSIPProtocol.h"

namespace
{

bool IsSuccess(uint32_t status)
{
    return status >= 200 && status <= 299;
}

std::string WithoutSipScheme(const std::string& text)
{
    if (text.size() >= 4 && strncasecmp(text.c_str(), "sip:", 4) == 0)
        return text.substr(4);
    return text;
}

// The Call-ID a Replaces value names: its URL without parameters and headers.
CQzString ReplacesCallId(const CZelSIPURL& replaces)
{
    CZelSIPURL bare = replaces;
    bare.RemoveAllParameters();
    bare.RemoveAllHeaders();
    std::string text;
    bare.AppendTo(text, false);
    return CQzString(text.c_str());
}

// The first token of an Event value ("refer;id=7" is "refer").
bool IsReferEvent(const CQzString& event)
{
    std::string text = event.GetString();
    text = text.substr(0, text.find(';'));
    text.erase(std::remove_if(text.begin(), text.end(), [](unsigned char c) { return std::isspace(c); }),
               text.end());
    return strcasecmp(text.c_str(), "refer") == 0;
}

CZelSIPCommand Notify(const char* state, const char* reason, const std::string& body)
{
    CZelSIPCommand command;
    command.m_kind = SIPCommandNotify;
    command.m_event = "refer";
    command.m_subscriptionState = state;
    command.m_subscriptionReason = reason;
    command.m_body = body.c_str();
    return command;
}

} // namespace

std::string ZelTargetKey(const CZelSIPURL& url)
{
    std::string host = url.GetHost().GetString();
    std::transform(host.begin(), host.end(), host.begin(), [](unsigned char c) { return std::tolower(c); });
    const std::string port = url.GetPort().IsEmpty() ? "5060" : url.GetPort().GetString();
    return std::string(url.GetUser().GetString()) + "@" + host + ":" + port;
}

void CZelSIPProtocol::OnRequestResult(CZelSIPRequest& request)
{
    try {
        if (request.Method() == SIPMethodRegister) {
            m_registrations.OnRegisterResult(request);
            // What the answer changed is shown, and a close that waited for it goes on.
            if (request.IsFinal())
                PassSoon();
            return;
        }
        if (m_stop.IsStopping())
            return;
        switch (request.Method()) {
        case SIPMethodInvite:
            OnInviteResult(request);
            break;
        case SIPMethodBye:
            OnByeResult(request);
            break;
        case SIPMethodRefer:
            OnReferResult(request);
            break;
        case SIPMethodNotify:
            OnNotifyResult(request);
            break;
        default:
            break;
        }
    } catch (...) {
        QZ_REPORT_FATAL();
    }
}

void CZelSIPProtocol::ReportCallerID(const TLineInfo& line, const CZelSIPRequest& request)
{
    if (m_phoneFace == nullptr)
        return;
    CZelSIPURL party;
    party.SetField(CZelSIPURL::FieldUser, request.To().m_url.GetUser());
    party.SetField(CZelSIPURL::FieldHost, request.To().m_url.GetHost());
    const std::string address = WithoutSipScheme(party.ToString().GetString());
    const CQzString& display = request.To().m_displayName;
    m_phoneFace->NotifyLineCallerID(line.id, display.IsEmpty() ? address.c_str() : display.GetString(),
                                    address.c_str(), line.callId);
}

void CZelSIPProtocol::OnInviteResult(CZelSIPRequest& request)
{
    const bool client = request.IsClient();
    if (client && request.Status() == 0)
        return;
    TLineInfo* line = FindLineByCallId(request.Dialog().CallId());
    // A peer's new call may reuse the Call-ID of a call that ended: the released record
    // of that call stays for late messages, but holds no new call back.
    const bool incoming = !client && request.IsProvisional();
    if (line == nullptr || (incoming && line->released)) {
        if (incoming)
            OnIncomingInvite(request);
        return;
    }
    if (line->released || line->state == LineBusy || line->state == LineReorder)
        return;
    if (client && request.IsFinal())
        ReportTransferProgress(*line, request);
    const uint32_t status = request.Status();
    const bool opening = client && request.Command().m_kind == SIPCommandInvite;
    if (request.IsProvisional()) {
        if (ZelLineEnding(line->state))
            return;
        ReportCallerID(*line, request);
        if (!opening || !ZelLineCallProgress(line->state))
            return;
        switch (status) {
        case 100:
            StepLine(*line, EZelLineEvent::Trying);
            break;
        case 180:
            StepLine(*line, EZelLineEvent::RemoteRinging);
            break;
        case 181:
            StepLine(*line, EZelLineEvent::BeingForwarded);
            break;
        case 182:
            StepLine(*line, EZelLineEvent::Queued);
            break;
        case 183:
            ReadSDP(*line, request.Body(), false);
            if (m_audioManager != nullptr)
                m_audioManager->RequestForceLastWasVoice(line->id, 1);
            StepLine(*line, EZelLineEvent::EarlyMedia);
            break;
        default:
            break;
        }
        return;
    }

    if (client && !line->linkedCallId.IsEmpty()) {
        TLineInfo* linked = FindLineByCallId(line->linkedCallId);
        line->linkedCallId.Empty();
        if (linked != nullptr && !linked->released) {
            if (IsSuccess(status)) {
                RequestLineHangup(linked->id);
            } else {
                Self()->RequestLineSelect(linked->id);
                if (m_phoneFace != nullptr)
                    m_phoneFace->NotifyRequestLineSelect(linked->id, 0);
                Self()->RequestLineHangup(line->id);
            }
        }
    }
    if (ZelLineEnding(line->state) || status == 487) {
        if (IsSuccess(status))
            return;
        LineMessage(line->id, 4, UIM_HungUp);
        ReleaseLine(*line);
        return;
    }
    if (IsSuccess(status)) {
        if (!client && request.AckTimedOut()) {
            // Our 2xx was never acknowledged: the peer has no call; ours ends with BYE.
            RequestLineHangup(line->id);
            return;
        }
        ReportCallerID(*line, request);
        if (client) {
            switch (request.Command().m_kind) {
            case SIPCommandInvite:
            case SIPCommandResume:
            case SIPCommandBye:
                ReadSDP(*line, request.Body(), false);
                if (m_audioManager != nullptr)
                    m_audioManager->RequestForceLastWasVoice(line->id, 1);
                StepLine(*line, EZelLineEvent::Accepted);
                break;
            case SIPCommandHold:
                StepLine(*line, EZelLineEvent::HoldAccepted);
                break;
            default:
                break;
            }
            return;
        }
        // A new offer in the call that we cannot answer is refused; the call goes on as
        // it was.
        if (request.AwaitsAck() && !CanAnswerOffer(request.Body())) {
            request.Refuse(488);
            return;
        }
        // Our 200 to the peer's INVITE (its offer), or the ACK that carries the answer
        // to the offer of our 200.
        if (!request.Body().IsEmpty())
            ReadSDP(*line, request.Body(), request.AwaitsAck());
        else if (request.AwaitsAck())
            line->remoteOffer.Empty();
        if (m_audioManager != nullptr)
            m_audioManager->RequestForceLastWasVoice(line->id, 1);
        StepLine(*line, EZelLineEvent::Answered);
        return;
    }
    if (opening && status >= 300 && status <= 399 && !request.RedirectContact().m_url.IsEmpty() &&
        FollowRedirect(*line, request.RedirectContact().m_url))
        return;
    const ESIPCommandKind kind = request.Command().m_kind;
    if (client && (kind == SIPCommandHold || kind == SIPCommandResume)) {
        OnReinviteRefused(*line, request);
        return;
    }
    StepLine(*line, EZelLineEvent::Failed);
    if (!line->released) {
        const std::string suffix = std::to_string(status) + " " + request.Reason().GetString();
        LineMessage(line->id, 7, UIM_CallFailed, suffix.c_str());
    }
}

void CZelSIPProtocol::OnReinviteRefused(TLineInfo& line, const CZelSIPRequest& request)
{
    const uint32_t status = request.Status();
    if (status == 491 && request.Dialog().IsRetryPending())
        return; // the same re-INVITE goes again after the wait
    if (status == 408 || status == 481) {
        // The peer is gone or knows no such call: ours ends too.
        const std::string suffix = std::to_string(status) + " " + request.Reason().GetString();
        LineMessage(line.id, 7, UIM_CallFailed, suffix.c_str());
        RequestLineHangup(line.id);
        return;
    }
    // The session stays as it was before the re-INVITE.
    if (line.state == LinePlacingOnHold || line.state == LineResuming) {
        line.refusedState = line.state;
        StepLine(line, EZelLineEvent::ReinviteRefused);
    }
}

bool CZelSIPProtocol::FollowRedirect(TLineInfo& line, const CZelSIPURL& target)
{
    // A redirect loop, or a chain that never ends, fails the call.
    // The trail holds the first target and every redirect since.
    std::vector<std::string> trail = line.redirectTrail;
    const std::string key = ZelTargetKey(target);
    if (trail.size() > kMaxRedirects || std::find(trail.begin(), trail.end(), key) != trail.end())
        return false;
    trail.push_back(key);
    const uint32_t id = line.id;
    const uint32_t account = line.account;
    const bool selected = id == m_selectedLine;
    ReleaseLine(line);
    m_redirectTrails[id] = trail;
    Self()->RequestCall(id, target.ToString(), account, "");
    LineMessage(id, 5, UIM_BeingForwarded);
    if (selected) {
        Self()->RequestLineSelect(id);
        if (m_phoneFace != nullptr)
            m_phoneFace->NotifyRequestLineSelect(id, 0);
    }
    return true;
}

bool CZelSIPProtocol::CanAnswerOffer(const CQzString& body)
{
    if (body.IsEmpty())
        return true;
    const std::vector<TZelSDPCodec> codecs = SDPCodecs();
    const TZelSDPRemote offer = ZelReadSDP(body, codecs);
    TZelSDPLocal probe;
    probe.fallbackInternal = static_cast<int32_t>(GetSettingInt("g711u:InternalMagicNumber", 0));
    CQzString answer;
    if (offer.mediaLines.empty())
        return true; // no media to answer
    // Media we cannot take at all (no IPv4 audio) is refused, never answered with an offer.
    return offer.hasAddress && offer.hasMedia && ZelWriteSDPAnswer(probe, codecs, offer, answer);
}

void CZelSIPProtocol::OnIncomingInvite(CZelSIPRequest& request)
{
    CZelSIPCall& dialog = request.Dialog();
    // No codec in common: refused before any line rings.
    if (!CanAnswerOffer(request.Body())) {
        dialog.RefuseOpenInvite(488);
        return;
    }
    // A call that replaces one of ours must name that dialog exactly.
    TLineInfo* replaced = nullptr;
    if (!request.Replaces().IsEmpty()) {
        replaced = FindLineByCallId(ReplacesCallId(request.Replaces()));
        // Only a dialog that we answered or placed can be replaced; not one still ringing here.
        const bool replaceable = replaced != nullptr && !replaced->released &&
                                 (ZelLineCallProgress(replaced->state) || ZelLineInCall(replaced->state));
        CZelSIPCall* old = replaceable ? DialogOf(*replaced) : nullptr;
        const CQzString* toTag = request.Replaces().FindParameter("to-tag");
        const CQzString* fromTag = request.Replaces().FindParameter("from-tag");
        if (old == nullptr || toTag == nullptr || fromTag == nullptr || old->LocalParty().m_tag.IsEmpty() ||
            old->RemoteParty().m_tag.IsEmpty() || *toTag != old->LocalParty().m_tag ||
            *fromTag != old->RemoteParty().m_tag) {
            dialog.RefuseOpenInvite(481);
            return;
        }
    }
    uint32_t id = FindFreeLine(false);
    if (id == kZelNoLine)
        id = FindFreeLine(true);
    if (id == kZelNoLine) {
        dialog.RefuseOpenInvite(486);
        return;
    }
    TLineInfo* line = NewLine(id, dialog.AccountId(), dialog.CallId());
    line->target = dialog.RemoteParty().m_url;
    if (replaced != nullptr) {
        line->replacedCall = request.Replaces();
        line->linkedCallId = replaced->callId;
    }
    StepLine(*line, EZelLineEvent::IncomingCall);
    ReadSDP(*line, request.Body(), true);
    if (m_audioManager != nullptr)
        m_audioManager->RequestForceLastWasVoice(id, 1);
    ReportCallerID(*line, request);
}

void CZelSIPProtocol::ReportTransferProgress(TLineInfo& line, const CZelSIPRequest& request)
{
    if (line.referringCallIds.IsEmpty())
        return;
    const std::string body =
        "SIP/2.0 " + std::to_string(request.Status()) + " " + request.Reason().GetString() + "\r\n\r\n";
    for (const CQzString& callId : line.referringCallIds) {
        if (CZelSIPCall* dialog = m_dialogs.Find(callId))
            dialog->ExecuteCommand(Notify("terminated", "noresource", body));
    }
    line.referringCallIds.RemoveAll();
}

void CZelSIPProtocol::OnByeResult(CZelSIPRequest& request)
{
    if (!request.IsFinal())
        return;
    TLineInfo* line = FindLineByCallId(request.Dialog().CallId());
    if (line == nullptr || line->released || line->state == LineBusy || line->state == LineReorder)
        return;
    // A BYE with Also ends the call; it places no call to the named party.
    LineMessage(line->id, 4, UIM_HungUp);
    ReleaseLine(*line);
}

void CZelSIPProtocol::OnReferResult(CZelSIPRequest& request)
{
    if (request.IsServer()) {
        OnIncomingRefer(request);
        return;
    }
    if (!request.IsFinal() || IsSuccess(request.Status()))
        return;
    TLineInfo* line = FindLineByCallId(request.Dialog().CallId());
    if (line == nullptr || line->released)
        return;
    line->referPending = false;
    // The peer would not take the REFER: the older form, a BYE naming the target.
    CZelSIPCommand bye;
    bye.m_kind = SIPCommandBye;
    bye.m_firstURL = request.Command().m_firstURL;
    bye.m_firstURL.RemoveAllHeaders();
    const uint32_t id = line->id;
    SendCommand(*line, bye);
    RequestLineHangup(id);
}

void CZelSIPProtocol::OnIncomingRefer(CZelSIPRequest& request)
{
    CZelSIPCall& dialog = request.Dialog();
    TLineInfo* old = FindLineByCallId(dialog.CallId());
    if (old == nullptr || old->released || !(ZelLineInCall(old->state) || old->state == LineEarlyMedia))
        return; // not a call of ours: 481
    // One transfer of a call at a time: a second REFER waits until the first one's call ends.
    for (const TLineInfo* other : Lines()) {
        if (!other->released && other->referringCallIds.Find(dialog.CallId()) != nullptr) {
            request.Answer(491);
            return;
        }
    }
    CZelSIPURL target = request.Command().m_firstURL;
    CQzString replaces;
    target.Headers().Lookup("Replaces", replaces);
    target.RemoveAllHeaders();
    target.Parameters().Remove("method");
    uint32_t id = FindFreeLine(false);
    if (id == kZelNoLine)
        id = FindFreeLine(true);
    if (target.IsEmpty() || id == kZelNoLine || m_audioManager == nullptr || m_phoneFace == nullptr) {
        request.Answer(target.IsEmpty() ? 400 : 503);
        return;
    }
    const CQzString oldCallId = old->callId;
    const uint32_t account = old->account;
    request.Answer(202);
    dialog.ExecuteCommand(Notify("active", "", "SIP/2.0 100 Trying\r\n\r\n"));
    RequestLineSelect(id);
    m_phoneFace->NotifyRequestLineSelect(id, 0);
    RequestCall(id, target.ToString(), account, replaces);
    TLineInfo* line = FindLiveLine(id);
    if (line == nullptr || line->state != LineOutgoingStarting) {
        // The call could not be placed: the transferor hears so at once.
        dialog.ExecuteCommand(Notify("terminated", "noresource", "SIP/2.0 503 Service Unavailable\r\n\r\n"));
        return;
    }
    line->linkedCallId = oldCallId;
    line->referringCallIds.AddTail(oldCallId);
}

void CZelSIPProtocol::OnNotifyResult(CZelSIPRequest& request)
{
    if (!request.IsServer() || request.Body().IsEmpty())
        return;
    TLineInfo* line = FindLineByCallId(request.Dialog().CallId());
    // Only the progress of a REFER of ours moves a line.
    if (line == nullptr || line->released || !line->referPending || !IsReferEvent(request.Command().m_event))
        return;
    CZelSIPMessage fragment;
    fragment.Parse(request.Body().GetString(), request.Body().GetLength());
    if (fragment.m_invalid || fragment.m_request)
        return;
    if (!fragment.m_reasonPhrase.IsEmpty())
        LineMessage(line->id, 9, UIM_ReferCallForward, fragment.m_reasonPhrase);
    const uint32_t status = fragment.m_statusCode;
    if (status < 200)
        return;
    line->referPending = false;
    if (IsSuccess(status)) {
        TLineInfo* consulted = FindLineByCallId(line->consultationLink);
        line->consultationLink.Empty();
        if (consulted != nullptr && !consulted->released && consulted != line)
            RequestLineHangup(consulted->id);
        RequestLineHangup(line->id);
        return;
    }
    line->consultationLink.Empty();
}
