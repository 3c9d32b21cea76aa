#pragma once
// The menu's lists that the phone fills at run time: received and dialled calls, the
// sound devices, the USB handsets, the ring tones and the phone book. The call lists and
// the phone book live in the settings and are written back at shut-down.
//
// Everything runs on the phone face's thread. Until Fill has been given the menu's root,
// every operation does nothing: the lists are nodes of that tree.
#include <cstddef>
#include <cstdint>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "QzUtils/QzTypes.h"
#include "app/CZelSettingsStore.h"
#include "ui/menu/CZelMenu2.h"
#include "ui/menu/ZelPhoneBookCsv.h"
#include "ui/menu/ZelPhoneBookStore.h"

// One call of the received or dialled list.
struct ZelHistoryEntry {
    uint32_t proxyId = 0;
    std::string name;
    std::string shownUrl;
    std::string fullUrl; // what the call is matched by; empty for calls read from the settings
    std::string startTime;
    std::string duration;
    bool connected = false;
};

// The key two reports of one call are matched by: the address without its scheme, port,
// parameters and brackets, in lower case ("sip:Bob@Host:5062;transport=udp" -> "bob@host").
// The SIP component names a dialled call by its target URL and later its caller id by
// user and host alone.
std::string ZelCallKey(const std::string& url);

// "%02u:%02u:%02u" of the whole seconds in ms.
std::string ZelCallDurationText(uint64_t ms);

class CZelMenuLists : private IZelMenuSource
{
  public:
    // The lists' node names in the menu.
    static constexpr const char* kReceived = "received_calls";
    static constexpr const char* kDialed = "dialed_calls";
    static constexpr const char* kSpeakers = "speaker_audio_device";
    static constexpr const char* kMicrophones = "microphone_audio_device";
    static constexpr const char* kRingDevices = "ring_audio_device";
    static constexpr const char* kUsbDevices = "usb_devices";
    static constexpr const char* kRingTones = "ringtones";
    static constexpr const char* kPhoneBook = "phonebook";
    static constexpr const char* kImportAccounts = "import_accounts";

    static constexpr uint32_t kDefaultDevice = 0xFFFFFFFFu;
    static constexpr uint32_t kNoDevice = 0xFFFFFFFEu;
    static constexpr uint32_t kDefaultHistoryLimit = 50;

    explicit CZelMenuLists(CZelSettingsStore& store) : m_store(store) {}
    CZelMenuLists(const CZelMenuLists&) = delete;
    CZelMenuLists& operator=(const CZelMenuLists&) = delete;
    // Stops the phone book's reading and waits for it.
    ~CZelMenuLists() override;

    // The phone book is read from the settings on a thread of its own, so that a book of
    // hundreds of thousands of entries holds neither the start nor the face; loaded runs on
    // that thread once it is read (the face posts itself a TakeBook).
    void StartBookLoad(std::function<void()> loaded);
    // The book read, taken into the phone book (waiting for the reading when it has not
    // ended; read here when no reading was started). The menu's list shows it once set up.
    void TakeBook();
    bool IsBookLoaded() const { return m_bookLoaded; }
    // How many entries the settings hold (an import adds after them).
    uint32_t StoredBookCount();
    // Entries an import has stored as entries first, first + 1, ...: they join the list.
    void AddStoredPhoneBookEntries(uint32_t first, const std::vector<ZelPhoneBookEntry>& entries);
    // The first entry of the phone book, in the list's order, whose speed dial is number
    // (ignoring case): from the book in memory, never the settings.
    bool FindSpeedDial(const CQzString& number, ZelPhoneBookEntry* entry);

    // The menu has loaded: fill every list under root from the settings, the sound
    // devices and the handset list, then put the waiting ring tones in.
    void Fill(CZelMenu2* root);
    // The root goes away (after Save): the lists are no longer set up.
    void Detach() { m_root = nullptr; }
    bool IsSetUp() const { return m_root != nullptr; }
    CZelMenu2* GetRoot() const { return m_root; }
    // Asked for after a list changed while shown (the menu window's invalidation).
    void SetRedraw(std::function<void()> redraw) { m_redraw = std::move(redraw); }

    void AddReceivedCall(uint32_t proxyId, const std::string& name, const std::string& shownUrl,
                         const std::string& fullUrl);
    void AddDialedCall(uint32_t proxyId, const std::string& name, const std::string& shownUrl,
                       const std::string& fullUrl);
    void MarkHistoryCallConnected(const std::string& fullUrl);
    void SetHistoryCallDuration(const std::string& fullUrl);
    bool GetHistoryEntry(bool received, size_t index, ZelHistoryEntry* entry) const;

    // True when the entry was taken into the book (it is saved with it).
    bool AddPhoneBookEntry(const ZelPhoneBookEntry& entry);
    // Entry index (from 0, the template not counted); skip is set for an entry that is
    // not to be stored.
    bool GetPhoneBookEntry(size_t index, ZelPhoneBookEntry* entry, bool* skip) const;
    // Every entry that is stored, for the export.
    std::vector<ZelPhoneBookEntry> PhoneBookEntries() const;

    // A ring tone the announcement client has; one id is listed once, sorted by name.
    void NotifyRingTone(const GUID& id, const std::string& name);

    // The accounts Import offers, by number, each a command shown by the account's name;
    // kept until the menu is set up.
    void SetImportAccounts(std::vector<uint32_t> accounts);

    // Writes the call lists (up to their limits) and the phone book to the settings, each in
    // a transaction of its own: of the phone book only the entries that changed, went or
    // came. What could not be stored, named ("the phone book"); empty when all was.
    std::vector<std::string> Save();
    // The received and dialled lists (each call's entry as it stands), in one transaction;
    // false (the failure noted in the store) when refused. Done as calls come and end.
    bool SaveCalls();
    // Ends the book's reading and the tidying after it (what Save would end first). Called
    // before the settings lock is taken: they wait for that lock.
    void EndBookReading();
    void RefreshFromSettings();

    CZelMenu2* FindList(const char* name) const;

  private:
    CZelMenu2* MakeEntry(uint32_t item, CZelMenu2* list) override;
    std::string EntryText(uint32_t item) override;
    void FillBookEntry(CZelMenu2* copy, const ZelPhoneBookEntry& entry) const;
    // Gives the list places for the book's entries it has no place for yet.
    void PutBook();
    void AppendBook(const ZelPhoneBookEntry& entry);
    void StopBookLoad();
    CZelMenu2* AddCall(bool received, const ZelHistoryEntry& call, bool atHead);
    void NewCall(bool received, uint32_t proxyId, const std::string& name, const std::string& shownUrl,
                 const std::string& fullUrl);
    CZelMenu2* FindCall(const std::string& fullUrl) const;
    void FillHistory(bool received);
    void FillDevices();
    void FillUsbDevices();
    void PutRingTones();
    void PutImportAccounts();
    bool SaveHistory(bool received);
    bool SavePhoneBook();
    void Redraw();

    CZelSettingsStore& m_store;
    CZelMenu2* m_root = nullptr;
    std::function<void()> m_redraw;
    std::map<std::string, std::string> m_knownTones; // GUID text -> name
    std::vector<std::pair<std::string, std::string>> m_waitingTones;
    std::vector<uint32_t> m_importAccounts;

    // The phone book: its entries by item number (the list's places name them; an entry
    // once made is the list's own, later changes are its node's) as last stored, and the
    // number each item is stored under (0: none), so that a shut-down writes only what
    // changed.
    std::vector<ZelPhoneBookEntry> m_book;
    std::vector<uint8_t> m_bookSpeedDial; // 1 for an item with a speed dial
    std::vector<uint32_t> m_bookNumbers;
    uint32_t m_nextBookNumber = 1; // above every number stored
    bool m_bookOldForm = false;    // stored in the form before: the next save turns it
    bool m_bookLoaded = false;
    uint32_t m_bookPut = 0; // items the list has places for
    std::thread m_bookLoader;
    std::atomic<bool> m_stopLoad{false};
    // The reading's result, taken once it is read (the thread may go on tidying).
    std::mutex m_readMutex;
    std::condition_variable m_readCondition;
    bool m_readDone = false;
    ZelStoredBook m_loadedBook;
};
