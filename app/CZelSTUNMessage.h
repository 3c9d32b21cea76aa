#pragma once
// One STUN message in the classic form of RFC 3489: a record filled and encoded into a
// datagram, or filled by parsing a received one. Attributes of later STUN revisions are
// skipped by their length. No thread and no lock: the caller owns the record.
#include <cstdint>

#include "QzNet/CQzIPAddress.h"
#include "QzUtils/CQzList.h"
#include "QzUtils/CQzString.h"

inline constexpr uint32_t ZEL_STUN_HEADER_SIZE = 20;
inline constexpr uint32_t ZEL_STUN_TRANSACTION_ID_SIZE = 16;
inline constexpr uint32_t ZEL_STUN_INTEGRITY_SIZE = 20;

enum : uint32_t {
    ZEL_STUN_BINDING_REQUEST = 0x0001,
    ZEL_STUN_BINDING_RESPONSE = 0x0101,
    ZEL_STUN_BINDING_ERROR_RESPONSE = 0x0111,
    ZEL_STUN_SHARED_SECRET_REQUEST = 0x0002,
    ZEL_STUN_SHARED_SECRET_RESPONSE = 0x0102,
    ZEL_STUN_SHARED_SECRET_ERROR_RESPONSE = 0x0112,
    ZEL_STUN_TYPE_UNSET = 0xFFFF,
};

enum : uint16_t {
    ZEL_STUN_MAPPED_ADDRESS = 1,
    ZEL_STUN_RESPONSE_ADDRESS = 2,
    ZEL_STUN_CHANGE_REQUEST = 3,
    ZEL_STUN_SOURCE_ADDRESS = 4,
    ZEL_STUN_CHANGED_ADDRESS = 5,
    ZEL_STUN_USERNAME = 6,
    ZEL_STUN_PASSWORD = 7,
    ZEL_STUN_MESSAGE_INTEGRITY = 8,
    ZEL_STUN_ERROR_CODE = 9,
    ZEL_STUN_UNKNOWN_ATTRIBUTES = 10,
    ZEL_STUN_REFLECTED_FROM = 11,
};

class CZelSTUNMessage
{
  public:
    CZelSTUNMessage();
    ~CZelSTUNMessage();
    CZelSTUNMessage(const CZelSTUNMessage&) = delete;
    CZelSTUNMessage& operator=(const CZelSTUNMessage&) = delete;

    // A fresh record: no type, a new random transaction id, no attributes.
    void Clear() { Reset(); }
    void Init() { Reset(); }
    void Reset();
    void Free() { Reset(); }

    // True when the datagram is a STUN message whose every attribute fits and checks
    // out; consumed is then the whole length. A failed parse leaves the record reset,
    // except for a datagram too short for a header or longer than it declares.
    bool Parse(const uint8_t* data, uint32_t length, uint32_t* consumed);
    // A new framework-heap block owned by the caller; both outputs 0 when the record is
    // not a valid message or would not fit a datagram.
    void Encode(uint8_t** buffer, uint32_t* length) const;
    bool IsValidResponse() const;
    bool IsErrorResponse() const;
    uint32_t GetEncodedLength() const;

    void SetUserName(const uint8_t* data, uint32_t length)
    {
        SetBlock(&userName, &userNameLength, data, length);
    }
    void SetPassword(const uint8_t* data, uint32_t length)
    {
        SetBlock(&password, &passwordLength, data, length);
    }
    bool HasTransactionId(const uint8_t* id) const;

    uint32_t type = ZEL_STUN_TYPE_UNSET;
    uint8_t transactionId[ZEL_STUN_TRANSACTION_ID_SIZE] = {};
    CQzIPAddress mappedAddress;
    CQzIPAddress responseAddress;
    CQzIPAddress changedAddress;
    CQzIPAddress sourceAddress;
    CQzIPAddress reflectedFrom;
    bool changeIP = false;
    bool changePort = false;
    uint8_t* userName = nullptr; // framework heap, owned
    uint32_t userNameLength = 0;
    uint8_t* password = nullptr; // framework heap, owned
    uint32_t passwordLength = 0;
    bool integrityPresent = false;
    uint8_t integrity[ZEL_STUN_INTEGRITY_SIZE] = {};
    uint32_t errorCode = 0; // class x 100 + number
    CQzString reason;
    CQzList<uint16_t> unknownAttributes;

  private:
    static void SetBlock(uint8_t** block, uint32_t* blockLength, const uint8_t* data, uint32_t length);
    bool ParseAttribute(uint16_t kind, const uint8_t* value, uint32_t length, const uint8_t* message,
                        uint32_t offset);
};

// The key of MESSAGE-INTEGRITY ("STUN:MessageIntegrityKey").
CQzString ZelSTUNIntegrityKey();
