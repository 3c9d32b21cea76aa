// Lines: their records, the one way their state changes, release and removal, and the
// two timer passes.
#include <algorithm>
#include <memory>
#include <string>

#include "QzNet/CQzDns.h"
#include "QzUtils/QzUtilsHelpers.h"
#include "app/ZelSettings.h"
#include "app/ZelUIMessages.h"
#include "app/interfaces/IZelAudioManager.h"
#include "app/interfaces/IZelCodecManager.h"
#include "app/interfaces/IZelPellan.h"
#include "app/interfaces/IZelRTPManager.h"
#include "app/interfaces/IZelSIPUI.h"
#include "sip/CZelSIPProtocol.h"
#include "sip/ZelSIPLineStates.h"

// Id kZelNoLine is never looked up and yields null. A released record can still be found here,
// under the hidden id that DoLineRelease gave it.
CZelSIPProtocol::TLineInfo* CZelSIPProtocol::FindLine(uint32_t id) const
{
    return id == kZelNoLine ? nullptr : m_lines.Find(id);
}

// An empty Call-ID gives null without a lookup. The index may point at a released record, because
// that record keeps its entry until RemoveLine drops it.
CZelSIPProtocol::TLineInfo* CZelSIPProtocol::FindLineByCallId(const CQzString& callId) const
{
    if (callId.IsEmpty())
        return nullptr;
    const auto found = m_linesByCallId.find(callId.GetString());
    return found == m_linesByCallId.end() ? nullptr : found->second;
}

// Like FindLine, but a released record counts as absent. Callers use it to check that a line they
// just asked for really exists.
CZelSIPProtocol::TLineInfo* CZelSIPProtocol::FindLiveLine(uint32_t id) const
{
    TLineInfo* line = FindLine(id);
    return line != nullptr && !line->released ? line : nullptr;
}

// The returned vector is a container of its own, so loops over it stay valid while steps rekey
// lines. The pointers in it are not owned by the caller.
std::vector<CZelSIPProtocol::TLineInfo*> CZelSIPProtocol::Lines() const
{
    return m_lines.Snapshot();
}

// The timer passes walk these ids and fetch each line again with FindLine, because a step on one
// line can rekey or remove records.
std::vector<uint32_t> CZelSIPProtocol::LineIds() const
{
    std::vector<uint32_t> ids;
    ids.reserve(m_lines.Count());
    for (const auto& line : m_lines)
        ids.push_back(line->id);
    return ids;
}

// True only while conferencing is on, and only when either no line is selected or the selected
// line is itself in the conference.
bool CZelSIPProtocol::IsConferenceForSelection() const
{
    if (!m_conferencing)
        return false;
    if (m_selectedLine == kZelNoLine)
        return true;
    const TLineInfo* selected = FindLine(m_selectedLine);
    return selected != nullptr && selected->inConference;
}

// Builds the GUID text without braces, then "@" and the listen IP. When the listen IP is 0, the
// local private address is used instead. The port is zeroed before the address is turned into
// text.
CQzString CZelSIPProtocol::NewCallId()
{
    GUID guid{};
    QzCreateGuid(&guid);
    CQzString text(guid);
    text.Trim("{}");
    CQzIPAddress local = m_listenAddress;
    if (local.GetIP() == 0)
        CQzDns::GetLocalPrivateAddress(local, 0);
    local.SetPort(0);
    text += "@";
    text += local.ToString(false);
    return text;
}

// The record is sized by the count of allowed codecs. When m_lines.Add returns null, nothing is
// indexed or scheduled, and null comes back.
CZelSIPProtocol::TLineInfo* CZelSIPProtocol::NewLine(uint32_t id, uint32_t accountId, const CQzString& callId)
{
    auto made = std::make_unique<TLineInfo>(this, m_codecAllowed.size());
    made->id = id;
    made->account = accountId;
    made->callId = callId;
    made->createdAt = QzGetTickCount64();
    TLineInfo* line = m_lines.Add(id, std::move(made));
    if (line == nullptr)
        return nullptr;
    m_linesByCallId[callId.GetString()] = line; // an older record of the Call-ID was released
    ScheduleTick();                             // a line has timers of its own
    return line;
}

// Visible ids are tried from 1 upward, then hidden ids from m_totalLines down. For example, with 4
// visible and 6 total lines, the order is 1, 2, 3, 4, 6, 5. When every slot is taken, the result
// is kZelNoLine.
uint32_t CZelSIPProtocol::FindFreeLine(bool includeHidden) const
{
    for (uint32_t id = 1; id <= m_visibleLines; ++id) {
        if (FindLine(id) == nullptr)
            return id;
    }
    if (includeHidden) {
        for (uint32_t id = m_totalLines; id > m_visibleLines; --id) {
            if (FindLine(id) == nullptr)
                return id;
        }
    }
    return kZelNoLine;
}

CZelSIPCall* CZelSIPProtocol::DialogOf(const TLineInfo& line) const
{
    return m_dialogs.Find(line.callId);
}

// With no dialog under the line's Call-ID, the command is dropped without notice.
void CZelSIPProtocol::SendCommand(const TLineInfo& line, const CZelSIPCommand& command)
{
    if (CZelSIPCall* dialog = DialogOf(line))
        dialog->ExecuteCommand(command);
}

void CZelSIPProtocol::SendCommand(const TLineInfo& line, ESIPCommandKind kind)
{
    CZelSIPCommand command;
    command.m_kind = kind;
    SendCommand(line, command);
}

// The text is the UI message for messageId followed by suffix. Nothing is built when there is no
// phone face.
void CZelSIPProtocol::LineMessage(uint32_t line, uint32_t messageClass, uint32_t messageId,
                                  const char* suffix)
{
    if (m_phoneFace == nullptr)
        return;
    CQzString text;
    GetUIMessageText(&text, messageId);
    text += suffix;
    m_phoneFace->NotifyLineMessage(line, messageClass, text);
}

// Out-of-range or empty accounts count as having no voice mail, so callers may pass any account
// id.
bool CZelSIPProtocol::AccountHasVoiceMail(uint32_t accountId)
{
    return accountId < m_accounts.size() && !m_accounts[accountId].IsEmpty() &&
           m_accounts[accountId].IsVoiceMailActive();
}

bool CZelSIPProtocol::AccountHasForwarding(uint32_t accountId)
{
    return accountId < m_accounts.size() && !m_accounts[accountId].IsEmpty() &&
           m_accounts[accountId].IsForwardToActive();
}

// While closing or stopping, every call is busy. Do-not-disturb makes the account busy only when
// it neither forwards nor has voice mail, so those calls can still be taken and redirected.
// Otherwise the account is busy only when every id from 1 to m_totalLines holds a line. Released
// records do not block this, because they moved to hidden ids.
bool CZelSIPProtocol::IsBusyForIncomingCall(uint32_t accountId)
{
    if (m_applicationClosing || m_stop.IsStopping())
        return true;
    if (m_doNotDisturb && !AccountHasForwarding(accountId) && !AccountHasVoiceMail(accountId))
        return true;
    for (uint32_t id = 1; id <= m_totalLines; ++id) {
        if (FindLine(id) == nullptr)
            return false;
    }
    return true;
}

// Asks to hang up the line whose Call-ID this line is linked to. A released line, or the line
// itself, is left alone.
void CZelSIPProtocol::HangUpLinkedLine(TLineInfo& line)
{
    if (line.linkedCallId.IsEmpty())
        return;
    TLineInfo* linked = FindLineByCallId(line.linkedCallId);
    if (linked != nullptr && !linked->released && linked != &line)
        RequestLineHangup(linked->id);
}

void CZelSIPProtocol::TraceLine(const TLineInfo& line, const std::string& text)
{
    if (m_phoneFace != nullptr)
        Trace(("LINE#" + std::to_string(line.id) + ": " + text + "\r\n\r\n").c_str());
}

// ZelLineStep decides the move. A refused event is traced and returns false, and a step that keeps
// the state does nothing more. A Release action goes straight to DoLineRelease without an
// announcement. Any other change is announced before its action runs, so the managers already know
// the new state when media starts or stops.
bool CZelSIPProtocol::StepLine(TLineInfo& line, EZelLineEvent event)
{
    const ELineState from = line.state;
    const TZelLineStep step = ZelLineStep(from, event);
    if (!step.taken) {
        TraceLine(line,
                  std::string("refused ") + ZelLineEventName(event) + " while " + ZelLineStateName(from));
        return false;
    }
    if (step.next == from)
        return true;
    line.state = step.next;
    TraceLine(line, std::string(ZelLineStateName(from)) + " -> " + ZelLineStateName(step.next) + " on " +
                        ZelLineEventName(event));
    if (step.action == EZelLineAction::Release) {
        DoLineRelease(line);
        return true;
    }
    AnnounceLineState(line);
    DoLineAction(line, step.action);
    return true;
}

void CZelSIPProtocol::AnnounceLineState(const TLineInfo& line)
{
    const uint32_t id = line.id;
    const ELineState state = line.state;
    // The RTP manager hears first: once the audio manager hears that the line sends, its
    // frames reach the RTP manager through the codec manager, which may already hold the
    // answer's encoder, and a frame that came before the state would be dropped after the
    // encoder had taken it (a Speex peer then decodes astray).
    if (m_rtpManager != nullptr)
        m_rtpManager->SetState(id, state);
    if (m_audioManager != nullptr) {
        m_audioManager->Start(id);
        m_audioManager->SetState(id, state);
    }
    if (m_pellan != nullptr)
        m_pellan->NotifyLinesActive(static_cast<uint32_t>(m_lines.Count()));
    // An incoming state rings audibly only when the account does not forward and do-not-disturb is
    // off. Otherwise the UI is told with alert 0.
    const bool alert = ZelLineIncoming(state) && !AccountHasForwarding(line.account) && !m_doNotDisturb;
    if (m_phoneFace != nullptr)
        m_phoneFace->NotifyLineState(id, line.account, state, alert ? 1 : 0);
}

// The helpers below do nothing when their manager is absent, so each action is safe to run without
// a given manager.
void CZelSIPProtocol::DoLineAction(TLineInfo& line, EZelLineAction action)
{
    const uint32_t id = line.id;
    auto stopCodec = [&] {
        if (m_codecManager != nullptr)
            m_codecManager->StopCodec(id);
    };
    // Our offer is out (or about to go): the decoders run, nothing is sent yet.
    auto listen = [&] {
        if (m_codecManager != nullptr)
            m_codecManager->StartCodec(id, kZelNoCodec, 0, 0);
    };
    auto stopRTP = [&] {
        if (m_rtpManager != nullptr)
            m_rtpManager->StopRTP(id);
    };
    switch (action) {
    case EZelLineAction::None:
    case EZelLineAction::Release:
        break;
    case EZelLineAction::StopMedia:
        stopRTP();
        stopCodec();
        break;
    // RTP starts while the codec stays stopped. The codec starts only on Talk, once a codec has
    // been chosen.
    case EZelLineAction::StartMedia:
        if (m_rtpManager != nullptr)
            m_rtpManager->StartRTP(id);
        stopCodec();
        break;
    case EZelLineAction::StopCodec:
        stopCodec();
        break;
    case EZelLineAction::Listen:
        listen();
        break;
    case EZelLineAction::Invite: {
        listen();
        CZelSIPCommand command;
        command.m_kind = SIPCommandInvite;
        command.m_firstURL = line.target;
        command.m_secondURL = line.outgoingReplaces;
        SendCommand(line, command);
        break;
    }
    // The linked line is hung up first. The frame value is the codecParameter entry at the codec's
    // table position. For example, position 2 with three entries gives codecParameter[2], while
    // with two entries it gives 0. A negative or unknown codec starts nothing.
    case EZelLineAction::Talk: {
        HangUpLinkedLine(line);
        const int32_t position =
            line.chosenCodec >= 0
                ? m_app.GetCodecTable().FindCodecIndex(static_cast<uint32_t>(line.chosenCodec))
                : -1;
        if (m_codecManager != nullptr && position >= 0) {
            const uint32_t frame = static_cast<size_t>(position) < line.codecParameter.size()
                                       ? line.codecParameter[static_cast<size_t>(position)]
                                       : 0;
            m_codecManager->StartCodec(id, static_cast<uint32_t>(line.chosenCodec), frame, 0);
        }
        break;
    }
    case EZelLineAction::SendAnswer:
        stopCodec();
        SendCommand(line, SIPCommandAnswer);
        break;
    case EZelLineAction::SendResume:
        listen();
        SendCommand(line, SIPCommandResume);
        break;
    case EZelLineAction::SendHold:
        stopCodec();
        SendCommand(line, SIPCommandHold);
        break;
    // Voice mail wins over forwarding when an account has both. With neither, the call is hung up
    // instead of redirected.
    case EZelLineAction::Redirect: {
        stopCodec();
        stopRTP();
        const bool voiceMail = AccountHasVoiceMail(line.account);
        if (!voiceMail && !AccountHasForwarding(line.account)) {
            RequestLineHangup(id);
            break;
        }
        CZelSIPCommand command;
        command.m_kind = SIPCommandRedirect;
        command.m_firstURL = voiceMail ? m_accounts[line.account].GetVoiceMailServer()
                                       : m_accounts[line.account].GetForwardTo();
        SendCommand(line, command);
        break;
    }
    case EZelLineAction::Refuse:
        stopCodec();
        stopRTP();
        SendCommand(line, SIPCommandReject);
        break;
    case EZelLineAction::EndCall: {
        stopCodec();
        stopRTP();
        // An incoming call that was never answered is refused; any other call ends.
        CZelSIPCall* dialog = DialogOf(line);
        const bool unanswered = dialog != nullptr && dialog->HasOpenIncomingInvite();
        SendCommand(line, unanswered ? SIPCommandReject : SIPCommandBye);
        break;
    }
    }
}

// Release goes through the step table, so it happens only from states where the table takes the
// Release event.
void CZelSIPProtocol::ReleaseLine(TLineInfo& line)
{
    StepLine(line, EZelLineEvent::Release);
}

// The record stays in m_lines and in the Call-ID index so that late messages still find it. Only
// its id moves, which frees the visible or hidden slot for a new call.
void CZelSIPProtocol::DoLineRelease(TLineInfo& line)
{
    if (m_rtpManager != nullptr)
        m_rtpManager->StopRTP(line.id);
    if (line.id != kZelNoLine) {
        const uint32_t id = line.id;
        if (m_selectedLine == id) {
            m_selectedLine = kZelNoLine;
            if (m_audioManager != nullptr)
                m_audioManager->Focus(kZelNoLine);
        }
        if (m_phoneFace != nullptr)
            m_phoneFace->NotifyLineHungUp(id);
        if (m_rtpManager != nullptr)
            m_rtpManager->NotifyLineHungUp(id);
        if (m_codecManager != nullptr)
            m_codecManager->StopCodec(id);
        if (m_audioManager != nullptr)
            m_audioManager->Stop(id);
        // The hidden ids come from a running counter, so a released record never takes a line slot
        // that FindFreeLine hands out.
        line.id = m_nextHiddenLineId++;
        m_lines.Rekey(id, line.id);
    }
    line.firstString.Empty();
    line.consultationLink.Empty();
    line.referringCallIds.RemoveAll();
    line.referPending = false;
    line.released = true;
    line.releasedAt = QzGetTickCount64();
    line.inConference = false;
    if (m_pellan != nullptr)
        m_pellan->NotifyLinesActive(static_cast<uint32_t>(m_lines.Count()));
}

// Releases first, so the managers hear of the hang-up. The Call-ID entry is erased only if it
// still names this record, since NewLine may have pointed it at a newer line with the same
// Call-ID.
void CZelSIPProtocol::RemoveLine(TLineInfo* line)
{
    if (line == nullptr)
        return;
    ReleaseLine(*line);
    if (const auto byCallId = m_linesByCallId.find(line->callId.GetString());
        byCallId != m_linesByCallId.end() && byCallId->second == line)
        m_linesByCallId.erase(byCallId);
    m_lines.Take(line->id); // freed as it is handed back
}

void CZelSIPProtocol::ProcessLineTimers()
{
    const uint64_t now = QzGetTickCount64();
    auto countConference = [&](bool secure, uint32_t& in, uint32_t& out) {
        in = out = 0;
        for (TLineInfo* line : Lines()) {
            if (line->released)
                continue;
            if (line->inConference)
                ++in;
            else if (ZelLineInCall(line->state) && (!secure || line->securityState != EZelLineSecurity::None))
                ++out;
        }
    };
    // A conference with fewer than two members is switched off.
    if (m_conferencing) {
        uint32_t in = 0, out = 0;
        countConference(false, in, out);
        if (in < 2)
            RequestEnableConferencing(0);
    }
    // If any live line is secure, only secure lines outside the conference are counted, and
    // nothing happens unless m_autoConferenceSecure is set. The conference is enabled when at
    // least two lines are counted and one is still outside. For example, in=0 and out=2 enables
    // it, while in=2 and out=0 does not.
    if (m_autoConference) {
        bool secure = false;
        for (TLineInfo* line : Lines())
            secure = secure || (!line->released && line->securityState == EZelLineSecurity::Secure);
        if (!secure || m_autoConferenceSecure) {
            uint32_t in = 0, out = 0;
            countConference(secure, in, out);
            if (in + out > 1 && out > 0)
                RequestEnableConferencing(1);
        }
    }
    for (const uint32_t id : LineIds()) {
        TLineInfo* line = FindLine(id);
        if (line == nullptr)
            continue;
        if (line->released) {
            // A released record is removed once kReleasedLineLifeMs has passed since its release.
            if (line->releasedAt + kReleasedLineLifeMs < now)
                RemoveLine(line);
            continue;
        }
        // A ready incoming line starts ringing. With forwarding or do-not-disturb, it is then sent
        // on toward voice mail in the same pass.
        if (line->state == LineIncomingReady) {
            StepLine(*line, EZelLineEvent::RingStart);
            if (AccountHasForwarding(line->account) || m_doNotDisturb) {
                LineMessage(line->id, 1, UIM_ForwardingToVoiceMail);
                StepLine(*line, EZelLineEvent::ToVoiceMail);
            }
        }
        // The steps above may have released the line.
        if (line->released)
            continue;
        // This is computed for each line because an earlier step may have cleared m_selectedLine.
        const bool conferenceForSelection = IsConferenceForSelection();
        // The selected line is answered when ringing, or resumed when held, unless a resume was
        // refused before. Other connected lines are held, except conference members while the
        // conference is selected, or lines whose hold was refused. Held conference members are
        // resumed.
        if (line->id == m_selectedLine) {
            if (line->state == LineRinging)
                StepLine(*line, EZelLineEvent::Answer);
            else if (line->state == LineOnHold && line->refusedState != LineResuming)
                StepLine(*line, EZelLineEvent::Resume);
        } else if (line->state == LineConnected) {
            if (!(line->inConference && conferenceForSelection) && line->refusedState != LinePlacingOnHold)
                StepLine(*line, EZelLineEvent::Hold);
        } else if (line->state == LineOnHold && line->inConference && conferenceForSelection &&
                   line->refusedState != LineResuming) {
            StepLine(*line, EZelLineEvent::Resume);
        }
    }
}

void CZelSIPProtocol::ProcessCallTimers()
{
    const uint64_t now = QzGetTickCount64();
    for (const uint32_t id : LineIds()) {
        TLineInfo* line = FindLine(id);
        // Only live ringing lines have call timers.
        if (line == nullptr || line->released || line->state != LineRinging)
            continue;
        const bool voiceMail = AccountHasVoiceMail(line->account);
        // With voice mail the limit is m_voiceMailDelayMs, otherwise m_ringLimitMs, both counted
        // from the line's creation. A due auto answer cancels the voice-mail move.
        bool voiceMailDue =
            voiceMail ? line->createdAt + m_voiceMailDelayMs < now : line->createdAt + m_ringLimitMs < now;
        const bool autoAnswerDue = m_autoAnswer && line->createdAt + m_autoAnswerDelayMs < now;
        if (autoAnswerDue)
            voiceMailDue = false;
        // A call that replaces a known line skips both voice mail and auto answer. It is selected
        // when the replaced line was selected, or when nothing is selected and the replaced line
        // sits in an auto conference. Otherwise it is answered at once.
        if (!line->replacedCall.IsEmpty()) {
            CZelSIPURL bare = line->replacedCall;
            bare.RemoveAllParameters();
            bare.RemoveAllHeaders();
            std::string text;
            bare.AppendTo(text, false);
            TLineInfo* replaced = FindLineByCallId(CQzString(text.c_str()));
            if (replaced != nullptr) {
                if (replaced->id == m_selectedLine ||
                    (m_selectedLine == kZelNoLine && replaced->inConference && m_autoConference)) {
                    RequestLineSelect(line->id);
                    if (m_phoneFace != nullptr)
                        m_phoneFace->NotifyRequestLineSelect(line->id, 0);
                } else {
                    StepLine(*line, EZelLineEvent::Answer);
                    // The line pass runs again right away, so holds and resumes follow the
                    // answered line in this same timer pass.
                    ProcessLineTimers();
                }
                continue;
            }
        }
        if (voiceMailDue) {
            LineMessage(line->id, 1, UIM_ForwardingIncomingCall);
            StepLine(*line, EZelLineEvent::ToVoiceMail);
            continue;
        }
        if (autoAnswerDue) {
            // A call answered without being selected is joined to the calls up; with none
            // to join, a connected line that is not selected would be held at once: the
            // call is answered by selecting it, as without the conference.
            bool joinable = false;
            for (const TLineInfo* other : Lines())
                joinable = joinable || (other != line && !other->released && ZelLineInCall(other->state));
            // With nothing selected and no auto conference to join, auto answer works by selecting
            // the line. When there is something to join, it answers directly. When another line is
            // selected and nothing can be joined, the line keeps ringing.
            if (m_selectedLine == kZelNoLine && !(m_autoConference && joinable)) {
                RequestLineSelect(id);
                if (m_phoneFace != nullptr)
                    m_phoneFace->NotifyRequestLineSelect(id, 0);
            } else if (m_autoConference && joinable) {
                StepLine(*line, EZelLineEvent::Answer);
                ProcessLineTimers();
            }
        }
    }
    // Dialog timers run after the lines, with the same timestamp.
    m_dialogs.OnTimer(now);
}

// True while any live line is in LineHangingUp.
bool CZelSIPProtocol::HasCallsEnding() const
{
    for (const TLineInfo* line : Lines()) {
        if (!line->released && line->state == LineHangingUp)
            return true;
    }
    return false;
}

bool CZelSIPProtocol::HasLine(const CQzString& callId)
{
    return FindLineByCallId(callId) != nullptr;
}

// Registrations are asked too, so a Call-ID used by either a line or a registration counts as
// held.
bool CZelSIPProtocol::HoldsCallID(const CQzString& callId)
{
    return FindLineByCallId(callId) != nullptr || m_registrations.HoldsCallID(callId);
}

bool CZelSIPProtocol::IsBusy(uint32_t accountId)
{
    return IsBusyForIncomingCall(accountId);
}
