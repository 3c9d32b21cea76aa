// The security image comes from the network: any bytes must end in a picture or a message.
#include <cstddef>
#include <cstdint>

#include "QzUtils/QzUtilsHelpers.h"
#include "services/CJpegDecoder.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    CJpegDecoder decoder(data, size);
    QzDeleteBitmap(decoder.DetachBitmap());
    size_t length = 0;
    QzFree(decoder.DetachResult(&length));
    return 0;
}
