// What the phone face and the media components ask of the SIP component: place, select,
// hang up, transfer, DTMF, conference, the call options, and the media's readiness.
#include <string>

#include "QzUtils/CQzErrorStack.h"
#include "QzUtils/QzUtilsHelpers.h"
#include "app/ZelSettings.h"
#include "app/ZelUIMessages.h"
#include "app/interfaces/IZelAudioManager.h"
#include "app/interfaces/IZelCodecManager.h"
#include "app/interfaces/IZelRTPManager.h"
#include "app/interfaces/IZelSIPUI.h"
#include "sip/CZelSIPProtocol.h"
#include "sip/ZelSIPEscape.h"

namespace
{

// Compares byte by byte after lowering each side, so "SIP:bob" matches "sip:"; a text shorter than
// the prefix fails, and an empty prefix always matches.
bool NoCaseStartsWith(const std::string& text, const char* prefix)
{
    size_t i = 0;
    for (; prefix[i] != 0; ++i) {
        // The cast to unsigned char keeps bytes above 127 from reaching tolower as negative
        // values, which tolower does not accept.
        if (i >= text.size() || std::tolower(static_cast<unsigned char>(text[i])) !=
                                    std::tolower(static_cast<unsigned char>(prefix[i])))
            return false;
    }
    return true;
}

// A target as the user typed it: "sip:" is implied.
CZelSIPURL ParseTarget(const char* text)
{
    // Null or all-whitespace input gives back an empty URL, which callers test with IsEmpty.
    CZelSIPURL url;
    if (text == nullptr)
        return url;
    std::string target(text);
    const size_t first = target.find_first_not_of(" \t\r\n");
    if (first == std::string::npos)
        return url;
    // Trims both ends; for "  bob@host \n" first is 2 and the last kept index is 9, so 9 - 2 + 1 =
    // 8 characters give "bob@host".
    target = target.substr(first, target.find_last_not_of(" \t\r\n") - first + 1);
    // The prefix is added only when absent in any case, so "SIP:bob" stays as it is and "bob"
    // becomes "sip:bob".
    if (!NoCaseStartsWith(target, "sip:"))
        target = "sip:" + target;
    url.Parse(target.c_str());
    return url;
}

} // namespace

IZelSIPProtocol* CZelSIPProtocol::Self()
{
    return m_proxyIZelSIPProtocol.GetFace();
}

// Always returns 0, whether the call is placed or refused; the face learns the outcome only
// through its notifications.
int32_t CZelSIPProtocol::RequestCall(uint32_t lineId, const char* target, uint32_t account,
                                     const char* replaces)
{
    try {
        if (m_stop.IsStopping() || m_audioManager == nullptr || m_phoneFace == nullptr)
            return 0;
        // Kept because lineId may move to another free line below, while a waiting redirect trail
        // is looked up under the line the face asked for.
        const uint32_t requested = lineId;
        // The phone face is told why; a line that was never more than this dial is free.
        auto refuse = [&](const char* why) {
            LineMessage(lineId, 7, UIM_CallFailed, why);
            m_phoneFace->NotifyLineHungUp(lineId);
            if (m_rtpManager != nullptr)
                m_rtpManager->NotifyLineHungUp(lineId);
            return 0;
        };
        CZelProxyInfo info;
        // Lines are numbered 1 to m_totalLines; 0 is never a line.
        if (lineId == 0 || lineId > m_totalLines)
            return refuse("no such line");
        if (!GetRegistrationInfo(account, info))
            return refuse("no such account");
        // With a custom login server set, every dial is refused until NotifyDoneCustomLoginDialog
        // sets m_customLoginDone.
        if (m_customLoginServerSet && !m_customLoginDone)
            return refuse("login not done");
        TLineInfo* line = FindLine(lineId);
        if (line != nullptr && !ZelLineIdle(line->state)) {
            // The face chose the line before it heard of the call that took it (an INVITE
            // that came meanwhile): the dial takes the next free line, and that call is
            // left as it is.
            const uint32_t free = FindFreeLine(false);
            if (free == kZelNoLine) {
                // No hang-up notice goes out here, unlike refuse, because lineId still belongs to
                // the other call.
                LineMessage(lineId, 7, UIM_CallFailed, "no free line");
                return 0;
            }
            lineId = free;
            // Clearing line makes the branch below build a new record, with a new call id, for the
            // free line.
            line = nullptr;
        }
        // An idle line already known keeps its call id and only takes the account; an unknown one
        // is created and stepped off-hook before the dial.
        if (line != nullptr) {
            line->account = account;
        } else {
            line = NewLine(lineId, account, NewCallId());
            StepLine(*line, EZelLineEvent::OffHook);
        }
        CZelSIPCall* dialog = m_dialogs.Create(account, line->callId);
        const CZelSIPURL url = ParseTarget(target);
        // A refusal here comes after the line may have been created, so refuse's hang-up notices
        // free it again.
        if (dialog == nullptr || url.IsEmpty())
            return refuse("no address to call");
        // A call placed by a redirect carries the targets its chain has tried.
        line->redirectTrail.clear();
        // A waiting trail is always erased, but the line inherits it only when its last key is
        // this target: trail [A, B] dialing B is kept, while the user dialing C instead starts a
        // fresh trail [C].
        if (auto pending = m_redirectTrails.find(requested); pending != m_redirectTrails.end()) {
            if (!pending->second.empty() && pending->second.back() == ZelTargetKey(url))
                line->redirectTrail = pending->second;
            m_redirectTrails.erase(pending);
        }
        if (line->redirectTrail.empty())
            line->redirectTrail.push_back(ZelTargetKey(url));
        dialog->ForgetRemoteParty();
        line->target = url;
        // The "sip:" prefix lets CZelSIPURL parse the bare Replaces text; a null or empty value
        // clears what an earlier call left.
        if (replaces != nullptr && *replaces != 0)
            line->outgoingReplaces.Parse((std::string("sip:") + replaces).c_str());
        else
            line->outgoingReplaces.Empty();
        line->account = account;
        // Call ids from an earlier call on this line are not carried into the new dial.
        line->referringCallIds.RemoveAll();
        // The face hears of the call, with its call id, before the Dial step runs.
        m_phoneFace->NotifyCallRequested(lineId, account, url.ToString(), line->callId);
        StepLine(*line, EZelLineEvent::Dial);
    } catch (...) {
        QZ_REPORT_FATAL();
    }
    return 0;
}

int32_t CZelSIPProtocol::RequestLineSelect(uint32_t lineId)
{
    try {
        // kZelNoLine passes the range test, so it can leave no line selected; re-selecting the
        // current line does nothing.
        if (m_stop.IsStopping() || m_audioManager == nullptr ||
            (lineId != kZelNoLine && lineId > m_totalLines) || lineId == 0 || lineId == m_selectedLine)
            return 0;
        // A line being left is hung up only if it is idle, busy or reorder; a line in a call stays
        // as it is.
        if (TLineInfo* selected = FindLine(m_selectedLine)) {
            const uint32_t s = selected->state;
            if (ZelLineIdle(s) || s == LineBusy || s == LineReorder)
                RequestLineHangup(selected->id);
        }
        // A line never used before gets a record and goes off-hook, as a dial would need.
        if (lineId != kZelNoLine && FindLine(lineId) == nullptr) {
            TLineInfo* line = NewLine(lineId, 0, NewCallId());
            StepLine(*line, EZelLineEvent::OffHook);
        }
        m_selectedLine = lineId;
        // Every line's refusedState is reset on each change of selection.
        for (TLineInfo* line : Lines())
            line->refusedState = LineFree;
        // Audio focus follows the selection, and the line timers are rerun at once against it.
        m_audioManager->Focus(lineId);
        ProcessLineTimers();
    } catch (...) {
        QZ_REPORT_FATAL();
    }
    return 0;
}

int32_t CZelSIPProtocol::RequestLineForDialing(uint32_t lineId)
{
    try {
        if (m_stop.IsStopping() || m_audioManager == nullptr || m_phoneFace == nullptr)
            return 0;
        // The face chose the line before it could hear of a call that took it meanwhile:
        // selecting that line would answer the call, so another free line is taken.
        uint32_t taken = kZelNoLine;
        // The asked line is kept only if it is in range and either unknown or idle.
        if (lineId != 0 && lineId <= m_totalLines) {
            const TLineInfo* line = FindLine(lineId);
            if (line == nullptr || ZelLineIdle(line->state))
                taken = lineId;
        }
        if (taken == kZelNoLine)
            taken = FindFreeLine(false);
        if (taken != kZelNoLine)
            RequestLineSelect(taken);
        m_phoneFace->NotifyRequestLineSelect(taken, ZEL_SELECT_TAKEN_FOR_DIALING);
    } catch (...) {
        QZ_REPORT_FATAL();
    }
    return 0;
}

int32_t CZelSIPProtocol::RequestLineHangup(uint32_t lineId)
{
    try {
        // Not gated on stopping, so hang-ups still run while the component stops.
        if (m_audioManager == nullptr)
            return 0;
        TLineInfo* line = FindLine(lineId);
        if (line == nullptr) {
            // An unknown line is still reported hung up, so the face's view of it clears.
            if (m_phoneFace != nullptr)
                m_phoneFace->NotifyLineHungUp(lineId);
            return 0;
        }
        // A line with a dialog sends its end; one without is free at once.
        StepLine(*line, EZelLineEvent::HangUp);
    } catch (...) {
        QZ_REPORT_FATAL();
    }
    return 0;
}

int32_t CZelSIPProtocol::RequestTransfer(uint32_t lineId, const char* target)
{
    try {
        if (m_stop.IsStopping())
            return 0;
        TLineInfo* line = FindLine(lineId);
        if (line == nullptr)
            return 0;
        const CZelSIPURL url = ParseTarget(target);
        // An empty target comes from null, blank or unparsable text.
        if (url.IsEmpty()) {
            // Nothing is sent and the call stays as it is.
            if (!line->released)
                LineMessage(lineId, 9, UIM_ReferCallForward, "no valid transfer target");
            return 0;
        }
        if (!line->released)
            LineMessage(lineId, 9, UIM_TransferingNow);
        if (DialogOf(*line) == nullptr)
            return 0;
        CZelSIPCommand command;
        command.m_kind = SIPCommandRefer;
        command.m_firstURL = url;
        line->referPending = true;
        SendCommand(*line, command);
    } catch (...) {
        QZ_REPORT_FATAL();
    }
    return 0;
}

// Sends on line B a REFER whose target is A's party with a Replaces header naming A's dialog, so
// that new call takes A's place.
int32_t CZelSIPProtocol::RequestMonitoredTransfer(uint32_t lineA, uint32_t lineB)
{
    try {
        if (m_stop.IsStopping())
            return 0;
        TLineInfo* a = FindLiveLine(lineA);
        TLineInfo* b = FindLiveLine(lineB);
        // Needs two distinct live lines, each with a dialog.
        if (a == nullptr || b == nullptr || a == b)
            return 0;
        CZelSIPCall* dialogA = DialogOf(*a);
        CZelSIPCall* dialogB = DialogOf(*b);
        if (dialogA == nullptr || dialogB == nullptr)
            return 0;
        b->consultationLink = a->callId;
        LineMessage(lineB, 9, UIM_TransferingNow);
        // The call id and tags are built as a URL so CZelSIPURL formats the parameters; call id
        // abc@h with remote tag r1 and local tag l1 yields "abc@h;to-tag=r1;from-tag=l1" once
        // "sip:" is cut off.
        CZelSIPURL value(CQzString(("sip:" + std::string(a->callId.GetString())).c_str()));
        if (!dialogA->RemoteParty().m_tag.IsEmpty())
            value.Parameters().Set("to-tag", dialogA->RemoteParty().m_tag);
        if (!dialogA->LocalParty().m_tag.IsEmpty())
            value.Parameters().Set("from-tag", dialogA->LocalParty().m_tag);
        std::string text = value.ToString().GetString();
        if (NoCaseStartsWith(text, "sip:"))
            text = text.substr(4);
        // Any URI escaping from ToString is undone before the text becomes the header value.
        const CQzString replaces = UnescapeURIString(CQzString(text.c_str()));
        // What the user dialed on A is preferred; otherwise the dialog's remote party URL is used,
        // and with neither nothing is sent.
        CZelSIPURL target = a->target.IsEmpty() ? dialogA->RemoteParty().m_url : a->target;
        if (target.IsEmpty())
            return 0;
        // Headers already on the URL are dropped, so Replaces is its only header.
        target.RemoveAllHeaders();
        target.Headers().Set("Replaces", replaces);
        CZelSIPCommand command;
        command.m_kind = SIPCommandRefer;
        command.m_firstURL = target;
        b->referPending = true;
        dialogB->ExecuteCommand(command);
    } catch (...) {
        QZ_REPORT_FATAL();
    }
    return 0;
}

// Passed to the audio manager unchanged; the result is 0 whether or not it was forwarded.
int32_t CZelSIPProtocol::RequestMute(uint8_t on)
{
    if (!m_stop.IsStopping() && m_audioManager != nullptr)
        m_audioManager->RequestMute(on);
    return 0;
}

int32_t CZelSIPProtocol::RequestTalkPushed(uint8_t on)
{
    if (!m_stop.IsStopping() && m_audioManager != nullptr)
        m_audioManager->RequestTalkPushed(on);
    return 0;
}

int32_t CZelSIPProtocol::RequestDigitDialed(uint32_t lineId, uint8_t digitsPresent)
{
    try {
        TLineInfo* line = m_stop.IsStopping() ? nullptr : FindLiveLine(lineId);
        // Only idle lines step; present digits and cleared digits drive different events.
        if (line != nullptr && ZelLineIdle(line->state))
            StepLine(*line, digitsPresent != 0 ? EZelLineEvent::DigitsEntered : EZelLineEvent::DigitsCleared);
    } catch (...) {
        QZ_REPORT_FATAL();
    }
    return 0;
}

int32_t CZelSIPProtocol::RequestDTMF(uint32_t lineId, uint32_t tone, uint8_t playLocally, uint8_t doNotSend)
{
    TLineInfo* line = m_stop.IsStopping() ? nullptr : FindLiveLine(lineId);
    if (line == nullptr || m_audioManager == nullptr)
        return 0;
    if (playLocally != 0)
        m_audioManager->PlayTone(lineId, tone, line->outOfBandDTMF ? 1 : 0);
    if (line->state != LineConnected || doNotSend != 0)
        return 0;
    // The RTP manager is asked in both cases; an in-band line also has the tone recorded by the
    // audio manager.
    if (!line->outOfBandDTMF)
        m_audioManager->RecordTone(lineId, tone);
    if (m_rtpManager != nullptr)
        m_rtpManager->RequestDTMF(lineId, tone);
    return 0;
}

int32_t CZelSIPProtocol::RequestSpeakerVolumeLevel(uint32_t level)
{
    if (!m_stop.IsStopping() && m_audioManager != nullptr)
        m_audioManager->RequestSpeakerVolumeLevel(level);
    return 0;
}

int32_t CZelSIPProtocol::RequestMicrophoneVolumeLevel(uint32_t level)
{
    if (!m_stop.IsStopping() && m_audioManager != nullptr)
        m_audioManager->RequestMicrophoneVolumeLevel(level);
    return 0;
}

int32_t CZelSIPProtocol::RequestSilenceDetectionLevel(uint32_t level)
{
    if (!m_stop.IsStopping() && m_audioManager != nullptr)
        m_audioManager->RequestSilenceDetectionLevel(level);
    return 0;
}

// The media side's audio state is handed on to the phone face.
int32_t CZelSIPProtocol::NotifyAudioState(uint32_t state)
{
    if (!m_stop.IsStopping() && m_phoneFace != nullptr)
        m_phoneFace->NotifyAudioState(state);
    return 0;
}

int32_t CZelSIPProtocol::RequestAllowCodec(uint32_t magicNumber, uint8_t allow)
{
    try {
        // An empty allow list means no codec setting is kept, so the request is dropped.
        if (m_stop.IsStopping() || m_codecAllowed.empty())
            return 0;
        const int32_t position = m_app.GetCodecTable().FindCodecIndex(magicNumber);
        // The codec table's index doubles as the position in m_codecAllowed; unknown codecs and
        // positions past its end are ignored.
        if (position < 0 || static_cast<size_t>(position) >= m_codecAllowed.size())
            return 0;
        // Codecs 4 and 18 are stored as disallowed whatever allow says; allow = 1 for 18 still
        // stores 0.
        const bool never = magicNumber == 4 || magicNumber == 18;
        m_codecAllowed[static_cast<size_t>(position)] = never ? 0 : (allow != 0 ? 1 : 0);
    } catch (...) {
        QZ_REPORT_FATAL();
    }
    return 0;
}

int32_t CZelSIPProtocol::RequestEnableConferencing(uint8_t on)
{
    try {
        if (m_stop.IsStopping())
            return 0;
        for (TLineInfo* line : Lines())
            line->refusedState = LineFree;
        bool joining = false;
        if (m_phoneFace != nullptr && m_audioManager != nullptr) {
            // Any live secure line restricts the conference to secure lines, and with
            // m_autoConferenceSecure false stops the counting entirely.
            bool secure = false;
            for (TLineInfo* line : Lines())
                secure = secure || (!line->released && line->securityState == EZelLineSecurity::Secure);
            // a counts live lines already conferenced, b live in-call lines that could join;
            // nothing is counted unless on is 1.
            uint32_t a = 0, b = 0;
            if (on == 1 && (!secure || m_autoConferenceSecure)) {
                for (TLineInfo* line : Lines()) {
                    if (line->released)
                        continue;
                    if (line->inConference)
                        ++a;
                    else if (ZelLineInCall(line->state) &&
                             (!secure || line->securityState == EZelLineSecurity::Secure))
                        ++b;
                }
            }
            // Joining needs at least one new line and two in all: two fresh calls give a=0, b=2
            // and join; two conferenced lines and no new one give b=0 and keep the conference if
            // it is running.
            if (a + b < 2 || b == 0) {
                if (a > 1 && m_conferencing)
                    return 0;
                if (IsConferenceForSelection())
                    m_selectedLine = kZelNoLine;
            } else {
                joining = true;
                m_selectedLine = kZelNoLine;
                m_phoneFace->NotifyEnableConferencing(1);
                m_audioManager->RequestEnableConferencing(1);
            }
            // Each live line's flag is recomputed; only lines put in get notices, and none go out
            // for lines taken out.
            for (TLineInfo* line : Lines()) {
                if (line->released)
                    continue;
                if (!ZelLineInCall(line->state)) {
                    line->inConference = false;
                    continue;
                }
                line->inConference = joining && (!secure || line->securityState == EZelLineSecurity::Secure);
                if (line->inConference) {
                    m_phoneFace->NotifyEnableConferencingForLine(line->id, 1);
                    m_audioManager->RequestEnableConferencingForLine(line->id, 1);
                }
            }
        }
        // A join returns here and skips the teardown below.
        if (joining) {
            m_conferencing = true;
            return 0;
        }
        // The teardown is also reached when the face or audio manager is missing, leaving
        // m_conferencing false.
        if (m_phoneFace != nullptr)
            m_phoneFace->NotifyEnableConferencing(0);
        if (m_audioManager != nullptr)
            m_audioManager->RequestEnableConferencing(0);
        m_conferencing = false;
    } catch (...) {
        QZ_REPORT_FATAL();
    }
    return 0;
}

// The delay is stored as given, with no range check.
int32_t CZelSIPProtocol::RequestDurationUntilForwardToVoiceMail(uint32_t milliseconds)
{
    if (!m_stop.IsStopping())
        m_voiceMailDelayMs = milliseconds;
    return 0;
}

int32_t CZelSIPProtocol::RequestDND(uint8_t on)
{
    if (!m_stop.IsStopping())
        m_doNotDisturb = on != 0;
    return 0;
}

int32_t CZelSIPProtocol::RequestAutoAnswer(uint8_t on)
{
    try {
        if (m_stop.IsStopping())
            return 0;
        m_autoAnswer = on != 0;
        // Timers are rerun at once so lines act on the new switch.
        ProcessLineTimers();
    } catch (...) {
        QZ_REPORT_FATAL();
    }
    return 0;
}

int32_t CZelSIPProtocol::RequestAutoConference(uint8_t on)
{
    try {
        if (m_stop.IsStopping())
            return 0;
        // Conferencing not allowed: the switch joins nothing, as its reload leaves it.
        m_autoConference = on != 0 && GetSettingInt("settings:AllowConferencing", 1) != 0;
        ProcessLineTimers();
    } catch (...) {
        QZ_REPORT_FATAL();
    }
    return 0;
}

int32_t CZelSIPProtocol::RequestIgnore(uint32_t lineId)
{
    try {
        TLineInfo* line = m_stop.IsStopping() ? nullptr : FindLine(lineId);
        // Only incoming lines before or during ringing can be ignored.
        if (line == nullptr || !(ZelLineIncomingBeforeRinging(line->state) || line->state == LineRinging))
            return 0;
        // The message is skipped for a released line, but the Ignore step still runs.
        if (!line->released)
            LineMessage(lineId, 3, UIM_ForwardingIncomingCall);
        StepLine(*line, EZelLineEvent::Ignore);
    } catch (...) {
        QZ_REPORT_FATAL();
    }
    return 0;
}

// Unlike RequestIgnore, a released line is left alone, and the result tells the caller whether a
// line was ended.
bool CZelSIPProtocol::EndStormCall(const CQzString& callId)
{
    // The line is free for the next caller at once, as when the user ignores a call.
    TLineInfo* line = m_stop.IsStopping() ? nullptr : FindLineByCallId(callId);
    if (line == nullptr || line->released ||
        !(ZelLineIncomingBeforeRinging(line->state) || line->state == LineRinging))
        return false;
    StepLine(*line, EZelLineEvent::Ignore);
    return true;
}

int32_t CZelSIPProtocol::RequestSendToVoiceMail(uint32_t lineId)
{
    try {
        TLineInfo* line = m_stop.IsStopping() ? nullptr : FindLine(lineId);
        if (line == nullptr || !(ZelLineIncomingBeforeRinging(line->state) || line->state == LineRinging))
            return 0;
        if (!line->released)
            LineMessage(lineId, 1, UIM_ForwardingIncomingCall);
        StepLine(*line, EZelLineEvent::ToVoiceMail);
    } catch (...) {
        QZ_REPORT_FATAL();
    }
    return 0;
}

int32_t CZelSIPProtocol::RequestSecureLine(uint32_t lineId, uint8_t /*mode*/)
{
    // Whatever mode is asked, the face hears mode 0 with two empty strings for the line.
    if (!m_stop.IsStopping() && m_phoneFace != nullptr)
        m_phoneFace->NotifySecureMode(lineId, 0, "", "");
    return 0;
}

int32_t CZelSIPProtocol::NotifyRTPReady(uint32_t lineId, uint16_t rtpPort, uint16_t externalPort)
{
    try {
        TLineInfo* line = m_stop.IsStopping() ? nullptr : FindLine(lineId);
        if (line == nullptr)
            return 0;
        // Ports are kept on any known line; MediaReady is stepped only in a media-start state.
        line->rtpPort = rtpPort;
        line->externalPort = externalPort;
        if (ZelLineMediaStart(line->state))
            StepLine(*line, EZelLineEvent::MediaReady);
    } catch (...) {
        QZ_REPORT_FATAL();
    }
    return 0;
}

int32_t CZelSIPProtocol::NotifyDoneAudioTuningWizard()
{
    if (m_stop.IsStopping())
        return 0;
    // The flag is kept both in settings and in m_tuningWizardShown before PassSoon runs.
    SetSettingInt("audio_tuning_wizard:ShownAudioTuningWizardOnce", 1, false);
    m_tuningWizardShown = true;
    PassSoon();
    return 0;
}

int32_t CZelSIPProtocol::NotifyDoneCustomLoginDialog()
{
    if (m_stop.IsStopping())
        return 0;
    // Lifts RequestCall's "login not done" refusal and tells the registrations the login is done.
    m_customLoginDone = true;
    m_registrations.OnCustomLoginDone();
    PassSoon();
    return 0;
}

int32_t CZelSIPProtocol::NotifyLanthor(uint32_t value)
{
    if (!m_stop.IsStopping() && m_phoneFace != nullptr)
        m_phoneFace->NotifyLanthor(value);
    return 0;
}

int32_t CZelSIPProtocol::NotifyKeepAliveDurationOkay(uint32_t milliseconds)
{
    if (m_stop.IsStopping())
        return 0;
    const uint64_t setting = GetSettingInt("settings:FrequencySendUDPKeepAliveMessagesToProxy", 1000);
    // Three quarters of the reported duration, floored by the setting: 30000 gives 22500, while
    // 1000 gives 750, so the default of 1000 wins; the division comes first, so 10 gives 2 * 3 =
    // 6.
    m_keepAliveMs = std::max<uint64_t>(setting, static_cast<uint64_t>(milliseconds / 4) * 3);
    return 0;
}

int32_t CZelSIPProtocol::NotifyAudioAdBeginPlayed(uint32_t lineId)
{
    try {
        TLineInfo* line = m_stop.IsStopping() ? nullptr : FindLiveLine(lineId);
        // Only a line in LineOutgoingReady steps on the announcement having played.
        if (line != nullptr && line->state == LineOutgoingReady)
            StepLine(*line, EZelLineEvent::AnnouncementPlayed);
    } catch (...) {
        QZ_REPORT_FATAL();
    }
    return 0;
}
