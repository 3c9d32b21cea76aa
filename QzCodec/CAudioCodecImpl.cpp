#include <cstring>

#include "QzCodec/IQzCodecObjects.h"
#include "QzCodec/pvc/PvcState.h"
#include "QzUtils/CQzErrorStack.h"
#include "QzUtils/CQzReference.h"
#include "QzUtils/QzOwnedBlock.h"
#include "QzUtils/QzUtilsHelpers.h"

namespace
{

constexpr uint32_t kDefaultFrame = 240; // codecs that take any count
constexpr uint32_t kBufferBytes = 2048;
constexpr uint32_t kDecodeSamples = 960;
constexpr uint32_t kPacketSlack = 8;
constexpr uint32_t kActivateFailed = 2;
constexpr const char* kSource = "QzCodec/CAudioCodecImpl";

class CAudioCodecImpl : public IQzAudioCodec, public IObjectControl, public CQzReference
{
  public:
    CAudioCodecImpl(const QzCodecInfo* info, bool encoder, IQzStream* downstream)
        : m_info(info), m_downstream(downstream), m_encoder(encoder)
    {
        QzAddRef(m_downstream);
    }
    ~CAudioCodecImpl() override { Deactivate(); }

    QZ_FORWARD_REFERENCE()

    uint32_t Activate() override
    {
        try {
            if (!m_inactive || m_info == nullptr || (m_encoder && m_info->usable == 0))
                return kActivateFailed;
            if (m_encoder) {
                m_encState = pvcNewEncState();
                const int32_t frame = pvcEncStateSetCodec(m_encState, static_cast<int32_t>(m_info->codecId));
                if (m_encState == nullptr || frame < 0) {
                    pvcDeleteEncState(m_encState);
                    m_encState = nullptr;
                    return kActivateFailed;
                }
                m_frame = frame == 0 ? kDefaultFrame : static_cast<uint32_t>(frame);
                m_buffer.reset(static_cast<uint8_t*>(QzAlloc(kBufferBytes)));
                if (m_buffer == nullptr)
                    return kActivateFailed;
                m_bufferCapacity = kBufferBytes;
            } else {
                m_decState = pvcNewDecState();
                if (m_decState == nullptr)
                    return kActivateFailed;
                // A codec not built in decodes to nothing; activation still succeeds.
                if (m_info->usable != 0)
                    pvcDecStateSetCodec(m_decState, static_cast<int32_t>(m_info->codecId));
            }
            m_inactive = false;
            return 0;
        } catch (...) {
            QzReportFatal(kSource, __LINE__);
        }
        return kActivateFailed;
    }

    void Deactivate() override
    {
        pvcDeleteEncState(m_encState);
        m_encState = nullptr;
        pvcDeleteDecState(m_decState);
        m_decState = nullptr;
        m_buffer.reset();
        m_buffered = 0;
        m_bufferCapacity = 0;
        QzReleaseAndNull(&m_downstream);
        m_inactive = true;
    }

    bool Read(void*, uint32_t, uint32_t*) override { return true; }

    bool Write(const void* data, uint32_t length, uint32_t* done) override
    {
        try {
            if (done != nullptr)
                *done = 0;
            if (m_inactive || m_downstream == nullptr || data == nullptr || length == 0)
                return false;
            const bool taken = m_encoder ? WriteSamples(static_cast<const uint8_t*>(data), length)
                                         : WritePacket(static_cast<const uint8_t*>(data), length);
            if (taken && done != nullptr)
                *done = length;
            return taken;
        } catch (...) {
            QzReportFatal(kSource, __LINE__);
        }
        return false;
    }

    bool Flush() override
    {
        try {
            if (!m_inactive && m_encoder && m_downstream != nullptr && m_encState != nullptr &&
                m_buffered > 0) {
                // The last partial frame goes out padded with silence.
                const uint32_t frameBytes = m_frame * 2;
                const uint32_t pad = frameBytes - m_buffered % frameBytes;
                if (pad != frameBytes) {
                    TQzOwnedBlock<uint8_t> zeros(static_cast<uint8_t*>(QzAlloc(pad)));
                    if (zeros != nullptr)
                        Write(zeros.get(), pad, nullptr);
                }
            }
            if (m_downstream != nullptr)
                m_downstream->Flush();
            Deactivate();
            return true;
        } catch (...) {
            QzReportFatal(kSource, __LINE__);
        }
        return false;
    }

    const QzCodecInfo* GetCodecInfo() override { return m_info; }

    int32_t EncodeSingle(const int16_t* samples, int32_t sampleCount, uint8_t* output,
                         int32_t capacity) override
    {
        if (m_encState == nullptr)
            return 0;
        return QzSinglePacketEncode(output, sampleCount, samples, capacity, nullptr, m_encState);
    }

    int32_t DecodeSingle(int32_t lost, uint8_t* payload, int32_t length, int16_t* samples,
                         int32_t capacity) override
    {
        if (m_decState == nullptr)
            return 0;
        return QzSinglePacketDecode(lost & 0xFF, payload, length, samples, capacity, nullptr, m_decState);
    }

  private:
    bool WritePacket(const uint8_t* data, uint32_t length)
    {
        if (m_decState == nullptr || length > 0x7FFFFFFF)
            return false;
        // Decoding may decipher in place: work on a copy of the caller's bytes.
        TQzOwnedBlock<uint8_t> packet(static_cast<uint8_t*>(QzAlloc(length)));
        TQzOwnedBlock<int16_t> samples(static_cast<int16_t*>(QzAllocArray(kDecodeSamples, sizeof(int16_t))));
        if (packet == nullptr || samples == nullptr)
            return false;
        std::memcpy(packet.get(), data, length);
        const int32_t made = pvcPacketDecode(packet.get(), static_cast<int32_t>(length), samples.get(),
                                             kDecodeSamples, nullptr, m_decState);
        if (made <= 0)
            return false;
        m_downstream->Write(samples.get(), static_cast<uint32_t>(made) * 2, nullptr);
        return true;
    }

    bool WriteSamples(const uint8_t* data, uint32_t length)
    {
        if (m_encState == nullptr || (length & 1) != 0)
            return false;
        if (m_buffered + uint64_t{length} > m_bufferCapacity) {
            if (m_buffered + uint64_t{length} > 0x7FFFFFFF)
                return false;
            auto* grown = static_cast<uint8_t*>(QzReAlloc(m_buffer.get(), m_buffered + length));
            if (grown == nullptr)
                return false;   // the buffered samples stay as they were
            m_buffer.release(); // the grown block took its place
            m_buffer.reset(grown);
            m_bufferCapacity = m_buffered + length;
        }
        std::memcpy(m_buffer.get() + m_buffered, data, length);
        m_buffered += length;
        const uint32_t frameBytes = m_frame * 2;
        while (m_buffered >= frameBytes) {
            const uint32_t room = frameBytes + kPacketSlack;
            TQzOwnedBlock<uint8_t> packet(static_cast<uint8_t*>(QzAlloc(room)));
            if (packet == nullptr)
                return false;
            const int32_t bytes = EncodeBuffered(packet.get(), room);
            std::memmove(m_buffer.get(), m_buffer.get() + frameBytes, m_buffered - frameBytes);
            m_buffered -= frameBytes;
            if (bytes > 0)
                m_downstream->Write(packet.get(), static_cast<uint32_t>(bytes), nullptr);
        }
        return true;
    }

    int32_t EncodeBuffered(uint8_t* packet, uint32_t room)
    {
        // The buffer holds 16-bit samples in the machine's order, as written.
        TQzOwnedBlock<int16_t> samples(static_cast<int16_t*>(QzAllocArray(m_frame, sizeof(int16_t))));
        if (samples == nullptr)
            return 0;
        std::memcpy(samples.get(), m_buffer.get(), m_frame * 2);
        return pvcPacketEncode(packet, static_cast<int32_t>(m_frame), samples.get(),
                               static_cast<int32_t>(room), nullptr, m_encState);
    }

    const QzCodecInfo* m_info;
    PvcCodecState* m_encState = nullptr;
    PvcCodecState* m_decState = nullptr;
    uint32_t m_frame = 0;
    bool m_inactive = true;
    IQzStream* m_downstream;
    bool m_encoder;
    uint32_t m_buffered = 0;
    uint32_t m_bufferCapacity = 0;
    TQzOwnedBlock<uint8_t> m_buffer;

    QZ_REFERENCE_HELPER(CAudioCodecImpl, IQzStream);
    QZ_REFERENCE_HELPER(CAudioCodecImpl, IQzAudioCodec);
};

} // namespace

IQzAudioCodec* QzCreateAudioCodec(const QzCodecInfo* info, bool encoder, IQzStream* downstream)
{
    auto* codec = new CAudioCodecImpl(info, encoder, downstream);
    if (codec == nullptr)
        return nullptr;
    if (codec->Activate() != 0) {
        codec->Deactivate();
        codec->Release();
        return nullptr;
    }
    return codec;
}
