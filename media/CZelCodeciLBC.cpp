#include "media/CZelCodeciLBC.h"

#include <algorithm>
#include <utility>
#include <cmath>

#include "media/ZelCodecGap.h"

namespace
{

constexpr uint32_t kPayloadILBC = 98;

} // namespace

int32_t CZelCodeciLBCEncode::Start()
{
    if (m_started)
        return 0;
    Stop();
    if (m_coders == nullptr || (m_coder = m_coders->newEncoder()) == nullptr)
        return 0;
    Restart(kZelIlbcFrameSamples);
    m_started = true;
    return 0;
}

int32_t CZelCodeciLBCEncode::Stop()
{
    m_started = false;
    m_fill = 0;
    return 0;
}

int32_t CZelCodeciLBCEncode::Encode(const int16_t* samples, uint32_t count, uint32_t skippedSamples)
{
    if (!CanEncode(samples, count))
        return 0;
    m_timestamp += skippedSamples;
    for (uint32_t at = 0; at < count; ++at) {
        m_samples[m_fill++] = samples[at];
        if (m_fill < kZelIlbcFrameSamples)
            continue;
        m_fill = 0;
        TQzOwnedBlock<uint8_t> frame = NewPayload(kZelIlbcFrameBytes);
        if (frame != nullptr) {
            m_coder->Encode(m_samples, frame.get());
            Emit(m_timestamp, kPayloadILBC, std::move(frame), kZelIlbcFrameBytes);
        }
        m_timestamp += kZelIlbcFrameSamples;
    }
    return 0;
}

int32_t CZelCodeciLBCDecode::Start()
{
    Stop();
    if (m_coders == nullptr || (m_coder = m_coders->newDecoder()) == nullptr)
        return 0;
    m_expected = 0;
    m_started = true;
    return 0;
}

int32_t CZelCodeciLBCDecode::Stop()
{
    m_started = false;
    return 0;
}

int32_t CZelCodeciLBCDecode::Decode(uint32_t timestamp, const uint8_t* data, uint32_t length)
{
    if (!CanDecode(data, length))
        return 0;
    uint8_t frame[kZelIlbcFrameBytes] = {};
    // A lost frame is decoded as an empty one.
    for (uint32_t lost = ZelGapFrames(m_expected, timestamp, kZelIlbcFrameSamples); lost > 0; --lost)
        DecodeFrame(frame);
    std::memcpy(frame, data, std::min(length, kZelIlbcFrameBytes));
    DecodeFrame(frame);
    m_expected = timestamp + kZelIlbcFrameSamples;
    return 0;
}

void CZelCodeciLBCDecode::DecodeFrame(const uint8_t* frame)
{
    float decoded[kZelIlbcFrameSamples] = {};
    m_coder->Decode(frame, decoded);
    int16_t samples[kZelIlbcFrameSamples];
    for (uint32_t i = 0; i < kZelIlbcFrameSamples; ++i)
        samples[i] = static_cast<int16_t>(std::lround(std::clamp(decoded[i], -32768.0f, 32767.0f)));
    HandOn(samples, kZelIlbcFrameSamples);
}
