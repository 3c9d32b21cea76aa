/*
 * Fills and maintains the run-time lists of a loaded menu tree: received and dialed calls, audio
 * and USB devices, the phone book, ring tones and import accounts. Fill finds each list by name
 * under the root and adds its items as children. Book entries, ring tones and import accounts that
 * arrive before the menu is set up are kept in members and placed on a later Put. The stored book
 * is read on a worker thread that TakeBook waits for under m_readMutex. The book list then gets
 * places for the book's items, whose entries MakeEntry copies from the list's first child. Call
 * lists are written to the settings store after each change and by Save; the book is saved as a
 * difference against its stored numbers.
 */
#include "ui/menu/CZelMenuLists.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <ctime>
#include <memory>
#include <strings.h>

#include "QzUtils/CQzErrorStack.h"
#include "QzUtils/CQzLock.h"
#include "QzUtils/CQzString.h"
#include "QzUtils/QzUtilsHelpers.h"
#include "app/ZelUSBPhoneList.h"
#include "platform/audio/QzPlatformAudio.h"
#include "platform/debug/QzPlatformDebug.h"
#include "platform/registry/QzRegistryStore.h"
#include "ui/menu/ZelPhoneBookStore.h"

namespace
{

// The children of a call entry, in order.
constexpr const char* kCallName = "caller_id_name";
constexpr const char* kCallUrl = "caller_id_sip_url";
constexpr const char* kCallProxy = "proxy_id";
constexpr const char* kCallStart = "call_start_time";
constexpr const char* kCallDuration = "call_duration";

// The children of a phone book entry.
constexpr const char* kBookName = "phonebook_name";
constexpr const char* kBookUrl = "caller_id_sip_url";
constexpr const char* kBookType = "phonebook_type";
constexpr const char* kBookProxy = "proxy_id";
constexpr const char* kBookSpeedDial = "phonebook_speed_dial";

const char* Section(bool received)
{
    return received ? "menu_received_calls:" : "menu_dialed_calls:";
}

// Keys are the section, a field name and the 1-based entry number: Key("menu_received_calls:",
// "ProxyID", 3) gives "menu_received_calls:ProxyID3".
std::string Key(const char* section, const char* name, size_t n)
{
    return std::string(section) + name + std::to_string(n);
}

// Searches in child order, and the first child with that m_name wins. GetChild makes a source's
// child that has not been made yet. Returns null when no child matches.
CZelMenu2* Child(const CZelMenu2* entry, const char* name)
{
    for (size_t i = 0; i < entry->GetChildCount(); ++i)
        if (entry->GetChild(i)->m_name == name)
            return entry->GetChild(i);
    return nullptr;
}

// Returned owned; callers release it into an AddChild call, so anything thrown before that frees
// it.
std::unique_ptr<CZelMenu2> Item(const char* label, uint32_t flags, const char* name)
{
    auto item = std::make_unique<CZelMenu2>();
    item->m_label = label;
    item->m_flags = flags;
    item->m_name = name;
    return item;
}

std::string LocalTimeText()
{
    // The text is month-day-year, then 24-hour time, each field zero-padded.
    const time_t now = time(nullptr);
    tm parts{};
    localtime_r(&now, &parts);
    char text[64]; // room for any int the compiler may assume
    snprintf(text, sizeof text, "%02d-%02d-%04d %02d:%02d:%02d", parts.tm_mon + 1, parts.tm_mday,
             parts.tm_year + 1900, parts.tm_hour, parts.tm_min, parts.tm_sec);
    return text;
}

std::string Text(CZelSettingsStore& store, const std::string& key)
{
    CQzString value;
    // A missing key yields the empty default.
    store.GetString(&value, key.c_str(), "");
    return value.GetString();
}

} // namespace

// Reduces a SIP address to a key for comparing calls. "<SIP:User@Host:5060;transport=udp>" loses
// everything up to '<' and from '>', then the scheme (matched without case), giving
// "User@Host:5060;transport=udp". Cutting at ';' gives "User@Host:5060", cutting the port gives
// "User@Host", and lowercasing gives "user@host".
std::string ZelCallKey(const std::string& url)
{
    std::string key = url;
    const size_t open = key.find('<');
    if (open != std::string::npos) {
        key.erase(0, open + 1);
        // Without a '>', find returns npos; min clamps it to the size, so nothing is erased.
        key.erase(std::min(key.find('>'), key.size()));
    }
    for (const char* scheme : {"sip:", "sips:"})
        if (strncasecmp(key.c_str(), scheme, strlen(scheme)) == 0) {
            key.erase(0, strlen(scheme));
            break;
        }
    key.erase(std::min(key.find_first_of(";?"), key.size()));
    // A port follows the host: the last ':' after the user part's '@'.
    const size_t at = key.rfind('@');
    // Without an '@', the search starts at 0, so "host:5060" becomes "host".
    const size_t colon = key.find(':', at == std::string::npos ? 0 : at);
    // A ']' after the colon means the colon lies inside a bracketed IPv6 host, and nothing is cut.
    if (colon != std::string::npos && key.find(']', colon) == std::string::npos)
        key.erase(colon);
    std::transform(key.begin(), key.end(), key.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return key;
}

// Formats a duration as hours:minutes:seconds. 3,725,000 ms is 3725 s, which gives "01:02:05".
// Hours do not wrap, so 100 hours shows as "100:00:00".
std::string ZelCallDurationText(uint64_t ms)
{
    const uint64_t s = ms / 1000;
    char text[48];
    snprintf(text, sizeof text, "%02u:%02u:%02u", static_cast<unsigned>(s / 3600),
             static_cast<unsigned>((s / 60) % 60), static_cast<unsigned>(s % 60));
    return text;
}

CZelMenu2* CZelMenuLists::FindList(const char* name) const
{
    // Without a root every list lookup is null, and every caller checks for that.
    return m_root != nullptr ? m_root->FindByName(name) : nullptr;
}

void CZelMenuLists::Redraw()
{
    if (m_redraw)
        m_redraw();
}

void CZelMenuLists::Fill(CZelMenu2* root)
{
    try {
        // Set before the null check, so a null root clears the earlier one and later calls find no
        // lists.
        m_root = root;
        m_bookPut = 0; // a new menu's list has no places yet
        if (root == nullptr)
            return;
        // Each history list is read in its stored order, received calls first.
        FillHistory(true);
        FillHistory(false);
        FillDevices();
        FillUsbDevices();
        // A book still being read joins the list when its reading ends; without a reading
        // started, it is read now.
        if (!m_bookLoader.joinable())
            TakeBook();
        // Also run when TakeBook did nothing: a book taken for an earlier menu is placed again,
        // since m_bookPut was reset to 0.
        PutBook();
        PutRingTones();
        PutImportAccounts();
    } catch (...) {
        // No exception leaves Fill; each one is reported here.
        QZ_REPORT_FATAL();
    }
}

void CZelMenuLists::FillHistory(bool received)
{
    const char* section = Section(received);
    // Entries are read as 1, 2, ... until a ProxyID key is missing. The missing key reads as the
    // default 0xFFFFFFFF, so a stored proxy id of that value also ends the list.
    for (size_t n = 1;; ++n) {
        ZelHistoryEntry call;
        call.proxyId = m_store.GetInt(Key(section, "ProxyID", n).c_str(), 0xFFFFFFFFu);
        if (call.proxyId == 0xFFFFFFFFu)
            return;
        call.name = Text(m_store, Key(section, "CallerIDName", n));
        call.shownUrl = Text(m_store, Key(section, "CallerIDSIPURL", n));
        call.startTime = Text(m_store, Key(section, "CallStartTime", n));
        call.duration = Text(m_store, Key(section, "CallDuration", n));
        call.connected = m_store.GetInt(Key(section, "Connected", n).c_str(), 0) != 0;
        // A null result means the list does not exist, so reading further would add nothing.
        if (AddCall(received, call, false) == nullptr)
            return;
    }
}

CZelMenu2* CZelMenuLists::AddCall(bool received, const ZelHistoryEntry& call, bool atHead)
{
    CZelMenu2* list = FindList(received ? kReceived : kDialed);
    if (list == nullptr)
        return nullptr;
    // The entry's own label is empty; its value is the caller's name. A connected call starts out
    // checked.
    auto entry = Item("",
                      ZEL_MENU_STRING | ZEL_MENU_ADD | ZEL_MENU_DELETE | ZEL_MENU_COMMAND |
                          ZEL_MENU_DISPLAYNUMBERED | (call.connected ? ZEL_MENU_CHECKED : 0u),
                      "call");
    entry->m_textValue = call.name;
    // A call without a start time is happening now. m_rawValue keeps the tick count at which it
    // began, and SetHistoryCallDuration subtracts that count. Entries read from settings get no
    // tick count.
    const bool now = call.startTime.empty();
    if (now)
        entry->m_rawValue = std::to_string(QzGetTickCount64());

    auto name = Item("Name", ZEL_MENU_STRING | ZEL_MENU_FILTER | ZEL_MENU_PUSHVALUE, kCallName);
    name->m_textValue = call.name;
    auto url = Item("SIPURL", ZEL_MENU_STRING, kCallUrl);
    url->m_textValue = call.shownUrl;
    url->m_rawValue = call.fullUrl;
    auto proxy = Item("Proxy ID", ZEL_MENU_DWORD | ZEL_MENU_DISPLAYPROXY, kCallProxy);
    proxy->m_numberValue = call.proxyId;
    auto start = Item("Start Time", ZEL_MENU_STRING, kCallStart);
    start->m_textValue = now ? LocalTimeText() : call.startTime;
    auto duration = Item("Duration", ZEL_MENU_STRING, kCallDuration);
    duration->m_textValue = call.duration;
    // Each child is released into the entry, which owns it from then on.
    for (auto* child : {&name, &url, &proxy, &start, &duration})
        entry->AddChildTail(child->release());

    CZelMenu2* added = entry.release();
    // New calls go to the head, so the newest shows first; entries read from settings go to the
    // tail, keeping their stored order.
    if (atHead)
        list->AddChildHead(added);
    else
        list->AddChildTail(added);
    return added;
}

CZelMenu2* CZelMenuLists::FindCall(const std::string& fullUrl) const
{
    const std::string key = ZelCallKey(fullUrl);
    // An address that reduces to nothing matches no entry.
    if (key.empty())
        return nullptr;
    // The received list is searched before the dialed one. A call to or from an address found in
    // either list reuses that entry where it stands, so a received call can update an entry of the
    // dialed list.
    for (const char* name : {kReceived, kDialed}) {
        const CZelMenu2* list = FindList(name);
        if (list == nullptr)
            continue;
        for (size_t i = 0; i < list->GetChildCount(); ++i) {
            CZelMenu2* entry = list->GetChild(i);
            const CZelMenu2* url = Child(entry, kCallUrl);
            // Only entries that hold a full URL can match. History read from settings stores none,
            // so only calls made in this run are found.
            if (url != nullptr && !url->m_rawValue.empty() && ZelCallKey(url->m_rawValue) == key)
                return entry;
        }
    }
    return nullptr;
}

void CZelMenuLists::NewCall(bool received, uint32_t proxyId, const std::string& name,
                            const std::string& shownUrl, const std::string& fullUrl)
{
    try {
        if (!IsSetUp())
            return;
        // An entry for the same address is updated in place rather than moved to the head.
        if (CZelMenu2* entry = FindCall(fullUrl)) {
            if (CZelMenu2* proxy = Child(entry, kCallProxy))
                proxy->SetValue(std::to_string(proxyId));
            if (CZelMenu2* caller = Child(entry, kCallName))
                caller->SetValue(name);
            if (CZelMenu2* url = Child(entry, kCallUrl))
                url->SetValue(shownUrl);
            // The entry now stands for this call: its start, its timing, not yet connected,
            // no duration. Left as they were, the entry showed the first call's start with
            // a duration timed from another call.
            entry->m_rawValue = std::to_string(QzGetTickCount64());
            entry->m_flags &= ~ZEL_MENU_CHECKED;
            entry->m_leftIcon = 0;
            if (CZelMenu2* start = Child(entry, kCallStart))
                start->m_textValue = LocalTimeText();
            if (CZelMenu2* duration = Child(entry, kCallDuration))
                duration->m_textValue.clear();
            Redraw();
            // Both history lists are written, not only the one this call belongs to.
            SaveCalls();
            return;
        }
        ZelHistoryEntry call;
        call.proxyId = proxyId;
        call.name = name;
        call.shownUrl = shownUrl;
        call.fullUrl = fullUrl;
        // The new entry goes at the head of its list.
        AddCall(received, call, true);
        Redraw();
        // Kept at once: a run that ends in a kill or a power cut keeps its calls.
        SaveCalls();
    } catch (...) {
        QZ_REPORT_FATAL();
    }
}

void CZelMenuLists::AddReceivedCall(uint32_t proxyId, const std::string& name, const std::string& shownUrl,
                                    const std::string& fullUrl)
{
    NewCall(true, proxyId, name, shownUrl, fullUrl);
}

void CZelMenuLists::AddDialedCall(uint32_t proxyId, const std::string& name, const std::string& shownUrl,
                                  const std::string& fullUrl)
{
    NewCall(false, proxyId, name, shownUrl, fullUrl);
}

void CZelMenuLists::MarkHistoryCallConnected(const std::string& fullUrl)
{
    try {
        if (!IsSetUp())
            return;
        if (CZelMenu2* entry = FindCall(fullUrl)) {
            // A left icon of 1 marks the entry as connected, which GetHistoryEntry reads. The
            // timing restarts, so the duration counts from the answer, not from the ring.
            entry->m_leftIcon = 1;
            entry->m_rawValue = std::to_string(QzGetTickCount64());
            Redraw();
        }
    } catch (...) {
        QZ_REPORT_FATAL();
    }
}

void CZelMenuLists::SetHistoryCallDuration(const std::string& fullUrl)
{
    try {
        if (!IsSetUp())
            return;
        CZelMenu2* entry = FindCall(fullUrl);
        // Checks that the found item has a URL child, as a call entry does.
        if (entry == nullptr || Child(entry, kCallUrl) == nullptr)
            return;
        // An empty or unreadable m_rawValue gives 0, as for entries read from settings; their
        // duration is then left as it was.
        const uint64_t start = strtoull(entry->m_rawValue.c_str(), nullptr, 10);
        CZelMenu2* duration = Child(entry, kCallDuration);
        if (start == 0 || duration == nullptr)
            return;
        const uint64_t now = QzGetTickCount64();
        // A clock that has not moved on gives "00:00:00" rather than a wrapped difference.
        duration->m_textValue = ZelCallDurationText(now > start ? now - start : 0);
        Redraw();
        SaveCalls();
    } catch (...) {
        QZ_REPORT_FATAL();
    }
}

bool CZelMenuLists::GetHistoryEntry(bool received, size_t index, ZelHistoryEntry* out) const
{
    const CZelMenu2* list = FindList(received ? kReceived : kDialed);
    // GetChild makes the entry when needed; an index past the end yields null, and the call
    // returns false.
    const CZelMenu2* entry = list != nullptr ? list->GetChild(index) : nullptr;
    if (entry == nullptr)
        return false;
    const CZelMenu2* proxy = Child(entry, kCallProxy);
    const CZelMenu2* name = Child(entry, kCallName);
    const CZelMenu2* url = Child(entry, kCallUrl);
    const CZelMenu2* start = Child(entry, kCallStart);
    const CZelMenu2* duration = Child(entry, kCallDuration);
    // An entry that lacks any of its five children is not reported.
    if (proxy == nullptr || name == nullptr || url == nullptr || start == nullptr || duration == nullptr)
        return false;
    out->proxyId = proxy->m_numberValue;
    out->name = name->m_textValue;
    out->shownUrl = url->m_textValue;
    out->fullUrl = url->m_rawValue;
    out->startTime = start->m_textValue;
    out->duration = duration->m_textValue;
    // Connected is true for an entry read as connected (checked) or one marked connected during
    // this run (icon 1). NewCall clears both marks.
    out->connected = (entry->m_flags & ZEL_MENU_CHECKED) != 0 || entry->GetLeftIcon() == 1;
    return true;
}

void CZelMenuLists::FillDevices()
{
    CZelMenu2* speakers = FindList(kSpeakers);
    CZelMenu2* microphones = FindList(kMicrophones);
    CZelMenu2* rings = FindList(kRingDevices);
    // Each choice keeps its device number in m_match as decimal text.
    const auto add = [](CZelMenu2* list, const std::string& label, uint32_t device) {
        if (list == nullptr)
            return;
        auto choice = Item(label.c_str(), ZEL_MENU_PARENTMATCH, "");
        choice->m_match = std::to_string(device);
        list->AddChildTail(choice.release());
    };
    add(speakers, "(default)", kDefaultDevice);
    add(microphones, "(default)", kDefaultDevice);
    // The ring device list starts with "(none)" and then "(default)"; the speaker and microphone
    // lists start with "(default)" only.
    add(rings, "(none)", kNoDevice);
    add(rings, "(default)", kDefaultDevice);
    // A device whose name cannot be read is left out, but the others keep their numbers.
    for (uint32_t device = 0, count = QzWaveOutGetNumDevs(); device < count; ++device) {
        const std::string name = QzWaveOutGetName(device);
        if (name.empty())
            continue;
        add(speakers, name, device);
        add(rings, name, device);
    }
    for (uint32_t device = 0, count = QzWaveInGetNumDevs(); device < count; ++device) {
        const std::string name = QzWaveInGetName(device);
        if (!name.empty())
            add(microphones, name, device);
    }
}

void CZelMenuLists::FillUsbDevices()
{
    CZelMenu2* list = FindList(kUsbDevices);
    if (list == nullptr)
        return;
    const auto add = [list](const std::string& label, const std::string& match) {
        auto choice = Item(label.c_str(), ZEL_MENU_PARENTMATCH, "");
        choice->m_match = match;
        list->AddChildTail(choice.release());
    };
    // "(default)" matches the empty setting value.
    add("(default)", "");
    std::vector<ZelUSBPhoneEntry> phones;
    std::string why;
    // When the list of USB phones cannot be read, only the default and "do not use" choices are
    // offered.
    if (ZelReadUSBPhoneList(&phones, &why))
        for (const ZelUSBPhoneEntry& phone : phones)
            add(phone.name, phone.name);
    CQzString none;
    m_store.GetString(&none, "ui_messages:DoNotUseUSBDevice", "");
    // The label comes from the settings text; the choice matches "none".
    add(none.GetString(), "none");
}

CZelMenuLists::~CZelMenuLists()
{
    // The loader thread captures this, so it is joined before any member goes away.
    StopBookLoad();
}

void CZelMenuLists::StartBookLoad(std::function<void()> loaded)
{
    // Only one reading runs, and none runs once the book has been taken.
    if (m_bookLoaded || m_bookLoader.joinable())
        return;
    try {
        m_bookLoader = std::thread([this, loaded = std::move(loaded)] {
            try {
                // m_stopLoad is passed so the reading can end early when a stop is asked.
                ZelStoredBook book = ZelReadStoredBook(m_store, &m_stopLoad);
                // A book in the form before is turned once, before it is handed over: a
                // stop meanwhile leaves it as it was.
                if (book.oldForm && !m_stopLoad && ZelConvertStoredBook(m_store, book, &m_stopLoad))
                    book.oldForm = false;
                // The old form is removed only after the book has been converted to the new form.
                const bool tidy = !book.oldForm;
                // Told first: whoever waits for the book finds its teller done too.
                if (loaded && !m_stopLoad)
                    loaded();
                {
                    // The book and m_readDone are set under the same lock that TakeBook waits on,
                    // so it sees both together.
                    std::lock_guard<std::mutex> lock(m_readMutex);
                    m_loadedBook = std::move(book);
                    m_readDone = true;
                }
                // All waiters are woken after the lock is released.
                m_readCondition.notify_all();
                // What is left of the form before goes while the phone runs; a stop ends
                // it between steps and the next start goes on.
                if (tidy && !m_stopLoad)
                    ZelRemoveOldBookForm(m_store, &m_stopLoad);
            } catch (...) {
                QZ_REPORT_FATAL();
                // Nobody waits for a book that will not come.
                std::lock_guard<std::mutex> lock(m_readMutex);
                // Set even on failure so TakeBook's wait ends; it then takes whatever m_loadedBook
                // holds.
                m_readDone = true;
                m_readCondition.notify_all();
            }
            // The thread's own error stack is freed before the thread ends.
            QzFreeThreadErrorStack();
        });
    } catch (...) {
        // If the thread cannot start, no reading runs, and TakeBook reads the book on its own
        // thread instead.
        QZ_REPORT_FATAL();
    }
}

void CZelMenuLists::EndBookReading()
{
    StopBookLoad();
}

void CZelMenuLists::StopBookLoad()
{
    // The flag is set first, so the worker's reading and tidying end at their next check before
    // the join. TakeBook takes no book while the flag is set.
    m_stopLoad = true;
    if (m_bookLoader.joinable())
        m_bookLoader.join();
}

void CZelMenuLists::TakeBook()
{
    try {
        // A reading stopped at the shut-down holds part of the book only.
        if (m_bookLoaded || m_stopLoad)
            return;
        // A thread that has finished but was not joined is still joinable, so its result is taken
        // through the same wait, which returns at once.
        ZelStoredBook book;
        if (m_bookLoader.joinable()) {
            std::unique_lock<std::mutex> lock(m_readMutex);
            m_readCondition.wait(lock, [this] { return m_readDone; });
            book = std::move(m_loadedBook);
            // The moved-from book is reset so it holds nothing.
            m_loadedBook = {};
        } else {
            // Without a thread, the book is read here on the caller's thread.
            book = ZelReadStoredBook(m_store, &m_stopLoad);
        }
        m_book = std::move(book.entries);
        m_bookNumbers = std::move(book.numbers);
        // Entries without a stored number are padded with 0, meaning "not stored".
        m_bookNumbers.resize(m_book.size(), 0);
        m_bookOldForm = book.oldForm;
        // The next number is one past the highest stored. Numbers {3, 7, 0} give 8; an empty book
        // gives 1.
        m_nextBookNumber = 1;
        for (const uint32_t number : m_bookNumbers)
            m_nextBookNumber = std::max(m_nextBookNumber, number + 1);
        m_bookSpeedDial.resize(m_book.size());
        // The flag per item lets FindSpeedDial skip entries not yet made without comparing their
        // text.
        for (size_t i = 0; i < m_book.size(); ++i)
            m_bookSpeedDial[i] = m_book[i].speedDial.empty() ? 0 : 1;
        m_bookLoaded = true;
        QzPlatformDebugPrintf("phone book: %zu entries taken\n", m_book.size());
        // The book's items are placed in the list when the menu is already set up.
        PutBook();
    } catch (...) {
        QZ_REPORT_FATAL();
    }
}

void CZelMenuLists::AppendBook(const ZelPhoneBookEntry& entry)
{
    // An appended entry has number 0, so SavePhoneBook gives it a new number.
    m_book.push_back(entry);
    m_bookSpeedDial.push_back(entry.speedDial.empty() ? 0 : 1);
    m_bookNumbers.push_back(0);
}

uint32_t CZelMenuLists::StoredBookCount()
{
    TakeBook();
    // This is the highest number in use, not the count of entries: stored numbers 3 and 7 give 7.
    return m_nextBookNumber - 1;
}

void CZelMenuLists::PutBook()
{
    CZelMenu2* list = IsSetUp() && m_bookLoaded ? FindList(kPhoneBook) : nullptr;
    // The list's first child is the template for its entries, so a list without one gets no
    // places. m_bookPut counts the items already placed: with 10 placed and 2 appended,
    // AddItemsTail(10, 2) runs.
    if (list == nullptr || list->GetFirstChild() == nullptr || m_bookPut >= m_book.size())
        return;
    // From here on, the list asks this object for entries and their texts.
    list->SetSource(this);
    list->AddItemsTail(m_bookPut, static_cast<uint32_t>(m_book.size() - m_bookPut));
    m_bookPut = static_cast<uint32_t>(m_book.size());
    Redraw();
}

CZelMenu2* CZelMenuLists::MakeEntry(uint32_t item, CZelMenu2* list)
{
    try {
        // The list's first child is the template for every book entry.
        const CZelMenu2* templ = list != nullptr ? list->GetFirstChild() : nullptr;
        if (templ == nullptr || item >= m_book.size())
            return nullptr;
        CZelMenu2* copy = templ->CopyTree();
        if (copy == nullptr)
            return nullptr;
        // The copy is linked to the list as its parent but is not yet among its children, as the
        // source interface requires.
        copy->m_parent = list;
        copy->UpdateScroll(true);
        FillBookEntry(copy, m_book[item]);
        return copy;
    } catch (...) {
        QZ_REPORT_FATAL();
        return nullptr;
    }
}

std::string CZelMenuLists::EntryText(uint32_t item)
{
    return item < m_book.size() ? m_book[item].name : std::string();
}

void CZelMenuLists::FillBookEntry(CZelMenu2* copy, const ZelPhoneBookEntry& entry) const
{
    copy->m_textValue = entry.name;
    // A missing child ends the filling there, as a damaged template would.
    CZelMenu2* proxy = Child(copy, kBookProxy);
    if (proxy == nullptr)
        return;
    proxy->m_numberValue = entry.proxyId;
    CZelMenu2* name = Child(copy, kBookName);
    if (name == nullptr)
        return;
    name->m_textValue = entry.name;
    // The name child of a filled entry loses the edit-select mark it carries on the template.
    name->m_flags &= ~ZEL_MENU_EDITSELECT;
    CZelMenu2* url = Child(copy, kBookUrl);
    if (url == nullptr)
        return;
    url->m_textValue = entry.url;
    CZelMenu2* type = Child(copy, kBookType);
    if (type == nullptr)
        return;
    // Set here as well: without the menu's display SetValue changes nothing. With it,
    // SetValue pushes the type's icon up to the entry.
    type->m_numberValue = entry.type;
    type->SetValue(std::to_string(entry.type));
    CZelMenu2* speedDial = Child(copy, kBookSpeedDial);
    if (speedDial == nullptr)
        return;
    speedDial->m_textValue = entry.speedDial;
}

bool CZelMenuLists::AddPhoneBookEntry(const ZelPhoneBookEntry& entry)
{
    try {
        if (!IsSetUp())
            return false;
        // After the stored book, whose reading may not have ended.
        TakeBook();
        // TakeBook loads nothing once a stop was asked, so nothing can be added then.
        if (!m_bookLoaded)
            return false;
        AppendBook(entry);
        PutBook();
        return true;
    } catch (...) {
        QZ_REPORT_FATAL();
        return false;
    }
}

void CZelMenuLists::AddStoredPhoneBookEntries(uint32_t first, const std::vector<ZelPhoneBookEntry>& entries)
{
    try {
        TakeBook();
        // 0 means "not stored", so it cannot be the first number.
        if (!m_bookLoaded || first == 0)
            return;
        for (size_t k = 0; k < entries.size(); ++k) {
            // Numbers run first, first + 1, and so on: first 5 with three entries gives 5, 6 and
            // 7, and the next number is at least 8.
            const uint32_t number = first + static_cast<uint32_t>(k);
            AppendBook(entries[k]);
            m_bookNumbers.back() = number;
            m_nextBookNumber = std::max(m_nextBookNumber, number + 1);
        }
        PutBook();
    } catch (...) {
        QZ_REPORT_FATAL();
    }
}

bool CZelMenuLists::FindSpeedDial(const CQzString& number, ZelPhoneBookEntry* out)
{
    try {
        TakeBook();
        // An empty number matches nothing; each match needs a non-empty speed dial that compares
        // equal ignoring case.
        if (number.IsEmpty())
            return false;
        const auto matches = [&](const std::string& speedDial) {
            return !speedDial.empty() && CQzString(speedDial.c_str()).Compare(number, true) == 0;
        };
        const CZelMenu2* list = FindList(kPhoneBook);
        // Without a book list, the book in memory is searched directly.
        if (list == nullptr) {
            for (const ZelPhoneBookEntry& entry : m_book)
                if (matches(entry.speedDial)) {
                    *out = entry;
                    return true;
                }
            return false;
        }
        // Through the list's places; an entry not yet made is looked at only when the book
        // gave it a speed dial.
        ZelPhoneBookEntry entry;
        // Place 0 is the template, so places start at 1; GetPhoneBookEntry counts from after the
        // template, hence i - 1. A made entry is read from its children, so edits made in the menu
        // count.
        for (size_t i = 1; i < list->GetChildCount(); ++i) {
            if (list->PeekChild(i) == nullptr) {
                const uint32_t item = list->GetChildItem(i);
                if (item < m_book.size() && m_bookSpeedDial[item] != 0 && matches(m_book[item].speedDial)) {
                    *out = m_book[item];
                    return true;
                }
            } else if (GetPhoneBookEntry(i - 1, &entry, nullptr) && matches(entry.speedDial)) {
                *out = entry;
                return true;
            }
        }
    } catch (...) {
        QZ_REPORT_FATAL();
    }
    return false;
}

bool CZelMenuLists::GetPhoneBookEntry(size_t index, ZelPhoneBookEntry* out, bool* skip) const
{
    const CZelMenu2* list = FindList(kPhoneBook);
    // index + 1 skips the template at place 0.
    if (list == nullptr || index + 1 >= list->GetChildCount())
        return false;
    // An entry not yet made is the book's, unchanged.
    const CZelMenu2* entry = list->PeekChild(index + 1);
    if (entry == nullptr) {
        const uint32_t item = list->GetChildItem(index + 1);
        if (item >= m_book.size())
            return false;
        *out = m_book[item];
        if (skip != nullptr)
            *skip = false;
        return true;
    }
    const CZelMenu2* proxy = Child(entry, kBookProxy);
    const CZelMenu2* name = Child(entry, kBookName);
    const CZelMenu2* url = Child(entry, kBookUrl);
    const CZelMenu2* type = Child(entry, kBookType);
    const CZelMenu2* speedDial = Child(entry, kBookSpeedDial);
    if (proxy == nullptr || name == nullptr || url == nullptr || type == nullptr || speedDial == nullptr)
        return false;
    out->proxyId = proxy->m_numberValue;
    out->name = name->m_textValue;
    out->url = url->m_textValue;
    out->type = type->m_numberValue;
    out->speedDial = speedDial->m_textValue;
    if (skip != nullptr)
        *skip = (entry->m_flags & ZEL_MENU_NOSTORE) != 0;
    return true;
}

std::vector<ZelPhoneBookEntry> CZelMenuLists::PhoneBookEntries() const
{
    std::vector<ZelPhoneBookEntry> entries;
    ZelPhoneBookEntry entry;
    bool skip = false;
    // The loop ends at the first place GetPhoneBookEntry cannot read.
    for (size_t i = 0; GetPhoneBookEntry(i, &entry, &skip); ++i)
        if (!skip)
            entries.push_back(entry);
    return entries;
}

void CZelMenuLists::NotifyRingTone(const GUID& id, const std::string& name)
{
    try {
        // The GUID's text is the key and the choice's match value.
        const std::string text = CQzString(id).GetString();
        // A tone whose id is already known is ignored, even with a new name.
        if (!m_knownTones.emplace(text, name).second)
            return;
        // Kept until a ring tone list exists to take it.
        m_waitingTones.emplace_back(text, name);
        PutRingTones();
    } catch (...) {
        QZ_REPORT_FATAL();
    }
}

void CZelMenuLists::PutRingTones()
{
    if (!IsSetUp())
        return;
    CZelMenu2* list = FindList(kRingTones);
    if (list != nullptr)
        for (const auto& [id, name] : m_waitingTones) {
            auto choice = Item(name.c_str(), ZEL_MENU_PARENTMATCH, "");
            choice->m_match = id;
            list->AddChildSorted(choice.release());
        }
    // Placed tones leave the queue; a tone that comes before set-up stays until a later call.
    m_waitingTones.clear();
    Redraw();
}

void CZelMenuLists::SetImportAccounts(std::vector<uint32_t> accounts)
{
    try {
        m_importAccounts = std::move(accounts);
        PutImportAccounts();
    } catch (...) {
        QZ_REPORT_FATAL();
    }
}

void CZelMenuLists::PutImportAccounts()
{
    CZelMenu2* list = IsSetUp() ? FindList(kImportAccounts) : nullptr;
    if (list == nullptr)
        return;
    // Compared by m_numberValue in order: a list [1, 2] with accounts [1, 2] is left alone, while
    // accounts [2, 1] rebuild it.
    bool same = list->GetChildCount() == m_importAccounts.size();
    for (size_t i = 0; same && i < m_importAccounts.size(); ++i)
        same = list->GetChild(i)->m_numberValue == m_importAccounts[i];
    if (same)
        return;
    // Children are removed from the end until none is left; RemoveChild hands each to the caller,
    // which deletes it.
    while (CZelMenu2* old = list->GetLastChild()) {
        old->RemoveChild();
        delete old;
    }
    for (const uint32_t account : m_importAccounts) {
        auto choice = Item("", ZEL_MENU_COMMAND | ZEL_MENU_DWORD | ZEL_MENU_DISPLAYPROXY, "import");
        choice->m_numberValue = account;
        list->AddChildTail(choice.release());
    }
    Redraw();
}

std::vector<std::string> CZelMenuLists::Save()
{
    std::vector<std::string> failed;
    try {
        // The book's reading, and its tidying, end first: both wait for the settings lock.
        StopBookLoad();
        if (!IsSetUp())
            return failed;
        const auto calls = [this](bool received) {
            const CZelMenu2* list = FindList(received ? kReceived : kDialed);
            const size_t count = list != nullptr ? list->GetChildCount() : 0;
            // Gives "1 call" or "3 calls" for the failure text.
            return std::to_string(count) + (count == 1 ? " call" : " calls");
        };
        if (!SaveHistory(true))
            failed.push_back("the received calls list (" + calls(true) + ")");
        if (!SaveHistory(false))
            failed.push_back("the dialed calls list (" + calls(false) + ")");
        // A book whose reading had not ended has not changed: nothing can have joined it.
        if (m_bookLoaded && !SavePhoneBook())
            failed.push_back("the phone book's changes");
    } catch (...) {
        QZ_REPORT_FATAL();
        // One failure stands for everything that was not reported before the exception.
        failed.push_back("the call lists and the phone book");
    }
    return failed;
}

bool CZelMenuLists::SaveCalls()
{
    try {
        if (!IsSetUp())
            return true;
        const bool received = SaveHistory(true);
        // The received list's result is taken first, so && cannot skip the dialed list's save.
        return SaveHistory(false) && received;
    } catch (...) {
        QZ_REPORT_FATAL();
        return false;
    }
}

namespace
{

// A part of a save in a transaction of its own, unless one is open already (which it joins):
// true when every write went through and the commit too.
template <typename Body> bool InOneTransaction(CZelSettingsStore& store, const char* what, Body body)
{
    // The store's lock first, as the registry's writers wait for it.
    CQzSafeLock lock(store.GetLock());
    // A write that fails inside the body raises this count, so a body that returns true still
    // counts as failed.
    const uint64_t failures = store.WriteFailureCount();
    // Only a batch begun here is ended here, and it is committed only when every write went
    // through.
    const bool batched = QzRegStoreBeginBatch() == 0;
    bool stored = body() && store.WriteFailureCount() == failures;
    if (batched) {
        const uint32_t error = QzRegStoreEndBatch(stored);
        if (stored && error != 0) {
            // A failed commit is recorded under what, and the save counts as failed.
            store.NoteWriteFailure(what, error);
            stored = false;
        }
    }
    return stored;
}

} // namespace

bool CZelMenuLists::SaveHistory(bool received)
{
    const char* section = Section(received);
    // The number of entries kept comes from the settings, with kDefaultHistoryLimit when none is
    // set.
    const uint32_t limit =
        m_store.GetInt(received ? "menu_display:MaximumReceivedCalls" : "menu_display:MaximumDialedNumbers",
                       kDefaultHistoryLimit);
    return InOneTransaction(m_store, section, [&] {
        bool stored = true;
        for (size_t n = 1;; ++n) {
            ZelHistoryEntry call;
            // Writing stops at limit + 1 or at the list's end: limit 20 with 25 entries writes
            // entries 1 to 20.
            if (n == static_cast<size_t>(limit) + 1 || !GetHistoryEntry(received, n - 1, &call)) {
                // The stored list ends here (a list as long as before has nothing to end).
                const std::string end = Key(section, "ProxyID", n);
                // Two different defaults return the same value only when the key exists. Deleting
                // ProxyID n ends the stored list there, since FillHistory stops at the first
                // missing ProxyID.
                if (m_store.GetInt(end.c_str(), 0) == m_store.GetInt(end.c_str(), 1))
                    m_store.Delete(end.c_str());
                break;
            }
            // Each write's result is kept, and the remaining writes go on after a failure.
            stored &= m_store.SetInt(Key(section, "ProxyID", n).c_str(), call.proxyId, false);
            stored &= m_store.SetString(Key(section, "CallerIDName", n).c_str(), call.name.c_str(), false);
            stored &=
                m_store.SetString(Key(section, "CallerIDSIPURL", n).c_str(), call.shownUrl.c_str(), false);
            stored &=
                m_store.SetString(Key(section, "CallStartTime", n).c_str(), call.startTime.c_str(), false);
            stored &=
                m_store.SetString(Key(section, "CallDuration", n).c_str(), call.duration.c_str(), false);
            stored &= m_store.SetInt(Key(section, "Connected", n).c_str(), call.connected ? 1 : 0, false);
        }
        return stored;
    });
}

bool CZelMenuLists::SavePhoneBook()
{
    const CZelMenu2* list = FindList(kPhoneBook);
    if (list == nullptr)
        return true;
    // Numbers rise in the list's order: an entry keeps its number while it stays after the
    // one before; one that came, or that would break the order, takes a new number above
    // all. A book in the form before, or one whose numbers ran out, is numbered anew.
    const bool renumber = m_bookOldForm || m_nextBookNumber > kZelPhoneBookMaxNumber;
    // A renumbered book starts again at 1.
    uint32_t next = renumber ? 1 : m_nextBookNumber;
    uint32_t last = 0;
    std::vector<uint32_t> numbers(m_book.size(), 0);
    std::vector<std::pair<uint32_t, ZelPhoneBookEntry>> written;
    std::vector<uint32_t> writtenItems;
    std::vector<uint8_t> kept(m_book.size(), 0); // by item: its stored number stays
    ZelPhoneBookEntry entry;
    for (size_t i = 1; i < list->GetChildCount(); ++i) {
        const uint32_t item = list->GetChildItem(i);
        // Places added by AddItemsTail carry a book item; other children carry kNoItem.
        const bool known = item != CZelMenu2::kNoItem && item < m_book.size();
        const uint32_t stored = known ? m_bookNumbers[item] : 0;
        bool skip = false;
        bool changed = false;
        // An entry not yet made is the book's as stored: looked at, not copied.
        const ZelPhoneBookEntry* current = &entry;
        if (list->PeekChild(i) == nullptr) {
            // A place not yet made that has no book item has nothing to store.
            if (!known)
                continue;
            current = &m_book[item];
        } else {
            if (!GetPhoneBookEntry(i - 1, &entry, &skip))
                continue;
            // A made entry counts as changed when it is new or differs from the book's copy.
            changed = !known || !(m_book[item] == entry);
        }
        // Only made entries can carry the not-to-store mark.
        if (skip) {
            // Not to be stored: what is stored for it stays as it is.
            if (stored != 0 && !renumber) {
                kept[item] = 1;
                numbers[item] = stored;
            }
            continue;
        }
        uint32_t number = stored;
        // Example with next 9: stored numbers in list order 3, 7, 5, 0 keep 3 and 7, give 5 the
        // number 9 (5 ≤ 7) and the 0 the number 10, and leave next at 11.
        if (renumber || stored == 0 || stored <= last) {
            number = next++;
            changed = true;
        } else {
            kept[item] = 1;
        }
        last = number;
        if (known)
            numbers[item] = number;
        if (changed) {
            written.emplace_back(number, *current);
            // New entries record kNoItem, so no book slot takes their text after the store.
            writtenItems.push_back(known ? item : CZelMenu2::kNoItem);
        }
    }
    std::vector<uint32_t> deleted;
    // Every stored number not kept is deleted: the 5 that became 9 above, or an entry removed from
    // the list. A book in the old form lists no deletions.
    if (!m_bookOldForm)
        for (size_t item = 0; item < m_bookNumbers.size(); ++item)
            if (m_bookNumbers[item] != 0 && kept[item] == 0)
                deleted.push_back(m_bookNumbers[item]);
    // Nothing is written when nothing changed and the form stays the same.
    if (written.empty() && deleted.empty() && !m_bookOldForm)
        return true;
    const bool stored = InOneTransaction(m_store, "the phone book", [&] {
        return ZelStorePhoneBookChanges(m_store, deleted, written, m_bookOldForm);
    });
    // On failure the book in memory stays as it was, so the next save works out the same
    // difference.
    if (!stored)
        return false;
    // Stored: the book in memory is what the settings hold now.
    for (size_t k = 0; k < written.size(); ++k)
        if (writtenItems[k] != CZelMenu2::kNoItem)
            m_book[writtenItems[k]] = written[k].second;
    // New numbers are indexed by item, with 0 for removed and skipped items whose number was not
    // kept.
    m_bookNumbers = std::move(numbers);
    m_nextBookNumber = std::max(next, renumber ? next : m_nextBookNumber);
    m_bookOldForm = false;
    return true;
}

void CZelMenuLists::RefreshFromSettings()
{
    // Every item of the tree re-reads its setting, but only once the menu is set up.
    if (IsSetUp())
        m_root->RefreshFromSettings();
}
