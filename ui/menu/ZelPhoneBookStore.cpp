/*
 * Reads and writes the phone book and the import options in the settings store, in either of two
 * stored forms. ZelReadStoredBook picks the form: the marked form (one binary value per entry
 * under "Entry" plus ten digits) is read by ReadInUse, and the form before (five values per entry)
 * by LoadOldForm. Writes go through ZelStorePhoneBookEntries and ZelStorePhoneBookChanges, which
 * hold the store's lock and choose the form with InUse and Marked. ZelConvertStoredBook and
 * ZelRemoveOldBookForm move an old-form book to the marked form in registry steps, checking an
 * optional stop flag between them.
 */
#include "ui/menu/ZelPhoneBookStore.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <strings.h>

#include "QzUtils/CQzLock.h"
#include "app/ZelSettings.h"
#include "platform/registry/QzRegistryStore.h"

namespace
{

std::string Key(const char* name, uint32_t n)
{
    // Key("Type", 3) gives "address_book:Type3": the number has no padding, unlike the names made
    // by EntryName.
    return std::string("address_book:") + name + std::to_string(n);
}

bool Stored(CZelSettingsStore& store, uint32_t n)
{
    const std::string key = Key("ProxyID", n);
    // Reading with two different defaults tells whether the value exists: only a stored value
    // comes back the same both times.
    return store.GetInt(key.c_str(), 0) == store.GetInt(key.c_str(), 1);
}

std::string Text(CZelSettingsStore& store, const char* name, uint32_t n)
{
    CQzString value;
    store.GetString(&value, Key(name, n).c_str(), "");
    return value.GetString();
}

} // namespace

namespace
{

// One key at a time, for a book the defaults give entries of.
std::vector<ZelPhoneBookEntry> LoadByKeys(CZelSettingsStore& store)
{
    CQzSafeLock lock(store.GetLock());
    std::vector<ZelPhoneBookEntry> entries;
    // Stops at the first N with no ProxyID value, so a gap ends the list just as it does in
    // LoadOldForm.
    for (uint32_t n = 1; n <= kZelPhoneBookMaxEntries && Stored(store, n); ++n) {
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

enum class EField { ProxyId, Name, Url, Type, SpeedDial };

struct FieldName {
    const char* name;
    EField field;
};
constexpr FieldName kFields[] = {
    {"ProxyID", EField::ProxyId}, {"CallerIDName", EField::Name},   {"CallerIDSIPURL", EField::Url},
    {"Type", EField::Type},       {"SpeedDial", EField::SpeedDial},
};

// An entry as its values come, in any order.
struct Partial {
    bool stored = false; // a number under ProxyID
    ZelPhoneBookEntry entry;
};

// "CallerIDName12" after the section: the field and N, written as the keys are written
// (N from 1, no leading zero); false for any other name.
bool ParseName(std::string_view rest, EField* field, uint32_t* n)
{
    const size_t digits = rest.find_first_of("0123456789");
    // The name must have a word before its digits, no leading zero and at most 7 digits, so n
    // stays far below the overflow of uint32_t; the caller then rejects any n above
    // kZelPhoneBookMaxEntries.
    if (digits == std::string_view::npos || digits == 0 || rest[digits] == '0' || rest.size() - digits > 7)
        return false;
    const std::string_view word = rest.substr(0, digits);
    uint32_t number = 0;
    for (const char c : rest.substr(digits)) {
        if (c < '0' || c > '9')
            return false;
        number = number * 10 + static_cast<uint32_t>(c - '0');
    }
    // The word is compared without regard to case: "callerIDname12" gives EField::Name and 12,
    // while "CallerIDName012" and "Name12" give false.
    for (const FieldName& candidate : kFields)
        if (word.size() == std::strlen(candidate.name) &&
            strncasecmp(word.data(), candidate.name, word.size()) == 0) {
            *field = candidate.field;
            *n = number;
            return true;
        }
    return false;
}

} // namespace

namespace
{

// The book in the form before, numbered by place.
std::vector<ZelPhoneBookEntry> LoadOldForm(CZelSettingsStore& store, const std::atomic<bool>* stop)
{
    // When the defaults supply the section, the book is read key by key through the store's
    // getters rather than from registry pages.
    if (store.DefaultsHaveSection("address_book"))
        return LoadByKeys(store);
    constexpr std::string_view kPrefix = "address_book:";
    constexpr size_t kPage = 4096;
    std::vector<Partial> partial;
    // The callback's result decides whether the next page is read; a set stop ends the reading
    // with the entries gathered so far.
    store.ReadRegistryPages(kPrefix.data(), kPage, [&](const std::vector<QzRegValue>& page) {
        for (const QzRegValue& value : page) {
            EField field = EField::ProxyId;
            uint32_t n = 0;
            if (value.name.size() <= kPrefix.size() ||
                !ParseName(std::string_view(value.name).substr(kPrefix.size()), &field, &n) || n == 0 ||
                n > kZelPhoneBookMaxEntries)
                continue;
            // Values come in any order, so the list grows to the highest N seen; slots that got no
            // ProxyID keep stored false.
            if (partial.size() < n)
                partial.resize(n);
            Partial& into = partial[n - 1];
            CQzString text;
            switch (field) {
            case EField::ProxyId:
                into.stored = CZelSettingsStore::DecodeNumber(value.type, value.data, &into.entry.proxyId);
                break;
            case EField::Type:
                // A Type that does not decode as a number falls back to ZelPhoneWork, and a text
                // that does not decode leaves the field empty.
                if (!CZelSettingsStore::DecodeNumber(value.type, value.data, &into.entry.type))
                    into.entry.type = ZelPhoneWork;
                break;
            case EField::Name:
            case EField::Url:
            case EField::SpeedDial:
                if (CZelSettingsStore::DecodeText(value.type, value.data, &text))
                    (field == EField::Name  ? into.entry.name
                     : field == EField::Url ? into.entry.url
                                            : into.entry.speedDial) = text.GetString();
                break;
            }
        }
        return stop == nullptr || !stop->load();
    });
    // The list ends at the first entry without its number.
    std::vector<ZelPhoneBookEntry> entries;
    // Example: ProxyID values for 1, 2 and 4 give two entries, and entry 4 is dropped because slot
    // 3 has no ProxyID.
    for (Partial& p : partial) {
        if (!p.stored)
            break;
        entries.push_back(std::move(p.entry));
    }
    return entries;
}

bool StoreOldForm(CZelSettingsStore& store, uint32_t first, const ZelPhoneBookEntry* entries, size_t count)
{
    // One write of all the step's values: a step of a thousand entries is five thousand
    // values, each of which would otherwise be read, compared and written on its own.
    std::vector<QzRegValue> values;
    // Five values per entry, in the same order for every entry.
    values.reserve(count * 5);
    for (size_t i = 0; i < count; ++i) {
        const uint32_t n = first + static_cast<uint32_t>(i);
        const ZelPhoneBookEntry& entry = entries[i];
        values.push_back(CZelSettingsStore::MakeText(Key("CallerIDName", n), entry.name));
        values.push_back(CZelSettingsStore::MakeText(Key("CallerIDSIPURL", n), entry.url));
        values.push_back(CZelSettingsStore::MakeNumber(Key("Type", n), entry.type));
        values.push_back(CZelSettingsStore::MakeText(Key("SpeedDial", n), entry.speedDial));
        values.push_back(CZelSettingsStore::MakeNumber(Key("ProxyID", n), entry.proxyId));
    }
    return store.WriteRegistryValues(values);
}

constexpr const char* kFormatKey = "address_book:Format";
constexpr uint32_t kFormat = 2;
constexpr std::string_view kEntryPrefix = "address_book:Entry";
constexpr size_t kNumberDigits = 10;
// Values per registry transaction of a conversion or a removal: other threads' settings
// wait no longer than one such step.
constexpr size_t kValuesPerStep = 16384;
constexpr size_t kEntriesPerStep = 4096;
constexpr const char* kOldPrefixes[] = {"address_book:ProxyID", "address_book:CallerIDName",
                                        "address_book:CallerIDSIPURL", "address_book:Type",
                                        "address_book:SpeedDial"};

std::string EntryName(uint32_t number)
{
    char name[48];
    // Ten digits with leading zeros, as in "address_book:Entry0000000012", so that sorting by name
    // matches sorting by number, which ReadInUse relies on.
    std::snprintf(name, sizeof name, "address_book:Entry%010u", number);
    return name;
}

bool Marked(CZelSettingsStore& store)
{
    return store.GetInt(kFormatKey, 0) == kFormat;
}

// The form in use: marked, or nothing of the form before there.
bool InUse(CZelSettingsStore& store)
{
    // A book with no ProxyID1 counts as the marked form even before the mark is written, so an
    // empty store is written in that form.
    return Marked(store) || !Stored(store, 1);
}

void Put32(std::vector<uint8_t>* out, uint32_t v)
{
    // Little-endian: the least significant byte is written first.
    for (int i = 0; i < 4; ++i)
        out->push_back(static_cast<uint8_t>(v >> (8 * i)));
}

bool Get32(const std::vector<uint8_t>& in, size_t* at, uint32_t* v)
{
    // *at is checked against the size first, so the subtraction cannot wrap.
    if (*at > in.size() || in.size() - *at < 4)
        return false;
    *v = 0;
    for (int i = 0; i < 4; ++i)
        *v |= static_cast<uint32_t>(in[*at + static_cast<size_t>(i)]) << (8 * i);
    *at += 4;
    return true;
}

bool GetText(const std::vector<uint8_t>& in, size_t* at, std::string* text)
{
    uint32_t size = 0;
    // Get32 has already checked that *at is at most the size, so in.size() - *at cannot wrap.
    if (!Get32(in, at, &size) || in.size() - *at < size)
        return false;
    text->assign(reinterpret_cast<const char*>(in.data()) + *at, size);
    *at += size;
    return true;
}

ZelStoredBook ReadInUse(CZelSettingsStore& store, const std::atomic<bool>* stop)
{
    ZelStoredBook book;
    constexpr size_t kPage = 4096;
    store.ReadRegistryPages(kEntryPrefix.data(), kPage, [&](const std::vector<QzRegValue>& page) {
        for (const QzRegValue& value : page) {
            // Returning false ends the page reading once the maximum number of entries is held.
            if (book.entries.size() >= kZelPhoneBookMaxEntries)
                return false;
            // The name's number: its ten digits, in the order the names sort.
            const std::string_view digits = std::string_view(value.name).substr(kEntryPrefix.size());
            // Names without exactly ten digits after "Entry" are skipped, as are numbers 0 or
            // above kZelPhoneBookMaxNumber, values that are not REG_BINARY, and bytes that fail to
            // decode.
            if (digits.size() != kNumberDigits ||
                digits.find_first_not_of("0123456789") != std::string_view::npos)
                continue;
            // At most ten digits, so this value cannot overflow uint64_t.
            const uint64_t number = std::strtoull(std::string(digits).c_str(), nullptr, 10);
            ZelPhoneBookEntry entry;
            if (number == 0 || number > kZelPhoneBookMaxNumber || value.type != REG_BINARY ||
                !ZelDecodeBookEntry(value.data, &entry))
                continue;
            book.entries.push_back(std::move(entry));
            book.numbers.push_back(static_cast<uint32_t>(number));
        }
        return stop == nullptr || !stop->load();
    });
    return book;
}

// Deletes every value under a prefix, a step at a time; false when stopped or refused.
bool DeleteAll(CZelSettingsStore& store, const char* prefix, const std::atomic<bool>* stop)
{
    for (;;) {
        // A negative count means the registry refused the deletion.
        const int64_t deleted = store.DeleteRegistryPrefix(prefix, kValuesPerStep);
        if (deleted < 0)
            return false;
        // A step that deletes fewer values than it may means nothing under the prefix is left.
        if (static_cast<size_t>(deleted) < kValuesPerStep)
            return true;
        if (stop != nullptr && stop->load())
            return false;
    }
}

std::vector<QzRegValue> EntryValues(uint32_t first, const ZelPhoneBookEntry* entries, size_t count)
{
    std::vector<QzRegValue> values;
    values.reserve(count);
    for (size_t i = 0; i < count; ++i) {
        QzRegValue value;
        value.name = EntryName(first + static_cast<uint32_t>(i));
        value.type = REG_BINARY;
        value.data = ZelEncodeBookEntry(entries[i]);
        values.push_back(std::move(value));
    }
    return values;
}

} // namespace

std::vector<uint8_t> ZelEncodeBookEntry(const ZelPhoneBookEntry& entry)
{
    std::vector<uint8_t> bytes;
    // 20 bytes are the five four-byte fields: proxyId, type and the three text lengths.
    bytes.reserve(20 + entry.name.size() + entry.url.size() + entry.speedDial.size());
    Put32(&bytes, entry.proxyId);
    Put32(&bytes, entry.type);
    for (const std::string* text : {&entry.name, &entry.url, &entry.speedDial}) {
        Put32(&bytes, static_cast<uint32_t>(text->size()));
        bytes.insert(bytes.end(), text->begin(), text->end());
    }
    return bytes;
}

bool ZelDecodeBookEntry(const std::vector<uint8_t>& bytes, ZelPhoneBookEntry* entry)
{
    size_t at = 0;
    // The layout is proxyId, type, then name, url and speed dial, each as a four-byte length
    // followed by its bytes. Trailing bytes make the whole value invalid.
    return Get32(bytes, &at, &entry->proxyId) && Get32(bytes, &at, &entry->type) &&
           GetText(bytes, &at, &entry->name) && GetText(bytes, &at, &entry->url) &&
           GetText(bytes, &at, &entry->speedDial) && at == bytes.size();
}

ZelStoredBook ZelReadStoredBook(CZelSettingsStore& store, const std::atomic<bool>* stop)
{
    if (InUse(store))
        return ReadInUse(store, stop);
    ZelStoredBook book;
    book.entries = LoadOldForm(store, stop);
    book.oldForm = true;
    // The form before is numbered by place, so entry i gets number i + 1.
    for (uint32_t n = 1; n <= book.entries.size(); ++n)
        book.numbers.push_back(n);
    return book;
}

std::vector<ZelPhoneBookEntry> ZelLoadPhoneBook(CZelSettingsStore& store, const std::atomic<bool>* stop)
{
    return ZelReadStoredBook(store, stop).entries;
}

bool ZelConvertStoredBook(CZelSettingsStore& store, const ZelStoredBook& book, const std::atomic<bool>* stop)
{
    const auto stopped = [&] { return stop != nullptr && stop->load(); };
    // Entries of a conversion stopped before its mark are no book yet: they go first.
    if (!DeleteAll(store, kEntryPrefix.data(), stop))
        return false;
    // Entries are written in steps of kEntriesPerStep, numbered from 1 in the book's order, with
    // one write call per step.
    for (size_t i = 0; i < book.entries.size(); i += kEntriesPerStep) {
        if (stopped())
            return false;
        const size_t count = std::min(kEntriesPerStep, book.entries.size() - i);
        if (!store.WriteRegistryValues(EntryValues(static_cast<uint32_t>(i + 1), &book.entries[i], count)))
            return false;
    }
    // The mark goes last: until it is written, InUse still sees the ProxyID1 of the form before
    // and reads the book from that form.
    return !stopped() && store.WriteRegistryValues({CZelSettingsStore::MakeNumber(kFormatKey, kFormat)});
}

bool ZelRemoveOldBookForm(CZelSettingsStore& store, const std::atomic<bool>* stop)
{
    for (const char* prefix : kOldPrefixes)
        if (!DeleteAll(store, prefix, stop))
            return false;
    return true;
}

uint32_t ZelPhoneBookStoredCount(CZelSettingsStore& store)
{
    CQzSafeLock lock(store.GetLock());
    if (!InUse(store)) {
        uint32_t count = 0;
        // In the form before, the count is the length of the unbroken run of ProxyID values from
        // 1.
        while (Stored(store, count + 1))
            ++count;
        return count;
    }
    const ZelStoredBook book = ReadInUse(store, nullptr);
    // In the marked form, numbers can have gaps after deletions, so the highest number is returned
    // rather than the number of entries.
    return book.numbers.empty() ? 0 : *std::max_element(book.numbers.begin(), book.numbers.end());
}

bool ZelStorePhoneBookEntries(CZelSettingsStore& store, uint32_t first, const ZelPhoneBookEntry* entries,
                              size_t count)
{
    CQzSafeLock lock(store.GetLock());
    if (!InUse(store))
        return StoreOldForm(store, first, entries, count);
    std::vector<QzRegValue> values = EntryValues(first, entries, count);
    // When InUse is true only because no ProxyID1 exists, the mark is added to the same write so
    // the book becomes marked.
    if (!Marked(store))
        values.push_back(CZelSettingsStore::MakeNumber(kFormatKey, kFormat));
    return store.WriteRegistryValues(values);
}

bool ZelStorePhoneBookChanges(CZelSettingsStore& store, const std::vector<uint32_t>& deleted,
                              const std::vector<std::pair<uint32_t, ZelPhoneBookEntry>>& written,
                              bool fromOldForm)
{
    CQzSafeLock lock(store.GetLock());
    // Every old-form value is cleared, together with any Entry values left from a stopped
    // conversion, before the new numbers are written.
    if (fromOldForm) {
        for (const char* prefix : kOldPrefixes)
            if (!DeleteAll(store, prefix, nullptr))
                return false;
        if (!DeleteAll(store, kEntryPrefix.data(), nullptr))
            return false;
    }
    std::vector<std::string> names;
    names.reserve(deleted.size());
    for (const uint32_t number : deleted)
        names.push_back(EntryName(number));
    if (!store.DeleteRegistryValues(names))
        return false;
    std::vector<QzRegValue> values;
    for (size_t i = 0; i < written.size(); ++i) {
        QzRegValue value;
        value.name = EntryName(written[i].first);
        value.type = REG_BINARY;
        value.data = ZelEncodeBookEntry(written[i].second);
        values.push_back(std::move(value));
        // Written entries are flushed in batches of kEntriesPerStep and after the last entry; an
        // empty list writes nothing.
        if (values.size() >= kEntriesPerStep || i + 1 == written.size()) {
            if (!store.WriteRegistryValues(values))
                return false;
            values.clear();
        }
    }
    // Writes the mark when coming from the form before, or when the store was not marked yet.
    if (fromOldForm || !Marked(store))
        return store.WriteRegistryValues({CZelSettingsStore::MakeNumber(kFormatKey, kFormat)});
    return true;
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
    SetSettingString("import_options:ImportPrefix", ZelTrimBlanks(options.prefix).c_str(), false);
    SetSettingString("import_options:ImportPostfix", ZelTrimBlanks(options.postfix).c_str(), false);
    SetSettingInt("import_options:ImportOptionsNameOrder", options.nameOrder, false);
}
