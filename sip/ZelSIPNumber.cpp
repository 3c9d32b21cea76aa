/*
 * Number readers for SIP text: the leading decimal digits as a uint32_t, and a whole text as a
 * double.
 */
#include "sip/ZelSIPText.h"

#include "QzUtils/CQzNumeric.h"

bool ZelLeadingNumber(const char* text, uint32_t& value)
{
    value = 0;
    if (text == nullptr)
        return true;
    uint64_t number = 0;
    for (; *text >= '0' && *text <= '9'; ++text) {
        number = number * 10 + static_cast<uint64_t>(*text - '0');
        // Checked after each digit, so the 64-bit total never wraps. On overflow, value is left at
        // 0.
        if (number > UINT32_MAX)
            return false;
    }
    value = static_cast<uint32_t>(number);
    return true;
}

double ZelTextToDouble(const char* text)
{
    double value = 0.0;
    if (text != nullptr && !CQzNumeric(CQzString(text)).GetDouble(value))
        value = 0.0;
    return value;
}
