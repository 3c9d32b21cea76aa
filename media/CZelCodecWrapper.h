#pragma once
// What every codec wrapper shares: the counted object, its sink, line and parameter, the
// started flag; the encoders' RTP timestamp and marker; the decoders' expected timestamp
// and the hand-over of decoded samples.
#include <cstdint>
#include <cstring>
#include <utility>

#include "QzUtils/CQzReference.h"
#include "QzUtils/QzOwnedBlock.h"
#include "QzUtils/QzUtilsHelpers.h"
#include "media/IZelCodecWrapper.h"

template <class I, class Sink> class CZelCodecWrapper : public I, public CQzReference
{
  public:
    QZ_FORWARD_REFERENCE();

    int32_t SetSink(uint32_t line, uint32_t parameter, Sink* sink) override
    {
        m_line = line;
        m_parameter = parameter;
        m_sink = sink;
        return 0;
    }

  protected:
    // Framework-heap blocks for the sink; null when refused.
    static TQzOwnedBlock<uint8_t> NewPayload(uint32_t length)
    {
        return TQzOwnedBlock<uint8_t>(static_cast<uint8_t*>(QzAlloc(length)));
    }
    static TQzOwnedBlock<int16_t> NewSamples(uint32_t count)
    {
        return TQzOwnedBlock<int16_t>(static_cast<int16_t*>(QzAllocArray(count, sizeof(int16_t))));
    }

    Sink* m_sink = nullptr;
    bool m_started = false;
    uint32_t m_line = 0;
    uint32_t m_parameter = 0;

  private:
    QZ_REFERENCE_HELPER(CZelCodecWrapper, I);
};

class CZelEncodeWrapper : public CZelCodecWrapper<IZelEncodeCodec, IZelEncodeCodecSink>
{
  public:
    int32_t SilenceStarted() override
    {
        m_marker = true;
        return 0;
    }

  protected:
    bool CanEncode(const int16_t* samples, uint32_t count) const
    {
        return m_sink != nullptr && m_started && samples != nullptr && count != 0;
    }
    // Starts the RTP clock at the first packet's timestamp; that packet is marked.
    void Restart(uint32_t firstTimestamp)
    {
        m_timestamp = firstTimestamp;
        m_marker = true;
    }
    // The block (null after a refused allocation) passes to the sink; the marker goes
    // with it.
    void Emit(uint32_t timestamp, uint32_t payloadType, TQzOwnedBlock<uint8_t> block, uint32_t length)
    {
        if (block == nullptr)
            return;
        const bool marker = m_marker;
        m_marker = false;
        m_sink->OnEncoded(m_line, timestamp, payloadType, block.release(), length, marker ? 1 : 0);
    }

    uint32_t m_timestamp = 0; // of the next sample to be coded
    bool m_marker = false;
};

// No RTP payload is longer than a UDP datagram; a longer length is not a payload.
inline constexpr uint32_t kZelMaxPayloadBytes = 65535;

class CZelDecodeWrapper : public CZelCodecWrapper<IZelDecodeCodec, IZelDecodeCodecSink>
{
  protected:
    bool CanDecode(const uint8_t* data, uint32_t length) const
    {
        return m_sink != nullptr && m_started && data != nullptr && length != 0 &&
               length <= kZelMaxPayloadBytes;
    }
    // A new framework-heap copy of the samples to the sink.
    void HandOn(const int16_t* samples, uint32_t count)
    {
        TQzOwnedBlock<int16_t> block = NewSamples(count);
        if (block == nullptr)
            return;
        std::memcpy(block.get(), samples, count * sizeof(int16_t));
        HandOn(std::move(block), count);
    }
    // Decoded samples (null after a refused allocation) pass to the sink.
    void HandOn(TQzOwnedBlock<int16_t> samples, uint32_t count)
    {
        if (samples != nullptr)
            m_sink->OnDecoded(m_line, samples.release(), count);
    }

    uint32_t m_expected = 0; // 0: nothing received yet
};
