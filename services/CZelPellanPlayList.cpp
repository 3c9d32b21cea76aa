// The play list: its entries and their order, the hand-over of complete files, the
// play reports and the text announcements.
#include <cstdio>
#include <cstring>

#include "QzUtils/CQzEnsure.h"
#include "QzUtils/CQzErrorStack.h"
#include "QzUtils/CQzNumeric.h"
#include "QzUtils/QzUtilsHelpers.h"
#include "services/CZelPellan.h"
#include "services/ZelPellanMessages.h"

namespace
{

// Entry types from the server; OnPlayListEntry drops any other type.
enum : uint32_t { kTypeAnnouncement = 1, kTypeRingTone = 2, kTypeText = 3 };
enum : uint32_t { kFormatULaw = 0, kFormatGSM = 3 };
// What the play list and the cache hold at most unless the settings say otherwise.
constexpr uint32_t kMaxEntries = 64;
constexpr uint32_t kMaxCacheBytes = 32u * 1024 * 1024;

// Sort rank of a type: text 1, announcement 2, ring tone 3. Unknown types would rank 0, first, but
// they never reach the list.
uint32_t Rank(uint32_t type)
{
    switch (type) {
    case kTypeText:
        return 1;
    case kTypeAnnouncement:
        return 2;
    case kTypeRingTone:
        return 3;
    default:
        return 0;
    }
}

// Whether n goes before e: text announcements, then announcements, then ring tones; the
// higher weight first; then an entry with plays left before one without.
bool GoesBefore(const CZelPellan::STPlayListEntry& n, const CZelPellan::STPlayListEntry& e)
{
    if (Rank(n.fileType) != Rank(e.fileType))
        return Rank(n.fileType) < Rank(e.fileType);
    if (n.weight != e.weight)
        return n.weight > e.weight;
    // n goes first when, in any of the three play counts, n has plays left and e has none. Entries
    // that tie give false, so a new entry lands behind those equal to it.
    for (int i = 0; i < 3; ++i) {
        if (e.remaining[i] == 0 && n.remaining[i] != 0)
            return true;
    }
    return false;
}

// Splits a GUID into the four words the audio and UI calls take; WordsGuid joins them back in the
// same byte order.
void GuidWords(const GUID& id, uint32_t words[4])
{
    static_assert(sizeof(GUID) == 4 * sizeof(uint32_t), "a GUID is four 32-bit words");
    std::memcpy(words, &id, sizeof(GUID));
}

GUID WordsGuid(uint32_t w1, uint32_t w2, uint32_t w3, uint32_t w4)
{
    const uint32_t words[4] = {w1, w2, w3, w4};
    GUID id{};
    std::memcpy(&id, words, sizeof(GUID));
    return id;
}

// Backslashes and double quotes escaped, and line breaks as "\r" and "\n", for a value
// between double quotes that stays on its line.
CQzString Quoted(const CQzString& text)
{
    CQzString out("\"");
    const char* p = text.GetString();
    for (; *p != '\0'; ++p) {
        // A text of He said "hi" followed by a line break becomes He said \"hi\"\n inside the
        // quotes, with the break written as a backslash and an n.
        if (*p == '\r' || *p == '\n') {
            out += *p == '\r' ? "\\r" : "\\n";
            continue;
        }
        if (*p == '\\' || *p == '"')
            out += '\\';
        out += *p;
    }
    out += '"';
    return out;
}

// The three counts as "a,b,c", the form OnPlayListEntry reads back from the settings.
CQzString CountsText(const uint32_t counts[3])
{
    CQzString text;
    text.Format("%u,%u,%u", counts[0], counts[1], counts[2]);
    return text;
}

} // namespace

// An entry still writing its file aborts the download, which deletes the partial file; any decoder
// left after that is released.
CZelPellan::STPlayListEntry::~STPlayListEntry()
{
    if (file != nullptr)
        AbortDownload(*this);
    if (decoder != nullptr)
        decoder->Release();
}

// The GUID as 32 uppercase hex digits with no separators, used in the settings key for a text
// announcement's counts.
CQzString CZelPellan::GuidDigits(const GUID& id)
{
    CQzString text;
    text.Format("%08X%04X%04X%02X%02X%02X%02X%02X%02X%02X%02X", id.Data1, id.Data2, id.Data3, id.Data4[0],
                id.Data4[1], id.Data4[2], id.Data4[3], id.Data4[4], id.Data4[5], id.Data4[6], id.Data4[7]);
    return text;
}

// Deletes every entry, so partial downloads are closed and deleted through the destructor, then
// empties the list.
void CZelPellan::DestroyPlayList()
{
    for (auto& item : m_playList)
        delete item.value;
    m_playList.RemoveAll();
}

// Starts a new list from the server. Entries not sent again before OnPlayListEnd stay stale and
// are deleted there. m_rules is passed on to the audio side in AnnounceEntry.
void CZelPellan::OnPlayListBegin(const uint32_t rules[4])
{
    std::memcpy(m_rules, rules, sizeof(m_rules));
    for (auto& item : m_playList)
        item.value->stale = true;
}

// The guard is handed owned, and owned is cleared only when SetAt returns non-null. Every return
// before that point leaves the entry to the guard.
void CZelPellan::OnPlayListEntry(STPlayListEntry* raw)
{
    STPlayListEntry* owned = raw;
    CQzEnsureDeleteCalled<STPlayListEntry*> guard(owned);
    STPlayListEntry& n = *raw;
    if (n.fileType != kTypeAnnouncement && n.fileType != kTypeRingTone && n.fileType != kTypeText)
        return;
    // With settings:Bandwidth at 0, only GSM files are taken; otherwise only u-law files are.
    const bool narrow = m_app.GetSettings().GetInt("settings:Bandwidth", 0) == 0;
    if (!(n.fileFormat == kFormatGSM && narrow) && !(n.fileFormat == kFormatULaw && !narrow))
        return;

    // A repeat of a listed file replaces the old entry but keeps its plays not yet reported.
    Assoc* old = m_playList.GetAssocAt(n.fileId);
    if (old != nullptr) {
        std::memcpy(n.unreported, old->value->unreported, sizeof(n.unreported));
        // A file that keeps failing stays passed over when the server lists it again.
        if (old->value->fileSize == n.fileSize)
            n.failedRounds = old->value->failedRounds;
        delete old->value;
        m_playList.RemoveAssoc(old);
    }
    // The server decides how many files and how large: the list and the cache it fills
    // stay within the settings, and what comes beyond them is not taken.
    CZelSettingsStore& settings = m_app.GetSettings();
    const uint32_t maxEntries = settings.GetInt("pellan:MaxPlayListEntries", kMaxEntries);
    const uint64_t maxBytes = settings.GetInt("pellan:MaxCacheBytes", kMaxCacheBytes);
    // Stale entries from the previous list do not count. With the default of 64, a 65th current
    // entry is refused. So is one that would bring the converted size of all current entries past
    // the byte limit.
    uint32_t entries = 0;
    uint64_t bytes = CachedBytes(n);
    for (auto& item : m_playList) {
        if (!item.value->stale) {
            ++entries;
            bytes += CachedBytes(*item.value);
        }
    }
    if (entries >= maxEntries || bytes > maxBytes)
        return;
    // The partial file name; CompleteDownload drops "tmp" from it once the file is finished.
    n.path = GetCacheFolder() + "/" + CQzString(n.fileId) + ".voxtmp";
    if (n.fileType == kTypeText) {
        CQzString saved;
        m_app.GetSettings().GetString(&saved,
                                      (CQzString("pellan-announce:") + GuidDigits(n.fileId)).GetString(), "");
        // A text announcement takes its remaining plays from the settings, stored as "a,b,c" by
        // SaveRemainingCounts: "4,2,0" gives remaining {4, 2, 0}.
        if (!saved.IsEmpty()) {
            for (uint32_t& count : n.remaining) {
                const int32_t comma = saved.Find(',', 0);
                CQzString part = comma < 0 ? saved : saved.Left(comma);
                if (comma >= 0)
                    saved = saved.Mid(comma + 1);
                uint32_t value = 0;
                CQzNumeric number(part);
                number.SetRadix(10);
                number.GetULong(value);
                count = value;
            }
        }
    }

    // The new entry goes before the first entry it ranks ahead of, behind every entry that ties
    // with it; if there is none, position stays null.
    Assoc* position = nullptr;
    for (Assoc* e = m_playList.GetHeadAssoc(); e != nullptr; e = e->GetNext()) {
        if (GoesBefore(n, *e->value)) {
            position = e;
            break;
        }
    }
    if (m_playList.SetAt(n.fileId, raw, position, position != nullptr) != nullptr)
        owned = nullptr;
}

// Ends the list: stale entries are deleted, the cache is brought in line, pending plays are
// reported and downloads start. From here on, m_playListComplete lets RequestNextFileData run.
void CZelPellan::OnPlayListEnd()
{
    m_playListComplete = true;
    for (Assoc* e = m_playList.GetHeadAssoc(); e != nullptr;) {
        // next is taken before the removal, since e is gone afterward.
        Assoc* next = e->GetNext();
        if (e->value->stale) {
            delete e->value;
            m_playList.RemoveAssoc(e);
        }
        e = next;
    }
    ScanCache(true);
    SendReportPlayedFile();
    RequestNextFileData();
}

// Tells the audio side the current rules and that the file at entry.path can play; a ring tone
// also goes to the UI with its friendly name.
void CZelPellan::AnnounceEntry(STPlayListEntry& entry)
{
    uint32_t id[4];
    GuidWords(entry.fileId, id);
    if (m_audio != nullptr) {
        m_audio->NotifyVoxSettings(m_rules[0], m_rules[1], m_rules[2], m_rules[3]);
        m_audio->NotifyAudioVoxAvailable(id[0], id[1], id[2], id[3], entry.fileType, entry.weight,
                                         entry.remaining[0], entry.remaining[1], entry.remaining[2],
                                         entry.path.GetString());
    }
    if (entry.fileType == kTypeRingTone && m_ui != nullptr)
        m_ui->NotifyRingTone(id[0], id[1], id[2], id[3], entry.friendlyName.GetString());
}

// Adds the plays reported by the audio side to the counts waiting to be sent, then sends them. For
// a text announcement, the plays left are reduced and stored, stopping at 0: 5 left and 7 played
// gives 0. Always returns 0; an exception is reported, not passed on.
int32_t CZelPellan::NotifyReportPlayed(uint32_t fileId1, uint32_t fileId2, uint32_t fileId3, uint32_t fileId4,
                                       uint32_t playsBegin, uint32_t playsDuring, uint32_t playsEnd)
{
    try {
        if (m_stop.IsStopping())
            return 0;
        Assoc* assoc = m_playList.GetAssocAt(WordsGuid(fileId1, fileId2, fileId3, fileId4));
        if (assoc == nullptr)
            return 0;
        STPlayListEntry& entry = *assoc->value;
        const uint32_t plays[3] = {playsBegin, playsDuring, playsEnd};
        for (int i = 0; i < 3; ++i) {
            entry.unreported[i] += plays[i];
            if (entry.fileType == kTypeText)
                entry.remaining[i] = entry.remaining[i] > plays[i] ? entry.remaining[i] - plays[i] : 0;
        }
        if (entry.fileType == kTypeText)
            SaveRemainingCounts(entry);
        SendReportPlayedFile();
    } catch (...) {
        QZ_REPORT_FATAL();
    }
    return 0;
}

void CZelPellan::SaveRemainingCounts(const STPlayListEntry& entry)
{
    const CQzString key = CQzString("pellan-announce:") + GuidDigits(entry.fileId);
    m_app.GetSettings().SetString(key.GetString(), CountsText(entry.remaining).GetString(), false);
}

// In PELLAN_IDLE with no connection, this reconnects with m_disconnectTime at 0, whereas
// RequestNextFileData sets it to now. Reports go out only in PELLAN_READY.
void CZelPellan::SendReportPlayedFile()
{
    if (m_state == PELLAN_IDLE) {
        if (!m_link.HasConnection()) {
            m_disconnectTime = 0;
            Reconnect();
        }
        return;
    }
    if (m_state != PELLAN_READY)
        return;
    for (auto& item : m_playList) {
        STPlayListEntry& entry = *item.value;
        if (entry.unreported[0] == 0 && entry.unreported[1] == 0 && entry.unreported[2] == 0)
            continue;
        CZelMarshal_Pellan_ClientToServer_RequestReportPlayedFile report;
        report.m_tGroupID = entry.groupId;
        report.m_tFileID = entry.fileId;
        report.m_dwSuccessfulPlaysBegin = entry.unreported[0];
        report.m_dwSuccessfulPlaysDuring = entry.unreported[1];
        report.m_dwSuccessfulPlaysEnd = entry.unreported[2];
        // The counts are cleared before sending, so each play is reported once.
        std::memset(entry.unreported, 0, sizeof(entry.unreported));
        SendMessage(report);
        // Sending may change the state; entries not yet reached keep their counts for a later
        // call.
        if (m_state != PELLAN_READY)
            return;
    }
}

// Builds the message block for the UI, or returns empty when the text or URL is missing. A display
// time of 0 becomes 10 seconds, and the draw style line appears only for nonzero flags.
CQzString CZelPellan::BuildTextAdBlock(const STPlayListEntry& entry)
{
    if (entry.messageText.IsEmpty() || entry.messageURL.IsEmpty())
        return CQzString();
    CQzString seconds(entry.messageDisplayTime == 0 ? 10u : entry.messageDisplayTime);
    CQzString block;
    block += "MessageID1=\"VoiceAd4935A772FA3B4699920907C2DB70AD92\"\r\n";
    block += "MessageIgnorePreviouslyShown1=1\r\n";
    block += "MessageText1=" + Quoted(entry.messageText) + "\r\n";
    block += "MessageURL1=" + Quoted(entry.messageURL) + "\r\n";
    block += "MessageDisplayInSeconds1=" + Quoted(seconds) + "\r\n";
    if (entry.messageFlags != 0)
        block += "MessageDrawStyle1=" + Quoted(CQzString(entry.messageFlags)) + "\r\n";
    return block;
}

// Shows a listed entry's text through the UI. Unknown ids, and entries without text or URL, show
// nothing. Always returns 0.
int32_t CZelPellan::NotifyDisplayTextAd(uint32_t fileId1, uint32_t fileId2, uint32_t fileId3,
                                        uint32_t fileId4)
{
    try {
        if (m_stop.IsStopping() || m_ui == nullptr)
            return 0;
        Assoc* assoc = m_playList.GetAssocAt(WordsGuid(fileId1, fileId2, fileId3, fileId4));
        if (assoc == nullptr)
            return 0;
        const CQzString block = BuildTextAdBlock(*assoc->value);
        if (!block.IsEmpty())
            m_ui->NotifyMessagesAvailable(block.GetString(), 1);
    } catch (...) {
        QZ_REPORT_FATAL();
    }
    return 0;
}
