// Codec id 3: GSM 06.10 full rate through libgsm, 160 samples into 33 bytes.
#include <gsm.h>

#include "QzCodec/pvc/PvcCoder.h"

namespace
{

void* NewCoder()
{
    return gsm_create();
}

void FreeCoder(void* coder)
{
    gsm_destroy(static_cast<gsm>(coder));
}

bool Reset(void** coder)
{
    gsm_destroy(static_cast<gsm>(*coder));
    *coder = gsm_create();
    return *coder != nullptr;
}

void EncodeFrame(void* coder, const int16_t* samples, uint8_t* out)
{
    int cut = PvcHintLtpCut() != 0 ? 1 : 0;
    gsm_option(static_cast<gsm>(coder), GSM_OPT_LTP_CUT, &cut);
    // libgsm reads the samples only; its prototype predates const.
    gsm_encode(static_cast<gsm>(coder), const_cast<gsm_signal*>(samples), out);
}

uint32_t DecodeFrame(void* coder, const uint8_t* in, int16_t* samples)
{
    return gsm_decode(static_cast<gsm>(coder), const_cast<gsm_byte*>(in), samples) == 0 ? 160 : 0;
}

const PvcCoder g_gsm = {
    .id = 3,
    .frameSamples = 160,
    .frameBytes = 33,
    .singleSlack = 0,
    .newEncoder = NewCoder,
    .newDecoder = NewCoder,
    .freeCoder = FreeCoder,
    .resetDecoder = Reset,
    .encodeFrame = EncodeFrame,
    .decodeFrame = DecodeFrame,
    .blockBytes = nullptr,
    .encodeBlock = nullptr,
    .decodeBlock = nullptr,
};

} // namespace

void PvcRegisterGsm(PvcRegistry& registry)
{
    registry.AddCoder(&g_gsm);
}
