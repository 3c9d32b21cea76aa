#pragma once
// The phone book kept in the settings: section "address_book", entry N (from 1) under
// ProxyID<N> (number), CallerIDName<N>, CallerIDSIPURL<N> (texts), Type<N> (number) and
// SpeedDial<N> (text); the first N without a proxy id ends the list. And the import's
// options: "import_options:ImportPrefix", "import_options:ImportPostfix",
// "import_options:ImportOptionsNameOrder".
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "app/CZelSettingsStore.h"
#include "ui/menu/ZelPhoneBookCsv.h"

// The most entries the phone book holds: imports stop there.
inline constexpr uint32_t kZelPhoneBookMaxEntries = 500000;

// How many entries are stored.
uint32_t ZelPhoneBookStoredCount(CZelSettingsStore& store);
// The stored entries (at most kZelPhoneBookMaxEntries), read a page of the registry at a
// time in name order (each page one look at the file, no setting held for longer); a set
// stop ends the reading between pages with what was read so far.
std::vector<ZelPhoneBookEntry> ZelLoadPhoneBook(CZelSettingsStore& store,
                                                const std::atomic<bool>* stop = nullptr);

// Writes entries as entries first, first + 1, ... in one registry transaction, holding the
// store's lock (other threads' settings wait for it: keep the count small). False when the
// registry refused: then none of them is written.
bool ZelStorePhoneBookEntries(CZelSettingsStore& store, uint32_t first, const ZelPhoneBookEntry* entries,
                              size_t count);

ZelImportOptions ZelLoadImportOptions();
// The prefix and postfix are kept without surrounding blanks.
void ZelStoreImportOptions(const ZelImportOptions& options);
