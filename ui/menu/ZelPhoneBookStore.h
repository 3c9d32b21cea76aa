#pragma once
// The phone book kept in the settings, section "address_book". Each entry is one binary
// value "Entry" + its number in ten digits: the numbers rise in the book's order and never
// move, so deleting or changing an entry touches its own value alone; "Format" (2) marks
// the form. The form before (still read, and turned into this one when it is first read):
// five values per entry numbered by place from 1, ProxyID<N> (number), CallerIDName<N>,
// CallerIDSIPURL<N> (texts), Type<N> (number) and SpeedDial<N> (text); the first N
// without a proxy id ends that list. And the import's options:
// "import_options:ImportPrefix", "import_options:ImportPostfix",
// "import_options:ImportOptionsNameOrder".
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "app/CZelSettingsStore.h"
#include "ui/menu/ZelPhoneBookCsv.h"

// The most entries the phone book holds: imports stop there.
inline constexpr uint32_t kZelPhoneBookMaxEntries = 500000;
// The highest entry number; past it a save numbers the book anew.
inline constexpr uint32_t kZelPhoneBookMaxNumber = 999999999;

// The book as the settings hold it.
struct ZelStoredBook {
    std::vector<ZelPhoneBookEntry> entries; // in the book's order
    std::vector<uint32_t> numbers;          // each entry's number
    bool oldForm = false;                   // kept in the form before
};

// The stored entries (at most kZelPhoneBookMaxEntries), read a page of the registry at a
// time (each page one look at the file, no setting held for longer); a set stop ends the
// reading between pages with what was read so far.
ZelStoredBook ZelReadStoredBook(CZelSettingsStore& store, const std::atomic<bool>* stop = nullptr);
std::vector<ZelPhoneBookEntry> ZelLoadPhoneBook(CZelSettingsStore& store,
                                                const std::atomic<bool>* stop = nullptr);

// Turns a book read in the form before into the one in use, in steps of one transaction
// each (a stop is looked at between them): the entries are written, then the mark, which
// makes them the book, then the old values are removed. True once the mark is written; the
// book's numbers are then 1, 2, ... in its order.
bool ZelConvertStoredBook(CZelSettingsStore& store, const ZelStoredBook& book, const std::atomic<bool>* stop);
// Removes what is left of the form before beside a book in the one in use (a conversion
// stopped after its mark), in steps; false when stopped or refused.
bool ZelRemoveOldBookForm(CZelSettingsStore& store, const std::atomic<bool>* stop);

// The highest number an entry is stored under (0: none).
uint32_t ZelPhoneBookStoredCount(CZelSettingsStore& store);

// Writes entries under the numbers first, first + 1, ... (in the form the settings hold the
// book in) in one registry transaction, holding the store's lock (other threads' settings
// wait for it: keep the count small). False when the registry refused: then none of them
// is written.
bool ZelStorePhoneBookEntries(CZelSettingsStore& store, uint32_t first, const ZelPhoneBookEntry* entries,
                              size_t count);

// A save of the book's changes, in one transaction (all or none): the numbers whose
// entries went, then the entries written under their numbers. fromOldForm: the book was
// still in the form before: every value of that form goes and the mark is written.
bool ZelStorePhoneBookChanges(CZelSettingsStore& store, const std::vector<uint32_t>& deleted,
                              const std::vector<std::pair<uint32_t, ZelPhoneBookEntry>>& written,
                              bool fromOldForm);

// An entry's stored bytes and back (false for bytes that are not one).
std::vector<uint8_t> ZelEncodeBookEntry(const ZelPhoneBookEntry& entry);
bool ZelDecodeBookEntry(const std::vector<uint8_t>& bytes, ZelPhoneBookEntry* entry);

ZelImportOptions ZelLoadImportOptions();
// The prefix and postfix are kept without surrounding blanks.
void ZelStoreImportOptions(const ZelImportOptions& options);
