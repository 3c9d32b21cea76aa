#include "app/CZelSettingsStore.h"

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cstring>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include "QzUtils/CQzDES.h"
#include "QzUtils/CQzErrorStack.h"
#include "QzUtils/CQzMemoryStream.h"
#include "QzUtils/CQzNumeric.h"
#include "QzUtils/QzFileFuncs.h"
#include "QzUtils/QzOwnedBlock.h"
#include "QzUtils/QzUtilsHelpers.h"
#include "app/ZelBuiltInDefaults.h"
#include "app/ZelCommandLine.h"
#include "app/ZelIniText.h"
#include "platform/errors/QzPlatformErrors.h"
#include "platform/registry/QzRegistryStore.h"
#include "platform/resources/QzPlatformResources.h"

namespace
{

// Registry failures are reported with the platform error in a Windows-style code.
constexpr uint32_t kPlatformErrorBase = 0x80070000u;
// A local INI file is a few kilobytes; anything near this is not one.
constexpr uint32_t kMaxLocalIniBytes = 16 << 20;
// Arena room per line of INI text beyond its own bytes: two string headers, a section
// name of up to about 32 characters and an entry of the map.
constexpr size_t kIniArenaBytesPerLine = 2 * sizeof(CQzString::Header) + 32 + 64;

// The defaults' numbers: signed or unsigned 32-bit text, kept as the 32-bit pattern.
uint32_t ParseDefaultNumber(const char* text)
{
    CQzNumeric number(text);
    int32_t signedValue = 0;
    if (number.GetLong(signedValue))
        return static_cast<uint32_t>(signedValue);
    uint32_t unsignedValue = 0;
    if (number.GetULong(unsignedValue))
        return unsignedValue;
    return 0;
}

// A registry value read as text (up to its first zero byte); false for another type.
bool DecodeRegistryString(uint32_t type, const std::vector<uint8_t>& data, CQzString* out)
{
    if (type != REG_SZ && type != REG_EXPAND_SZ)
        return false;
    const void* zero = std::memchr(data.data(), 0, data.size());
    size_t length =
        zero != nullptr ? static_cast<size_t>(static_cast<const uint8_t*>(zero) - data.data()) : data.size();
    out->Empty();
    if (length != 0) {
        char* buffer = out->GetBuffer(static_cast<int32_t>(length));
        std::memcpy(buffer, data.data(), length);
        out->ReleaseBuffer(static_cast<int32_t>(length));
    }
    return true;
}

bool DecodeRegistryDword(uint32_t type, const std::vector<uint8_t>& data, uint32_t* out)
{
    if (type != REG_DWORD || data.size() != 4)
        return false;
    *out = static_cast<uint32_t>(data[0]) | static_cast<uint32_t>(data[1]) << 8 |
           static_cast<uint32_t>(data[2]) << 16 | static_cast<uint32_t>(data[3]) << 24;
    return true;
}

void ReportRegistryFailure(const char* what, const char* key, uint32_t error)
{
    QzReportError(true, kPlatformErrorBase + (error & 0xFFFFu), what, 6, nullptr, key, error);
}

} // namespace

namespace
{

uint64_t Load64(const char* p)
{
    uint64_t word;
    std::memcpy(&word, p, sizeof(word));
    return word;
}

uint32_t Load32(const char* p)
{
    uint32_t word;
    std::memcpy(&word, p, sizeof(word));
    return word;
}

// The first count (1 to 8) characters at p as a word, the rest zero; total is the
// string's length from p. Whole loads only: bytes gathered one by one and read back as a
// word stall the processor.
uint64_t LoadPart(const char* p, size_t count, size_t total)
{
    if (count == 8)
        return Load64(p);
    if (total >= 8) // the word ending at the last character, shifted down
        return Load64(p + count - 8) >> (64 - 8 * count);
    if (count >= 4) // two overlapping halves
        return Load32(p) | uint64_t{Load32(p + count - 4)} << (8 * (count - 4));
    return static_cast<uint8_t>(p[0]) | uint64_t{static_cast<uint8_t>(p[count / 2])} << (8 * (count / 2)) |
           uint64_t{static_cast<uint8_t>(p[count - 1])} << (8 * (count - 1));
}

} // namespace

uint64_t ZelSettingsKeyTraits::Hash(const CQzString& key, bool ignoreCase)
{
    // Eight characters at a time (upper case folded to lower for a case-insensitive
    // map), up to the first zero byte as the comparison reads them, each word mixed in
    // by a multiply. A byte at a time, this hash was a quarter of a large file's read.
    constexpr uint64_t kLow7 = 0x7F7F7F7F7F7F7F7Full;
    constexpr uint64_t kHigh = 0x8080808080808080ull;
    constexpr uint64_t kEach = 0x0101010101010101ull;
    constexpr uint64_t kMix = 0x9E3779B97F4A7C15ull;
    const char* const text = key.GetString();
    const size_t length = key.GetLength();
    uint64_t hash = 14695981039346656037ull;
    for (size_t at = 0; at < length; at += 8) {
        const size_t count = length - at < 8 ? length - at : 8;
        uint64_t word = LoadPart(text + at, count, length);
        // A byte is zero when neither its low seven bits nor its top bit are set.
        const uint64_t zeros = ~(((word & kLow7) + kLow7) | word) & kHigh;
        const int kept = std::countr_zero(zeros) & ~7; // bits before the first zero byte
        if (kept == 0)
            break; // the text ended with the last word
        if (zeros != 0)
            word &= (uint64_t{1} << kept) - 1;
        if (ignoreCase) {
            // 'A' to 'Z' (top bit clear) get the 0x20 bit.
            const uint64_t low = word & kLow7;
            const uint64_t atLeastA = low + (0x80 - 'A') * kEach;
            const uint64_t pastZ = low + (0x7F - 'Z') * kEach;
            word |= (atLeastA & ~pastZ & ~word & kHigh) >> 2;
        }
        hash = (hash ^ word) * kMix;
        hash ^= hash >> 29;
        if (zeros != 0)
            break;
    }
    return hash ^ (hash >> 32);
}

void ZelDefaultsMap::RemoveAll()
{
    ZelDefaultsMapBase::RemoveAll();
    SetEntryArena(nullptr);
    m_arenas.clear();
}

CQzStringArena& ZelDefaultsMap::NewFileArena(size_t bytes)
{
    CQzStringArena& arena = *m_arenas.emplace_back(std::make_unique<CQzStringArena>());
    arena.Reserve(bytes);
    SetEntryArena(&arena);
    return arena;
}

uint32_t ZelDefaultsMap::GetArenaBlockCount() const
{
    uint32_t blocks = 0;
    for (const auto& arena : m_arenas)
        blocks += arena->GetBlockCount();
    return blocks;
}

void ParseIniText(const char* text, ZelDefaultsMap* map, bool clear)
{
    if (map == nullptr)
        return;
    if (clear)
        map->RemoveAll();
    if (text == nullptr)
        return;
    const size_t length = std::strlen(text);
    // At most one entry per line: room for them all keeps each look-up short.
    size_t lines = 1;
    for (const char* p = text;
         (p = static_cast<const char*>(std::memchr(p, '\n', length - (p - text)))) != nullptr; ++p)
        ++lines;
    const size_t entries = map->GetCount() + lines;
    if (entries > 2u * map->GetBucketCount())
        map->InitHashTable(static_cast<uint32_t>(std::min<size_t>(entries, UINT32_MAX / 2)) | 1u);
    // Room for a key and a value per line (the line's bytes, a short section name and
    // two string headers) and an entry; longer section names go on in further blocks.
    // Pages never written are never taken from the system, so room to spare is cheap.
    CQzStringArena& arena = map->NewFileArena(length + lines * kIniArenaBytesPerLine);
    // While the arena is current the map's entries share its strings.
    CQzStringArena::CScope scope(arena);
    // A large file's entries are spread over more memory than the caches hold, so each
    // look-up waits for its bucket and then for the bucket's first entry. The entries
    // go in through a queue, in the file's order: the bucket of the newest is fetched,
    // the first entry of one half-way along, and the oldest is put in, so the fetches
    // of several lines overlap.
    struct Pending {
        CQzString key, value;
        uint64_t hash = 0;
    };
    constexpr size_t kQueue = 16;
    Pending queue[kQueue];
    size_t queued = 0; // ever; the newest is queue[(queued - 1) % kQueue]
    ZelReadIniFields(
        text, length, [&](std::string_view section, std::string_view name, std::string_view text) {
            Pending& slot = queue[queued % kQueue];
            if (queued >= kQueue)
                map->SetValue(slot.key, slot.value, slot.hash);
            arena.AssignJoined(slot.key, section.data(), section.size(), ':', name.data(), name.size());
            arena.Assign(slot.value, text.data(), text.size());
            slot.hash = map->HashOf(slot.key);
            map->PrefetchBucket(slot.hash);
            ++queued;
            if (queued > kQueue / 2)
                map->PrefetchChain(queue[(queued - kQueue / 2 - 1) % kQueue].hash);
        });
    for (size_t next = queued > kQueue ? queued - kQueue : 0; next < queued; ++next) {
        const Pending& slot = queue[next % kQueue];
        map->SetValue(slot.key, slot.value, slot.hash);
    }
}

char* LoadIniResource(uint32_t id, uint32_t* length)
{
    if (length != nullptr)
        *length = 0;
    const uint8_t* data = nullptr;
    size_t size = 0;
    if (!QzPlatformFindResource("INI", id, &data, &size) || size >= UINT32_MAX)
        return nullptr;
    char* copy = static_cast<char*>(QzAlloc(size + 1));
    if (copy == nullptr)
        return nullptr;
    std::memcpy(copy, data, size);
    if (length != nullptr)
        *length = static_cast<uint32_t>(size);
    return copy;
}

CZelSettingsStore::CZelSettingsStore()
    : m_root(ZEL_DEFAULT_REGISTRY_ROOT), m_defaults(true, 17, 10), m_messages(17, 10)
{
}

void CZelSettingsStore::SetRegistryRoot(const char* root)
{
    CQzSafeLock lock(m_lock);
    m_root = root != nullptr ? root : "";
    if (root != nullptr && root[0] == '\0')
        m_root.Empty();
}

CQzString CZelSettingsStore::GetRegistryRoot()
{
    CQzSafeLock lock(m_lock);
    return CQzString(m_root.GetString());
}

void CZelSettingsStore::SetLocalIniPath(const char* path)
{
    CQzSafeLock lock(m_lock);
    m_localIni.Empty();
    if (path != nullptr)
        m_localIni = path;
}

CQzString CZelSettingsStore::GetLocalIniPath()
{
    CQzSafeLock lock(m_lock);
    return CQzString(m_localIni.GetString());
}

// ---- registry layer

bool CZelSettingsStore::ReadRegistryValue(const char* key, uint32_t* type, std::vector<uint8_t>* data)
{
    return QzRegStoreQueryValue(HKEY_CURRENT_USER, m_root.GetString(), key, type, data) == 0;
}

bool CZelSettingsStore::ReadRegistryString(const char* key, CQzString* out)
{
    uint32_t type = 0;
    std::vector<uint8_t> data;
    return ReadRegistryValue(key, &type, &data) && DecodeRegistryString(type, data, out);
}

bool CZelSettingsStore::ReadRegistryDword(const char* key, uint32_t* out)
{
    uint32_t type = 0;
    std::vector<uint8_t> data;
    return ReadRegistryValue(key, &type, &data) && DecodeRegistryDword(type, data, out);
}

bool CZelSettingsStore::WriteRegistry(const char* key, uint32_t type, const void* data, size_t size)
{
    // Delete and write in one transaction: a program killed in between keeps the old value.
    uint32_t error = QzRegStoreReplaceValue(HKEY_CURRENT_USER, m_root.GetString(), key, type, data, size);
    if (error != 0) {
        ReportRegistryFailure("Could not write a setting to the registry", key, error);
        NoteWriteFailure(key, error);
        return false;
    }
    return true;
}

void CZelSettingsStore::NoteWriteFailure(const char* key, uint32_t error)
{
    CQzSafeLock lock(m_lock);
    m_failedKey = key != nullptr ? key : "";
    m_failureReason = QzRegStoreLastErrorText();
    if (m_failureReason.empty())
        m_failureReason = "error " + std::to_string(error);
    const bool first = !m_writeFailed;
    m_writeFailed = true;
    ++m_writeFailures;
    if (first && m_writeFailureHook)
        m_writeFailureHook();
}

std::string CZelSettingsStore::LastWriteFailureReason()
{
    CQzSafeLock lock(m_lock);
    return m_writeFailures != 0 ? m_failureReason : std::string();
}

uint64_t CZelSettingsStore::WriteFailureCount()
{
    CQzSafeLock lock(m_lock);
    return m_writeFailures;
}

void CZelSettingsStore::NoteNotStored(const std::string& what, const std::string& reason)
{
    CQzSafeLock lock(m_lock);
    m_notStored.push_back(what + (reason.empty() ? std::string() : ": " + reason));
}

std::vector<std::string> CZelSettingsStore::TakeNotStored()
{
    CQzSafeLock lock(m_lock);
    std::vector<std::string> taken;
    taken.swap(m_notStored);
    return taken;
}

std::string CZelSettingsStore::TakeRecoveryNotice()
{
    CQzSafeLock lock(m_lock);
    std::string notice;
    notice.swap(m_recoveryNotice);
    if (notice.empty())
        return notice;
    // Read now: at the start, when the notice was made, the defaults were not loaded yet.
    CQzString prefix;
    GetString(&prefix, "ui_messages:SettingsRecovered", "");
    return prefix.GetString() + notice;
}

void CZelSettingsStore::SetWriteFailureHook(std::function<void()> hook)
{
    CQzSafeLock lock(m_lock);
    m_writeFailureHook = std::move(hook);
}

bool CZelSettingsStore::TakeWriteFailure(std::string* key, std::string* reason)
{
    CQzSafeLock lock(m_lock);
    if (!m_writeFailed)
        return false;
    m_writeFailed = false;
    *key = m_failedKey;
    *reason = m_failureReason;
    return true;
}

bool CZelSettingsStore::WriteRegistryString(const char* key, const char* value)
{
    return WriteRegistry(key, REG_SZ, value, std::strlen(value) + 1);
}

bool CZelSettingsStore::WriteRegistryDword(const char* key, uint32_t value)
{
    const uint8_t bytes[4] = {static_cast<uint8_t>(value), static_cast<uint8_t>(value >> 8),
                              static_cast<uint8_t>(value >> 16), static_cast<uint8_t>(value >> 24)};
    return WriteRegistry(key, REG_DWORD, bytes, sizeof(bytes));
}

bool CZelSettingsStore::ReadRegistryPages(
    const char* prefix, size_t pageSize, const std::function<bool(const std::vector<QzRegValue>& page)>& each)
{
    std::string after = prefix != nullptr ? prefix : "";
    std::vector<QzRegValue> page;
    for (;;) {
        {
            CQzSafeLock lock(m_lock);
            if (QzRegStoreReadValuePage(HKEY_CURRENT_USER, m_root.GetString(),
                                        prefix != nullptr ? prefix : "", after, pageSize, &page) != 0)
                return false;
        }
        if (page.empty() || !each(page) || page.size() < pageSize)
            return true;
        after = page.back().name;
    }
}

bool CZelSettingsStore::WriteRegistryValues(const std::vector<QzRegValue>& values)
{
    CQzSafeLock lock(m_lock);
    const uint32_t error = QzRegStoreSetValues(HKEY_CURRENT_USER, m_root.GetString(), values);
    if (error != 0) {
        const char* key = values.empty() ? "" : values.front().name.c_str();
        ReportRegistryFailure("Could not write settings to the registry", key, error);
        NoteWriteFailure(key, error);
        return false;
    }
    return true;
}

bool CZelSettingsStore::DeleteRegistryValues(const std::vector<std::string>& names)
{
    CQzSafeLock lock(m_lock);
    const uint32_t error = QzRegStoreDeleteValues(HKEY_CURRENT_USER, m_root.GetString(), names);
    if (error != 0) {
        const char* key = names.empty() ? "" : names.front().c_str();
        ReportRegistryFailure("Could not delete settings from the registry", key, error);
        NoteWriteFailure(key, error);
        return false;
    }
    return true;
}

int64_t CZelSettingsStore::DeleteRegistryPrefix(const char* prefix, size_t limit)
{
    CQzSafeLock lock(m_lock);
    size_t deleted = 0;
    const uint32_t error =
        QzRegStoreDeleteValuePrefix(HKEY_CURRENT_USER, m_root.GetString(), prefix, limit, &deleted);
    if (error != 0) {
        ReportRegistryFailure("Could not delete settings from the registry", prefix, error);
        NoteWriteFailure(prefix, error);
        return -1;
    }
    return static_cast<int64_t>(deleted);
}

QzRegValue CZelSettingsStore::MakeText(std::string name, const std::string& text)
{
    QzRegValue value;
    value.name = std::move(name);
    value.type = REG_SZ;
    // As a text is written: up to its first zero byte, with one after it.
    const size_t length = std::strlen(text.c_str());
    value.data.assign(text.begin(), text.begin() + static_cast<std::ptrdiff_t>(length));
    value.data.push_back(0);
    return value;
}

QzRegValue CZelSettingsStore::MakeNumber(std::string name, uint32_t number)
{
    QzRegValue value;
    value.name = std::move(name);
    value.type = REG_DWORD;
    value.data = {static_cast<uint8_t>(number), static_cast<uint8_t>(number >> 8),
                  static_cast<uint8_t>(number >> 16), static_cast<uint8_t>(number >> 24)};
    return value;
}

bool CZelSettingsStore::DecodeText(uint32_t type, const std::vector<uint8_t>& data, CQzString* out)
{
    return DecodeRegistryString(type, data, out);
}

bool CZelSettingsStore::DecodeNumber(uint32_t type, const std::vector<uint8_t>& data, uint32_t* out)
{
    return DecodeRegistryDword(type, data, out);
}

void CZelSettingsStore::DeleteRegistryValue(const char* key)
{
    QzRegStoreDeleteValue(HKEY_CURRENT_USER, m_root.GetString(), key);
}

// ---- reads and writes

CZelSettingsReads::CZelSettingsReads(CZelSettingsStore& store)
    : m_lock(store.GetLock()), m_session(QzRegStoreBeginReads() == 0)
{
}

CZelSettingsReads::~CZelSettingsReads()
{
    if (m_session)
        QzRegStoreEndReads();
}

void CZelSettingsStore::GetString(CQzString* out, const char* key, const char* defaultText)
{
    CQzSafeLock lock(m_lock);
    CQzString result(defaultText != nullptr ? defaultText : "");
    if (key != nullptr && !ReadRegistryString(key, &result)) {
        // A block of its own: a string's share count belongs to one thread, and the
        // caller's may not be the one that stored the value.
        if (const char* text = FindDefault(key))
            result = CQzString(text);
    }
    *out = result;
}

uint32_t CZelSettingsStore::GetInt(const char* key, uint32_t defaultValue)
{
    CQzSafeLock lock(m_lock);
    if (key == nullptr)
        return defaultValue;
    uint32_t value = defaultValue;
    if (ReadRegistryDword(key, &value))
        return value;
    if (const char* text = FindDefault(key))
        return ParseDefaultNumber(text);
    return defaultValue;
}

int32_t CZelSettingsStore::GetCheckedInt(const char* key, int32_t defaultValue)
{
    CQzSafeLock lock(m_lock);
    if (key == nullptr)
        return defaultValue;
    uint32_t type = REG_NONE;
    std::vector<uint8_t> data;
    const bool stored = ReadRegistryValue(key, &type, &data);
    const char* const defaultText = FindDefault(key);
    uint32_t number = 0;
    if (!(stored && DecodeRegistryDword(type, data, &number))) {
        if (defaultText == nullptr)
            return defaultValue; // set nowhere
        number = ParseDefaultNumber(defaultText);
    }
    if (number != 0)
        return static_cast<int32_t>(number);
    CQzString text;
    if (!(stored && DecodeRegistryString(type, data, &text)) && defaultText != nullptr)
        text = CQzString(defaultText);
    int32_t signedValue = 0;
    uint32_t unsignedValue = 0;
    CQzNumeric parsed(text);
    const bool isNumber = text.IsEmpty() || parsed.GetLong(signedValue) || parsed.GetULong(unsignedValue);
    return isNumber ? 0 : defaultValue;
}

bool CZelSettingsStore::SetString(const char* key, const char* value, bool toDefaults)
{
    if (key == nullptr)
        return false;
    if (value == nullptr)
        value = "";
    CQzSafeLock lock(m_lock);
    // A value stored nowhere must differ from the one being written.
    CQzString current;
    GetString(&current, key, value[0] != '\0' ? "" : "foobar");
    if (std::strcmp(current.GetString(), value) == 0)
        return true;
    if (toDefaults) {
        m_defaults.SetValue(CQzString(key), CQzString(value));
        return true;
    }
    return WriteRegistryString(key, value);
}

bool CZelSettingsStore::SetInt(const char* key, uint32_t value, bool toDefaults)
{
    if (key == nullptr)
        return false;
    CQzSafeLock lock(m_lock);
    uint32_t current = GetInt(key, value != 0 ? 0u : 0xFFFFFFFFu);
    if (current == value)
        return true;
    if (toDefaults) {
        m_defaults.SetValue(CQzString(key), CQzString(value));
        return true;
    }
    return WriteRegistryDword(key, value);
}

bool CZelSettingsStore::Delete(const char* key)
{
    if (key == nullptr)
        return false;
    CQzSafeLock lock(m_lock);
    const uint32_t error = QzRegStoreDeleteValue(HKEY_CURRENT_USER, m_root.GetString(), key);
    // A value that was not there is deleted as asked.
    if (error != 0 && error != QZ_ERROR_FILE_NOT_FOUND)
        NoteWriteFailure(key, error);
    return error == 0;
}

// ---- defaults

void CZelSettingsStore::LoadDefaults(bool fromResource)
{
    CQzSafeLock lock(m_lock);
    if (fromResource) {
        // The resource's text was read into the built-in table at build time; what was
        // laid over it goes.
        m_defaults.RemoveAll();
        m_builtInDefaults = true;
        LoadDefaults(false);
        return;
    }
    if (m_localIni.IsEmpty())
        return;
    // Read without a stream, whose locale set-up cost the start more than the read. One
    // byte past the limit tells a file over it, which is not used.
    uint8_t* data = nullptr;
    uint32_t size = 0;
    if (!QzReadFile(m_localIni, &data, &size, kMaxLocalIniBytes + 1))
        return;
    const TQzOwnedBlock<char> text(reinterpret_cast<char*>(data)); // zero-terminated
    if (size == 0 || size > kMaxLocalIniBytes)
        return;
    ParseIniText(text.get(), &m_defaults, false);
}

const char* CZelSettingsStore::FindDefault(const char* key)
{
    CQzSafeLock lock(m_lock);
    // Most starts have nothing laid over the built-in defaults: no key to build then.
    if (m_defaults.GetCount() != 0) {
        if (const auto* entry = m_defaults.GetAssocAt(CQzString(key)))
            return entry->value.GetString();
    }
    if (!m_builtInDefaults)
        return nullptr;
    const size_t row = ZelFindBuiltInDefault(key);
    return row != g_ZelBuiltInDefaultCount ? ZelBuiltInDefaultValue(row) : nullptr;
}

bool CZelSettingsStore::DefaultsHaveSection(const char* section)
{
    if (section == nullptr || section[0] == '\0')
        return false;
    CQzSafeLock lock(m_lock);
    if (m_builtInDefaults && ZelBuiltInDefaultsHaveSection(section))
        return true;
    const size_t length = std::strlen(section);
    for (const auto& entry : m_defaults) {
        const CQzString& key = entry.key;
        if (key.GetLength() > length && key.GetString()[length] == ':' &&
            strncasecmp(key.GetString(), section, length) == 0)
            return true;
    }
    return false;
}

// ---- start-up passes

bool CZelSettingsStore::CheckIniVersion(const IniCheckHooks& hooks)
{
    CQzSafeLock lock(m_lock);
    // Opening the store may have found its file unreadable and moved it aside.
    QzRegStoreOpenKey(HKEY_CURRENT_USER, "");
    const QzRegRecovery recovery = QzRegStoreTakeRecovery();
    const bool recovered = recovery.values != 0 || recovery.keys != 0;
    if (!recovery.aside.empty()) {
        QzReportError(
            true, kPlatformErrorBase + QZ_ERROR_BADDB,
            recovered ? "The settings file could not be fully read; what could be read was recovered"
                      : "The settings file could not be read; it was moved aside and new settings are used",
            6, nullptr, recovery.aside.c_str(), 0);
        m_recoveryNotice = (recovered ? std::to_string(recovery.values) + " settings recovered" +
                                            (recovery.partial ? ", the rest lost" : ", none lost")
                                      : "nothing could be recovered") +
                           " (" + recovery.reason + "); the damaged file is kept as " + recovery.aside;
    }
    // The upgrade, its mark and (when it ran) the clean's mark are one transaction: a
    // start that dies half-way repeats the upgrade, and none ends with the upgrade done
    // but the clean still due, which would delete the values just moved.
    bool batched = BeginStartUpBatch();
    // Recovered settings are this user's: a clean mark lost with the damage must not make
    // this start wipe them.
    if (recovered && GetInt("general:CleanedRegistryAtPrivateBuildNumber", 0) == 0)
        SetInt("general:CleanedRegistryAtPrivateBuildNumber", kZelPrivateBuildNumber, false);
    bool upgradedNow = UpgradeRegistry();
    if (upgradedNow)
        SetInt("general:CleanedRegistryAtPrivateBuildNumber", kZelPrivateBuildNumber, false);
    if (batched)
        EndStartUpBatch();
    LoadDefaults(true);
    if (GetInt("general:PrivateBuildNumber", 0) != kZelPrivateBuildNumber) {
        if (hooks.createMutex)
            hooks.createMutex();
        CQzString path = m_localIni;
        CQzString text =
            "Your local INI file \"" + path +
            "\" is out of date.\r\nPlease remove this file or update to the latest INI file before "
            "continuing.\r\n\r\nWould you like to have this INI file automatically removed?";
        if (!hooks.ask || !hooks.ask(text, CQzString("Tolvane Kestrun INI file out of date")))
            return false;
        if (!path.IsEmpty()) {
            chmod(path.GetString(), S_IRUSR | S_IWUSR);
            unlink(path.GetString());
        }
        LoadDefaults(true);
        if (GetInt("general:PrivateBuildNumber", 0) != kZelPrivateBuildNumber) {
            if (hooks.showError)
                hooks.showError("Could not remove INI file \"" + path + "\".",
                                CQzString("Tolvane Kestrun INI file error"));
            return false;
        }
    }
    // Values the upgrade has just moved are this user's settings: they are not cleaned
    // away in the same start (the clean was marked done with the upgrade).
    if (upgradedNow)
        return true;
    // The clean and both marks are one transaction too: a start that dies during the
    // clean finds it still due and runs it whole.
    batched = BeginStartUpBatch();
    if (GetInt("general:CleanedRegistryAtPrivateBuildNumber", 0) <
        GetInt("general:CleanRegistryPrivateBuildNumber", 0)) {
        CleanRegistry();
        // The upgrade was done in an earlier start; its mark must survive the clean, or
        // the next start would move the machine's old values over the user's again.
        SetInt("general:UpgradedRegistryAtPrivateBuildNumber", kZelPrivateBuildNumber, false);
        SetInt("general:CleanedRegistryAtPrivateBuildNumber", kZelPrivateBuildNumber, false);
    }
    if (batched)
        EndStartUpBatch();
    return true;
}

bool CZelSettingsStore::BeginStartUpBatch()
{
    // Not durable: after a power loss a start finds the decision undone and makes it again,
    // as after a death before the commit; no start waits for the disk.
    uint32_t error = QzRegStoreBeginBatch(false);
    if (error != 0) {
        // Unbatched, each change still lands whole; only the grouping is lost.
        ReportRegistryFailure("Could not start a transaction of the registry", m_root.GetString(), error);
        return false;
    }
    return true;
}

void CZelSettingsStore::EndStartUpBatch()
{
    uint32_t error = QzRegStoreEndBatch(true);
    if (error != 0)
        ReportRegistryFailure("Could not save the settings' start-up changes", m_root.GetString(), error);
}

bool CZelSettingsStore::CleanRegistry()
{
    CQzSafeLock lock(m_lock);
    if (m_root.IsEmpty())
        return false;
    std::vector<QzRegValueInfo> values;
    uint32_t error = QzRegStoreEnumValues(HKEY_CURRENT_USER, m_root.GetString(), &values);
    if (error == 2)
        return true;
    if (error != 0) {
        ReportRegistryFailure("Could not list the settings in the registry", m_root.GetString(), error);
        return false;
    }
    bool ok = true;
    for (const QzRegValueInfo& value : values) {
        error = QzRegStoreDeleteValue(HKEY_CURRENT_USER, m_root.GetString(), value.name);
        if (error != 0 && error != 2) {
            ReportRegistryFailure("Could not delete a setting from the registry", value.name.c_str(), error);
            ok = false;
        }
    }
    m_messages.RemoveAll();
    return ok;
}

bool CZelSettingsStore::UpgradeRegistry()
{
    CQzSafeLock lock(m_lock);
    if (GetInt("general:UpgradedRegistryAtPrivateBuildNumber", 0) >= kZelPrivateBuildNumber)
        return false;
    // The machine's values under the same root become the user's.
    std::vector<QzRegValueInfo> values;
    if (!m_root.IsEmpty() && QzRegStoreEnumValues(HKEY_LOCAL_MACHINE, m_root.GetString(), &values) == 0) {
        for (const QzRegValueInfo& value : values) {
            if (value.type != REG_SZ && value.type != REG_BINARY && value.type != REG_DWORD)
                continue;
            uint32_t type = 0;
            std::vector<uint8_t> data;
            if (QzRegStoreQueryValue(HKEY_LOCAL_MACHINE, m_root.GetString(), value.name, &type, &data) != 0 ||
                type != value.type)
                continue;
            if (type == REG_DWORD && data.size() != 4)
                continue;
            if (type == REG_SZ && (data.empty() || data.back() != 0))
                data.push_back(0);
            if (WriteRegistry(value.name.c_str(), type, data.data(), data.size()))
                QzRegStoreDeleteValue(HKEY_LOCAL_MACHINE, m_root.GetString(),
                                      value.name); // refused when read-only
        }
    }
    ApplyRenameTable();
    SetInt("general:UpgradedRegistryAtPrivateBuildNumber", kZelPrivateBuildNumber, false);
    return true;
}

void CZelSettingsStore::ApplyRenameTable()
{
    enum Kind { MoveDword = 1, MoveString = 2, MoveBinary = 3, DeleteOld = 4, CopyDword = 5 };
    struct Row {
        Kind kind;
        CQzString from;
        CQzString to;
    };
    std::vector<Row> rows;
    auto perAccount = [&rows](Kind kind, const char* from, const char* to) {
        for (int n = 0; n <= 10; ++n) {
            CQzString suffix;
            if (n != 0)
                suffix = static_cast<int32_t>(n);
            rows.push_back(
                {kind, CQzString(from) + suffix, to != nullptr ? CQzString(to) + suffix : CQzString()});
        }
    };
    perAccount(MoveString, "general:RegistrationServer", "general:ProxyServer");
    rows.push_back({CopyDword, "settings:AudioDeviceID", "settings:SpeakerAudioDeviceID"});
    rows.push_back({MoveDword, "settings:AudioDeviceID", "settings:MicrophoneAudioDeviceID"});
    perAccount(MoveDword, "general:RegistrationServerEnabled", "general:ProxyServerEnabled");
    perAccount(DeleteOld, "general:RegistrationServerPort", nullptr);
    perAccount(DeleteOld, "general:UseInternalIP", nullptr);

    for (const Row& row : rows) {
        const char* from = row.from.GetString();
        const char* to = row.to.GetString();
        bool written = false;
        switch (row.kind) {
        case MoveDword:
        case CopyDword: {
            uint32_t value = 0;
            if (!ReadRegistryDword(from, &value))
                continue;
            written = WriteRegistryDword(to, value);
            break;
        }
        case MoveString: {
            CQzString value;
            if (!ReadRegistryString(from, &value))
                continue;
            written = WriteRegistryString(to, value.GetString());
            break;
        }
        case MoveBinary: {
            uint32_t type = 0;
            std::vector<uint8_t> data;
            if (QzRegStoreQueryValue(HKEY_CURRENT_USER, m_root.GetString(), from, &type, &data) != 0 ||
                type != REG_BINARY || data.empty())
                continue;
            written = WriteRegistry(to, REG_BINARY, data.data(), data.size());
            break;
        }
        case DeleteOld:
            written = true;
            break;
        }
        // The old value goes only once its new home holds it.
        if (written && row.kind != CopyDword)
            DeleteRegistryValue(from);
    }
}

// ---- enciphered values

namespace
{

constexpr uint32_t kSecretBlock = 1024;

} // namespace

bool CZelSettingsStore::WriteEncrypted(const char* key, const char* text, bool keepPlain)
{
    if (key == nullptr)
        return false;
    if (text == nullptr)
        text = "";
    CQzSafeLock lock(m_lock);
    if (keepPlain)
        return SetString(key, text, true);
    CQzString phrase;
    GetString(&phrase, ZEL_SECRET_PHRASE_KEY, ZEL_SECRET_PHRASE_DEFAULT);
    uint8_t plain[kSecretBlock] = {};
    std::memcpy(plain, text, strnlen(text, kSecretBlock - 1));
    CQzMemoryStream* sink = new CQzMemoryStream(kSecretBlock);
    CQzDES* cipher = new CQzDES();
    uint32_t done = 0;
    bool ok = cipher->InitEncrypt(phrase.GetString(), sink, 3, 3) &&
              cipher->Write(plain, kSecretBlock, &done) && done == kSecretBlock && cipher->Flush();
    std::memset(plain, 0, sizeof(plain));
    cipher->Release();
    if (ok)
        ok = WriteRegistry(key, REG_BINARY, sink->GetBuffer(), sink->GetSize());
    sink->Release();
    return ok;
}

void CZelSettingsStore::ReadEncrypted(CQzString* out, const char* key, const char* defaultText)
{
    CQzSafeLock lock(m_lock);
    *out = CQzString(defaultText != nullptr ? defaultText : "");
    if (key == nullptr)
        return;
    uint32_t type = 0;
    std::vector<uint8_t> data;
    bool found = QzRegStoreQueryValue(HKEY_CURRENT_USER, m_root.GetString(), key, &type, &data) == 0 &&
                 type == REG_BINARY && !data.empty() && data.size() < UINT32_MAX;
    char plain[kSecretBlock + 1] = {};
    if (found) {
        CQzString phrase;
        GetString(&phrase, ZEL_SECRET_PHRASE_KEY, ZEL_SECRET_PHRASE_DEFAULT);
        CQzMemoryStream* source = new CQzMemoryStream(kSecretBlock);
        CQzDES* cipher = new CQzDES();
        uint32_t written = 0, done = 0;
        if (source->Write(data.data(), static_cast<uint32_t>(data.size()), &written) &&
            cipher->InitDecrypt(phrase.GetString(), source, 3, 3))
            cipher->Read(plain, kSecretBlock, &done);
        cipher->Release();
        source->Release();
        std::memset(data.data(), 0, data.size());
    }
    if (plain[0] != '\0') {
        *out = plain;
        std::memset(plain, 0, sizeof(plain));
    }
    // Nothing enciphered (and no default): the plain setting of the same name.
    if (out->IsEmpty())
        GetString(out, key, "");
}

bool CZelSettingsStore::ClearSecret(const char* key)
{
    if (key == nullptr)
        return false;
    CQzSafeLock lock(m_lock);
    uint32_t error = QzRegStoreDeleteValue(HKEY_CURRENT_USER, m_root.GetString(), key);
    if (error != 0 && error != 2) {
        ReportRegistryFailure("Could not delete a setting from the registry", key, error);
        return false;
    }
    CQzString left;
    GetString(&left, key, "");
    if (left.IsEmpty())
        return true;
    left.Empty();
    return WriteRegistryString(key, "");
}

// ---- message texts and helpers

void CZelSettingsStore::GetUIMessageText(CQzString* out, uint32_t id)
{
    CQzSafeLock lock(m_lock);
    auto* cached = m_messages.GetAssocAt(id);
    if (cached != nullptr) {
        *out = cached->value;
        return;
    }
    const char* key = ZelUIMessageKey(id);
    if (key == nullptr) {
        out->Empty();
        return;
    }
    CQzString text;
    GetString(&text, key, "");
    m_messages.SetValue(id, text);
    *out = text;
}

ZelWindowRect CZelSettingsStore::GetWindowRect(const char* name)
{
    CQzSafeLock lock(m_lock);
    CQzString base(name != nullptr ? name : "");
    ZelWindowRect rect;
    rect.x = static_cast<int32_t>(GetInt((base + ":x").GetString(), 0));
    rect.y = static_cast<int32_t>(GetInt((base + ":y").GetString(), 0));
    rect.width = static_cast<int32_t>(GetInt((base + ":width").GetString(), 0));
    rect.height = static_cast<int32_t>(GetInt((base + ":height").GetString(), 0));
    return rect;
}

void CZelSettingsStore::SetWindowRect(const char* name, const ZelWindowRect& rect, bool toDefaults)
{
    CQzSafeLock lock(m_lock);
    CQzString base(name != nullptr ? name : "");
    SetInt((base + ":x").GetString(), static_cast<uint32_t>(rect.x), toDefaults);
    SetInt((base + ":y").GetString(), static_cast<uint32_t>(rect.y), toDefaults);
    SetInt((base + ":width").GetString(), static_cast<uint32_t>(rect.width), toDefaults);
    SetInt((base + ":height").GetString(), static_cast<uint32_t>(rect.height), toDefaults);
}

uint32_t CZelSettingsStore::GetColor(const char* name)
{
    CQzSafeLock lock(m_lock);
    CQzString base(name != nullptr ? name : "");
    uint32_t r = GetInt((base + ":r").GetString(), 0xFFFFFFFFu) & 0xFF;
    uint32_t g = GetInt((base + ":g").GetString(), 0xFFFFFFFFu) & 0xFF;
    uint32_t b = GetInt((base + ":b").GetString(), 0xFFFFFFFFu) & 0xFF;
    return r | g << 8 | b << 16;
}
