#include "app/ZelIniText.h"

void ZelReadIniEntries(const char* text, size_t length, const ZelIniEntrySink& sink)
{
    // "section:key" and the value: their storage kept from line to line.
    std::string entry, value;
    ZelReadIniFields(text, length,
                     [&](std::string_view section, std::string_view key, std::string_view text) {
                         entry.assign(section).append(1, ':').append(key);
                         value.assign(text);
                         sink(entry, value);
                     });
}
