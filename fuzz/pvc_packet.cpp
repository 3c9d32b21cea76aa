// Feeds arbitrary bytes to the packet voice coder's decoders, as a peer on the wire or a
// stored clip could: as a packet with its header (twice, so the sequence rules run) and
// as a header-less single packet for a chosen codec, with and without a key, into an
// output buffer of a chosen size. The first two bytes choose; the rest is the packet.
// What the encoders make of the same bytes as samples must decode back whole.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "QzCodec/QzCodec.h"
#include "QzCodec/pvc/PvcState.h"

namespace
{

const PvcKey* Key()
{
    static PvcKey* key = pvcNewEncryptionKey("fuzz pass phrase");
    return key;
}

void CheckRoundTrip(int32_t codecId, const uint8_t* data, size_t size, const PvcKey* key)
{
    const int32_t count = static_cast<int32_t>(size / 2);
    std::vector<int16_t> samples(static_cast<size_t>(count));
    if (count > 0)
        std::memcpy(samples.data(), data, static_cast<size_t>(count) * 2);
    PvcCodecState* encoder = pvcNewEncState();
    const int32_t frame = pvcEncStateSetCodec(encoder, codecId);
    if (frame < 0) {
        pvcDeleteEncState(encoder);
        return;
    }
    std::vector<uint8_t> packet(static_cast<size_t>(count) * 2 + 16);
    const int32_t bytes = pvcPacketEncode(packet.data(), count, samples.data(),
                                          static_cast<int32_t>(packet.size()), key, encoder);
    pvcDeleteEncState(encoder);
    if (bytes == 0)
        return;
    if (pvcPacketIsVoice(packet.data(), bytes) != 1)
        std::abort();
    const int32_t coded = frame > 0 ? count / frame * frame : count;
    PvcCodecState* decoder = pvcNewDecState();
    std::vector<int16_t> out(static_cast<size_t>(coded));
    const int32_t made = pvcPacketDecode(packet.data(), bytes, out.data(), coded, key, decoder);
    pvcDeleteDecState(decoder);
    if (made != coded)
        std::abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 2)
        return 0;
    const uint8_t mode = data[0];
    const int32_t codecId = mode & 0x0F;
    const PvcKey* key = (mode & 0x10) != 0 ? Key() : nullptr;
    const int32_t lost = (mode & 0x20) != 0 ? 1 : 0;
    const int32_t capacity = 1 + data[1] * 4; // up to 1021 samples
    data += 2;
    size -= 2;

    std::vector<uint8_t> packet(data, data + size);
    std::vector<int16_t> out(static_cast<size_t>(capacity));
    PvcCodecState* decoder = pvcNewDecState();
    for (int pass = 0; pass < 2; ++pass) {
        packet.assign(data, data + size);
        const int32_t made =
            pvcPacketDecode(packet.empty() ? nullptr : packet.data(), static_cast<int32_t>(packet.size()),
                            out.data(), capacity, key, decoder);
        if (made < 0 || made > capacity)
            std::abort();
    }
    pvcDeleteDecState(decoder);

    PvcCodecState* single = pvcNewDecState();
    pvcDecStateSetCodec(single, codecId);
    packet.assign(data, data + size);
    const int32_t made =
        QzSinglePacketDecode(lost, packet.empty() ? nullptr : packet.data(),
                             static_cast<int32_t>(packet.size()), out.data(), capacity, key, single);
    if (made < 0 || made > capacity)
        std::abort();
    pvcDeleteDecState(single);

    CheckRoundTrip(codecId, data, size, key);
    return 0;
}
