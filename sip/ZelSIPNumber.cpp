#include "sip/ZelSIPText.h"

#include "QzUtils/CQzNumeric.h"

bool ZelLeadingNumber(const char* text, uint32_t& value)
{
    value = 0;
    if (text == nullptr)
        return true;
    size_t n = 0;
    while (text[n] >= '0' && text[n] <= '9')
        ++n;
    if (n == 0)
        return true;
    uint32_t number = 0;
    CQzNumeric numeric(ZelSpanToString(text, n));
    numeric.SetRadix(10);
    if (!numeric.GetULong(number))
        return false;
    value = number;
    return true;
}

double ZelTextToDouble(const char* text)
{
    double value = 0.0;
    if (text != nullptr && !CQzNumeric(CQzString(text)).GetDouble(value))
        value = 0.0;
    return value;
}
