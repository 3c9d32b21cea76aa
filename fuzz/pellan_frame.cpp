// Feeds arbitrary bytes to the announcement client's frame reader, as an announcement
// server (or anyone who reaches the connection) could: the bytes are read as a TCP
// stream of frames, and each frame's fields are read into the message of its id.
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "QzUtils/QzUtilsHelpers.h"
#include "services/ZelPellanMessages.h"

namespace
{

template <class M> bool Read(M& message, const uint8_t* fields, uint32_t length)
{
    const uint8_t* cursor = fields;
    if (!CQzMarshal::Unmarshal(&message, cursor, length))
        return false;
    if (cursor < fields || cursor > fields + length)
        __builtin_trap();
    return true;
}

// A play-list entry read must marshal again into the same fields.
void CheckEntry(CZelMarshal_Pellan_ServerToClient_NotifyPlayListEntry& m)
{
    uint8_t* frame = nullptr;
    uint32_t length = 0;
    if (!CQzMarshal::MarshalMessage(&m, &frame, &length, 3, QZ_MARSHAL_PLAIN, nullptr))
        return;
    ZelPellanFrame again;
    if (ZelPellanReadFrame(frame, length, &again) != EZelPellanFrame::Frame || again.frameLength != length)
        __builtin_trap();
    CZelMarshal_Pellan_ServerToClient_NotifyPlayListEntry back;
    if (!Read(back, again.fields, again.fieldsLength) || back.m_tFileID != m.m_tFileID ||
        back.m_dwFileSizeInBytes != m.m_dwFileSizeInBytes || back.m_cMessageURL.Compare(m.m_cMessageURL) != 0)
        __builtin_trap();
    QzFree(frame);
}

void ReadMessage(uint32_t type, const uint8_t* fields, uint32_t length)
{
    switch (type) {
    case ZEL_PELLAN_VERSION: {
        CZelMarshal_Pellan_Version m;
        Read(m, fields, length);
        break;
    }
    case ZEL_PELLAN_DISCONNECT: {
        CZelMarshal_Pellan_Disconnect m;
        Read(m, fields, length);
        break;
    }
    case ZEL_PELLAN_SERVER_READY: {
        CZelMarshal_Pellan_ServerToClient_Ready m;
        Read(m, fields, length);
        break;
    }
    case ZEL_PELLAN_PLAY_LIST_BEGIN: {
        CZelMarshal_Pellan_ServerToClient_NotifyPlayListBegin m;
        Read(m, fields, length);
        break;
    }
    case ZEL_PELLAN_PLAY_LIST_ENTRY: {
        CZelMarshal_Pellan_ServerToClient_NotifyPlayListEntry m;
        if (Read(m, fields, length))
            CheckEntry(m);
        break;
    }
    case ZEL_PELLAN_VOX_FILE_DATA: {
        CZelMarshal_Pellan_ServerToClient_NotifyVOXFileData m;
        if (Read(m, fields, length) && m.m_pBlob.GetLength() > length)
            __builtin_trap();
        break;
    }
    default:
        break;
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size > 4 * QZ_MARSHAL_FRAME_CAP)
        return 0;
    uint32_t offset = 0;
    while (offset < size) {
        ZelPellanFrame frame;
        const uint32_t left = static_cast<uint32_t>(size - offset);
        const EZelPellanFrame found = ZelPellanReadFrame(data + offset, left, &frame);
        if (found != EZelPellanFrame::Frame)
            break; // wait for more, or the connection ends
        if (frame.frameLength > left || frame.frameLength < QZ_MARSHAL_HEADER_SIZE + 8)
            __builtin_trap();
        if (ZelPellanIsServerMessage(frame.type))
            ReadMessage(frame.type, frame.fields, frame.fieldsLength);
        offset += frame.frameLength;
    }
    return 0;
}
