/*
 * Turns key presses into dial text and keeps a dial history, newest first and bounded at
 * kHistoryLimit. It turns a dial string into a SIP address for an account, passing it through
 * speed-dial lookup, the account prefix, a leading "sip:" and the strip characters before
 * composing it. It also tracks what was asked of the SIP component until the answer comes.
 * PlaceCall queues a call request that TakeCallPlaced or OnCallRefused removes. Line requests
 * queue the same way and are taken oldest first. Each queue drops its oldest entry past
 * kRequestLimit.
 */
#include "ui/face/CZelFaceDialing.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <iterator>

#include "app/ZelSettings.h"
#include "app/interfaces/IZelSIPProtocol.h"
#include "ui/face/CZelFaceAccounts.h"
#include "ui/menu/CZelMenuLists.h"
#include "ui/face/ZelDialHistory.h"
#include "ui/face/ZelFaceText.h"

namespace
{

// Stands for the domain of an account that has none; reserved, so it never resolves.
constexpr const char* kPlaceholderDomain = "domain.invalid";

// Pressing a key of the same group again cycles the last character. A digit belongs to its
// lowercase group first, so after "C" has cycled to "2", a further "A" is appended instead of
// going back to "A".
constexpr const char* kKeyGroups[] = {
    "@.-_1", "abc2", "def3", "ghi4", "jkl5", "mno6",  "pqrs7", "tuv8",  "wxyz9",
    "ABC2",  "DEF3", "GHI4", "JKL5", "MNO6", "PQRS7", "TUV8",  "WXYZ9",
};

int GroupOf(char c)
{
    // '\0' is refused because strchr finds the terminator in any string, and empty text gives '\0'
    // as its last character.
    for (size_t g = 0; g < std::size(kKeyGroups); ++g)
        if (c != '\0' && std::strchr(kKeyGroups[g], c) != nullptr)
            return static_cast<int>(g);
    return -1;
}

char NextInGroup(int group, char c)
{
    const char* text = kKeyGroups[group];
    const char* at = std::strchr(text, c);
    // Past the group's last character it wraps to the first: "9" in "wxyz9" goes back to "w".
    return at[1] != '\0' ? at[1] : text[0];
}

bool BeginsNoCase(const CQzString& text, const CQzString& prefix)
{
    // Case is ignored; an empty prefix matches any text.
    return text.GetLength() >= prefix.GetLength() && text.Left(prefix.GetLength()).Compare(prefix, true) == 0;
}

// Nothing that would end the address or open another field of a request.
bool SafeForRequest(const CQzString& address)
{
    for (uint32_t i = 0; i < address.GetLength(); ++i) {
        // Bytes of 0x80 and above pass, being read as unsigned.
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

void CZelFaceDialing::LoadSettings()
{
    m_allowDialURI = GetSettingInt("settings:AllowDialURI", 1) != 0;
    // The setting stores the opposite sense: 0 means letters are kept.
    m_lettersKept = GetSettingInt("settings:DefaultLettersToDigitMode", 1) == 0;
}

void CZelFaceDialing::LoadHistory()
{
    GetSettingString(&m_lastDialed, "settings:LastDialed", "");
    m_history = ZelLoadDialHistory();
    // The list is newest first, so trimming from the back drops the oldest entries.
    while (m_history.size() > kHistoryLimit)
        m_history.pop_back();
}

void CZelFaceDialing::SaveHistory() const
{
    // An empty last-dialed number leaves the stored value as it was.
    if (!m_lastDialed.IsEmpty())
        SetSettingString("settings:LastDialed", m_lastDialed.GetString(), false);
    ZelSaveDialHistory(m_history);
}

void CZelFaceDialing::Type(CQzString* typed, char c)
{
    CQzString& text = *typed;
    // Outside letters mode every key is appended as it is. In letters mode '*' deletes the last
    // character, and '#' makes the next key append literally, without cycling; '#' twice types
    // "##".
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
    // Checked after every key in either mode. Typed plainly, "##00" enters letters mode; in
    // letters mode '#','#','0','0' also produce "##00". Either way the four characters are
    // removed.
    if (text.GetLength() >= 4 && text.Right(4).Compare("##00") == 0) {
        text = text.Left(text.GetLength() - 4);
        m_hashPending = false;
        m_lettersMode = !m_lettersMode;
    }
}

void CZelFaceDialing::SwitchLettersKept()
{
    m_lettersKept = !m_lettersKept;
    // Written inverted, matching how LoadSettings reads it.
    SetSettingInt("settings:DefaultLettersToDigitMode", m_lettersKept ? 0 : 1, false);
}

CQzString CZelFaceDialing::Suggestion(const CQzString& typed) const
{
    if (typed.IsEmpty())
        return CQzString();
    // Newest first, so the most recent longer match wins; an entry equal in length to the typed
    // text is never offered.
    for (const CQzString& entry : m_history)
        if (entry.GetLength() > typed.GetLength() && BeginsNoCase(entry, typed))
            return entry;
    return CQzString();
}

void CZelFaceDialing::PushHistory(const CQzString& dialed, bool empty)
{
    if (empty) {
        m_history.clear();
        return;
    }
    bool removed = false;
    // A repeat dial, compared with case, moves to the front instead of appearing twice. The oldest
    // entry is dropped only when nothing was removed and the list is full.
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

bool CZelFaceDialing::LookupSpeedDial(CQzString* number) const
{
    // The book in memory, never the settings: a dial reads no stored entry.
    ZelPhoneBookEntry entry;
    // When no speed dial matches, *number is left unchanged.
    if (!m_lists.FindSpeedDial(*number, &entry))
        return false;
    // An entry for account 2 with url "100" composes "#2100" under the default prefix;
    // BuildDialURI then splits it back into account 2 and "100".
    CQzString composed = AccountPrefix(entry.proxyId);
    composed += entry.url.c_str();
    *number = composed;
    return true;
}

CQzString CZelFaceDialing::AccountPrefix(uint32_t id)
{
    if (id == 0)
        return CQzString();
    CQzString prefix = DialAlternativeProxy();
    prefix += std::to_string(id).c_str();
    return prefix;
}

uint32_t CZelFaceDialing::TakeAccountPrefix(CQzString* text)
{
    const CQzString prefix = DialAlternativeProxy();
    if (!BeginsNoCase(*text, prefix))
        return 0;
    *text = text->Mid(prefix.GetLength());
    // Only one digit is read, so ids run from 1 to 9. "#0..." or a prefix with no digit returns 0,
    // with the prefix already removed from the text.
    if (text->IsEmpty() || (*text)[0] < '1' || (*text)[0] > '9')
        return 0;
    const uint32_t id = static_cast<uint32_t>((*text)[0] - '0');
    *text = text->Mid(1);
    return id;
}

bool CZelFaceDialing::BuildDialURI(CQzString* text, uint32_t* account, const char** why,
                                   uint32_t unprefixed) const
{
    *account = 0;
    const char* unused = nullptr;
    // Binds reason to the caller's slot or to a local, so every exit below can set it without a
    // null check.
    const char*& reason = why != nullptr ? *why : unused;
    // This default covers every failure that sets no reason of its own.
    reason = "not an address the phone can call";
    CQzString s = *text;
    if (s.IsEmpty())
        return false;
    LookupSpeedDial(&s);
    // Tested before TakeAccountPrefix strips the text: a prefixed string keeps its own account,
    // even when that comes back as 0.
    const bool prefixed = BeginsNoCase(s, DialAlternativeProxy());
    uint32_t id = TakeAccountPrefix(&s);
    // unprefixed replaces account 0 only when that account is usable and enabled; otherwise id
    // stays 0.
    if (!prefixed && unprefixed != 0) {
        const ZelFaceAccount* chosen = m_accounts.Find(unprefixed, true);
        if (chosen != nullptr && chosen->IsUsable() && chosen->enabled)
            id = unprefixed;
    }
    // With noFallback, an id that was never read fails here instead of borrowing account 0.
    const ZelFaceAccount* info = m_accounts.Find(id, true);
    if (info == nullptr || !info->IsUsable() || !info->enabled) {
        reason = "no usable account";
        return false;
    }
    if (BeginsNoCase(s, "sip:"))
        s = s.Mid(4);
    CQzString strip;
    GetSettingString(&strip, "settings:DialStripCharacters", "");
    // Each strip character removes all its occurrences: with "-" set, "555-1234" becomes
    // "5551234".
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

void CZelFaceDialing::PlaceCall(IZelSIPProtocol* sip, uint32_t line, const CQzString& address,
                                uint32_t account, const CQzString& typed, bool handedOver)
{
    if (sip == nullptr)
        return;
    // A full queue drops its oldest unanswered request to make room.
    if (m_callRequests.size() >= kRequestLimit)
        m_callRequests.pop_front();
    m_callRequests.push_back({line, address, typed, handedOver, account});
    // Queued before the request goes out, so any answer, even one given during RequestCall, finds
    // it.
    sip->RequestCall(line, address, account, nullptr);
}

bool CZelFaceDialing::TakeCallPlaced(uint32_t line, const std::string& address, TCallRequest* request)
{
    // A match on the address, ignoring case, beats a match on the line; among several matches the
    // oldest is taken.
    auto asked = std::find_if(m_callRequests.begin(), m_callRequests.end(), [&](const TCallRequest& r) {
        return r.address.Compare(address.c_str(), true) == 0;
    });
    if (asked == m_callRequests.end())
        asked = std::find_if(m_callRequests.begin(), m_callRequests.end(),
                             [&](const TCallRequest& r) { return r.line == line; });
    if (asked == m_callRequests.end())
        return false;
    *request = *asked;
    m_callRequests.erase(asked);
    return true;
}

void CZelFaceDialing::OnCallRefused(uint32_t line, const char* why)
{
    // Matched by line only; the oldest request for that line is dropped.
    auto asked = std::find_if(m_callRequests.begin(), m_callRequests.end(),
                              [&](const TCallRequest& r) { return r.line == line; });
    if (asked == m_callRequests.end())
        return;
    // Only dials handed over from outside are reported, on stderr, and both texts go through
    // ZelFacePrintable first.
    if (asked->handedOver)
        std::fprintf(stderr, "wembrel: dial target \"%s\" not placed: %s\n",
                     ZelFacePrintable(asked->typed).GetString(), ZelFacePrintable(why).GetString());
    m_callRequests.erase(asked);
}

void CZelFaceDialing::NoteLineAskedForDialing(uint32_t line)
{
    if (m_lineRequests.size() >= kRequestLimit)
        m_lineRequests.pop_front();
    // A new request carries no text and no call; CarryCallOnNewestLineRequest may add a call.
    m_lineRequests.push_back({line, CQzString(), false, std::nullopt});
}

bool CZelFaceDialing::CarryCallOnNewestLineRequest(const TCallRequest& call)
{
    if (m_lineRequests.empty())
        return false;
    // Replaces any call already carried by the newest request.
    m_lineRequests.back().call = call;
    return true;
}

CZelFaceDialing::TDialLineRequest* CZelFaceDialing::LineRequestFor(uint32_t line)
{
    // Searched newest first, so a line asked for twice yields the later request. List nodes don't
    // move, so the pointer stays valid until that request is taken.
    for (auto it = m_lineRequests.rbegin(); it != m_lineRequests.rend(); ++it)
        if (it->line == line)
            return &*it;
    return nullptr;
}

bool CZelFaceDialing::TakeOldestLineRequest(TDialLineRequest* request)
{
    if (m_lineRequests.empty())
        return false;
    *request = m_lineRequests.front();
    m_lineRequests.pop_front();
    return true;
}
