#include "QzCodec/pvc/PvcState.h"

#include "QzCodec/pvc/PvcCoder.h"
#include "QzUtils/QzUtilsHelpers.h"

namespace
{

void FreeCoder(PvcCodecState* state)
{
    if (state->coder != nullptr) {
        const PvcCoder* coder = PvcPlugins().Find(state->codecId);
        if (coder != nullptr && coder->freeCoder != nullptr)
            coder->freeCoder(state->coder);
        state->coder = nullptr;
    }
}

bool IsKnownId(int32_t id)
{
    return id >= 1 && id <= 11;
}

} // namespace

void pvcFreeCodecData(PvcCodecState* state)
{
    if (state != nullptr)
        FreeCoder(state);
}

void pvcFreeEncCodecData(PvcCodecState* state)
{
    pvcFreeCodecData(state);
}

bool pvcDecStateSetCodec(PvcCodecState* state, int32_t codecId)
{
    if (state == nullptr)
        return false;
    FreeCoder(state);
    state->coderDecodes = true;
    if (!IsKnownId(codecId)) {
        state->codecId = static_cast<uint8_t>(codecId);
        return true;
    }
    const PvcCoder* coder = PvcPlugins().Find(codecId);
    if (coder == nullptr)
        return false;
    if (coder->newDecoder != nullptr) {
        state->coder = coder->newDecoder();
        if (state->coder == nullptr)
            return false;
    }
    state->codecId = static_cast<uint8_t>(codecId);
    return true;
}

void pvcResetDecState(PvcCodecState* state)
{
    const PvcCoder* coder = PvcDecoderOf(state);
    if (coder == nullptr || coder->resetDecoder == nullptr)
        return;
    if (!coder->resetDecoder(&state->coder))
        state->coder = nullptr;
}

const PvcCoder* PvcEncoderOf(const PvcCodecState* state)
{
    if (state == nullptr || !IsKnownId(state->codecId))
        return nullptr;
    const PvcCoder* coder = PvcPlugins().Find(state->codecId);
    if (coder == nullptr ||
        (coder->newEncoder != nullptr && (state->coder == nullptr || state->coderDecodes)))
        return nullptr;
    return coder;
}

const PvcCoder* PvcDecoderOf(const PvcCodecState* state)
{
    if (state == nullptr || !IsKnownId(state->codecId))
        return nullptr;
    const PvcCoder* coder = PvcPlugins().Find(state->codecId);
    if (coder == nullptr ||
        (coder->newDecoder != nullptr && (state->coder == nullptr || !state->coderDecodes)))
        return nullptr;
    return coder;
}

uint32_t PvcCodedBytes(const PvcCoder& coder, uint32_t count, uint32_t* coded)
{
    if (coder.frameSamples != 0) {
        const uint32_t frames = count / coder.frameSamples;
        *coded = frames * coder.frameSamples;
        return frames * coder.frameBytes;
    }
    *coded = count;
    return count == 0 ? 0 : coder.blockBytes(count);
}

uint32_t PvcEncode(const PvcCoder& coder, void* state, const int16_t* samples, uint32_t coded, uint8_t* out)
{
    if (coder.frameSamples == 0)
        return coder.encodeBlock(state, samples, coded, out);
    uint32_t written = 0;
    for (uint32_t done = 0; done + coder.frameSamples <= coded; done += coder.frameSamples) {
        coder.encodeFrame(state, samples + done, out + written);
        written += coder.frameBytes;
    }
    return written;
}

uint32_t PvcDecode(const PvcCoder& coder, void* state, const uint8_t* in, uint32_t bytes, int16_t* samples,
                   uint32_t maxSamples)
{
    if (coder.frameSamples == 0)
        return coder.decodeBlock(state, in, bytes, samples, maxSamples);
    uint32_t made = 0;
    for (uint32_t used = 0; used + coder.frameBytes <= bytes && made + coder.frameSamples <= maxSamples;
         used += coder.frameBytes)
        made += coder.decodeFrame(state, in + used, samples + made);
    return made;
}

extern "C" {

PvcCodecState* pvcNewEncState(void)
{
    return static_cast<PvcCodecState*>(QzAlloc(sizeof(PvcCodecState)));
}

PvcCodecState* pvcNewDecState(void)
{
    return pvcNewEncState();
}

void pvcDeleteEncState(PvcCodecState* state)
{
    if (state == nullptr)
        return;
    FreeCoder(state);
    QzFree(state);
}

void pvcDeleteDecState(PvcCodecState* state)
{
    pvcDeleteEncState(state);
}

int32_t pvcEncStateSetCodec(PvcCodecState* state, int32_t codecId)
{
    if (state == nullptr)
        return -1;
    FreeCoder(state);
    state->coderDecodes = false;
    if (!IsKnownId(codecId)) {
        state->codecId = static_cast<uint8_t>(codecId);
        return 0;
    }
    const PvcCoder* coder = PvcPlugins().Find(codecId);
    if (coder == nullptr)
        return -1;
    if (coder->newEncoder != nullptr) {
        state->coder = coder->newEncoder();
        if (state->coder == nullptr)
            return -1;
    }
    state->codecId = static_cast<uint8_t>(codecId);
    return static_cast<int32_t>(coder->frameSamples);
}

int32_t pvcDecStateGetCodec(const PvcCodecState* state)
{
    return state == nullptr ? 0 : state->codecId;
}

} // extern "C"
