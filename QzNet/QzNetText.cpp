#include "QzNet/QzNetText.h"

#include "QzUtils/CQzNumeric.h"

bool QzReadPortText(const char* text, uint16_t& port)
{
    // An empty text would read as 0; here it means that no port was given.
    if (text == nullptr || *text == '\0')
        return false;
    return CQzNumeric(text).GetUShort(port);
}
