// Dialing on the face's lines: keypad and typed characters into the current line's dial
// string, completion from the dial history, placing and hanging up calls, transfers, a
// target handed over from outside. The rules and the memory of dialing are
// CZelFaceDialing's; the hand-set's hook is CZelFaceHandset's.
#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>

#include "QzUtils/CQzErrorStack.h"
#include "QzUtils/QzUtilsHelpers.h"
#include "app/ZelLineState.h"
#include "app/ZelSettings.h"
#include "ui/face/CZelSIPUI.h"
#include "ui/face/ZelFaceText.h"
#include "ui/menu/ZelPhoneBookStore.h"

namespace
{

constexpr const char* kServiceCode = "***482";

// The keypad element of a letter typed on the keyboard.
uint32_t KeypadOfLetter(char letter)
{
    // Index k is the keypad digit. Entries 0 and 1 are empty because those keys carry no letters,
    // so the search starts at 2. Example: 'k' becomes 'K', which is found in "JKL" at index 5,
    // giving ZEL_EL_BUTTON0 + 5.
    static constexpr const char* kKeys[] = {"", "", "ABC", "DEF", "GHI", "JKL", "MNO", "PQRS", "TUV", "WXYZ"};
    // std::toupper must get a value representable as unsigned char; the cast keeps bytes above
    // 0x7F from reaching it as negative numbers.
    const char upper = static_cast<char>(std::toupper(static_cast<unsigned char>(letter)));
    for (uint32_t k = 2; k <= 9; ++k)
        if (std::strchr(kKeys[k], upper) != nullptr)
            return ZEL_EL_BUTTON0 + k;
    // No key holds the character: the id ZEL_EL_BUTTON_COUNT is returned, which lies outside the
    // range of real elements.
    return ZEL_EL_BUTTON_COUNT;
}

} // namespace

// Appends one character to the current line's dial string, or to its transfer target while one is
// being entered, or to the text kept by a line request that lost its line to a call. With no
// current record, the line LineForDigits names is first opened and asked for dialing.
void CZelSIPUI::OnDigit(char c)
{
    TLineInfo* record = m_lines.Record(m_lines.Current());
    if (record == nullptr) {
        // A negative line means no line can take digits, and the key is dropped.
        const int32_t line = m_lines.LineForDigits();
        if (line < 0)
            return;
        // LineToDialOn creates the record and asks the SIP component for the line, so the key
        // lands on a line whose request is still pending.
        record = LineToDialOn(line);
        if (record == nullptr)
            return;
    }
    // A call took the line before the SIP component heard it asked for: the keys wait for
    // the line it takes instead.
    CZelFaceDialing::TDialLineRequest* waiting =
        record->transferEntry ? nullptr : m_dialing.LineRequestFor(record->line);
    // Only a request marked lost diverts the keys; NotifyLineState marks it when a call takes the
    // dialing line. A pending request that still has its line lets keys go to the line's own dial
    // string.
    if (waiting != nullptr && !waiting->lost)
        waiting = nullptr;
    // A call that took the line before the SIP component heard it was asked for is handled through
    // the request: the keys wait for the line it takes instead.
    if (waiting == nullptr && !record->transferEntry && record->state > LineDigits)
        return;
    CQzString& text = waiting != nullptr      ? waiting->typed
                      : record->transferEntry ? record->transferTarget
                                              : record->dial;
    m_dialing.Type(&text, c);
    // Text kept on a lost request is applied when the line is taken (OnLineTakenForDialing), so
    // nothing is shown or reported yet.
    if (waiting != nullptr)
        return;
    // The SIP component hears only whether the line has digits (1) or is empty (0). Typing a
    // transfer target is not dialing on the line, so it is not reported.
    if (!record->transferEntry && m_peers.sip != nullptr)
        m_peers.sip->RequestDigitDialed(record->line, text.IsEmpty() ? 0 : 1);
    RecomputeSuggestion(record);
    UpdateDialButtons();
    InvalidateWindow(nullptr);
}

// The suggestion comes from whichever text is being edited, so OnTab completes that same buffer.
void CZelSIPUI::RecomputeSuggestion(TLineInfo* record)
{
    record->suggestion = m_dialing.Suggestion(record->transferEntry ? record->transferTarget : record->dial);
}

// Routes a keyboard character. When addresses may be dialed, a space toggles letter mode. In
// letter mode, letters and the punctuation + - . : @ _ are typed as text and everything else is
// ignored. Otherwise a letter presses the keypad key that bears it.
void CZelSIPUI::OnTypedCharacter(uint32_t c)
{
    // Only values below 0x80 reach std::isalpha, whose argument must fit an unsigned char.
    const bool letter = c < 0x80 && std::isalpha(static_cast<int>(c));
    if (m_dialing.AllowsAddresses()) {
        if (c == ' ') {
            m_dialing.SwitchLettersKept();
            return;
        }
        if (m_dialing.IsLettersKept()) {
            // The test c != 0 matters because std::strchr finds the terminating NUL when searching
            // for 0, which would let a zero pass as punctuation.
            if (letter || (c != 0 && c < 0x80 && std::strchr("+-.:@_", static_cast<int>(c)) != nullptr))
                OnDigit(static_cast<char>(c));
            return;
        }
    }
    // Outside letter mode only letters are handled here. For example, 'w' presses keypad key 9.
    if (letter)
        OnElementEvent(KeypadOfLetter(static_cast<char>(c)), 1);
}

void CZelSIPUI::OnKeypad(uint32_t elementId)
{
    // While a popup is open, keypad presses do nothing.
    if (m_window.IsPopupOpen())
        return;
    // Precondition: elementId lies from ZEL_EL_BUTTON0 to ZEL_EL_BUTTON0 + 11, since the offset
    // indexes twelve characters. For example, ZEL_EL_BUTTON0 + 10 types '*'.
    OnDigit("0123456789*#"[elementId - ZEL_EL_BUTTON0]);
    // Not on the call that took a line asked for dialing.
    const CZelFaceDialing::TDialLineRequest* waiting =
        m_lines.Current() > 0 ? m_dialing.LineRequestFor(m_lines.Current()) : nullptr;
    // DTMF is skipped only while the current line has a lost request. Digits typed then belong to
    // the line that will be taken, not to the call now on this line.
    if (const TLineInfo* record = m_lines.Record(m_lines.Current());
        record != nullptr && m_peers.sip != nullptr && (waiting == nullptr || !waiting->lost))
        m_peers.sip->RequestDTMF(record->line, elementId, m_tonesAllowed ? 1 : 0,
                                 record->transferEntry ? 1 : 0);
}

// Acts on the current line. On a line at dial tone or digits with its dialing flag set, a dial
// press with text typed places the call, and anything else hangs up. On any other line, only dial
// == false hangs up. Nothing happens while stopping, in conference view, with no current line, or
// during transfer entry.
void CZelSIPUI::DialOrHangup(bool dial)
{
    if (m_stop.IsStopping() || m_lines.InConferenceView() || m_lines.Current() < 0)
        return;
    TLineInfo* record = m_lines.Record(m_lines.Current());
    if (record == nullptr || record->transferEntry)
        return;
    bool hangUp = false;
    bool emptyHistory = false;
    bool dialed = false;
    CQzString toDial;
    // Both the state and the dialing flag that NotifyLineState derives from the same two states
    // must agree.
    const bool dialing = (record->state == LineDialTone || record->state == LineDigits) && record->dialing;
    if (dialing) {
        // Nothing typed hangs up: a dial press went to what the menu shows before this
        // (OnDialElement), and a hand-set asks to dial only with something typed.
        if (record->dial.IsEmpty())
            hangUp = true;
        else if (dial)
            toDial = record->dial;
        else
            hangUp = true;
    } else {
        // On a line past dialing, a dial press does nothing here, and a hang-up press ends
        // whatever the line holds.
        hangUp = !dial;
    }
    const uint32_t line = record->line;
    if (!toDial.IsEmpty()) {
        // BuildDialURI rewrites toDial in place into an address. The last-dialed value and the
        // history keep the typed form.
        const CQzString typed = toDial;
        if (typed.Compare(kServiceCode) == 0 && GetSettingInt("settings:AllowCleanRegistry", 1) != 0) {
            m_app.CleanRegistry();
            // The service code leaves the line to be hung up and marks the history for emptying
            // below.
            hangUp = true;
            emptyHistory = true;
        }
        uint32_t account = 0;
        // BuildDialURI also chooses the account. On failure nothing is placed, and the last-dialed
        // value stays as it was.
        if (m_dialing.BuildDialURI(&toDial, &account)) {
            SelectLine(static_cast<int32_t>(line));
            // The chosen account is stored on the line; NotifyCallRequested stores the account the
            // SIP component reports.
            record->lineWord = account;
            PlaceCall(line, toDial, account, typed, false);
            m_dialing.SetLastDialed(typed);
            dialed = true;
        }
    }
    if (hangUp && m_peers.sip != nullptr)
        m_peers.sip->RequestLineHangup(line);
    // After a call is placed, LastDialed is the string just typed. For the service code alone, the
    // previous last-dialed value is passed along with the emptying flag.
    if (emptyHistory || dialed)
        m_dialing.PushHistory(m_dialing.LastDialed(), emptyHistory);
    InvalidateWindow(nullptr);
}

// Dials a target given outside the keypad (an outside hand-over, or Redial). Failures are printed
// to stderr only for a handed-over target. The call does not go out here: it rides on a request
// for a free line and is placed once the SIP component names the line taken.
void CZelSIPUI::DialFromCommandLine(const char* target, bool handedOver)
{
    if (target == nullptr || *target == '\0')
        return;
    // The printable form is used only in messages; the raw target is what gets dialed.
    const CQzString shown = ZelFacePrintable(target);
    CQzString address(target);
    uint32_t account = 0;
    const char* why = nullptr;
    // On refusal, why receives BuildDialURI's reason for the message.
    if (!m_dialing.BuildDialURI(&address, &account, &why)) {
        if (handedOver)
            std::fprintf(stderr, "wembrel: dial target \"%s\" not placed: %s\n", shown.GetString(), why);
        return;
    }
    const int32_t line = m_lines.FreeLine();
    if (line < 0 || m_peers.sip == nullptr) {
        if (handedOver)
            std::fprintf(stderr, "wembrel: dial target \"%s\" not placed: no free line\n", shown.GetString());
        return;
    }
    // PlaceCallOnTakenLine places the call later; until then it waits on the newest line request.
    PlaceCallOnFreeLine(line, address, account, CQzString(target), handedOver);
    InvalidateWindow(nullptr);
}

void CZelSIPUI::PlaceCallOnFreeLine(int32_t line, const CQzString& address, uint32_t account,
                                    const CQzString& typed, bool handedOver)
{
    // A line that already has a record gets no request, and no message is printed even for a
    // handed-over target.
    if (m_lines.Record(line) != nullptr || LineToDialOn(line) == nullptr)
        return;
    CZelFaceDialing::TCallRequest call;
    call.address = address;
    call.typed = typed;
    call.handedOver = handedOver;
    call.account = account;
    // This relies on LineToDialOn having just added the newest request through
    // NoteLineAskedForDialing.
    m_dialing.CarryCallOnNewestLineRequest(call);
}

void CZelSIPUI::PlaceCall(uint32_t line, const CQzString& address, uint32_t account, const CQzString& typed,
                          bool handedOver)
{
    // One entry point for DialOrHangup and PlaceCallOnTakenLine.
    m_dialing.PlaceCall(m_peers.sip, line, address, account, typed, handedOver);
}

// The SIP component reports a call going out. The address becomes the line's call key and a dialed
// entry in the menu lists. If the call matches one the face asked for, its typed text and account
// go onto the line, which is then selected. The result is always 0.
int32_t CZelSIPUI::NotifyCallRequested(uint32_t line, uint32_t account, const char* target,
                                       const char* /*callId*/)
{
    if (m_stop.IsStopping())
        return 0;
    // A null target is treated as an empty address.
    const std::string address = target != nullptr ? target : "";
    TLineInfo* record = m_lines.Record(static_cast<int32_t>(line));
    if (record != nullptr)
        record->callKey = address.c_str();
    // Named by its address until the far end's caller id names it.
    m_menuLists.AddDialedCall(account, ZelCallKey(address), address, address);

    // A call this face asked for: by its address, else the one asked for this line. A call
    // the SIP component placed by itself (a transfer, a redirect) matches neither.
    CZelFaceDialing::TCallRequest request;
    // A call that matches no request stops here, after its dialed entry was already added.
    if (!m_dialing.TakeCallPlaced(line, address, &request))
        return 0;
    if (record != nullptr) {
        record->lineWord = account;
        // A dial string the person typed is kept. Only an empty one takes the typed form, as for a
        // target handed over from outside.
        if (record->dial.IsEmpty())
            record->dial = request.typed;
    }
    if (request.handedOver)
        std::fprintf(stderr, "wembrel: dial target \"%s\" placed on line %u\n",
                     ZelFacePrintable(request.typed).GetString(), line);
    // The line the call went out on becomes the current one.
    if (static_cast<int32_t>(line) != m_lines.Current())
        SelectLine(static_cast<int32_t>(line));
    InvalidateWindow(nullptr);
    return 0;
}

// On a request to dial: with the current line at dial tone or digits, it dials when text is typed
// and hangs up otherwise. On other lines, a nonzero flag presses the # key instead.
int32_t CZelSIPUI::NotifyDialIfCanDial(uint8_t flag)
{
    if (m_stop.IsStopping())
        return 0;
    if (m_lines.IsCurrentLineIn(LineDialTone, LineDigits)) {
        const TLineInfo* record = m_lines.Record(m_lines.Current());
        // An empty dial string passes false, which hangs the line up in DialOrHangup.
        DialOrHangup(!record->dial.IsEmpty());
    } else if (flag != 0) {
        OnElementEvent(ZEL_EL_BUTTON_HASH, 1);
    }
    return 0;
}

// Handles the call and hang-up keys. The call key first calls what the menu shows if it can be
// called. Otherwise it lifts the hand-set when there is no line, dials on a line at dial tone or
// digits, or cycles the hook on a line past dialing.
void CZelSIPUI::OnDialElement(uint32_t elementId)
{
    if (elementId == ZEL_EL_HANGUP) {
        // Bitmap set 1 is the look UpdateDialButtons gives the key when it has nothing to do; a
        // press then does nothing.
        if (m_skin.GetBitmapSet(ZEL_EL_HANGUP) == 1)
            return;
        // The call the display names as ringing is refused first, whatever call is chosen.
        if (m_lines.DisplayedIncoming() > 0)
            RefuseRingingCall();
        else if (m_lines.InConferenceView())
            EndConference();
        else if (m_lines.Record(m_lines.Current()) == nullptr)
            RefuseRingingCall();
        else
            DialOrHangup(false);
        return;
    }
    // While the menu shows something that can be called, the call key calls it.
    if (m_menu.CanCall()) {
        m_menu.Root()->Call();
        return;
    }
    // The check is only for ZEL_EL_DIAL, because other element ids also reach this path.
    if (elementId == ZEL_EL_DIAL && m_skin.GetBitmapSet(ZEL_EL_DIAL) == 1)
        return;
    // With no line chosen, the call key acts as lifting the hand-set.
    if (m_lines.Current() < 0) {
        NotifyOffHook();
        return;
    }
    const TLineInfo* record = m_lines.Record(m_lines.Current());
    if (record == nullptr || record->transferEntry)
        return;
    const bool idle = record->state == LineDialTone || record->state == LineDigits;
    // Example: a line at LineDigits with "123" typed dials. The same line with nothing typed and
    // its dialing flag set falls through to the branches below.
    if ((idle && !record->dial.IsEmpty()) || (idle && !record->dialing)) {
        DialOrHangup(true);
    } else if (elementId == ZEL_EL_DIAL) {
        NotifyOnHook();
        NotifyOffHook();
    } else {
        DialOrHangup(false);
    }
}

void CZelSIPUI::EndConference()
{
    if (m_peers.sip == nullptr)
        return;
    // Each member line is asked to hang up; their records change later, through NotifyLineHungUp.
    for (const TLineInfo* member : m_lines.ConferenceMembers())
        m_peers.sip->RequestLineHangup(member->line);
}

void CZelSIPUI::RefuseRingingCall()
{
    // Refused as a phone that does not disturb refuses it: busy here.
    if (const int32_t line = m_lines.RingingLine(); line > 0 && m_peers.sip != nullptr)
        m_peers.sip->RequestIgnore(static_cast<uint32_t>(line));
}

// Each incoming line not yet silenced is marked and its ring silenced once through the audio peer;
// the flag keeps repeated presses from asking again.
void CZelSIPUI::SilenceRinging()
{
    for (const auto& [id, record] : m_lines.All())
        if (ZelLineIncoming(record->state) && !record->ringSilenced) {
            record->ringSilenced = true;
            if (m_peers.audio != nullptr)
                m_peers.audio->RequestSilenceRing(id);
        }
    m_handset.UpdateRing();
}

// Works as backspace. It drops the last character of the transfer target, or of the dial string
// while dialing. With no current record, what is pending on the lines is forgotten.
void CZelSIPUI::OnClear()
{
    TLineInfo* record = m_lines.Record(m_lines.Current());
    if (record == nullptr) {
        m_lines.ForgetPending();
    } else if (record->transferEntry) {
        if (!record->transferTarget.IsEmpty())
            record->transferTarget = record->transferTarget.Left(record->transferTarget.GetLength() - 1);
        // Emptying the target ends transfer entry, so the next Clear edits the dial state again.
        if (record->transferTarget.IsEmpty())
            record->transferEntry = false;
        RecomputeSuggestion(record);
    } else if (record->dialing) {
        if (!record->dial.IsEmpty())
            record->dial = record->dial.Left(record->dial.GetLength() - 1);
        if (m_peers.sip != nullptr)
            m_peers.sip->RequestDigitDialed(record->line, record->dial.IsEmpty() ? 0 : 1);
        RecomputeSuggestion(record);
    }
    UpdateDialButtons();
    InvalidateWindow(nullptr);
}

// Replaces the edited text with its suggestion. A line that is neither in transfer entry nor
// dialing is left unchanged.
void CZelSIPUI::OnTab()
{
    TLineInfo* record = m_lines.Record(m_lines.Current());
    if (record == nullptr || record->suggestion.IsEmpty())
        return;
    if (record->transferEntry)
        record->transferTarget = record->suggestion;
    else if (record->dialing)
        record->dial = record->suggestion;
    else
        return;
    RecomputeSuggestion(record);
    InvalidateWindow(nullptr);
}

// Leaves transfer entry and drops the target, so the suggestion falls back to the dial string.
// Refreshing buttons and window is left to the caller.
void CZelSIPUI::EndTransferEntry(TLineInfo* record)
{
    record->transferEntry = false;
    record->transferTarget.Empty();
    RecomputeSuggestion(record);
}

// Steps a transfer on a call that is up. With a second call up, the two calls are joined.
// Otherwise the first press opens target entry. A press with an empty target cancels it. A press
// with a target sends the transfer to that address and ends entry.
void CZelSIPUI::OnTransfer()
{
    TLineInfo* record = m_lines.Record(m_lines.Current());
    if (record == nullptr || m_lines.InConferenceView() || !ZelLineInCall(record->state))
        return;
    IZelSIPProtocol* sip = m_peers.sip;
    if (!record->transferEntry) {
        // With a second call up, the person has already reached the one to transfer to:
        // the two are joined, the far end of this call taking over the other one.
        if (const int32_t other = m_lines.OtherLineInCall(record->line); other > 0) {
            if (sip != nullptr)
                sip->RequestMonitoredTransfer(static_cast<uint32_t>(other), record->line);
            return;
        }
        record->transferEntry = true;
        record->transferTarget.Empty();
        RecomputeSuggestion(record);
    } else if (record->transferTarget.IsEmpty()) {
        EndTransferEntry(record);
    } else {
        // The call's own account carries the transfer unless the target names another.
        CQzString address = record->transferTarget;
        uint32_t account = 0;
        const char* why = nullptr;
        if (!m_dialing.BuildDialURI(&address, &account, &why, record->lineWord)) {
            // As a dial string that cannot be called: nothing leaves, the target stays.
            std::fprintf(stderr, "wembrel: transfer target \"%s\" not sent: %s\n",
                         ZelFacePrintable(record->transferTarget).GetString(), why);
            return;
        }
        if (sip != nullptr)
            sip->RequestTransfer(record->line, address);
        // Entry ends only after the request is sent. A refused target returns above without a
        // redraw.
        EndTransferEntry(record);
    }
    UpdateDialButtons();
    InvalidateWindow(nullptr);
}

// Return sends the transfer target as the transfer key does, and Escape cancels entry. It returns
// false for any other key, for any modifier, with a popup open, while exiting, or outside transfer
// entry.
bool CZelSIPUI::OnTransferKey(uint32_t key, uint32_t modifiers)
{
    // 0x1B is the Windows virtual-key code for Escape.
    static constexpr uint32_t kVkEscape = 0x1B;
    if (m_bExiting || m_window.IsPopupOpen() || modifiers != 0 || (key != ZEL_VK_RETURN && key != kVkEscape))
        return false;
    TLineInfo* record = m_lines.Record(m_lines.Current());
    if (record == nullptr || !record->transferEntry)
        return false;
    if (key == ZEL_VK_RETURN) {
        OnTransfer();
        return true;
    }
    EndTransferEntry(record);
    UpdateDialButtons();
    InvalidateWindow(nullptr);
    return true;
}

void CZelSIPUI::Redial()
{
    // An empty last-dialed string is dropped by DialFromCommandLine's first check, and failures
    // print nothing because handedOver is false.
    if (!m_lines.InConferenceView() && m_lines.Current() < 0)
        DialFromCommandLine(m_dialing.LastDialed(), false);
}

int32_t CZelSIPUI::NotifyOffHook()
{
    // While stopping, hook changes are ignored; the result is always 0.
    if (!m_stop.IsStopping())
        m_handset.OffHook(true);
    return 0;
}

int32_t CZelSIPUI::NotifyOnHook()
{
    if (!m_stop.IsStopping())
        m_handset.OnHook(true);
    return 0;
}

void CZelSIPUI::PasteText(const std::string& text)
{
    // A pasted number often carries blanks or line ends; they are no part of the number.
    for (const char c : text) {
        const unsigned char u = static_cast<unsigned char>(c);
        // Codes 0x00–0x20 are control characters and space, and 0x7F is DEL. For example, " 555
        // 12\n" types "55512". Since spaces are skipped, a paste never toggles letter mode.
        if (u <= 0x20 || u == 0x7F)
            continue;
        bool handled = true;
        // Each remaining byte goes to the main window as a QZ_WM_CHAR, as if typed, with pressed
        // buttons released after each one.
        OnWindowMessage(ZEL_WINDOW_MAIN, ZelWindowMessage{m_window.Main(), QZ_WM_CHAR, u, 0}, handled);
        ReleasePressedButtons();
    }
}

CQzString CZelSIPUI::CopyText() const
{
    const TLineInfo* record = m_lines.LastSelectedRecord();
    if (record == nullptr)
        return CQzString();
    // The transfer target is copied while it is being entered; otherwise the dial string is
    // copied.
    return record->transferEntry ? record->transferTarget : record->dial;
}
