// Feeds arbitrary bytes to the marshalled-frame receiver, as a relay or announcement
// server (or anyone who reaches the connection) could: the bytes are read as a TCP
// stream of frames, each opened and read into messages; the same bytes are also read
// directly as the fields of a message.
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "QzUtils/CQzMarshal.h"
#include "QzUtils/QzUtilsHelpers.h"

namespace
{

const char kKey[] = "frame key"; // the key of the seed frames

class CAllKinds : public CQzMarshalMessage
{
  public:
    CAllKinds() : CQzMarshalMessage(0x42) {}
    QZ_MARSHAL_FIELD(uint8_t, m_byByte);
    QZ_MARSHAL_FIELD(bool, m_bFlag);
    QZ_MARSHAL_FIELD(uint16_t, m_wPort);
    QZ_MARSHAL_FIELD(uint32_t, m_dwReason);
    QZ_MARSHAL_FIELD(GUID, m_tId);
    QZ_MARSHAL_FIELD(CQzString, m_cName);
    QZ_MARSHAL_FIELD(CQzMarshalBlock, m_pBlock);
    QZ_MARSHAL_FIELD(CQzString, m_cSecond);
};

class CSample : public CQzMarshalMessage
{
  public:
    CSample() : CQzMarshalMessage(0x42) {}
    QZ_MARSHAL_FIELD(uint32_t, m_dwValue);
    QZ_MARSHAL_FIELD(CQzString, m_cText);
    QZ_MARSHAL_FIELD(CQzMarshalBlock, m_pData);
};

// Whatever was read must marshal again into a frame that reads back the same.
void CheckRoundTrip(CAllKinds& m)
{
    uint8_t* frame = nullptr;
    uint32_t length = 0;
    if (!CQzMarshal::MarshalMessage(&m, &frame, &length, 1, 3, kKey))
        return; // above the cap is possible: fields may be read from a larger plain block
    uint8_t* plain = nullptr;
    const uint8_t* fields = nullptr;
    uint32_t fieldsLength = 0;
    if (!CQzMarshal::OpenFrame(frame, length, kKey, nullptr, nullptr, &plain, &fields, &fieldsLength))
        __builtin_trap();
    CAllKinds back;
    if (!CQzMarshal::Unmarshal(&back, fields, fieldsLength))
        __builtin_trap();
    if (back.m_dwReason != m.m_dwReason || back.m_tId != m.m_tId || back.m_wPort != m.m_wPort ||
        back.m_cName.Compare(m.m_cName) != 0 || back.m_pBlock.GetLength() != m.m_pBlock.GetLength() ||
        (m.m_pBlock.GetLength() > 0 &&
         std::memcmp(back.m_pBlock.GetData(), m.m_pBlock.GetData(), m.m_pBlock.GetLength()) != 0))
        __builtin_trap();
    QzFree(plain);
    QzFree(frame);
}

void ReadFields(const uint8_t* fields, uint32_t length)
{
    CAllKinds all;
    const uint8_t* cursor = fields;
    if (CQzMarshal::Unmarshal(&all, cursor, length)) {
        if (cursor < fields || cursor > fields + length)
            __builtin_trap();
        CheckRoundTrip(all);
    }
    CSample sample;
    cursor = fields;
    CQzMarshal::Unmarshal(&sample, cursor, length);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size > 4 * QZ_MARSHAL_FRAME_CAP)
        return 0;
    ReadFields(data, uint32_t(size));

    // A stream of frames, consumed the way a connection's receiver does.
    uint32_t offset = 0;
    while (offset < size) {
        uint32_t type = 0, header = 0, body = 0;
        bool encrypted = false;
        EQzFrameHeader state = CQzMarshal::ParseHeader(data + offset, uint32_t(size - offset), &type, &header,
                                                       &body, &encrypted);
        if (state == EQzFrameHeader::TooLarge) {
            if (body <= QZ_MARSHAL_FRAME_CAP - QZ_MARSHAL_HEADER_SIZE)
                __builtin_trap();
            break; // the connection would be dropped
        }
        if (state == EQzFrameHeader::Incomplete)
            break;
        uint8_t* plain = nullptr;
        const uint8_t* fields = nullptr;
        uint32_t fieldsLength = 0;
        if (CQzMarshal::OpenFrame(data + offset, header + body, kKey, nullptr, nullptr, &plain, &fields,
                                  &fieldsLength)) {
            ReadFields(fields, fieldsLength);
            QzFree(plain);
        }
        offset += header + body;
    }
    return 0;
}
