/*
 * Keeps the phone book in the settings store as numbered slots counted from 1, each slot a set of
 * "address_book:" keys named by field plus slot number. It also reads and writes the import
 * options as global settings. Loading and counting walk the slots upward under the store's lock
 * and stop at the first slot without a ProxyID, so a gap hides every later slot. Writing runs
 * under the same lock, inside a registry batch when one can be begun.
 */
#include "ui/ZelPhoneBookStore.h"

#include <string>

#include "QzUtils/CQzLock.h"
#include "app/ZelSettings.h"
#include "platform/registry/QzRegistryStore.h"

namespace
{

// Key("Type", 12) gives "address_book:Type12".
std::string Key(const char* name, uint32_t n)
{
    return std::string("address_book:") + name + std::to_string(n);
}

// A slot exists when its ProxyID is stored. A missing key returns each default, 0 and 1, which
// differ; a stored value, say 2, comes back from both reads.
bool Stored(CZelSettingsStore& store, uint32_t n)
{
    const std::string key = Key("ProxyID", n);
    return store.GetInt(key.c_str(), 0) == store.GetInt(key.c_str(), 1);
}

std::string Text(CZelSettingsStore& store, const char* name, uint32_t n)
{
    CQzString value;
    store.GetString(&value, Key(name, n).c_str(), "");
    return value.GetString();
}

} // namespace

// Stored slots 1, 2 and 4 give 2, because counting ends at the missing slot 3.
uint32_t ZelPhoneBookStoredCount(CZelSettingsStore& store)
{
    CQzSafeLock lock(store.GetLock());
    uint32_t count = 0;
    while (Stored(store, count + 1))
        ++count;
    return count;
}

std::vector<ZelPhoneBookEntry> ZelLoadPhoneBook(CZelSettingsStore& store)
{
    CQzSafeLock lock(store.GetLock());
    std::vector<ZelPhoneBookEntry> entries;
    for (uint32_t n = 1; Stored(store, n); ++n) {
        ZelPhoneBookEntry entry;
        entry.proxyId = store.GetInt(Key("ProxyID", n).c_str(), 0);
        entry.name = Text(store, "CallerIDName", n);
        entry.url = Text(store, "CallerIDSIPURL", n);
        entry.type = store.GetInt(Key("Type", n).c_str(), ZelPhoneWork);
        entry.speedDial = Text(store, "SpeedDial", n);
        entries.push_back(std::move(entry));
    }
    return entries;
}

bool ZelStorePhoneBookEntries(CZelSettingsStore& store, uint32_t first, const ZelPhoneBookEntry* entries,
                              size_t count)
{
    // The store's lock before the transaction: a thread holding the lock may be waiting
    // for the registry, which waits for this transaction's end.
    CQzSafeLock lock(store.GetLock());
    // When no batch can be begun, the writes go straight to the store and no batch end is called.
    const bool batched = QzRegStoreBeginBatch() == 0;
    bool ok = true;
    // The first failed write ends the loop, and the short-circuit chain skips the rest of that
    // slot. ProxyID is written last, so a new slot counts as stored only once its other values are
    // set.
    for (size_t i = 0; i < count && ok; ++i) {
        const uint32_t n = first + static_cast<uint32_t>(i);
        const ZelPhoneBookEntry& entry = entries[i];
        ok = store.SetString(Key("CallerIDName", n).c_str(), entry.name.c_str(), false) &&
             store.SetString(Key("CallerIDSIPURL", n).c_str(), entry.url.c_str(), false) &&
             store.SetInt(Key("Type", n).c_str(), entry.type, false) &&
             store.SetString(Key("SpeedDial", n).c_str(), entry.speedDial.c_str(), false) &&
             store.SetInt(Key("ProxyID", n).c_str(), entry.proxyId, false);
    }
    if (batched && QzRegStoreEndBatch(true) != 0)
        ok = false;
    return ok;
}

ZelImportOptions ZelLoadImportOptions()
{
    ZelImportOptions options;
    CQzString text;
    GetSettingString(&text, "import_options:ImportPrefix", "");
    options.prefix = text.GetString();
    GetSettingString(&text, "import_options:ImportPostfix", "");
    options.postfix = text.GetString();
    options.nameOrder = GetSettingInt("import_options:ImportOptionsNameOrder", ZelNameFirstLast);
    return options;
}

void ZelStoreImportOptions(const ZelImportOptions& options)
{
    // Prefix and postfix are stored trimmed, and loading returns them as stored.
    SetSettingString("import_options:ImportPrefix", ZelTrimBlanks(options.prefix).c_str(), false);
    SetSettingString("import_options:ImportPostfix", ZelTrimBlanks(options.postfix).c_str(), false);
    SetSettingInt("import_options:ImportOptionsNameOrder", options.nameOrder, false);
}
