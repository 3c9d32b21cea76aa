// SIP URLs and contact entries on arbitrary text: no crash, no read past the text, and
// a URL that was read writes a text that reads back (parameter values keep '"' and '\'
// unescaped when written, so a value holding them may not read back).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "sip/CZelContact.h"
#include "sip/CZelSIPURL.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string text(reinterpret_cast<const char*>(data), size);

    CZelSIPURL url;
    const char* end = url.Parse(text.c_str());
    if (end < text.c_str() || end > text.c_str() + text.size())
        std::abort();
    if (!url.IsEmpty()) {
        const CQzString written = url.ToString();
        CZelSIPURL again(written);
        if (again.IsEmpty() && written.Find('"') < 0 && written.Find('\\') < 0)
            std::abort();
        url.GetField(CZelSIPURL::FieldParameters);
        url.GetField(CZelSIPURL::FieldHeaders);
    }

    // The same text as a header value of contact entries.
    CZelContact contact;
    TZelURLScanMemo memo;
    const char* cursor = text.c_str();
    for (int guard = 0; guard <= static_cast<int>(size) + 1; ++guard) {
        const char* before = cursor;
        bool valid = false;
        if (!contact.Parse(cursor, valid, &memo))
            break;
        if (cursor <= before || cursor > text.c_str() + std::strlen(text.c_str()))
            std::abort();
        if (valid)
            contact.Format();
    }
    return 0;
}
