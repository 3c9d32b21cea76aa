#include "media/CZelCodecGSM.h"

#include <algorithm>
#include <utility>

namespace
{

constexpr uint32_t kGSMCodecId = 3;
constexpr uint32_t kPayloadGSM = 3;

IQzAudioCodec* NewCoder(bool encoder)
{
    return QzCreateAudioCodec(QzGetCodecInfo(kGSMCodecId), encoder, nullptr);
}

void DropCoder(IQzAudioCodec** codec)
{
    if (*codec == nullptr)
        return;
    (*codec)->Flush();
    (*codec)->Release();
    *codec = nullptr;
}

} // namespace

CZelCodecGSMEncode::~CZelCodecGSMEncode()
{
    Stop();
}

int32_t CZelCodecGSMEncode::Start()
{
    if (m_started)
        return 0;
    Stop();
    m_codec = NewCoder(true);
    if (m_codec == nullptr)
        return 0;
    Restart(kZelGSMFrameSamples);
    m_started = true;
    return 0;
}

int32_t CZelCodecGSMEncode::Stop()
{
    m_started = false;
    m_fill = 0;
    DropCoder(&m_codec);
    return 0;
}

int32_t CZelCodecGSMEncode::Encode(const int16_t* samples, uint32_t count, uint32_t skippedSamples)
{
    if (!CanEncode(samples, count))
        return 0;
    m_timestamp += skippedSamples;
    for (uint32_t at = 0; at < count;) {
        const uint32_t take = std::min(count - at, kZelGSMFrameSamples - m_fill);
        std::memcpy(m_samples + m_fill, samples + at, take * sizeof(int16_t));
        m_fill += take;
        at += take;
        if (m_fill < kZelGSMFrameSamples)
            break;
        m_fill = 0;
        TQzOwnedBlock<uint8_t> bytes = NewPayload(kZelGSMFrameBytes);
        if (bytes != nullptr &&
            m_codec->EncodeSingle(m_samples, kZelGSMFrameSamples, bytes.get(), kZelGSMFrameBytes) ==
                static_cast<int32_t>(kZelGSMFrameBytes))
            Emit(m_timestamp, kPayloadGSM, std::move(bytes), kZelGSMFrameBytes);
        m_timestamp += kZelGSMFrameSamples;
    }
    return 0;
}

CZelCodecGSMDecode::~CZelCodecGSMDecode()
{
    Stop();
}

int32_t CZelCodecGSMDecode::Start()
{
    Stop();
    m_codec = NewCoder(false);
    if (m_codec == nullptr)
        return 0;
    m_expected = 0;
    m_started = true;
    return 0;
}

int32_t CZelCodecGSMDecode::Stop()
{
    m_started = false;
    DropCoder(&m_codec);
    return 0;
}

int32_t CZelCodecGSMDecode::Decode(uint32_t timestamp, const uint8_t* data, uint32_t length)
{
    if (!CanDecode(data, length))
        return 0;
    // After a gap the decoder starts afresh, once: the frames of one packet follow each
    // other.
    bool gap = m_expected < timestamp;
    m_expected = timestamp;
    for (uint32_t at = 0; at + kZelGSMFrameBytes <= length; at += kZelGSMFrameBytes) {
        uint8_t frame[kZelGSMFrameBytes];
        std::memcpy(frame, data + at, kZelGSMFrameBytes);
        TQzOwnedBlock<int16_t> samples = NewSamples(kZelGSMFrameSamples);
        if (samples != nullptr) {
            const int32_t made = m_codec->DecodeSingle(gap ? 1 : 0, frame, kZelGSMFrameBytes, samples.get(),
                                                       kZelGSMFrameSamples);
            gap = false;
            if (made > 0)
                HandOn(std::move(samples), static_cast<uint32_t>(made));
        }
        m_expected += kZelGSMFrameSamples;
    }
    return 0;
}
