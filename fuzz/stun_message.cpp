// Arbitrary datagrams to the STUN parser, as any host able to reach our port could send:
// no read past the bytes, and a record it accepts encodes to a datagram it accepts again.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "QzUtils/QzUtilsHelpers.h"
#include "app/CZelSTUNMessage.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    CZelSTUNMessage message;
    uint32_t consumed = 0;
    bool ok = message.Parse(data, static_cast<uint32_t>(size), &consumed);
    if (consumed != (ok ? size : 0))
        std::abort();
    if (!ok || !message.IsValidResponse())
        return 0;
    uint8_t* encoded = nullptr;
    uint32_t length = 0;
    message.Encode(&encoded, &length);
    if (message.GetEncodedLength() <= 65535 && (encoded == nullptr || length != message.GetEncodedLength()))
        std::abort();
    if (encoded != nullptr) {
        CZelSTUNMessage again;
        if (!again.Parse(encoded, length, &consumed) || again.type != message.type ||
            !again.HasTransactionId(message.transactionId) || again.mappedAddress != message.mappedAddress)
            std::abort();
    }
    QzFree(encoded);
    return 0;
}
