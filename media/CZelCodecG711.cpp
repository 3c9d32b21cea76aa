#include "media/CZelCodecG711.h"

#include <algorithm>
#include <utility>

#include "QzCodec/QzCodec.h"
#include "app/ZelSettings.h"
#include "media/ZelCodecGap.h"

namespace
{

constexpr uint32_t kDefaultFrame = 160;
constexpr uint8_t kPayloadULaw = 0;
constexpr uint8_t kPayloadALaw = 8;

// A peer's "frame=" reaches us unchecked: only sizes a call can use pass.
bool IsUsableFrame(uint32_t samples)
{
    return samples >= 80 && samples <= 480 && samples % 8 == 0;
}

} // namespace

uint32_t ZelG711FrameSize(bool uLaw, uint32_t samplesPerFrame)
{
    if (IsUsableFrame(samplesPerFrame))
        return samplesPerFrame;
    const uint32_t setting =
        GetSettingInt(uLaw ? "g711u:SamplesPerFrame" : "g711a:SamplesPerFrame", kDefaultFrame);
    return IsUsableFrame(setting) ? setting : kDefaultFrame;
}

CZelCodecG711Encode::CZelCodecG711Encode(bool uLaw, uint32_t samplesPerFrame)
    : m_uLaw(uLaw), m_frame(ZelG711FrameSize(uLaw, samplesPerFrame)), m_samples(NewSamples(m_frame))
{
}

CZelCodecG711Encode::~CZelCodecG711Encode() = default;

int32_t CZelCodecG711Encode::Start()
{
    if (m_started)
        return 0;
    Stop();
    if (m_samples == nullptr)
        return 0;
    Restart(m_frame);
    m_started = true;
    return 0;
}

int32_t CZelCodecG711Encode::Stop()
{
    m_started = false;
    m_fill = 0;
    return 0;
}

int32_t CZelCodecG711Encode::Encode(const int16_t* samples, uint32_t count, uint32_t skippedSamples)
{
    if (!CanEncode(samples, count))
        return 0;
    m_timestamp += skippedSamples;
    if (count == m_frame) {
        EmitFrame(samples);
        return 0;
    }
    for (uint32_t at = 0; at < count;) {
        const uint32_t take = std::min(count - at, m_frame - m_fill);
        std::memcpy(m_samples.get() + m_fill, samples + at, take * sizeof(int16_t));
        m_fill += take;
        at += take;
        if (m_fill == m_frame) {
            EmitFrame(m_samples.get());
            m_fill = 0;
        }
    }
    return 0;
}

int32_t CZelCodecG711Encode::SilenceStarted()
{
    // A part frame would be sent after the silence: it goes.
    m_fill = 0;
    return CZelEncodeWrapper::SilenceStarted();
}

void CZelCodecG711Encode::EmitFrame(const int16_t* samples)
{
    TQzOwnedBlock<uint8_t> bytes = NewPayload(m_frame);
    if (bytes != nullptr) {
        const auto count = static_cast<int32_t>(m_frame);
        if (m_uLaw)
            QzLinearToULaw(samples, bytes.get(), count);
        else
            QzLinearToALaw(samples, bytes.get(), count);
        Emit(m_timestamp, m_uLaw ? kPayloadULaw : kPayloadALaw, std::move(bytes), m_frame);
    }
    m_timestamp += m_frame;
}

CZelCodecG711Decode::CZelCodecG711Decode(bool uLaw, uint32_t samplesPerFrame)
    : m_uLaw(uLaw), m_frame(ZelG711FrameSize(uLaw, samplesPerFrame))
{
}

int32_t CZelCodecG711Decode::Start()
{
    Stop();
    m_expected = 0;
    m_started = true;
    return 0;
}

int32_t CZelCodecG711Decode::Stop()
{
    m_started = false;
    return 0;
}

int32_t CZelCodecG711Decode::Decode(uint32_t timestamp, const uint8_t* data, uint32_t length)
{
    if (!CanDecode(data, length))
        return 0;
    for (uint32_t gap = ZelGapSamples(m_expected, timestamp); gap > 0;) {
        const uint32_t part = std::min(gap, m_frame);
        m_sink->OnDecoded(m_line, nullptr, part);
        gap -= part;
    }
    m_expected = timestamp;
    TQzOwnedBlock<int16_t> samples = NewSamples(length);
    if (samples == nullptr)
        return 0;
    const auto count = static_cast<int32_t>(length);
    if (m_uLaw)
        QzULawToLinear(data, samples.get(), count);
    else
        QzALawToLinear(data, samples.get(), count);
    HandOn(std::move(samples), length);
    m_expected = timestamp + length;
    return 0;
}
