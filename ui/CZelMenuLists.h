#pragma once
// The menu's lists that the phone fills at run time: received and dialled calls, the
// sound devices, the USB handsets, the ring tones and the phone book. The call lists and
// the phone book live in the settings and are written back at shut-down.
//
// Everything runs on the phone face's thread. Until Fill has been given the menu's root,
// every operation does nothing: the lists are nodes of that tree.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "QzUtils/QzTypes.h"
#include "app/CZelSettingsStore.h"
#include "ui/CZelMenu2.h"
#include "ui/ZelPhoneBookCsv.h"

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

class CZelMenuLists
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

    void AddPhoneBookEntry(const ZelPhoneBookEntry& entry);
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

    // Writes the call lists (up to their limits) and the phone book to the settings.
    void Save();
    void RefreshFromSettings();

    CZelMenu2* FindList(const char* name) const;

  private:
    CZelMenu2* AddCall(bool received, const ZelHistoryEntry& call, bool atHead);
    void NewCall(bool received, uint32_t proxyId, const std::string& name, const std::string& shownUrl,
                 const std::string& fullUrl);
    CZelMenu2* FindCall(const std::string& fullUrl) const;
    void FillHistory(bool received);
    void FillDevices();
    void FillUsbDevices();
    void PutRingTones();
    void PutImportAccounts();
    void SaveHistory(bool received);
    void SavePhoneBook();
    void Redraw();

    CZelSettingsStore& m_store;
    CZelMenu2* m_root = nullptr;
    std::function<void()> m_redraw;
    std::map<std::string, std::string> m_knownTones; // GUID text -> name
    std::vector<std::pair<std::string, std::string>> m_waitingTones;
    std::vector<uint32_t> m_importAccounts;
};
