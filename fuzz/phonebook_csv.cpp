// The phone book's comma-separated reader on arbitrary files: every value it gives is
// valid UTF-8, every entry the import makes has a name and an address, and what the
// export writes of those entries imports back to the same entries, but for the case of a
// "sip:" the first import found behind a blank.
#include <cstdint>
#include <cstdlib>
#include <strings.h>
#include <string>
#include <string_view>
#include <vector>

#include "QzUtils/QzUtilsHelpers.h"
#include "ui/menu/ZelCsvText.h"
#include "ui/menu/ZelPhoneBookCsv.h"

namespace
{

void Check(bool condition)
{
    if (!condition)
        std::abort();
}

bool ValidUtf8(const std::string& text)
{
    const auto* p = reinterpret_cast<const uint8_t*>(text.data());
    size_t at = 0;
    while (at < text.size()) {
        uint32_t codePoint = 0;
        const size_t length = QzDecodeUtf8(p + at, text.size() - at, &codePoint);
        if (length == 0 || codePoint == 0)
            return false;
        at += length;
    }
    return true;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size > 65536)
        return 0;
    // The first byte steers the options, the rest is the file.
    const uint8_t steer = size > 0 ? data[0] : 0;
    const std::string_view text(reinterpret_cast<const char*>(data) + (size > 0 ? 1 : 0),
                                size > 0 ? size - 1 : 0);

    CZelCsvReader reader(text);
    std::vector<std::string> fields;
    size_t offset = 0;
    while (reader.NextLine(&fields)) {
        Check(!fields.empty());
        Check(reader.GetOffset() > offset && reader.GetOffset() <= reader.GetSize());
        offset = reader.GetOffset();
        for (const std::string& field : fields)
            Check(ValidUtf8(field));
    }

    ZelImportOptions options;
    options.prefix = (steer & 1) != 0 ? "9" : "";
    options.postfix = (steer & 2) != 0 ? "#" : "";
    options.nameOrder = (steer & 4) != 0 ? ZelNameLastFirst : ZelNameFirstLast;
    const uint32_t proxyId = steer >> 4;
    const std::vector<ZelPhoneBookEntry> entries = ZelImportPhoneBookCsv(text, options, proxyId);
    for (const ZelPhoneBookEntry& entry : entries) {
        Check(entry.proxyId == proxyId);
        Check(!entry.name.empty() && entry.name == ZelTrimBlanks(entry.name));
        Check(!entry.url.empty() && entry.url == ZelTrimBlanks(entry.url));
        Check(entry.type <= ZelPhonePager);
        Check(ValidUtf8(entry.name) && ValidUtf8(entry.url) && ValidUtf8(entry.speedDial));
    }
    // An import writes an address's "sip:" in small letters; an address that reached the
    // first import behind a blank kept its own, so the round trip may change that alone.
    std::vector<ZelPhoneBookEntry> expected = entries;
    for (ZelPhoneBookEntry& entry : expected)
        if (entry.url.size() >= 4 && strncasecmp(entry.url.c_str(), "sip:", 4) == 0)
            entry.url.replace(0, 4, "sip:");
    Check(ZelImportPhoneBookCsv(ZelExportPhoneBookCsv(entries), {}, proxyId) == expected);
    return 0;
}
