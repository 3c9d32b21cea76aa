#include "services/ZelPellanMessages.h"

#include "QzUtils/QzUtilsHelpers.h"

ZelPellanFrame::~ZelPellanFrame()
{
    QzFree(plain);
}

EZelPellanFrame ZelPellanReadFrame(const uint8_t* data, uint32_t length, ZelPellanFrame* frame)
{
    uint32_t type = 0, headerLength = 0, bodyLength = 0;
    bool encrypted = false;
    switch (CQzMarshal::ParseHeader(data, length, &type, &headerLength, &bodyLength, &encrypted)) {
    case EQzFrameHeader::Incomplete:
        return EZelPellanFrame::Incomplete;
    case EQzFrameHeader::TooLarge:
        return EZelPellanFrame::TooLarge;
    case EQzFrameHeader::Complete:
        break;
    }
    frame->frameLength = headerLength + bodyLength;
    QzFreeAndNull(&frame->plain);
    if (!CQzMarshal::OpenFrame(data, frame->frameLength, "", &frame->type, &frame->serial, &frame->plain,
                               &frame->fields, &frame->fieldsLength))
        return EZelPellanFrame::Bad;
    return EZelPellanFrame::Frame;
}

bool ZelPellanIsServerMessage(uint32_t type)
{
    switch (type) {
    case ZEL_PELLAN_PING:
    case ZEL_PELLAN_VERSION:
    case ZEL_PELLAN_DISCONNECT:
    case ZEL_PELLAN_SERVER_READY:
    case ZEL_PELLAN_PLAY_LIST_BEGIN:
    case ZEL_PELLAN_PLAY_LIST_ENTRY:
    case ZEL_PELLAN_PLAY_LIST_END:
    case ZEL_PELLAN_VOX_FILE_DATA:
        return true;
    default:
        return false;
    }
}
