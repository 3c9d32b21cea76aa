// Packets with the 5-byte header: sequence (2), codec byte (bit 7: enciphered), length
// (2, header included), then the payload: the 2-byte count of samples and the coded bytes.
#include "QzCodec/pvc/PvcCoder.h"
#include "QzCodec/pvc/PvcState.h"

namespace
{

constexpr uint32_t kHeader = 5;
constexpr uint32_t kCount = 2;
constexpr uint8_t kEnciphered = 0x80;

bool IsKnownId(uint32_t id)
{
    return id >= 1 && id <= 11;
}

} // namespace

extern "C" {

int32_t pvcPacketEncode(uint8_t* packet, int32_t sampleCount, const int16_t* samples, int32_t capacity,
                        const PvcKey* key, PvcCodecState* state)
{
    const PvcCoder* coder = PvcEncoderOf(state);
    if (coder == nullptr || packet == nullptr || samples == nullptr || sampleCount < 1 || capacity < 1)
        return 0;
    uint32_t coded = 0;
    const uint32_t body = PvcCodedBytes(*coder, static_cast<uint32_t>(sampleCount), &coded);
    // The count field holds 16 bits; the whole packet must fit before anything is written.
    if (coded == 0 || coded > 0xFFFF || kHeader + kCount + uint64_t{body} > static_cast<uint32_t>(capacity))
        return 0;
    const uint32_t payload =
        kCount + PvcEncode(*coder, state->coder, samples, coded, packet + kHeader + kCount);
    PvcWrite16(packet + kHeader, coded);
    uint8_t codecByte = state->codecId;
    if (key != nullptr && PvcPlugins().Cipher() != nullptr) {
        PvcApplyCipher(key, packet + kHeader, payload, true);
        codecByte |= kEnciphered;
    }
    PvcWrite16(packet, state->sequence);
    packet[2] = codecByte;
    PvcWrite16(packet + 3, payload + kHeader);
    ++state->sequence;
    return static_cast<int32_t>(payload + kHeader);
}

int32_t pvcPacketDecode(uint8_t* packet, int32_t length, int16_t* samples, int32_t capacity,
                        const PvcKey* key, PvcCodecState* state)
{
    if (packet == nullptr || samples == nullptr || state == nullptr ||
        length < static_cast<int32_t>(kHeader) || capacity < 1)
        return 0;
    // The length field may not claim more than was received.
    if (PvcRead16(packet + 3) > static_cast<uint32_t>(length))
        return 0;
    const uint32_t id = packet[2] & ~kEnciphered;
    if (!IsKnownId(id))
        return 0;

    // Sequence numbers are 16-bit serial numbers: after the sender wraps past 65535 its
    // packets still count as newer.
    const uint16_t sequence = PvcRead16(packet);
    const auto ahead = static_cast<int16_t>(static_cast<uint16_t>(sequence - state->sequence));
    if (state->accepted && ahead < 0)
        return 0;
    const bool gap = state->accepted && ahead > 1;
    if (id != state->codecId || PvcDecoderOf(state) == nullptr) {
        if (!pvcDecStateSetCodec(state, static_cast<int32_t>(id)))
            return 0;
    } else if (gap) {
        pvcResetDecState(state);
    }
    state->sequence = sequence;
    state->accepted = true;

    const uint32_t payload = static_cast<uint32_t>(length) - kHeader;
    if ((packet[2] & kEnciphered) != 0)
        PvcApplyCipher(key, packet + kHeader, payload, false);
    const PvcCoder* coder = PvcDecoderOf(state);
    if (coder == nullptr || payload < kCount)
        return 0;
    const uint32_t count = PvcRead16(packet + kHeader);
    // Room for every frame the count spans, so a frame never writes past the caller's
    // buffer.
    uint32_t room = count;
    if (coder->frameSamples != 0)
        room = (count + coder->frameSamples - 1) / coder->frameSamples * coder->frameSamples;
    if (count == 0 || room > static_cast<uint32_t>(capacity))
        return 0;
    const uint32_t made =
        PvcDecode(*coder, state->coder, packet + kHeader + kCount, payload - kCount, samples, room);
    return made >= count ? static_cast<int32_t>(count) : 0;
}

int32_t pvcPacketIsVoice(const uint8_t* packet, int32_t length)
{
    if (packet == nullptr || length < static_cast<int32_t>(kHeader))
        return 0;
    return IsKnownId(packet[2] & ~kEnciphered) && PvcRead16(packet + 3) == static_cast<uint32_t>(length) ? 1
                                                                                                         : 0;
}

} // extern "C"
