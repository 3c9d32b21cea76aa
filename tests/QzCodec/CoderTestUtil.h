#pragma once
// Codec states held for one test.
#include <memory>
#include <vector>

#include "QzCodec/QzCodec.h"

struct PvcStateDeleter {
    void operator()(PvcCodecState* state) const { pvcDeleteEncState(state); }
};
using PvcStatePtr = std::unique_ptr<PvcCodecState, PvcStateDeleter>;

inline PvcStatePtr NewEncoder(int32_t codecId)
{
    PvcStatePtr state(pvcNewEncState());
    pvcEncStateSetCodec(state.get(), codecId);
    return state;
}

inline PvcStatePtr NewDecoder()
{
    return PvcStatePtr(pvcNewDecState());
}

// A packet with its header for count samples of the given speech offset.
inline std::vector<uint8_t> EncodePacket(PvcCodecState* encoder, const int16_t* samples, int32_t count)
{
    std::vector<uint8_t> packet(16 + 2 * static_cast<size_t>(count));
    const int32_t bytes =
        pvcPacketEncode(packet.data(), count, samples, static_cast<int32_t>(packet.size()), nullptr, encoder);
    packet.resize(static_cast<size_t>(bytes > 0 ? bytes : 0));
    return packet;
}
