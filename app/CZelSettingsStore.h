#pragma once
// The settings store: values named "section:key", read from the current user's registry
// under the settings root, else from the defaults (the INI resource 130 with the local
// INI file over it), else the caller's default. Every operation holds the store's lock,
// which is re-entrant, so callers may hold it across several calls.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "QzUtils/CQzListMap.h"
#include "QzUtils/CQzLock.h"
#include "QzUtils/CQzString.h"
#include "app/ZelUIMessages.h"
#include "platform/registry/QzRegistryStore.h"

// Settings keys share their first characters (the section), so the defaults hash the
// whole key: a large INI file must not pile its keys into one bucket. Each entry keeps its
// hash, so a new key's look-up reads no other key.
struct ZelSettingsKeyTraits {
    static constexpr bool kKeepsHash = true;
    static uint64_t Hash(const CQzString& key, bool ignoreCase);
    static bool Equal(const CQzString& a, const CQzString& b, bool ignoreCase)
    {
        return a.Compare(b, ignoreCase) == 0;
    }
};

using ZelDefaultsMapBase = CQzListMap<CQzString, CQzString, const CQzString&, ZelSettingsKeyTraits>;

// Settings key to text, case-insensitive. The keys and values of each file read into it,
// and the entries holding them, are laid out in one arena per file (a few large blocks)
// and freed together when the map is emptied. A string copied out of the map (or the map
// copied) gets an ordinary block of its own, so nothing handed out depends on the arena.
class ZelDefaultsMap : public ZelDefaultsMapBase
{
  public:
    using ZelDefaultsMapBase::ZelDefaultsMapBase;
    ZelDefaultsMap(const ZelDefaultsMap& other) : ZelDefaultsMapBase(other) {}
    ZelDefaultsMap& operator=(const ZelDefaultsMap& other)
    {
        if (this != &other) {
            RemoveAll();
            ZelDefaultsMapBase::operator=(other);
        }
        return *this;
    }
    // The entries go before the arenas they stand in.
    ~ZelDefaultsMap() override { RemoveAll(); }

    // Every entry, then every arena.
    void RemoveAll();
    // The arena of a file about to be read, its first block this large; the entries made
    // from now on are laid out there.
    CQzStringArena& NewFileArena(size_t bytes);
    // Blocks the arenas hold, for tests and measurements.
    uint32_t GetArenaBlockCount() const;

  private:
    std::vector<std::unique_ptr<CQzStringArena>> m_arenas;
};

// This program's build number, and the INI resource of the defaults.
constexpr uint32_t kZelPrivateBuildNumber = 1101;
constexpr uint32_t kZelDefaultsResourceId = 130;
// The setting holding the pass phrase of enciphered values, and its default.
#define ZEL_SECRET_PHRASE_KEY "security:StoredSecretPassPhrase"
#define ZEL_SECRET_PHRASE_DEFAULT "Tall quiet herons fold their wings by the weir."
// The local INI file beside the program.
#define ZEL_LOCAL_INI_NAME "tolvaneksr.ini"

struct ZelWindowRect {
    int32_t x = 0;
    int32_t y = 0;
    int32_t width = 0;
    int32_t height = 0;
};

// Fills a case-insensitive map from INI text: "section:key" to value; a key seen again
// (ignoring case) takes the new value. With clear the map is emptied first. The text's
// keys and values are laid out in an arena of their own in the map.
void ParseIniText(const char* text, ZelDefaultsMap* map, bool clear);

// A framework-heap copy of the program's INI resource with that id, followed by a zero
// byte; *length without it. Null and 0 when there is none.
char* LoadIniResource(uint32_t id, uint32_t* length);

class CZelSettingsStore;

// A burst of settings reads: while it lives, the calling thread holds the store's lock and
// its registry reads share one look at the settings file (one read transaction) instead
// of taking the file's locks once each. Other threads' settings calls wait for its end;
// a write inside it is read back by the reads after it.
class CZelSettingsReads
{
  public:
    explicit CZelSettingsReads(CZelSettingsStore& store);
    ~CZelSettingsReads();
    CZelSettingsReads(const CZelSettingsReads&) = delete;
    CZelSettingsReads& operator=(const CZelSettingsReads&) = delete;

  private:
    CQzSafeLock m_lock;
    bool m_session;
};

class CZelSettingsStore
{
  public:
    CZelSettingsStore();
    CZelSettingsStore(const CZelSettingsStore&) = delete;
    CZelSettingsStore& operator=(const CZelSettingsStore&) = delete;

    CQzLock& GetLock() { return m_lock; }

    // The key under HKEY_CURRENT_USER that holds the values.
    void SetRegistryRoot(const char* root);
    CQzString GetRegistryRoot();
    // The local INI file (full path); empty for none.
    void SetLocalIniPath(const char* path);
    CQzString GetLocalIniPath();

    void GetString(CQzString* out, const char* key, const char* defaultText);
    // The value's 32-bit pattern: a registry DWORD, else the default text read as a
    // signed or unsigned 32-bit number ("-1" gives 0xFFFFFFFF; other text 0), else the
    // caller's default.
    uint32_t GetInt(const char* key, uint32_t defaultValue);
    // A number whose malformed text must not count: the value GetInt reads, except that a
    // setting set nowhere, or one read as 0 from text (the one GetString reads) that is no
    // number, gives the default. One registry read where the other two calls take three.
    int32_t GetCheckedInt(const char* key, int32_t defaultValue);
    // Nothing is written when the value is the one read now. toDefaults writes the
    // in-memory defaults only. False (and an error reported) when the registry refused.
    bool SetString(const char* key, const char* value, bool toDefaults);
    bool SetInt(const char* key, uint32_t value, bool toDefaults);
    bool Delete(const char* key);
    // Called (on the writing thread, with the store's lock held) when the registry refuses a
    // write: once until TakeWriteFailure, so that a full disk makes one report, not one per
    // setting. Empty: none.
    void SetWriteFailureHook(std::function<void()> hook);
    // The last refused write, forgotten here: the setting and the registry's reason.
    // False when none waits.
    bool TakeWriteFailure(std::string* key, std::string* reason);
    // A write of the caller's own (a batch's commit) that the registry refused.
    void NoteWriteFailure(const char* key, uint32_t error);
    // The registry's reason for the last refused write ("" when none was refused).
    std::string LastWriteFailureReason();
    // How many writes the registry has refused so far (a caller's part of a save failed
    // when the count moved during it).
    uint64_t WriteFailureCount();
    // What the stop could not store, each with the registry's reason, kept for the
    // program's last words and its exit code; taken (and forgotten) at the end.
    void NoteNotStored(const std::string& what, const std::string& reason);
    std::vector<std::string> TakeNotStored();
    // What the start did with a settings file that could not be fully read, as the face
    // says it ("" when nothing happened). Read once.
    std::string TakeRecoveryNotice();

    // Defaults from the INI resource (fromResource) and the local INI file over them.
    void LoadDefaults(bool fromResource);
    // True when some default (the built-in ones, the local INI file's, or one set in
    // memory) lies in that section ("section:key"), ignoring case.
    bool DefaultsHaveSection(const char* section);

    // Start-up: the one-time registry upgrade, the defaults, the build-number check of
    // the local INI file (asking whether to remove an out-of-date one), and the registry
    // clean. createMutex runs before the question; ask returns true for "remove it".
    struct IniCheckHooks {
        std::function<void()> createMutex;
        std::function<bool(const CQzString& text, const CQzString& caption)> ask;
        std::function<void(const CQzString& text, const CQzString& caption)> showError;
    };
    bool CheckIniVersion(const IniCheckHooks& hooks);
    // Moves the machine's old values to the user and renames old value names, once per
    // build; true when it ran now.
    bool UpgradeRegistry();
    // Deletes every value of the settings root (never a key: nothing above or beside the
    // root is touched).
    bool CleanRegistry();

    void GetUIMessageText(CQzString* out, uint32_t id);

    // Secrets kept as DES-enciphered binary values (at most 1023 characters). This is
    // obfuscation for the stored format, not protection: the pass phrase is a setting
    // whose default is built into the program. keepPlain keeps the text in the
    // in-memory defaults only and writes nothing.
    bool WriteEncrypted(const char* key, const char* text, bool keepPlain);
    // The deciphered text, else the plain setting of that name, else the default.
    // Deciphered texts are passwords: they are never logged.
    void ReadEncrypted(CQzString* out, const char* key, const char* defaultText);
    // Forgets a secret in every form: the registry value (enciphered or plain) goes, and
    // a text the defaults still give is masked by an empty registry value.
    bool ClearSecret(const char* key);

    // The registry's values whose names begin with prefix ("section:"), in pages of
    // pageSize handed to each (which returns false to stop), the store's lock held for a
    // page at a time: a section of a million values is read without holding the other
    // threads' settings for all of it. False when the registry failed.
    bool ReadRegistryPages(const char* prefix, size_t pageSize,
                           const std::function<bool(const std::vector<QzRegValue>& page)>& each);
    // Writes many values to the registry in one transaction (all or none), each given as the
    // registry holds it (MakeText, MakeNumber). False (and the failure noted) when refused.
    bool WriteRegistryValues(const std::vector<QzRegValue>& values);
    // Deletes values of the registry in one transaction (all or none); false (and the
    // failure noted) when refused.
    bool DeleteRegistryValues(const std::vector<std::string>& names);
    // Deletes up to limit values whose names begin with prefix, in one transaction; the
    // count deleted, or -1 (and the failure noted) when refused.
    int64_t DeleteRegistryPrefix(const char* prefix, size_t limit);
    static QzRegValue MakeText(std::string name, const std::string& text);
    static QzRegValue MakeNumber(std::string name, uint32_t number);
    // A value as the reads decode it: text from a string value, a number from a DWORD.
    static bool DecodeText(uint32_t type, const std::vector<uint8_t>& data, CQzString* out);
    static bool DecodeNumber(uint32_t type, const std::vector<uint8_t>& data, uint32_t* out);

    ZelWindowRect GetWindowRect(const char* name);
    void SetWindowRect(const char* name, const ZelWindowRect& rect, bool toDefaults = false);
    // red | green << 8 | blue << 16 from the low byte of each; unset parts give 0xFF.
    uint32_t GetColor(const char* name);

  private:
    bool ReadRegistryString(const char* key, CQzString* out);
    bool ReadRegistryDword(const char* key, uint32_t* out);
    // The value's type and bytes; false when there is none.
    bool ReadRegistryValue(const char* key, uint32_t* type, std::vector<uint8_t>* data);
    bool WriteRegistryString(const char* key, const char* value);
    bool WriteRegistryDword(const char* key, uint32_t value);
    bool WriteRegistry(const char* key, uint32_t type, const void* data, size_t size);
    void DeleteRegistryValue(const char* key);
    void ApplyRenameTable();
    // The default text of key (one set in memory, else the local INI file's, else the
    // built-in one once loaded); null when none. Valid while the lock is held and the
    // defaults are not changed.
    const char* FindDefault(const char* key);
    // One registry transaction around a start-up decision; false when none could start.
    bool BeginStartUpBatch();
    void EndStartUpBatch();

    CQzLock m_lock;
    CQzString m_root;
    CQzString m_localIni;
    // What lies over the built-in defaults: the local INI file and values set in memory.
    ZelDefaultsMap m_defaults;
    bool m_builtInDefaults = false; // loaded: LoadDefaults(true) has run
    CQzListMap<uint32_t, CQzString> m_messages;
    std::function<void()> m_writeFailureHook;
    bool m_writeFailed = false; // a refused write waits to be taken
    uint64_t m_writeFailures = 0;
    std::vector<std::string> m_notStored;
    std::string m_recoveryNotice;
    std::string m_failedKey;
    std::string m_failureReason;
};
