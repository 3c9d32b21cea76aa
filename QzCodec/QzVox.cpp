#include <cstdlib>

#include "QzCodec/QzCodec.h"
#include "QzUtils/QzUtilsHelpers.h"

struct PvcVoxState {
    int32_t hangover;
    int32_t threshold;
    int32_t remaining;
};

extern "C" {

PvcVoxState* pvcNewVOX(int32_t hangoverSamples, int32_t threshold)
{
    auto* vox = static_cast<PvcVoxState*>(QzAlloc(sizeof(PvcVoxState)));
    if (vox == nullptr)
        return nullptr;
    vox->hangover = hangoverSamples;
    vox->threshold = threshold;
    return vox;
}

int32_t pvcVOXSilence(PvcVoxState* vox, int32_t count)
{
    if (vox == nullptr || vox->remaining < 1)
        return 0;
    vox->remaining -= count;
    return 1;
}

int32_t pvcVOX(PvcVoxState* vox, const int16_t* samples, int32_t count, int32_t* level)
{
    if (vox == nullptr)
        return 0;
    int32_t blockLevel = 0;
    if (samples != nullptr && count > 0) {
        // Every tenth sample is enough to tell speech from the room.
        int64_t sum = 0;
        for (int32_t i = 0; i < count; i += 10)
            sum += std::abs(int32_t{samples[i]});
        blockLevel = static_cast<int32_t>(10 * sum / count);
    }
    if (level != nullptr)
        *level = blockLevel;
    if (count > 0 && blockLevel > vox->threshold) {
        vox->remaining = vox->hangover;
        return 1;
    }
    return pvcVOXSilence(vox, count > 0 ? count : 0);
}

void QzpvcVOX_ForceLastWasVoice(PvcVoxState* vox, int32_t flag, int32_t value)
{
    if (vox == nullptr)
        return;
    if (flag == 0)
        vox->remaining = 0;
    else
        vox->remaining = value != 0 ? value : vox->hangover;
}

void pvcDeleteVOX(void* record)
{
    QzFree(record);
}

void pvcDeleteAGC(void* record)
{
    QzFree(record);
}

void pvcDeleteEncryptionKey(void* record)
{
    QzFree(record);
}

} // extern "C"
