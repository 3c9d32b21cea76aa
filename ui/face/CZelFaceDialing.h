#pragma once
// Dialing's own rules and memory: the text a key adds to a dial string (with the letters
// mode of the keypad), the dial history and its completion, the SIP address a dial string
// stands for, and the calls and dialing lines asked of the SIP component that it has not
// answered yet.
#include <cstddef>
#include <cstdint>
#include <list>
#include <optional>
#include <string>

#include "QzUtils/CQzString.h"

class CZelFaceAccounts;
class CZelMenuLists;
class IZelSIPProtocol;

class CZelFaceDialing
{
  public:
    static constexpr size_t kHistoryLimit = 50;

    // A call asked of the SIP component that it has not yet placed or refused.
    struct TCallRequest {
        uint32_t line = 0;
        CQzString address;
        CQzString typed;
        bool handedOver = false;
        uint32_t account = 0;
    };
    // A line asked of the SIP component for dialing that it has not yet answered. A call
    // that took the line first (lost) leaves what was typed here, for the line the SIP
    // component takes instead.
    struct TDialLineRequest {
        uint32_t line = 0;
        CQzString typed;
        bool lost = false;
        // A call to place on the line once it is taken (a dial handed over or chosen from
        // a list).
        std::optional<TCallRequest> call;
    };

    // accounts: those a dial string may go by; lists: the phone book's speed dials.
    CZelFaceDialing(const CZelFaceAccounts& accounts, CZelMenuLists& lists)
        : m_accounts(accounts), m_lists(lists)
    {
    }

    // The switches of the settings: addresses typed whole, letters kept as typed.
    void LoadSettings();
    // The last number dialed and the history, read from the settings and written back.
    void LoadHistory();
    void SaveHistory() const;

    // A key pressed adds to the text: a digit, or in letters mode the next letter of its
    // group; "##00" switches the letters mode.
    void Type(CQzString* text, char c);
    bool IsLettersMode() const { return m_lettersMode; }
    // Letters typed on the keyboard stay letters (space switches).
    bool IsLettersKept() const { return m_lettersKept; }
    void SwitchLettersKept();
    // Whole addresses ("user@host") may be dialed.
    bool AllowsAddresses() const { return m_allowDialURI; }
    // The newest history entry the typed text begins; empty when none.
    CQzString Suggestion(const CQzString& typed) const;

    const std::list<CQzString>& History() const { return m_history; }
    const CQzString& LastDialed() const { return m_lastDialed; }
    void SetLastDialed(const CQzString& dialed) { m_lastDialed = dialed; }
    // The number dialed goes first in the history (empty: the history is emptied).
    void PushHistory(const CQzString& dialed, bool empty);

    // The SIP address for a dial string and its account; false for what cannot be called.
    // why, when given, says what stopped it. A string without the alternative-account
    // prefix goes by unprefixed when that account can be used, else by account 0.
    bool BuildDialURI(CQzString* text, uint32_t* account, const char** why = nullptr,
                      uint32_t unprefixed = 0) const;
    // The alternative-account prefix with the account's id ("#2"); empty for account 0.
    static CQzString AccountPrefix(uint32_t id);
    // Drops the alternative-account prefix and its digit from the text: that account's id, or 0.
    static uint32_t TakeAccountPrefix(CQzString* text);

    // Asks the SIP component for the call; its answer is matched by TakeCallPlaced or
    // OnCallRefused.
    void PlaceCall(IZelSIPProtocol* sip, uint32_t line, const CQzString& address, uint32_t account,
                   const CQzString& typed, bool handedOver);
    // The request a placed call answers: by its address, else the one asked for its line.
    // False for a call the SIP component placed by itself (a transfer, a redirect).
    bool TakeCallPlaced(uint32_t line, const std::string& address, TCallRequest* request);
    // The SIP component's refusal of a call asked for on this line.
    void OnCallRefused(uint32_t line, const char* why);

    void NoteLineAskedForDialing(uint32_t line);
    // The call to place once the line asked for last is taken; false when none was asked.
    bool CarryCallOnNewestLineRequest(const TCallRequest& call);
    // The newest unanswered request for this line, or null.
    TDialLineRequest* LineRequestFor(uint32_t line);
    // The oldest unanswered request, taken; false when none.
    bool TakeOldestLineRequest(TDialLineRequest* request);

  private:
    // A speed dial of the phone book: its number becomes the entry's account and address.
    bool LookupSpeedDial(CQzString* number) const;

    const CZelFaceAccounts& m_accounts;
    CZelMenuLists& m_lists;
    bool m_allowDialURI = true;
    bool m_lettersKept = false;
    bool m_lettersMode = false;
    bool m_hashPending = false;
    CQzString m_lastDialed;
    std::list<CQzString> m_history;
    // Each request is answered; the bound only keeps requests that a SIP component never
    // got to (it was closing) from piling up.
    static constexpr size_t kRequestLimit = 8;
    std::list<TCallRequest> m_callRequests;     // oldest first
    std::list<TDialLineRequest> m_lineRequests; // oldest first
};
