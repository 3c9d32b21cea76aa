#include "ui/menu/ZelPhoneBookStore.h"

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
    return std::string("address_book:") + name + std::to_string(n);
}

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

uint32_t ZelPhoneBookStoredCount(CZelSettingsStore& store)
{
    CQzSafeLock lock(store.GetLock());
    uint32_t count = 0;
    while (Stored(store, count + 1))
        ++count;
    return count;
}

namespace
{

// One key at a time, for a book the defaults give entries of.
std::vector<ZelPhoneBookEntry> LoadByKeys(CZelSettingsStore& store)
{
    CQzSafeLock lock(store.GetLock());
    std::vector<ZelPhoneBookEntry> entries;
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
    if (digits == std::string_view::npos || digits == 0 || rest[digits] == '0' || rest.size() - digits > 7)
        return false;
    const std::string_view word = rest.substr(0, digits);
    uint32_t number = 0;
    for (const char c : rest.substr(digits)) {
        if (c < '0' || c > '9')
            return false;
        number = number * 10 + static_cast<uint32_t>(c - '0');
    }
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

std::vector<ZelPhoneBookEntry> ZelLoadPhoneBook(CZelSettingsStore& store, const std::atomic<bool>* stop)
{
    if (store.DefaultsHaveSection("address_book"))
        return LoadByKeys(store);
    constexpr std::string_view kPrefix = "address_book:";
    constexpr size_t kPage = 4096;
    std::vector<Partial> partial;
    store.ReadRegistryPages(kPrefix.data(), kPage, [&](const std::vector<QzRegValue>& page) {
        for (const QzRegValue& value : page) {
            EField field = EField::ProxyId;
            uint32_t n = 0;
            if (value.name.size() <= kPrefix.size() ||
                !ParseName(std::string_view(value.name).substr(kPrefix.size()), &field, &n) || n == 0 ||
                n > kZelPhoneBookMaxEntries)
                continue;
            if (partial.size() < n)
                partial.resize(n);
            Partial& into = partial[n - 1];
            CQzString text;
            switch (field) {
            case EField::ProxyId:
                into.stored = CZelSettingsStore::DecodeNumber(value.type, value.data, &into.entry.proxyId);
                break;
            case EField::Type:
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
    for (Partial& p : partial) {
        if (!p.stored)
            break;
        entries.push_back(std::move(p.entry));
    }
    return entries;
}

bool ZelStorePhoneBookEntries(CZelSettingsStore& store, uint32_t first, const ZelPhoneBookEntry* entries,
                              size_t count)
{
    // One write of all the step's values: a step of a thousand entries is five thousand
    // values, each of which would otherwise be read, compared and written on its own.
    std::vector<QzRegValue> values;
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
