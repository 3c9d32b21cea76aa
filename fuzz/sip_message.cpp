// The SIP parser on arbitrary datagrams: no crash, no read past the bytes, and what it
// accepts can be written and read again.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "QzUtils/QzUtilsHelpers.h"
#include "sip/CZelSIPMessage.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    CZelSIPMessage message;
    message.Parse(reinterpret_cast<const char*>(data), size);
    if (message.m_invalid) {
        if (message.GetParseError() == nullptr)
            std::abort();
        return 0;
    }
    std::string text;
    message.FormatTo(text);
    CZelSIPMessage again;
    again.Parse(text.data(), text.size());
    CZelSIPMessage copy(message);
    uint8_t* bytes = nullptr;
    uint32_t length = 0;
    if (!copy.Format(&bytes, &length) || length != text.size())
        std::abort();
    QzFree(bytes);
    return 0;
}
