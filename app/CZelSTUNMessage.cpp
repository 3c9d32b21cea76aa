#include "app/CZelSTUNMessage.h"

#include <cstring>
#include <string>

#include "QzUtils/QzByteOrder.h"
#include "QzUtils/QzDigestCore.h"
#include "QzUtils/QzUtilsHelpers.h"
#include "app/ZelSettings.h"

namespace
{

constexpr uint32_t kAddressSize = 8;
constexpr uint32_t kAttributeHeader = 4;
constexpr uint32_t kMaxDatagram = 65535;

uint32_t RoundUp4(uint32_t n)
{
    return (n + 3) & ~3u;
}

bool IsKnownType(uint32_t type)
{
    switch (type) {
    case ZEL_STUN_BINDING_REQUEST:
    case ZEL_STUN_BINDING_RESPONSE:
    case ZEL_STUN_BINDING_ERROR_RESPONSE:
    case ZEL_STUN_SHARED_SECRET_REQUEST:
    case ZEL_STUN_SHARED_SECRET_RESPONSE:
    case ZEL_STUN_SHARED_SECRET_ERROR_RESPONSE:
        return true;
    default:
        return false;
    }
}

void Integrity(const uint8_t* message, uint32_t length, uint8_t* digest)
{
    CQzString key = ZelSTUNIntegrityKey();
    QzHmacSha1Rfc2104(message, length, key.GetString(), key.GetLength(), digest);
}

// Writes an attribute header and returns the position of its value.
uint8_t* PutAttribute(uint8_t*& at, uint16_t kind, uint16_t length)
{
    QzWriteBE16(at, kind);
    QzWriteBE16(at + 2, length);
    uint8_t* value = at + kAttributeHeader;
    at = value + RoundUp4(length);
    return value;
}

void PutAddress(uint8_t*& at, uint16_t kind, const CQzIPAddress& address)
{
    uint8_t* value = PutAttribute(at, kind, kAddressSize);
    value[0] = 0;
    value[1] = 1;
    QzWriteBE16(value + 2, address.GetPort());
    QzWriteBE32(value + 4, address.GetIP());
}

} // namespace

CQzString ZelSTUNIntegrityKey()
{
    CQzString key;
    GetSettingString(&key, "STUN:MessageIntegrityKey", "Pobrix");
    return key;
}

CZelSTUNMessage::CZelSTUNMessage()
{
    Reset();
}

CZelSTUNMessage::~CZelSTUNMessage()
{
    QzFreeAndNull(&userName);
    QzFreeAndNull(&password);
}

void CZelSTUNMessage::Reset()
{
    type = ZEL_STUN_TYPE_UNSET;
    GUID id{};
    QzCreateGuid(&id);
    std::memcpy(transactionId, &id, sizeof(transactionId));
    mappedAddress.Clear();
    responseAddress.Clear();
    changedAddress.Clear();
    sourceAddress.Clear();
    reflectedFrom.Clear();
    changeIP = false;
    changePort = false;
    QzFreeAndNull(&userName);
    userNameLength = 0;
    QzFreeAndNull(&password);
    passwordLength = 0;
    integrityPresent = false;
    std::memcpy(integrity, "fkud-fsv-kcxkhxgbycc", ZEL_STUN_INTEGRITY_SIZE);
    errorCode = 0;
    reason.Empty();
    unknownAttributes.RemoveAll();
}

void CZelSTUNMessage::SetBlock(uint8_t** block, uint32_t* blockLength, const uint8_t* data, uint32_t length)
{
    QzFreeAndNull(block);
    *blockLength = 0;
    if (data == nullptr || length == 0)
        return;
    *block = static_cast<uint8_t*>(QzAlloc(length));
    if (*block == nullptr)
        return;
    std::memcpy(*block, data, length);
    *blockLength = length;
}

bool CZelSTUNMessage::HasTransactionId(const uint8_t* id) const
{
    return std::memcmp(transactionId, id, ZEL_STUN_TRANSACTION_ID_SIZE) == 0;
}

bool CZelSTUNMessage::Parse(const uint8_t* data, uint32_t length, uint32_t* consumed)
{
    if (consumed != nullptr)
        *consumed = 0;
    if (data == nullptr || length < ZEL_STUN_HEADER_SIZE)
        return false;
    uint32_t kind = QzReadBE16(data);
    if (!IsKnownType(kind)) {
        Reset();
        return false;
    }
    uint32_t declared = QzReadBE16(data + 2);
    if (length - ZEL_STUN_HEADER_SIZE > declared)
        return false;
    Reset();
    type = kind;
    std::memcpy(transactionId, data + 4, ZEL_STUN_TRANSACTION_ID_SIZE);

    uint32_t at = ZEL_STUN_HEADER_SIZE;
    while (at < length) {
        if (length - at < kAttributeHeader) {
            Reset();
            return false;
        }
        uint16_t attribute = QzReadBE16(data + at);
        uint32_t valueLength = QzReadBE16(data + at + 2);
        uint32_t value = at + kAttributeHeader;
        if (valueLength > length - value || !ParseAttribute(attribute, data + value, valueLength, data, at)) {
            Reset();
            return false;
        }
        // Classic attributes are whole words; later ones pad theirs to the next word.
        uint32_t padded = RoundUp4(valueLength);
        at = padded > length - value ? length : value + padded;
    }
    if (consumed != nullptr)
        *consumed = length;
    return true;
}

bool CZelSTUNMessage::ParseAttribute(uint16_t kind, const uint8_t* value, uint32_t length,
                                     const uint8_t* message, uint32_t offset)
{
    switch (kind) {
    case ZEL_STUN_MAPPED_ADDRESS:
    case ZEL_STUN_RESPONSE_ADDRESS:
    case ZEL_STUN_SOURCE_ADDRESS:
    case ZEL_STUN_CHANGED_ADDRESS:
    case ZEL_STUN_REFLECTED_FROM: {
        if (length < kAddressSize || value[1] != 1)
            return false;
        uint16_t port = QzReadBE16(value + 2);
        uint32_t ip = QzReadBE32(value + 4);
        if (port == 0 || ip == 0)
            return false;
        CQzIPAddress address(ip, port);
        if (kind == ZEL_STUN_MAPPED_ADDRESS)
            mappedAddress = address;
        else if (kind == ZEL_STUN_RESPONSE_ADDRESS)
            responseAddress = address;
        else if (kind == ZEL_STUN_SOURCE_ADDRESS)
            sourceAddress = address;
        else if (kind == ZEL_STUN_CHANGED_ADDRESS)
            changedAddress = address;
        else
            reflectedFrom = address;
        return true;
    }
    case ZEL_STUN_CHANGE_REQUEST: {
        if (length < 4)
            return false;
        uint32_t flags = QzReadBE32(value);
        if (flags == 0)
            return false;
        changeIP = (flags & 0x4) != 0;
        changePort = (flags & 0x2) != 0;
        return true;
    }
    case ZEL_STUN_USERNAME:
    case ZEL_STUN_PASSWORD:
        if (length == 0)
            return false;
        if (kind == ZEL_STUN_USERNAME)
            SetUserName(value, length);
        else
            SetPassword(value, length);
        return true;
    case ZEL_STUN_MESSAGE_INTEGRITY: {
        if (length != ZEL_STUN_INTEGRITY_SIZE)
            return false;
        std::memcpy(integrity, value, ZEL_STUN_INTEGRITY_SIZE);
        integrityPresent = true;
        uint8_t expected[ZEL_STUN_INTEGRITY_SIZE];
        Integrity(message, offset, expected);
        return std::memcmp(expected, integrity, ZEL_STUN_INTEGRITY_SIZE) == 0;
    }
    case ZEL_STUN_ERROR_CODE: {
        if (length < 4 || value[2] > 6 || value[3] > 99)
            return false;
        errorCode = value[2] * 100u + value[3];
        uint32_t textLength = 0;
        while (4 + textLength < length && value[4 + textLength] != 0)
            ++textLength;
        reason = std::string(reinterpret_cast<const char*>(value + 4), textLength).c_str();
        return true;
    }
    case ZEL_STUN_UNKNOWN_ATTRIBUTES:
        unknownAttributes.RemoveAll();
        for (uint32_t i = 0; i + 2 <= length; i += 2) {
            uint16_t listed = QzReadBE16(value + i);
            if (i > 0 && listed == QzReadBE16(value + i - 2))
                continue;
            unknownAttributes.AddTail(listed);
        }
        return true;
    default:
        return true; // not ours to read
    }
}

bool CZelSTUNMessage::IsErrorResponse() const
{
    return type == ZEL_STUN_BINDING_ERROR_RESPONSE || type == ZEL_STUN_SHARED_SECRET_ERROR_RESPONSE;
}

bool CZelSTUNMessage::IsValidResponse() const
{
    switch (type) {
    case ZEL_STUN_BINDING_ERROR_RESPONSE:
    case ZEL_STUN_SHARED_SECRET_ERROR_RESPONSE:
        if (errorCode < 100 || errorCode > 699)
            return false;
        return errorCode != 420 || !unknownAttributes.IsEmpty();
    case ZEL_STUN_BINDING_REQUEST:
    case ZEL_STUN_SHARED_SECRET_REQUEST:
    case ZEL_STUN_SHARED_SECRET_RESPONSE:
        return true;
    case ZEL_STUN_BINDING_RESPONSE:
        return !mappedAddress.IsNull() && !changedAddress.IsNull();
    default:
        return false;
    }
}

uint32_t CZelSTUNMessage::GetEncodedLength() const
{
    uint32_t total = ZEL_STUN_HEADER_SIZE;
    for (const CQzIPAddress* address :
         {&mappedAddress, &responseAddress, &changedAddress, &sourceAddress, &reflectedFrom})
        if (!address->IsNull())
            total += kAttributeHeader + kAddressSize;
    if (changeIP || changePort)
        total += 8;
    if (userName != nullptr)
        total += kAttributeHeader + RoundUp4(userNameLength);
    if (password != nullptr)
        total += kAttributeHeader + RoundUp4(passwordLength);
    if (errorCode != 0)
        total += 8 + RoundUp4(reason.GetLength());
    if (integrityPresent)
        total += kAttributeHeader + ZEL_STUN_INTEGRITY_SIZE;
    return total;
}

void CZelSTUNMessage::Encode(uint8_t** buffer, uint32_t* length) const
{
    if (buffer == nullptr || length == nullptr)
        return;
    *buffer = nullptr;
    *length = 0;
    uint32_t total = GetEncodedLength();
    // The header's length field is 16 bits.
    if (!IsValidResponse() || total == 0 || total > kMaxDatagram)
        return;
    auto* out = static_cast<uint8_t*>(QzAlloc(total));
    if (out == nullptr)
        return;
    QzWriteBE16(out, static_cast<uint16_t>(type));
    QzWriteBE16(out + 2, static_cast<uint16_t>(total - ZEL_STUN_HEADER_SIZE));
    std::memcpy(out + 4, transactionId, ZEL_STUN_TRANSACTION_ID_SIZE);
    uint8_t* at = out + ZEL_STUN_HEADER_SIZE;
    if (!mappedAddress.IsNull())
        PutAddress(at, ZEL_STUN_MAPPED_ADDRESS, mappedAddress);
    if (!responseAddress.IsNull())
        PutAddress(at, ZEL_STUN_RESPONSE_ADDRESS, responseAddress);
    if (changeIP || changePort)
        QzWriteBE32(PutAttribute(at, ZEL_STUN_CHANGE_REQUEST, 4),
                    (changeIP ? 0x4u : 0u) | (changePort ? 0x2u : 0u));
    if (!changedAddress.IsNull())
        PutAddress(at, ZEL_STUN_CHANGED_ADDRESS, changedAddress);
    if (!sourceAddress.IsNull())
        PutAddress(at, ZEL_STUN_SOURCE_ADDRESS, sourceAddress);
    if (userName != nullptr)
        std::memcpy(PutAttribute(at, ZEL_STUN_USERNAME, static_cast<uint16_t>(RoundUp4(userNameLength))),
                    userName, userNameLength);
    if (password != nullptr)
        std::memcpy(PutAttribute(at, ZEL_STUN_PASSWORD, static_cast<uint16_t>(RoundUp4(passwordLength))),
                    password, passwordLength);
    if (errorCode != 0) {
        uint32_t textLength = reason.GetLength();
        uint8_t* value =
            PutAttribute(at, ZEL_STUN_ERROR_CODE, static_cast<uint16_t>(4 + RoundUp4(textLength)));
        value[2] = static_cast<uint8_t>(errorCode / 100);
        value[3] = static_cast<uint8_t>(errorCode % 100);
        std::memcpy(value + 4, reason.GetString(), textLength);
    }
    if (!reflectedFrom.IsNull())
        PutAddress(at, ZEL_STUN_REFLECTED_FROM, reflectedFrom);
    if (integrityPresent) {
        auto offset = static_cast<uint32_t>(at - out);
        uint8_t* value = PutAttribute(at, ZEL_STUN_MESSAGE_INTEGRITY, ZEL_STUN_INTEGRITY_SIZE);
        Integrity(out, offset, value);
    }
    *buffer = out;
    *length = total;
}
