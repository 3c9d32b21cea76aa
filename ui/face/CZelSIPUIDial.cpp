// Dialing: keypad and typed characters into the current line's dial string (with the
// letters mode of the keypad), completion from the dial history, the SIP address built
// from a dial string, placing and hanging up calls, a target handed over from outside,
// and the hand-set's hook.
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
// Stands for the domain of an account that has none; reserved, so it never resolves.
constexpr const char* kPlaceholderDomain = "domain.invalid";
constexpr uint64_t kFlashMs = 1000;

constexpr const char* kGroups[] = {
    "@.-_1", "abc2", "def3", "ghi4", "jkl5", "mno6",  "pqrs7", "tuv8",  "wxyz9",
    "ABC2",  "DEF3", "GHI4", "JKL5", "MNO6", "PQRS7", "TUV8",  "WXYZ9",
};

int GroupOf(char c)
{
    for (size_t g = 0; g < std::size(kGroups); ++g)
        if (c != '\0' && std::strchr(kGroups[g], c) != nullptr)
            return static_cast<int>(g);
    return -1;
}

char NextInGroup(int group, char c)
{
    const char* text = kGroups[group];
    const char* at = std::strchr(text, c);
    return at[1] != '\0' ? at[1] : text[0];
}

// The keypad element of a letter typed on the keyboard.
uint32_t KeypadOfLetter(char letter)
{
    static constexpr const char* kKeys[] = {"", "", "ABC", "DEF", "GHI", "JKL", "MNO", "PQRS", "TUV", "WXYZ"};
    const char upper = static_cast<char>(std::toupper(static_cast<unsigned char>(letter)));
    for (uint32_t k = 2; k <= 9; ++k)
        if (std::strchr(kKeys[k], upper) != nullptr)
            return ZEL_EL_BUTTON0 + k;
    return ZEL_EL_BUTTON_COUNT;
}

bool StartsWithNoCase(const CQzString& text, const CQzString& prefix)
{
    return text.GetLength() >= prefix.GetLength() && text.Left(prefix.GetLength()).Compare(prefix, true) == 0;
}

// Nothing that would end the address or open another field of a request.
bool SafeForRequest(const CQzString& address)
{
    for (uint32_t i = 0; i < address.GetLength(); ++i) {
        const unsigned char c = static_cast<unsigned char>(address[i]);
        if (c <= 0x20 || c == 0x7F || c == '<' || c == '>' || c == '"')
            return false;
    }
    return true;
}

CQzString DialAlternativeProxy()
{
    CQzString prefix;
    GetSettingString(&prefix, "settings:DialAlternativeProxy", "#");
    return prefix;
}

} // namespace

void CZelSIPUI::OnDigit(char c)
{
    TLineInfo* record = Record(m_currentLine);
    if (record == nullptr) {
        const int32_t line = LineForDigits();
        if (line < 0)
            return;
        record = LineToDialOn(line);
        if (record == nullptr)
            return;
    }
    // A call took the line before the SIP component heard it asked for: the keys wait for
    // the line it takes instead.
    TDialLineRequest* waiting = record->transferEntry ? nullptr : DialLineRequestFor(record->line);
    if (waiting != nullptr && !waiting->lost)
        waiting = nullptr;
    if (waiting == nullptr && !record->transferEntry && record->state > LineDigits)
        return;
    CQzString& text = waiting != nullptr      ? waiting->typed
                      : record->transferEntry ? record->transferTarget
                                              : record->dial;
    if (!m_lettersMode) {
        text += c;
    } else if (m_hashPending) {
        if (c == '#')
            text += '#';
        text += c;
        m_hashPending = false;
    } else if (c == '*') {
        if (!text.IsEmpty())
            text = text.Left(text.GetLength() - 1);
    } else if (c == '#') {
        m_hashPending = true;
    } else {
        const char last = text.IsEmpty() ? '\0' : text[text.GetLength() - 1];
        const int group = GroupOf(last);
        if (group >= 0 && group == GroupOf(c))
            text[text.GetLength() - 1] = NextInGroup(group, last);
        else
            text += c;
    }
    if (text.GetLength() >= 4 && text.Right(4).Compare("##00") == 0) {
        text = text.Left(text.GetLength() - 4);
        m_hashPending = false;
        m_lettersMode = !m_lettersMode;
    }
    if (waiting != nullptr)
        return;
    if (!record->transferEntry && m_peers.sip != nullptr)
        m_peers.sip->RequestDigitDialed(record->line, text.IsEmpty() ? 0 : 1);
    RecomputeSuggestion(record);
    UpdateDialButtons();
    InvalidateWindow(nullptr);
}

void CZelSIPUI::RecomputeSuggestion(TLineInfo* record)
{
    record->suggestion.Empty();
    const CQzString& typed = record->transferEntry ? record->transferTarget : record->dial;
    if (typed.IsEmpty())
        return;
    for (const CQzString& entry : m_history)
        if (entry.GetLength() > typed.GetLength() && StartsWithNoCase(entry, typed)) {
            record->suggestion = entry;
            return;
        }
}

void CZelSIPUI::OnTypedCharacter(uint32_t c)
{
    const bool letter = c < 0x80 && std::isalpha(static_cast<int>(c));
    if (m_allowDialURI) {
        if (c == ' ') {
            m_lettersKept = !m_lettersKept;
            SetSettingInt("settings:DefaultLettersToDigitMode", m_lettersKept ? 0 : 1, false);
            return;
        }
        if (m_lettersKept) {
            if (letter || (c != 0 && c < 0x80 && std::strchr("+-.:@_", static_cast<int>(c)) != nullptr))
                OnDigit(static_cast<char>(c));
            return;
        }
    }
    if (letter)
        OnElementEvent(KeypadOfLetter(static_cast<char>(c)), 1);
}

void CZelSIPUI::OnKeypad(uint32_t elementId)
{
    if (m_popupOpen)
        return;
    OnDigit("0123456789*#"[elementId - ZEL_EL_BUTTON0]);
    // Not on the call that took a line asked for dialing.
    const TDialLineRequest* waiting = m_currentLine > 0 ? DialLineRequestFor(m_currentLine) : nullptr;
    if (const TLineInfo* record = Record(m_currentLine);
        record != nullptr && m_peers.sip != nullptr && (waiting == nullptr || !waiting->lost))
        m_peers.sip->RequestDTMF(record->line, elementId, m_tonesAllowed ? 1 : 0,
                                 record->transferEntry ? 1 : 0);
}

void CZelSIPUI::DialOrHangup(bool dial)
{
    if (m_bClosing || InConferenceView() || m_currentLine < 0)
        return;
    TLineInfo* record = Record(m_currentLine);
    if (record == nullptr || record->transferEntry)
        return;
    bool hangUp = false;
    bool emptyHistory = false;
    bool dialed = false;
    CQzString toDial;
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
        hangUp = !dial;
    }
    const uint32_t line = record->line;
    if (!toDial.IsEmpty()) {
        const CQzString typed = toDial;
        if (typed.Compare(kServiceCode) == 0 && GetSettingInt("settings:AllowCleanRegistry", 1) != 0) {
            m_app.CleanRegistry();
            hangUp = true;
            emptyHistory = true;
        }
        uint32_t account = 0;
        if (BuildDialURI(&toDial, &account)) {
            SelectLine(static_cast<int32_t>(line));
            record->lineWord = account;
            PlaceCall(line, toDial, account, typed, false);
            m_lastDialed = typed;
            dialed = true;
        }
    }
    if (hangUp && m_peers.sip != nullptr)
        m_peers.sip->RequestLineHangup(line);
    if (emptyHistory || dialed)
        PushHistory(m_lastDialed, emptyHistory);
    InvalidateWindow(nullptr);
}

void CZelSIPUI::PushHistory(const CQzString& dialed, bool empty)
{
    if (empty) {
        m_history.clear();
        return;
    }
    bool removed = false;
    for (auto it = m_history.begin(); it != m_history.end(); ++it)
        if (it->Compare(dialed) == 0) {
            m_history.erase(it);
            removed = true;
            break;
        }
    if (!removed && m_history.size() >= kHistoryLimit)
        m_history.pop_back();
    m_history.push_front(dialed);
}

bool CZelSIPUI::LookupSpeedDial(CQzString* number)
{
    // The book in memory, never the settings: a dial reads no stored entry.
    ZelPhoneBookEntry entry;
    if (m_menuLists.FindSpeedDial(*number, &entry)) {
        CQzString composed;
        if (entry.proxyId != 0) {
            composed = DialAlternativeProxy();
            composed += std::to_string(entry.proxyId).c_str();
        }
        composed += entry.url.c_str();
        *number = composed;
        return true;
    }
    return false;
}

uint32_t CZelSIPUI::TakeAccountPrefix(CQzString* text)
{
    const CQzString prefix = DialAlternativeProxy();
    if (!StartsWithNoCase(*text, prefix))
        return 0;
    *text = text->Mid(prefix.GetLength());
    if (text->IsEmpty() || (*text)[0] < '1' || (*text)[0] > '9')
        return 0;
    const uint32_t id = static_cast<uint32_t>((*text)[0] - '0');
    *text = text->Mid(1);
    return id;
}

bool CZelSIPUI::BuildDialURI(CQzString* text, uint32_t* account, const char** why, uint32_t unprefixed)
{
    *account = 0;
    const char* unused = nullptr;
    const char*& reason = why != nullptr ? *why : unused;
    reason = "not an address the phone can call";
    CQzString s = *text;
    if (s.IsEmpty())
        return false;
    LookupSpeedDial(&s);
    const bool prefixed = StartsWithNoCase(s, DialAlternativeProxy());
    uint32_t id = TakeAccountPrefix(&s);
    if (!prefixed && unprefixed != 0) {
        const ZelFaceAccount* chosen = GetProxyInfo(unprefixed, true);
        if (chosen != nullptr && chosen->IsUsable() && chosen->enabled)
            id = unprefixed;
    }
    const ZelFaceAccount* info = GetProxyInfo(id, true);
    if (info == nullptr || !info->IsUsable() || !info->enabled) {
        reason = "no usable account";
        return false;
    }
    if (StartsWithNoCase(s, "sip:"))
        s = s.Mid(4);
    CQzString strip;
    GetSettingString(&strip, "settings:DialStripCharacters", "");
    for (uint32_t i = 0; i < strip.GetLength(); ++i) {
        CQzString kept;
        for (uint32_t j = 0; j < s.GetLength(); ++j)
            if (s[j] != strip[i])
                kept += s[j];
        s = kept;
    }
    if (s.IsEmpty())
        return false;
    CQzString address("sip:");
    address += info->dialPrefix;
    if (s.Find('@') >= 0) {
        if (!m_allowDialURI)
            return false;
        address += s;
    } else if (info->directDialIP) {
        // An empty user part is no SIP address: the host alone is.
        if (!info->dialPrefix.IsEmpty())
            address += "@";
        address += s;
    } else {
        address += s;
        address += "@";
        address += info->domain.IsEmpty() ? CQzString(kPlaceholderDomain) : info->domain;
    }
    // A dial string comes from a person, a clipboard or another program.
    if (!SafeForRequest(address))
        return false;
    *text = address;
    *account = id;
    return true;
}

void CZelSIPUI::DialFromCommandLine(const char* target)
{
    if (target == nullptr || *target == '\0')
        return;
    const CQzString shown = ZelFacePrintable(target);
    CQzString address(target);
    uint32_t account = 0;
    const char* why = nullptr;
    if (!BuildDialURI(&address, &account, &why)) {
        std::fprintf(stderr, "wembrel: dial target \"%s\" not placed: %s\n", shown.GetString(), why);
        return;
    }
    const int32_t line = FreeLine();
    if (line < 0 || m_peers.sip == nullptr) {
        std::fprintf(stderr, "wembrel: dial target \"%s\" not placed: no free line\n", shown.GetString());
        return;
    }
    PlaceCallOnFreeLine(line, address, account, CQzString(target), true);
    InvalidateWindow(nullptr);
}

void CZelSIPUI::PlaceCallOnFreeLine(int32_t line, const CQzString& address, uint32_t account,
                                    const CQzString& typed, bool handedOver)
{
    if (Record(line) != nullptr || LineToDialOn(line) == nullptr || m_dialLineRequests.empty())
        return;
    TCallRequest call;
    call.address = address;
    call.typed = typed;
    call.handedOver = handedOver;
    call.account = account;
    m_dialLineRequests.back().call = call;
}

void CZelSIPUI::PlaceCall(uint32_t line, const CQzString& address, uint32_t account, const CQzString& typed,
                          bool handedOver)
{
    if (m_peers.sip == nullptr)
        return;
    // Each request is answered; the bound only keeps requests that a SIP component never
    // got to (it was closing) from piling up.
    if (m_callRequests.size() >= kCallRequestLimit)
        m_callRequests.pop_front();
    m_callRequests.push_back({line, address, typed, handedOver, account});
    m_peers.sip->RequestCall(line, address, account, nullptr);
}

int32_t CZelSIPUI::NotifyCallRequested(uint32_t line, uint32_t account, const char* target,
                                       const char* /*callId*/)
{
    if (m_bClosing)
        return 0;
    const std::string address = target != nullptr ? target : "";
    TLineInfo* record = Record(static_cast<int32_t>(line));
    if (record != nullptr)
        record->callKey = address.c_str();
    // Named by its address until the far end's caller id names it.
    m_menuLists.AddDialedCall(account, ZelCallKey(address), address, address);

    // A call this face asked for: by its address, else the one asked for this line. A call
    // the SIP component placed by itself (a transfer, a redirect) matches neither.
    auto asked = std::find_if(m_callRequests.begin(), m_callRequests.end(), [&](const TCallRequest& r) {
        return r.address.Compare(address.c_str(), true) == 0;
    });
    if (asked == m_callRequests.end())
        asked = std::find_if(m_callRequests.begin(), m_callRequests.end(),
                             [&](const TCallRequest& r) { return r.line == line; });
    if (asked == m_callRequests.end())
        return 0;
    const TCallRequest request = *asked;
    m_callRequests.erase(asked);
    if (record != nullptr) {
        record->lineWord = account;
        if (record->dial.IsEmpty())
            record->dial = request.typed;
    }
    if (request.handedOver)
        std::fprintf(stderr, "wembrel: dial target \"%s\" placed on line %u\n",
                     ZelFacePrintable(request.typed).GetString(), line);
    if (static_cast<int32_t>(line) != m_currentLine)
        SelectLine(static_cast<int32_t>(line));
    InvalidateWindow(nullptr);
    return 0;
}

void CZelSIPUI::OnCallRefused(uint32_t line, const char* why)
{
    auto asked = std::find_if(m_callRequests.begin(), m_callRequests.end(),
                              [&](const TCallRequest& r) { return r.line == line; });
    if (asked == m_callRequests.end())
        return;
    if (asked->handedOver)
        std::fprintf(stderr, "wembrel: dial target \"%s\" not placed: %s\n",
                     ZelFacePrintable(asked->typed).GetString(), ZelFacePrintable(why).GetString());
    m_callRequests.erase(asked);
}

int32_t CZelSIPUI::NotifyDialIfCanDial(uint8_t flag)
{
    if (m_bClosing)
        return 0;
    if (IsCurrentLineIn(LineDialTone, LineDigits)) {
        const TLineInfo* record = Record(m_currentLine);
        DialOrHangup(!record->dial.IsEmpty());
    } else if (flag != 0) {
        OnElementEvent(ZEL_EL_BUTTON_HASH, 1);
    }
    return 0;
}

void CZelSIPUI::OnDialElement(uint32_t elementId)
{
    if (elementId == ZEL_EL_HANGUP) {
        if (m_skin.GetBitmapSet(ZEL_EL_HANGUP) != 1)
            DialOrHangup(false);
        return;
    }
    // While the menu shows something that can be called, the call key calls it.
    if (MenuCanCall()) {
        GetRootMenu()->Call();
        return;
    }
    if (elementId == ZEL_EL_DIAL && m_skin.GetBitmapSet(ZEL_EL_DIAL) == 1)
        return;
    if (m_currentLine < 0) {
        NotifyOffHook();
        return;
    }
    const TLineInfo* record = Record(m_currentLine);
    if (record == nullptr || record->transferEntry)
        return;
    const bool idle = record->state == LineDialTone || record->state == LineDigits;
    if ((idle && !record->dial.IsEmpty()) || (idle && !record->dialing)) {
        DialOrHangup(true);
    } else if (elementId == ZEL_EL_DIAL) {
        NotifyOnHook();
        NotifyOffHook();
    } else {
        DialOrHangup(false);
    }
}

void CZelSIPUI::OnClear()
{
    TLineInfo* record = Record(m_currentLine);
    if (record == nullptr) {
        m_pending.reset();
    } else if (record->transferEntry) {
        if (!record->transferTarget.IsEmpty())
            record->transferTarget = record->transferTarget.Left(record->transferTarget.GetLength() - 1);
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

void CZelSIPUI::OnTab()
{
    TLineInfo* record = Record(m_currentLine);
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

int32_t CZelSIPUI::OtherLineInCall(uint32_t line) const
{
    for (uint32_t n = 1; n <= m_totalLinesHidden; ++n)
        if (const TLineInfo* record = FindLine(n);
            n != line && record != nullptr && ZelLineInCall(record->state))
            return static_cast<int32_t>(n);
    return -1;
}

void CZelSIPUI::EndTransferEntry(TLineInfo* record)
{
    record->transferEntry = false;
    record->transferTarget.Empty();
    RecomputeSuggestion(record);
}

void CZelSIPUI::OnTransfer()
{
    TLineInfo* record = Record(m_currentLine);
    if (record == nullptr || InConferenceView() || !ZelLineInCall(record->state))
        return;
    IZelSIPProtocol* sip = m_peers.sip;
    if (!record->transferEntry) {
        // With a second call up, the person has already reached the one to transfer to:
        // the two are joined, the far end of this call taking over the other one.
        if (const int32_t other = OtherLineInCall(record->line); other > 0) {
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
        if (!BuildDialURI(&address, &account, &why, record->lineWord)) {
            // As a dial string that cannot be called: nothing leaves, the target stays.
            std::fprintf(stderr, "wembrel: transfer target \"%s\" not sent: %s\n",
                         ZelFacePrintable(record->transferTarget).GetString(), why);
            return;
        }
        if (sip != nullptr)
            sip->RequestTransfer(record->line, address);
        EndTransferEntry(record);
    }
    UpdateDialButtons();
    InvalidateWindow(nullptr);
}

bool CZelSIPUI::OnTransferKey(uint32_t key, uint32_t modifiers)
{
    static constexpr uint32_t kVkEscape = 0x1B;
    if (m_bExiting || m_popupOpen || modifiers != 0 || (key != ZEL_VK_RETURN && key != kVkEscape))
        return false;
    TLineInfo* record = Record(m_currentLine);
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
    if (!InConferenceView() && m_currentLine < 0)
        DialFromCommandLine(m_lastDialed);
}

void CZelSIPUI::OnUSBOffHook(bool chooseLine)
{
    if (m_offHook) {
        UpdateHandsetRing();
        return;
    }
    m_offHook = true;
    if (m_popToTop && GetSettingInt("settings:USBOffHookPopToTop", 0) != 0)
        m_showOnNextTick = true;
    if (m_peers.usb != nullptr)
        m_peers.usb->NotifyRing(0);
    auto lineWithRecordAfter = [&](int32_t from) {
        for (uint32_t step = 1; step <= m_totalLinesHidden; ++step) {
            const int32_t line =
                static_cast<int32_t>((static_cast<uint32_t>(from - 1) + step) % m_totalLinesHidden) + 1;
            if (Record(line) != nullptr)
                return line;
        }
        return -1;
    };
    if (chooseLine) {
        for (uint32_t n = 1; n <= m_totalLinesHidden; ++n) {
            const TLineInfo* record = Record(static_cast<int32_t>(n));
            if (record != nullptr && record->state >= LineIncomingStarting && record->state <= LineRinging) {
                m_onHookStamp = 0;
                SelectLine(static_cast<int32_t>(n));
                return;
            }
        }
    }
    if (!chooseLine)
        return;
    if (m_onHookStamp != 0) {
        m_onHookStamp = 0;
        const int32_t next = lineWithRecordAfter(m_lastSelected);
        if (next > 0)
            SelectLine(next);
        else if (const int32_t line = LineForDigits(); line > 0)
            LineToDialOn(line);
    } else if (m_currentLine < 0) {
        if (Record(m_lastSelected) == nullptr)
            LineToDialOn(m_lastSelected);
        else if (const int32_t line = LineForDigits(); line > 0)
            LineToDialOn(line);
    }
}

void CZelSIPUI::OnUSBOnHook(bool hangUp)
{
    if (m_offHook) {
        m_offHook = false;
        if (m_peers.usb != nullptr)
            m_peers.usb->NotifyRing(0);
    }
    if (!hangUp)
        return;
    if (GetSettingInt("settings:USBHangUpInsteadOfFlash", 0) == 0) {
        m_onHookStamp = QzGetTickCount64();
        UpdateTickTimer();
        if (TLineInfo* record = Record(m_currentLine))
            record->hangupPending = true;
        SelectLine(-1);
    } else if (m_currentLine > 0) {
        if (m_popToTop && GetSettingInt("settings:USBOnHookMinimize", 0) != 0 && m_guiWindow != nullptr)
            QzGuiShowWindow(m_guiWindow, false);
        if (Record(m_currentLine) != nullptr && m_peers.sip != nullptr)
            m_peers.sip->RequestLineHangup(static_cast<uint32_t>(m_lastSelected));
    }
}

void CZelSIPUI::EndFlashWindow(uint64_t now)
{
    if (m_onHookStamp == 0 || m_onHookStamp + kFlashMs >= now)
        return;
    if (m_popToTop && GetSettingInt("settings:USBOnHookMinimize", 0) != 0 && m_guiWindow != nullptr)
        QzGuiShowWindow(m_guiWindow, false);
    const TLineInfo* record = Record(m_lastSelected);
    if (record != nullptr && record->hangupPending && m_peers.sip != nullptr)
        m_peers.sip->RequestLineHangup(static_cast<uint32_t>(m_lastSelected));
    m_onHookStamp = 0;
}

int32_t CZelSIPUI::NotifyOffHook()
{
    if (!m_bClosing)
        OnUSBOffHook(true);
    return 0;
}

int32_t CZelSIPUI::NotifyOnHook()
{
    if (!m_bClosing)
        OnUSBOnHook(true);
    return 0;
}

void CZelSIPUI::PasteText(const std::string& text)
{
    // A pasted number often carries blanks or line ends; they are no part of the number.
    for (const char c : text) {
        const unsigned char u = static_cast<unsigned char>(c);
        if (u <= 0x20 || u == 0x7F)
            continue;
        bool handled = true;
        OnWindowMessage(ZEL_WINDOW_MAIN, ZelWindowMessage{m_mainWindow, QZ_WM_CHAR, u, 0}, handled);
        ReleasePressedButtons();
    }
}

CQzString CZelSIPUI::CopyText() const
{
    const TLineInfo* record = FindLine(static_cast<uint32_t>(m_lastSelected));
    if (record == nullptr && m_pending != nullptr && static_cast<int32_t>(m_pending->line) == m_lastSelected)
        record = m_pending.get();
    if (record == nullptr)
        return CQzString();
    return record->transferEntry ? record->transferTarget : record->dial;
}
