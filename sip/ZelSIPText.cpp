#include "sip/ZelSIPText.h"

#include <climits>
#include <cstring>

namespace
{

// The texts that nearly every message carries, shared instead of copied.
const char* const kConstantTexts[] = {
    "5060",     "1",     "ttl", "user", "branch", "transport", "lr",      "tag",   "rport",
    "received", "maddr", "UDP", "TCP",  "udp",    "tcp",       "expires", "phone", "ob",
};
constexpr size_t kConstantCount = sizeof kConstantTexts / sizeof kConstantTexts[0];

// Slot of a text by its length and first and last characters; the constants fill
// distinct slots (checked when the table is built).
constexpr size_t kSlots = 64;

size_t SlotOf(const char* text, size_t length)
{
    return (length + static_cast<uint8_t>(text[0]) * 20u + static_cast<uint8_t>(text[length - 1])) % kSlots;
}

struct TConstants {
    CQzString strings[kConstantCount];
    size_t lengths[kConstantCount];
    int8_t slots[kSlots];
    TConstants()
    {
        for (int8_t& slot : slots)
            slot = -1;
        for (size_t i = 0; i < kConstantCount; ++i) {
            strings[i] = CQzString::MakeConstant(kConstantTexts[i]);
            lengths[i] = std::strlen(kConstantTexts[i]);
            int8_t& slot = slots[SlotOf(kConstantTexts[i], lengths[i])];
            slot = slot == -1 ? static_cast<int8_t>(i) : -2; // -2: shared, so none is used
        }
    }
};

const TConstants& Constants()
{
    // Never destroyed: copies may live in objects that outlast static destruction.
    static const TConstants* const constants = new TConstants();
    return *constants;
}

} // namespace

const CQzString* ZelSIPConstantText(const char* text, size_t length)
{
    if (length == 0 || length > 9)
        return nullptr;
    const TConstants& constants = Constants();
    const int8_t i = constants.slots[SlotOf(text, length)];
    if (i < 0 || constants.lengths[i] != length)
        return nullptr;
    // At most nine characters: a call to memcmp would cost more.
    const char* constant = kConstantTexts[i];
    for (size_t k = 0; k < length; ++k)
        if (constant[k] != text[k])
            return nullptr;
    return &constants.strings[i];
}

CQzString ZelSpanToStringOutsideArena(const char* text, size_t length)
{
    CQzString result;
    if (text == nullptr || length == 0 || length >= static_cast<size_t>(INT32_MAX))
        return result;
    // Strings end at a zero byte (an escaped "%00" included).
    length = strnlen(text, length);
    if (const CQzString* constant = ZelSIPConstantText(text, length))
        return *constant;
    if (!result.AssignBytes(text, static_cast<uint32_t>(length)))
        return CQzString();
    return result;
}

bool ZelSpanEqualsNoCase(const char* text, size_t length, const char* literal)
{
    size_t i = 0;
    for (; i < length; ++i)
        if (literal[i] == 0 || ZelLowerAscii(text[i]) != ZelLowerAscii(literal[i]))
            return false;
    return literal[i] == 0;
}

bool ZelStartsWithNoCase(const char* text, size_t length, const char* literal)
{
    for (size_t i = 0; literal[i] != 0; ++i)
        if (i >= length || ZelLowerAscii(text[i]) != ZelLowerAscii(literal[i]))
            return false;
    return true;
}

bool ZelContainsNoCase(const char* text, size_t length, const char* literal)
{
    const size_t n = std::strlen(literal);
    if (n == 0)
        return true;
    if (n > length)
        return false;
    // The literals are short header tokens; a plain scan is linear in practice.
    for (size_t i = 0; i + n <= length; ++i)
        if (ZelLowerAscii(text[i]) == ZelLowerAscii(literal[0]) && ZelStartsWithNoCase(text + i, n, literal))
            return true;
    return false;
}
