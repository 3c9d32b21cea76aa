#pragma once
// The face's lines and calls: one record per line the SIP component told the face about
// (its state, what was dialed and shown, the caller, the call's times, codecs, conference
// and secure mode), the record of a call just ended, the line chosen and the one chosen
// last, the ringing line the display shows, and the conference view. What the face shows
// of them is the face's; this holds the records and answers questions on them.
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <vector>

#include "QzUtils/CQzString.h"
#include "app/ZelLineState.h"

class CZelFaceLines
{
  public:
    // A line's secure mode as the SIP component sends it; each mode is also the bitmap set
    // the secure button shows for it, and in the conference view primary outranks
    // secondary.
    static constexpr uint32_t kSecureModeNone = 0;
    static constexpr uint32_t kSecureModePrimary = 1;
    static constexpr uint32_t kSecureModeSecondary = 2;
    static constexpr uint32_t kMaxLines = 6;

    // One record per line the SIP component told the face about.
    struct TLineInfo {
        uint32_t line = 0;
        uint32_t lineWord = 0;     // the account of a call placed here
        uint32_t state = LineFree; // ELineState
        CQzString dial;
        CQzString message;
        CQzString suggestion;
        CQzString transferTarget;
        CQzString callerName;
        CQzString callKey;
        uint64_t callStart = 0;
        uint64_t callEnd = 0;
        bool dialing = true;
        bool connected = false;
        bool transferEntry = false;
        std::vector<uint8_t> codecs;
        bool inConference = false;
        uint32_t secureMode = kSecureModeNone;
        CQzString secureText;
        bool hangupPending = false;
        bool ringSilenced = false; // the person silenced its ringing
        uint64_t failedAt = 0;     // when a refusal of the call came; 0 = none
    };
    using TRecords = std::map<uint32_t, std::unique_ptr<TLineInfo>>;

    // How many lines the face shows and has.
    void LoadLineCounts();
    // How long each ringing line is displayed in turn.
    void LoadFlashPeriod();
    uint32_t Shown() const { return m_shown; }
    uint32_t WithHidden() const { return m_withHidden; }
    uint32_t FlashPeriod() const { return m_flashPeriod; }

    const TLineInfo* Find(uint32_t line) const;
    TLineInfo* Record(int32_t line);
    // A new record for a line every component numbers (1..kMaxLines), with a place for each
    // codec; null for another line or one that has a record.
    TLineInfo* Make(int32_t line, size_t codecs);
    // The line's call is over: its record goes, kept as the pending record to show until
    // another line is chosen. False when the line had none.
    bool Release(uint32_t line);
    // Every record goes.
    void Clear();
    bool IsEmpty() const { return m_records.empty(); }
    const TRecords& All() const { return m_records; }
    // The lines with records, in the order they came.
    const std::vector<uint32_t>& Order() const { return m_order; }

    // The line chosen (-1: none), and the line last chosen.
    int32_t Current() const { return m_current; }
    void SetCurrent(int32_t line) { m_current = line; }
    int32_t LastSelected() const { return m_lastSelected; }
    // Choosing a line drops the pending record of another.
    void NoteSelected(int32_t line);
    const TLineInfo* Pending() const { return m_pending.get(); }
    void ForgetPending() { m_pending.reset(); }
    // The record the face shows: the current line's, or the pending one of that line.
    TLineInfo* ShownRecord();
    const TLineInfo* ShownRecord() const { return const_cast<CZelFaceLines*>(this)->ShownRecord(); }
    // The record of the line chosen last, or its pending one.
    const TLineInfo* LastSelectedRecord() const;

    // The ringing line to display at this time: each in turn for the flash period; -1 when
    // none rings.
    int32_t IncomingToShow(uint64_t now) const;
    int32_t DisplayedIncoming() const { return m_displayedIncoming; }
    void SetDisplayedIncoming(int32_t line) { m_displayedIncoming = line; }

    bool IsConference() const { return m_conference; }
    void SetConference(bool on) { m_conference = on; }
    // The conference is on and no line outside it is chosen.
    bool InConferenceView() const;

    // The first shown line without a record; -1 when none.
    int32_t FreeLine() const;
    // The line typed digits go to: the current one when it takes them, else the first
    // shown that does; -1 when none.
    int32_t LineForDigits() const;
    bool IsCurrentLineIn(uint32_t first, uint32_t last) const;
    // Another line than this one with a call up (connected or held); -1 when none.
    int32_t OtherLineInCall(uint32_t line) const;
    // The ringing line a refusal is for: the one the display shows, else the first that
    // rings; -1 when none rings.
    int32_t RingingLine() const;
    // The lines of the conference, in the order they came.
    std::vector<const TLineInfo*> ConferenceMembers() const;

  private:
    TRecords m_records;
    std::vector<uint32_t> m_order;
    std::unique_ptr<TLineInfo> m_pending;
    int32_t m_current = -1;
    int32_t m_lastSelected = 1;
    int32_t m_displayedIncoming = -1;
    bool m_conference = false;
    uint32_t m_shown = 6;
    uint32_t m_withHidden = 6;
    uint32_t m_flashPeriod = 1000;
};
