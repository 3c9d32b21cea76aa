#pragma once
// A marshalled message, and each of its typed fields: size, write, check and read.
#include "QzUtils/IQzReference.h"

struct IQzMarshal : IQzReference {
    QZ_DECLARE_IID("{B1765364-698A-4C5B-B3E2-2C0D14590CE8}");

    virtual void Reset() = 0;            // every field back to its empty value
    virtual void Cleanup() = 0;          // frees what the fields hold
    virtual uint32_t GetMessageID() = 0; // the message type (0 for a field)
    // Bytes on the wire (64-bit so that large blocks cannot wrap the sum).
    virtual uint64_t GetMarshalSize() = 0;
    // Writes at the cursor and advances it; false (nothing more written) when the bytes
    // do not fit in remaining or a value cannot be encoded (a text above 65,535 bytes).
    virtual bool Marshal(uint8_t*& cursor, uint32_t& remaining) = 0;
    // Checks that the encoded fields fit in remaining, advancing past them.
    virtual bool Validate(const uint8_t*& cursor, uint32_t& remaining) = 0;
    // Reads and advances; false when a field does not fit or memory runs out.
    virtual bool Unmarshal(const uint8_t*& cursor, uint32_t& remaining) = 0;

  protected:
    ~IQzMarshal() = default;
};
