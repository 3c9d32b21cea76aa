#include "media/CZelCodecSpeex.h"

#include <algorithm>
#include <utility>
#include <cmath>

#include "app/ZelSettings.h"
#include "media/ZelCodecGap.h"

namespace
{

constexpr uint32_t kPayloadSpeex = 97;
constexpr uint32_t kFirstTimestamp = 240;
constexpr uint32_t kDefaultQuality = 8;
constexpr uint32_t kDefaultComplexity = 4;
constexpr float kOutputLimit = 32000.0f;

// The library's function, not its header's macro of the same name, which takes the
// address of the narrow-band mode's data: the library loads on its first call, and a
// reference to its data would make the program map it at start.
const SpeexMode* NarrowBand()
{
    return (speex_lib_get_mode)(SPEEX_MODEID_NB);
}

} // namespace

CZelCodecSpeexEncode::~CZelCodecSpeexEncode()
{
    Stop();
}

int32_t CZelCodecSpeexEncode::Start()
{
    if (m_started)
        return 0;
    Stop();
    m_state = speex_encoder_init(NarrowBand());
    if (m_state == nullptr)
        return 0;
    spx_int32_t quality = static_cast<spx_int32_t>(GetSettingInt("Speex:SpeexQuality", kDefaultQuality));
    spx_int32_t complexity =
        static_cast<spx_int32_t>(GetSettingInt("Speex:SpeexComplexity", kDefaultComplexity));
    speex_encoder_ctl(m_state, SPEEX_SET_QUALITY, &quality);
    speex_encoder_ctl(m_state, SPEEX_SET_COMPLEXITY, &complexity);
    spx_int32_t frame = 0;
    speex_encoder_ctl(m_state, SPEEX_GET_FRAME_SIZE, &frame);
    if (frame <= 0 || static_cast<uint32_t>(frame) > kZelSpeexMaxFrame) {
        Stop();
        return 0;
    }
    m_frame = static_cast<uint32_t>(frame);
    speex_bits_init(&m_bits);
    Restart(kFirstTimestamp);
    m_started = true;
    return 0;
}

int32_t CZelCodecSpeexEncode::Stop()
{
    m_started = false;
    m_fill = 0;
    if (m_state != nullptr) {
        speex_encoder_destroy(m_state);
        m_state = nullptr;
        speex_bits_destroy(&m_bits);
    }
    return 0;
}

int32_t CZelCodecSpeexEncode::Encode(const int16_t* samples, uint32_t count, uint32_t skippedSamples)
{
    if (!CanEncode(samples, count))
        return 0;
    m_timestamp += skippedSamples;
    // Callers hand one frame at a time; what the input cannot hold is dropped.
    const uint32_t take = std::min(count, kZelSpeexInputSamples - m_fill);
    for (uint32_t i = 0; i < take; ++i)
        m_input[m_fill + i] = samples[i];
    m_fill += take;
    while (m_fill >= m_frame) {
        speex_bits_reset(&m_bits);
        speex_encode(m_state, m_input, &m_bits);
        TQzOwnedBlock<uint8_t> bytes = NewPayload(kZelSpeexPayloadBytes);
        int written = 0;
        if (bytes != nullptr)
            written = speex_bits_write(&m_bits, reinterpret_cast<char*>(bytes.get()), kZelSpeexPayloadBytes);
        m_fill -= m_frame;
        std::memmove(m_input, m_input + m_frame, m_fill * sizeof(float));
        if (written > 0)
            Emit(m_timestamp, kPayloadSpeex, std::move(bytes), static_cast<uint32_t>(written));
        m_timestamp += m_frame;
    }
    return 0;
}

CZelCodecSpeexDecode::~CZelCodecSpeexDecode()
{
    if (m_state != nullptr) {
        speex_decoder_destroy(m_state);
        speex_bits_destroy(&m_bits);
    }
}

int32_t CZelCodecSpeexDecode::Start()
{
    Stop();
    if (m_state == nullptr) {
        m_state = speex_decoder_init(NarrowBand());
        if (m_state == nullptr)
            return 0;
        speex_bits_init(&m_bits);
        spx_int32_t frame = 0;
        speex_decoder_ctl(m_state, SPEEX_GET_FRAME_SIZE, &frame);
        m_frame =
            frame > 0 && static_cast<uint32_t>(frame) <= kZelSpeexMaxFrame ? static_cast<uint32_t>(frame) : 0;
    }
    if (m_frame == 0)
        return 0;
    m_expected = 0;
    m_started = true;
    return 0;
}

int32_t CZelCodecSpeexDecode::Stop()
{
    m_started = false;
    return 0;
}

int32_t CZelCodecSpeexDecode::Decode(uint32_t timestamp, const uint8_t* data, uint32_t length)
{
    if (!CanDecode(data, length))
        return 0;
    for (uint32_t lost = ZelGapFrames(m_expected, timestamp, m_frame); lost > 0; --lost)
        DecodeFrame(nullptr);
    m_expected = timestamp + m_frame;
    speex_bits_read_from(&m_bits, reinterpret_cast<const char*>(data), static_cast<int>(length));
    DecodeFrame(&m_bits);
    return 0;
}

void CZelCodecSpeexDecode::DecodeFrame(SpeexBits* bits)
{
    float decoded[kZelSpeexMaxFrame] = {};
    speex_decode(m_state, bits, decoded);
    int16_t samples[kZelSpeexMaxFrame];
    for (uint32_t i = 0; i < m_frame; ++i)
        samples[i] =
            static_cast<int16_t>(std::floor(std::clamp(decoded[i], -kOutputLimit, kOutputLimit) + 0.5f));
    HandOn(samples, m_frame);
}
