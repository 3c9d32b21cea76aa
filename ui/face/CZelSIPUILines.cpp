// The face's line records: the state of each line as the SIP component reports it, the
// current line's text and buttons, the call timer's stamps, blinking of ringing and held
// lines, and the display cycling through several ringing lines.
#include <algorithm>

#include "QzUtils/CQzErrorStack.h"
#include "QzUtils/QzUtilsHelpers.h"
#include "app/ZelLineState.h"
#include "app/ZelSettings.h"
#include "ui/face/CZelSIPUI.h"
#include "ui/face/ZelFaceText.h"

namespace
{

// Blink period of the line buttons, in milliseconds.
constexpr uint64_t kLineBlinkMs = 500;

// The message text of each state; a state not listed has none (UIM_Count).
uint32_t StateText(uint32_t state)
{
    struct Text {
        ELineState state;
        uint32_t text;
    };
    // Lookup is a linear search. LineIgnored shows the same text as LineBusy. LineFree is not
    // listed, so it gets UIM_Count, which leaves a line's message unchanged in NotifyLineState.
    static constexpr Text kTexts[] = {
        {LineDialTone, UIM_DialTone},
        {LineDigits, UIM_DialTone},
        {LineIncomingStarting, UIM_Incoming},
        {LineIncomingReady, UIM_Incoming},
        {LineRinging, UIM_Incoming},
        {LineOutgoingStarting, UIM_Dialing},
        {LineOutgoingReady, UIM_Dialing},
        {LineConnecting, UIM_Connecting},
        {LineTrying, UIM_Trying},
        {LineEarlyMedia, UIM_TryingSessionProgress},
        {LineRemoteRinging, UIM_Ringing},
        {LineBeingForwarded, UIM_Forwarding},
        {LineQueued, UIM_Queued},
        {LineAnswering, UIM_Answering},
        {LineResuming, UIM_Reestablishing},
        {LineConnected, UIM_Connected},
        {LinePlacingOnHold, UIM_PlacingOnHold},
        {LineOnHold, UIM_CallOnHold},
        {LineToVoiceMail, UIM_SendingToVoiceMail},
        {LineBusy, UIM_Busy},
        {LineReorder, UIM_Reorder},
        {LineIgnored, UIM_Busy},
        {LineHangingUp, UIM_HangingUp},
    };
    const auto* found = std::find_if(std::begin(kTexts), std::end(kTexts),
                                     [state](const Text& t) { return t.state == state; });
    return found != std::end(kTexts) ? found->text : UIM_Count;
}

bool Blinks(uint32_t state)
{
    // Incoming and held lines blink.
    return ZelLineIncoming(state) || state == LinePlacingOnHold || state == LineOnHold;
}

uint32_t LineElement(uint32_t line)
{
    return ZEL_EL_LINE1 + line - 1;
}

} // namespace

// Returns the line's record, creating one unless noCreate is set, and selects the line on request.
// Make may refuse, which gives null. A record made while exiting is hung up at once.
CZelSIPUI::TLineInfo* CZelSIPUI::GetLineInfo(int32_t line, bool noCreate, bool select)
{
    if (TLineInfo* record = m_lines.Record(line)) {
        if (select)
            SelectLine(line);
        return record;
    }
    TLineInfo* made = noCreate ? nullptr : m_lines.Make(line, m_codecs.Count());
    if (made == nullptr)
        return nullptr;
    // A new record updates the tick timer, as NotifyLineHungUp does after releasing one.
    UpdateTickTimer();
    if (select)
        SelectLine(line);
    if (m_bExiting && m_peers.sip != nullptr)
        m_peers.sip->RequestLineHangup(made->line);
    return made;
}

void CZelSIPUI::SetMetersToZero()
{
    // The meters are skin elements, so nothing is done before the skin is loaded.
    if (!m_skin.IsLoaded())
        return;
    m_skin.Meter(ZEL_EL_MICROPHONE_METER)->SetLevel(0);
    m_skin.Meter(ZEL_EL_SPEAKER_METER)->SetLevel(0);
}

bool CZelSIPUI::CallCarriesVoice() const
{
    for (const auto& [id, record] : m_lines.All())
        if (ZelLineSendsVoice(record->state) || ZelLineReceivesVoice(record->state))
            return true;
    return false;
}

// An existing record is just selected. A new one is noted as asked for dialing, then selected with
// ForDialing, which sends the request to the SIP component. The answer arrives in
// OnLineTakenForDialing.
CZelSIPUI::TLineInfo* CZelSIPUI::LineToDialOn(int32_t line)
{
    if (m_lines.Record(line) != nullptr)
        return GetLineInfo(line, false, true);
    TLineInfo* record = GetLineInfo(line, false, false);
    if (record == nullptr)
        return nullptr;
    m_dialing.NoteLineAskedForDialing(record->line);
    SelectLine(line, ELineChoice::ForDialing);
    return record;
}

// The SIP component's answer to the oldest request for a dialing line; taken is the line it gave.
// A request carrying a call goes to PlaceCallOnTakenLine. Otherwise, digits move to the taken line
// only if the person is still on the line asked for.
void CZelSIPUI::OnLineTakenForDialing(uint32_t taken)
{
    CZelFaceDialing::TDialLineRequest asked;
    if (!m_dialing.TakeOldestLineRequest(&asked))
        return;
    // Any value outside 1..kMaxLines, for example 0, becomes -1, meaning no line was taken.
    const int32_t line = taken >= 1 && taken <= CZelFaceLines::kMaxLines ? static_cast<int32_t>(taken) : -1;
    if (asked.call) {
        PlaceCallOnTakenLine(asked, line);
        return;
    }
    // A line chosen since then stands (the SIP component heard of it after this request);
    // the line asked for, when taken, is the current one already.
    if (m_lines.Current() != static_cast<int32_t>(asked.line) || line == m_lines.Current())
        return;
    if (line < 0) {
        // No line was free: the call that took the line asked for is left ringing.
        SelectLine(-1);
        return;
    }
    TLineInfo* record = GetLineInfo(line, false, false);
    if (record == nullptr)
        return;
    // Digits typed after the line was lost fill an empty dial string.
    if (record->dialing && record->dial.IsEmpty())
        record->dial = asked.typed;
    // The Taken choice sends no select request, since the SIP component already chose this line.
    SelectLine(line, ELineChoice::Taken);
    if (record->dialing && m_peers.sip != nullptr)
        m_peers.sip->RequestDigitDialed(record->line, record->dial.IsEmpty() ? 0 : 1);
    RecomputeSuggestion(record);
    UpdateDialButtons();
    InvalidateWindow(nullptr);
}

// Decides whether a call that rode on a line request is placed on the line taken, and selects that
// line when it is.
void CZelSIPUI::PlaceCallOnTakenLine(const CZelFaceDialing::TDialLineRequest& asked, int32_t line)
{
    const CZelFaceDialing::TCallRequest& call = *asked.call;
    // The person chose another line meanwhile (the SIP component's selection moved with
    // it): a number handed over from outside is called all the same, its line selected
    // again, unless the line chosen holds a call, which selecting another would hold (an
    // answered call put on hold at once). Any other dial gives way to the person's choice.
    const int32_t chosen = m_lines.Current();
    const bool otherChosen =
        line >= 0 && line != chosen && chosen > 0 && chosen != static_cast<int32_t>(asked.line);
    const TLineInfo* chosenRecord = otherChosen ? m_lines.Record(chosen) : nullptr;
    // Reasons are checked in order. A missing line comes first. A chosen line holding a call
    // blocks every call. Another chosen line blocks only calls not handed over.
    const char* why = line < 0 ? "no free line" : nullptr;
    if (chosenRecord != nullptr && !ZelLineIdle(chosenRecord->state))
        why = "a call was chosen meanwhile";
    else if (otherChosen && !call.handedOver)
        why = "another line was chosen";
    TLineInfo* record = why == nullptr ? GetLineInfo(line, false, false) : nullptr;
    if (record == nullptr) {
        if (call.handedOver)
            std::fprintf(stderr, "wembrel: dial target \"%s\" not placed: %s\n",
                         ZelFacePrintable(call.typed).GetString(), why != nullptr ? why : "no such line");
        // With no free line while the person still sits on the line asked for, the selection is
        // cleared.
        if (line < 0 && chosen == static_cast<int32_t>(asked.line))
            SelectLine(-1);
        // The status news is built from the UIM_CallFailed text, the typed string and the reason.
        if (otherChosen)
            m_status.SetNews((ZelFaceMessage(UIM_CallFailed) + ZelFacePrintable(call.typed).GetString() +
                              " not called: " + why)
                                 .c_str());
        return;
    }
    // Nothing chosen since (the line asked for ended), or a number handed over: the line
    // taken is selected (a call answered on a line that is not selected is held).
    if (line != chosen)
        SelectLine(line,
                   chosen == static_cast<int32_t>(asked.line) ? ELineChoice::Taken : ELineChoice::Select);
    record->lineWord = call.account;
    record->dial = call.typed;
    PlaceCall(record->line, call.address, call.account, call.typed, call.handedOver);
    UpdateDialButtons();
    InvalidateWindow(nullptr);
}

// Makes a line current; values of 0 or below mean none and are stored as -1. It then redraws the
// hook, meters, codec lights, secure icon, line buttons and dial buttons. Called again with the
// current line, it asks nothing of the SIP component unless how is ForDialing.
void CZelSIPUI::SelectLine(int32_t line, ELineChoice how)
{
    if (m_stop.IsStopping())
        return;
    if (line > 0) {
        m_lines.NoteSelected(line);
        m_handset.OffHook(false);
    } else {
        line = -1;
        m_handset.OnHook(false);
    }
    // ForDialing sends its request even when the line is already current.
    if (how == ELineChoice::ForDialing) {
        if (m_peers.sip != nullptr)
            m_peers.sip->RequestLineForDialing(static_cast<uint32_t>(line));
        SetMetersToZero();
    } else if (line != m_lines.Current()) {
        if (how == ELineChoice::Select && m_peers.sip != nullptr)
            m_peers.sip->RequestLineSelect(static_cast<uint32_t>(line));
        SetMetersToZero();
    }
    // SetCurrent comes after the comparisons above, which need the old current line.
    m_lines.SetCurrent(line);
    const bool conferenceView = m_lines.InConferenceView();
    // Without a skin, the current line is still kept, but nothing is drawn.
    if (!m_skin.IsLoaded())
        return;
    const TLineInfo* current = m_lines.Record(line);
    m_codecs.Light(current != nullptr ? &current->codecs : nullptr);
    if (conferenceView) {
        uint32_t secure = CZelFaceLines::kSecureModeNone;
        // In conference view, primary wins over secondary, and secondary wins over none. For
        // example, members with secondary and primary modes show primary.
        for (const auto& [id, record] : m_lines.All())
            if (record->inConference && (record->secureMode == CZelFaceLines::kSecureModePrimary ||
                                         (record->secureMode == CZelFaceLines::kSecureModeSecondary &&
                                          secure == CZelFaceLines::kSecureModeNone)))
                secure = record->secureMode;
        m_skin.SetBitmapSet(ZEL_EL_SECURE, secure);
    } else if (current != nullptr && current->secureMode <= CZelFaceLines::kSecureModeSecondary) {
        m_skin.SetBitmapSet(ZEL_EL_SECURE, current->secureMode);
    } else if (current == nullptr) {
        m_skin.SetBitmapSet(ZEL_EL_SECURE, CZelFaceLines::kSecureModeNone);
    }
    // Each shown line button is lit if it is current, or if it is a member in conference view. A
    // line with a record that is not lit blinks.
    for (uint32_t n = 1; n <= m_lines.Shown(); ++n) {
        const TLineInfo* record = m_lines.Find(n);
        const bool lit =
            static_cast<int32_t>(n) == line || (conferenceView && record != nullptr && record->inConference);
        CZelButton* button = m_skin.Button(LineElement(n));
        button->SetBlink(record != nullptr && !lit, kLineBlinkMs);
        button->SetChecked(lit, false);
        m_skin.SetBitmapSet(LineElement(n), lit ? 1 : 0);
    }
    UpdateDialButtons();
    InvalidateWindow(nullptr);
}

void CZelSIPUI::UpdateDialButtons()
{
    if (!m_skin.IsLoaded())
        return;
    // Bitmap set 0 is the look of a key with something to do. Set 1 is checked by OnDialElement,
    // which then ignores the press.
    auto set = [&](uint32_t dialSet, bool dialActive, uint32_t hangupSet, bool hangupActive) {
        m_skin.SetBitmapSet(ZEL_EL_DIAL, dialSet);
        m_skin.Button(ZEL_EL_DIAL)->SetEnabled(dialActive);
        m_skin.SetBitmapSet(ZEL_EL_HANGUP, hangupSet);
        m_skin.Button(ZEL_EL_HANGUP)->SetEnabled(hangupActive);
    };
    const TLineInfo* record = m_lines.Record(m_lines.Current());
    // Hang-up refuses the ringing call the display names (or one that rings while no call
    // is chosen), else ends the conference or the chosen call.
    const bool refuse = m_lines.DisplayedIncoming() > 0 || (record == nullptr && m_lines.RingingLine() > 0);
    // The first matching case wins: conference view, then no line, then a line outside transfer
    // entry, then transfer entry, and finally a current line number without a record.
    if (m_lines.InConferenceView())
        set(1, false, 0, true);
    else if (m_lines.Current() < 0)
        set(0, true, refuse ? 0 : 1, refuse);
    else if (record != nullptr && !record->transferEntry)
        set(0, true, 0, true);
    else if (record != nullptr)
        set(1, false, refuse ? 0 : 1, refuse);
    else
        set(m_menu.CanCall() ? 0 : 1, true, refuse ? 0 : 1, refuse); // the menu's selection can be called
    // Transfer is offered on a call that is up, outside the conference.
    const bool transfer = !m_lines.InConferenceView() && record != nullptr && ZelLineInCall(record->state);
    CZelButton* button = m_skin.Button(ZEL_EL_TRANSFER);
    button->SetEnabled(transfer);
    // Visibility changes only when it differs, and only the button's rectangle is redrawn.
    if (button->IsVisible() != transfer) {
        button->SetVisible(transfer);
        InvalidateElement(button->GetRectangle(), m_window.Gui());
    }
}

// Chooses which ringing line the display names now; IncomingToShow cycles through several by time.
// Only on a change are the ignore, voice-mail, dial and hang-up keys refreshed. With none left,
// the window stops being raised for the call. forced also redraws the window.
void CZelSIPUI::RunIncomingDisplay(uint64_t now, bool forced)
{
    const int32_t shown = m_lines.IncomingToShow(now);
    if (shown == m_lines.DisplayedIncoming())
        return;
    m_lines.SetDisplayedIncoming(shown);
    if (shown < 0)
        m_window.EndRaiseForCall();
    ShowIncomingButtons();
    UpdateDialButtons();
    if (forced)
        InvalidateWindow(nullptr);
}

void CZelSIPUI::ShowIncomingButtons()
{
    if (!m_skin.IsLoaded())
        return;
    CZelButton* ignore = m_skin.Button(ZEL_EL_IGNORE);
    CZelButton* voiceMail = m_skin.Button(ZEL_EL_VOICE_MAIL);
    ignore->SetChecked(false, false);
    voiceMail->SetChecked(false, false);
    const int32_t shown = m_lines.DisplayedIncoming();
    bool showVoiceMail = false;
    if (shown > 0 && m_showVoiceMail) {
        const ZelFaceAccount* account =
            GetProxyInfo(m_lines.Find(static_cast<uint32_t>(shown))->lineWord, false);
        showVoiceMail = account != nullptr && account->IsVoiceMailActive();
    }
    // A button is shown or hidden only when its visibility differs, and then its rectangle is
    // redrawn.
    for (auto [button, visible] :
         {std::pair{ignore, shown > 0 && m_showIgnore}, {voiceMail, showVoiceMail}}) {
        if (button->IsVisible() != visible) {
            button->SetVisible(visible);
            InvalidateElement(button->GetRectangle(), m_window.Gui());
        }
    }
}

// The SIP component's report of a line's state and account. It creates the record if needed and
// keeps the call's start and end stamps. It moves a dialing line's digits onto a pending request
// that a call overtook, and derives the dialing, connected and transfer flags. It then sets the
// state's message and refreshes selection, buttons, ringing display and ring.
int32_t CZelSIPUI::NotifyLineState(uint32_t line, uint32_t account, uint32_t state, uint8_t alert)
{
    try {
        if (m_stop.IsStopping())
            return 0;
        TLineInfo* record = GetLineInfo(static_cast<int32_t>(line), false, false);
        if (record == nullptr)
            return 0;
        record->lineWord = account;
        if (alert != 0)
            m_window.AskToShow(false);
        record->state = state;
        const uint64_t now = QzGetTickCount64();
        if (ZelLineInCall(state)) {
            // callStart is set once, at the first in-call state, with 0 meaning not yet. callEnd
            // is set at LineFree or at any state ordered from LineToVoiceMail on.
            if (record->callStart == 0)
                record->callStart = now;
        } else if (state == LineFree || state >= LineToVoiceMail) {
            SetMetersToZero();
            if (record->callEnd == 0 && record->callStart != 0)
                record->callEnd = now;
        }
        // Held, or only dialling: the microphone the audio manager still hears is no call's.
        if (!CallCarriesVoice())
            SetMetersToZero();
        // A line the face was dialing on that a call took first: its digits are no part of
        // it. While the line is asked for dialing they wait for the line taken instead.
        if (record->dialing && !ZelLineIdle(state)) {
            // Only a pending request for this line takes the digits. Without one, they stay unless
            // the line is incoming (next step).
            if (CZelFaceDialing::TDialLineRequest* asked = m_dialing.LineRequestFor(line)) {
                asked->typed = record->dial;
                asked->lost = true;
                record->dial.Empty();
            }
        }
        if (record->dialing && ZelLineIncoming(state))
            record->dial.Empty();
        // This runs after the checks above, which read the old dialing flag.
        record->dialing = state == LineDialTone || state == LineDigits;
        record->connected = state == LineConnected;
        if (state == LineConnected)
            m_menuLists.MarkHistoryCallConnected(record->callKey.GetString());
        if (m_skin.IsLoaded())
            m_skin.Button(LineElement(line))->SetBlink(Blinks(state), kLineBlinkMs);
        if (!ZelLineInCall(state)) {
            record->transferEntry = false;
            record->transferTarget.Empty();
        }
        // UIM_Count or an empty message text leaves the previous message.
        const uint32_t text = StateText(state);
        if (text != UIM_Count) {
            const std::string message = ZelFaceMessage(text);
            if (!message.empty())
                record->message = message.c_str();
        }
        // Refreshes the lights, secure icon and line buttons for the current line.
        SelectLine(m_lines.Current());
        UpdateDialButtons();
        RunIncomingDisplay(now, false);
        InvalidateWindow(nullptr);
        m_handset.UpdateRing();
    } catch (...) {
        QZ_REPORT_FATAL();
    }
    return 0;
}

int32_t CZelSIPUI::NotifyLineHungUp(uint32_t line)
{
    try {
        if (m_stop.IsStopping())
            return 0;
        TLineInfo* record = m_lines.Record(static_cast<int32_t>(line));
        if (record == nullptr)
            return 0;
        // Every field is reset before Release, and record is not used after it.
        m_menuLists.SetHistoryCallDuration(record->callKey.GetString());
        if (record->callEnd == 0 && record->callStart != 0)
            record->callEnd = QzGetTickCount64();
        std::fill(record->codecs.begin(), record->codecs.end(), 0);
        record->state = LineFree;
        record->transferEntry = false;
        record->transferTarget.Empty();
        record->inConference = false;
        m_lines.Release(line);
        UpdateTickTimer();
        if (m_skin.IsLoaded())
            m_skin.Button(LineElement(line))->SetBlink(false, kLineBlinkMs);
        // Hanging up the current line clears the selection; otherwise the current line is
        // refreshed.
        if (m_lines.Current() == static_cast<int32_t>(line))
            SelectLine(-1);
        else
            SelectLine(m_lines.Current());
        SetMetersToZero();
        UpdateDialButtons();
        InvalidateWindow(nullptr);
        // The call may have cost something: the provider is asked for the balance.
        if (m_peers.http != nullptr && !m_links.balance.empty())
            m_peers.http->UpdateBalance(m_links.balance.c_str(), m_links.user.c_str(),
                                        m_links.password.c_str());
        m_handset.UpdateRing();
        RunIncomingDisplay(QzGetTickCount64(), true);
        // Removes the tooltip that NotifyLineCallerID set.
        m_skin.SetElementToolTip(LineElement(line), false, nullptr);
    } catch (...) {
        QZ_REPORT_FATAL();
    }
    return 0;
}

int32_t CZelSIPUI::NotifyLineMessage(uint32_t line, uint32_t messageClass, const char* text)
{
    if (m_stop.IsStopping())
        return 0;
    // A refused call reaches the dialing logic even when the line has no record.
    if (messageClass == kCallFailedMessage)
        m_dialing.OnCallRefused(line, text != nullptr ? text : "");
    if (TLineInfo* record = m_lines.Record(static_cast<int32_t>(line))) {
        record->message = text != nullptr ? text : "";
        // A refused call's reason stays on its line for a while (the tick lets the line go).
        if (messageClass == kCallFailedMessage)
            record->failedAt = QzGetTickCount64();
        InvalidateWindow(nullptr);
    }
    return 0;
}

// When a refused call's stamp has reached kCallFailedShowMs, the stamp is cleared. Lines still
// busy or in reorder are then asked to hang up, so they are asked once. A failedAt of 0 means no
// stamp.
void CZelSIPUI::LetRefusedCallsGo(uint64_t now)
{
    std::vector<uint32_t> ended;
    for (const auto& [id, record] : m_lines.All())
        if (record->failedAt != 0 && now - record->failedAt >= kCallFailedShowMs) {
            record->failedAt = 0;
            if (record->state == LineBusy || record->state == LineReorder)
                ended.push_back(id);
        }
    // The SIP component's answer (the line hung up) may come at once, changing the lines.
    for (const uint32_t id : ended)
        if (m_peers.sip != nullptr)
            m_peers.sip->RequestLineHangup(id);
}

int32_t CZelSIPUI::NotifyRequestLineSelect(uint32_t line, uint8_t flag)
{
    if (m_stop.IsStopping())
        return 0;
    // This flag answers a dialing-line request. Any other flag selects the line, and an
    // out-of-range line clears the selection.
    if (flag == ZEL_SELECT_TAKEN_FOR_DIALING) {
        OnLineTakenForDialing(line);
        return 0;
    }
    SelectLine(line >= 1 && line <= CZelFaceLines::kMaxLines ? static_cast<int32_t>(line) : -1);
    return 0;
}

int32_t CZelSIPUI::NotifyLineCallerID(uint32_t line, const char* name, const char* address,
                                      const char* /*callId*/)
{
    if (m_stop.IsStopping())
        return 0;
    TLineInfo* record = m_lines.Record(static_cast<int32_t>(line));
    if (record == nullptr)
        return 0;
    // The caller's address replaces the call key, and a non-empty name becomes the line button's
    // tooltip.
    record->callerName = name != nullptr ? name : "";
    record->callKey = address != nullptr ? address : "";
    if (!record->callerName.IsEmpty())
        m_skin.SetElementToolTip(LineElement(line), false,
                                 (std::string(" - ") + record->callerName.GetString()).c_str());
    m_menuLists.AddReceivedCall(record->lineWord, record->callerName.GetString(), record->callKey.GetString(),
                                record->callKey.GetString());
    InvalidateWindow(nullptr);
    return 0;
}

int32_t CZelSIPUI::NotifyUsingCodec(uint32_t line, uint32_t codec)
{
    if (m_stop.IsStopping())
        return 0;
    if (TLineInfo* record = m_lines.Record(static_cast<int32_t>(line))) {
        // The codec mask is replaced, and SelectLine relights the codecs.
        record->codecs = m_codecs.UsedMask(codec);
        SelectLine(m_lines.Current());
    }
    return 0;
}

int32_t CZelSIPUI::NotifyEnableConferencing(uint8_t on)
{
    if (m_stop.IsStopping())
        return 0;
    m_lines.SetConference(on != 0);
    if (m_skin.IsLoaded())
        m_skin.Button(ZEL_EL_CONFERENCE)->SetChecked(m_lines.IsConference(), false);
    // Switching conferencing either way clears every member flag. With conferencing or its view
    // on, the selection becomes -1.
    for (auto& [id, record] : m_lines.All())
        record->inConference = false;
    SelectLine(!m_lines.IsConference() && !m_lines.InConferenceView() ? m_lines.Current() : -1);
    return 0;
}

int32_t CZelSIPUI::NotifyEnableConferencingForLine(uint32_t line, uint8_t on)
{
    if (m_stop.IsStopping() || !m_lines.IsConference())
        return 0;
    if (TLineInfo* record = m_lines.Record(static_cast<int32_t>(line))) {
        record->inConference = on != 0;
        // Conferencing is on past the check above, so the selection always becomes -1 here.
        SelectLine(!m_lines.IsConference() && !m_lines.InConferenceView() ? m_lines.Current() : -1);
    }
    return 0;
}

int32_t CZelSIPUI::NotifySecureMode(uint32_t line, uint32_t mode, const char* text, const char* /*text2*/)
{
    if (m_stop.IsStopping())
        return 0;
    if (TLineInfo* record = m_lines.Record(static_cast<int32_t>(line))) {
        // The mode and text are stored, and SelectLine shows the secure icon for them.
        record->secureMode = mode;
        record->secureText = text != nullptr ? text : "";
        SelectLine(m_lines.Current());
    }
    return 0;
}
