// Number parsing and string edits on arbitrary text (header values, settings, INI).
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "QzUtils/CQzNumeric.h"
#include "QzUtils/CQzString.h"
#include "QzUtils/QzUtilsHelpers.h"

namespace
{

void Check(bool condition)
{
    if (!condition)
        std::abort();
}

void CheckInvariant(const CQzString& s)
{
    Check(s.GetLength() == std::strlen(s.GetString()));
    Check(s.GetLength() == 0 || s.GetCapacity() > s.GetLength());
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size > 4096)
        return 0;
    // First byte steers the parameters, the rest is the text (up to its first zero).
    const uint8_t steer = size > 0 ? data[0] : 0;
    CQzString text;
    if (size > 1) {
        char* buffer = text.GetBuffer(static_cast<int32_t>(size - 1));
        if (buffer == nullptr)
            return 0;
        std::memcpy(buffer, data + 1, size - 1);
        text.ReleaseBuffer(static_cast<int32_t>(size - 1));
    }
    CheckInvariant(text);

    CQzNumeric numeric(text);
    numeric.SetNoTrailingBlanks((steer & 1) != 0);
    numeric.SetRadix((steer & 6) == 2 ? 10 : (steer & 6) == 4 ? 16 : 0);
    int32_t l = 0;
    uint32_t ul = 0;
    uint16_t us = 0;
    uint64_t u64 = 0;
    double d = 0;
    GUID guid{};
    numeric.GetLong(l);
    if (numeric.GetULong(ul) && (steer & 6) == 0) {
        uint16_t narrow = 0;
        Check(numeric.GetUShort(narrow) == (ul <= 0xFFFF));
    }
    numeric.GetUShort(us);
    if (numeric.GetInt64(u64) && (steer & 1) == 0 && text.GetLength() > 0 && text[0] >= '0' && text[0] <= '9')
        Check(std::strtoull(text.GetString(), nullptr, 10) == u64);
    numeric.GetDouble(d);
    if (numeric.GetGuid(guid)) {
        GUID back{};
        Check(CQzNumeric(CQzString(guid)).GetGuid(back) && back == guid);
    }

    const int32_t start = static_cast<int32_t>(steer % 11) - 2;
    const char needle[3] = {static_cast<char>(steer | 0x20), static_cast<char>('a' + steer % 5), 0};
    int32_t forward = text.Find(start, needle, (steer & 8) != 0, true);
    int32_t backward = text.Find(start, needle, (steer & 8) != 0, false);
    Check(forward >= -1 && forward < static_cast<int32_t>(text.GetLength()) + 1);
    Check(backward >= -1 && backward < static_cast<int32_t>(text.GetLength()) + 1);

    CQzString mid = text.Mid(start, static_cast<int32_t>(steer % 13) - 3);
    CheckInvariant(mid);
    CQzString copy(text);
    copy.Replace(needle + 1, text.Left(steer % 4).GetString(), (steer & 16) != 0, (steer & 32) ? -1 : 1);
    CheckInvariant(copy);
    CheckInvariant(text);
    copy.TrimLeft();
    copy.TrimRight();
    copy.MakeUpper();
    CheckInvariant(copy);
    CQzString formatted;
    formatted.Format("[%s|%d]", copy, l);
    CheckInvariant(formatted);

    char* utf8 = nullptr;
    uint32_t count = 0;
    text.ToUTF8(&utf8, &count);
    Check(count >= text.GetLength() && count <= 3 * text.GetLength());
    QzFree(utf8);
    return 0;
}
