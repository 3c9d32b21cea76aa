// Arbitrary frames into the iLBC decoder: each 50 bytes (a shorter tail as a frame
// of the wrong length), the first input byte choosing the enhancer and losses.
#include <cmath>
#include <cstdint>
#include <cstdlib>

#include "QzCodec/ilbc/QzIlbc.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 1 || size > 64 * QzIlbc::kIlbcFrameBytes)
        return 0;
    const uint8_t steer = data[0];
    QzIlbc::CQzIlbcDecoder decoder((steer & 1) != 0);
    int16_t pcm[QzIlbc::kIlbcFrameSamples];
    size_t at = 1;
    int frame = 0;
    while (at < size) {
        const size_t length = std::min<size_t>(QzIlbc::kIlbcFrameBytes, size - at);
        if ((steer >> 1) != 0 && frame % ((steer >> 1) + 1) == 0)
            decoder.DecodeLost(pcm);
        const bool decoded = decoder.Decode(data + at, length, pcm);
        if (decoded && length != QzIlbc::kIlbcFrameBytes)
            std::abort();
        at += length;
        ++frame;
    }
    return 0;
}
