#include "QzUtils/CQzMarshal.h"

#include <cstring>

#include "QzUtils/CQzAES.h"
#include "QzUtils/CQzDES.h"
#include "QzUtils/CQzErrorStack.h"
#include "QzUtils/CQzMemoryStream.h"
#include "QzUtils/QzUtilsHelpers.h"

namespace
{

void PutU32(uint8_t* p, uint32_t v)
{
    QzReverseBytes(p, &v, 4);
}

uint32_t GetU32(const uint8_t* p)
{
    uint32_t v;
    QzReverseBytes(&v, p, 4);
    return v;
}

void PutU16(uint8_t* p, uint16_t v)
{
    QzReverseBytes(p, &v, 2);
}

uint16_t GetU16(const uint8_t* p)
{
    uint16_t v;
    QzReverseBytes(&v, p, 2);
    return v;
}

// Cipher block size of an envelope algorithm, 0 for none.
uint32_t BlockSizeOf(uint32_t algorithm)
{
    switch (algorithm) {
    case QZ_MARSHAL_DES3:
        return 24;
    case QZ_MARSHAL_AES128:
    case QZ_MARSHAL_AES192:
    case QZ_MARSHAL_AES256:
        return 16;
    default:
        return 0;
    }
}

uint32_t AesBitsOf(uint32_t algorithm)
{
    return algorithm == QZ_MARSHAL_AES128 ? 128 : algorithm == QZ_MARSHAL_AES192 ? 192 : 256;
}

// Enciphers plain into a new block; false on any failure.
bool Encipher(uint32_t algorithm, const char* keyText, const uint8_t* desDerivationKey, const uint8_t* plain,
              uint32_t plainLength, CQzMemoryStream& out)
{
    uint32_t done = 0;
    if (algorithm == QZ_MARSHAL_DES3) {
        CQzDES des;
        if (!des.InitEncrypt(keyText, &out, 3, 3, desDerivationKey))
            return false;
        bool written = des.Write(plain, plainLength, &done) && done == plainLength;
        return des.Flush() && written;
    }
    CQzAES aes;
    if (!aes.InitEncrypt(keyText, &out, AesBitsOf(algorithm)))
        return false;
    bool written = aes.Write(plain, plainLength, &done) && done == plainLength;
    return aes.Flush() && written;
}

bool Decipher(uint32_t algorithm, const char* keyText, const uint8_t* desDerivationKey, CQzMemoryStream& in,
              uint8_t* plain, uint32_t plainLength)
{
    uint32_t done = 0;
    bool read;
    if (algorithm == QZ_MARSHAL_DES3) {
        CQzDES des;
        if (!des.InitDecrypt(keyText, &in, 3, 3, desDerivationKey))
            return false;
        read = des.Read(plain, plainLength, &done);
        des.Flush();
    } else {
        CQzAES aes;
        if (!aes.InitDecrypt(keyText, &in, AesBitsOf(algorithm)))
            return false;
        read = aes.Read(plain, plainLength, &done);
        aes.Flush();
    }
    return read && done == plainLength;
}

} // namespace

// ---- frames --------------------------------------------------------------------------

bool CQzMarshal::MarshalMessage(IQzMarshal* message, uint8_t** buffer, uint32_t* length, uint32_t serial,
                                uint32_t algorithm, const char* keyText, const uint8_t* desDerivationKey)
{
    uint8_t* plain = nullptr;
    uint8_t* frame = nullptr;
    try {
        if (buffer == nullptr || length == nullptr)
            return false;
        *buffer = nullptr;
        *length = 0;
        if (message == nullptr || algorithm > QZ_MARSHAL_AES256)
            return false;
        const uint32_t type = message->GetMessageID() & ~QZ_MARSHAL_ENCRYPTED_FLAG;
        const uint32_t blockSize = BlockSizeOf(algorithm);

        const uint64_t plainLength64 = message->GetMarshalSize() + 8;
        const uint64_t envelopeHead = blockSize != 0 ? 8 : 0;
        if (plainLength64 + QZ_MARSHAL_HEADER_SIZE + envelopeHead > QZ_MARSHAL_FRAME_CAP)
            return false;
        const uint32_t plainLength = uint32_t(plainLength64);

        // The plain body: magic, serial, fields; the fields must fill exactly their size.
        plain = static_cast<uint8_t*>(QzAlloc(QZ_MARSHAL_HEADER_SIZE + plainLength));
        if (plain == nullptr)
            return false;
        uint8_t* body = plain + QZ_MARSHAL_HEADER_SIZE;
        PutU32(body, QZ_MARSHAL_MAGIC);
        PutU32(body + 4, serial);
        uint8_t* cursor = body + 8;
        uint32_t remaining = plainLength - 8;
        if (!message->Marshal(cursor, remaining) || remaining != 0) {
            QzFree(plain);
            return false;
        }

        if (blockSize == 0) {
            PutU32(plain, type);
            PutU32(plain + 4, plainLength);
            *buffer = plain;
            *length = QZ_MARSHAL_HEADER_SIZE + plainLength;
            return true;
        }

        CQzMemoryStream cipher(1024);
        bool enciphered = Encipher(algorithm, keyText, desDerivationKey, body, plainLength, cipher);
        QzFreeAndNull(&plain);
        const uint32_t cipherLength = cipher.GetSize();
        if (!enciphered || cipherLength == 0 || cipherLength % blockSize != 0 || cipherLength < plainLength)
            return false;
        const uint64_t total = uint64_t(cipherLength) + 16;
        if (total > QZ_MARSHAL_FRAME_CAP)
            return false;
        frame = static_cast<uint8_t*>(QzAlloc(size_t(total)));
        if (frame == nullptr)
            return false;
        std::memcpy(frame + 16, cipher.GetBuffer(), cipherLength);
        PutU32(frame + 8, algorithm);
        PutU32(frame + 12, plainLength);
        PutU32(frame, type | QZ_MARSHAL_ENCRYPTED_FLAG);
        PutU32(frame + 4, uint32_t(total) - QZ_MARSHAL_HEADER_SIZE);
        *buffer = frame;
        *length = uint32_t(total);
        return true;
    } catch (...) {
        QZ_REPORT_FATAL();
        QzFree(plain);
        QzFree(frame);
        if (buffer != nullptr)
            *buffer = nullptr;
        if (length != nullptr)
            *length = 0;
        return false;
    }
}

EQzFrameHeader CQzMarshal::ParseHeader(const uint8_t* data, uint32_t length, uint32_t* type,
                                       uint32_t* headerLength, uint32_t* bodyLength, bool* encrypted)
{
    if (data == nullptr || length < QZ_MARSHAL_HEADER_SIZE)
        return EQzFrameHeader::Incomplete;
    const uint32_t first = GetU32(data);
    const uint32_t body = GetU32(data + 4);
    if (type != nullptr)
        *type = first & ~QZ_MARSHAL_ENCRYPTED_FLAG;
    if (encrypted != nullptr)
        *encrypted = (first & QZ_MARSHAL_ENCRYPTED_FLAG) != 0;
    if (headerLength != nullptr)
        *headerLength = QZ_MARSHAL_HEADER_SIZE;
    if (bodyLength != nullptr)
        *bodyLength = body;
    if (body > QZ_MARSHAL_FRAME_CAP - QZ_MARSHAL_HEADER_SIZE)
        return EQzFrameHeader::TooLarge;
    if (length - QZ_MARSHAL_HEADER_SIZE < body)
        return EQzFrameHeader::Incomplete;
    return EQzFrameHeader::Complete;
}

bool CQzMarshal::DecodeBody(const char* keyText, const uint8_t* body, uint32_t bodyLength, uint8_t** plain,
                            uint32_t* plainLength, const uint8_t* desDerivationKey)
{
    uint8_t* block = nullptr;
    try {
        if (plain == nullptr || plainLength == nullptr)
            return false;
        *plain = nullptr;
        *plainLength = 0;
        if (body == nullptr || bodyLength < 8)
            return false;
        const uint32_t algorithm = GetU32(body);
        const uint32_t length = GetU32(body + 4);
        if (length == 0)
            return true;
        if (length > QZ_MARSHAL_FRAME_CAP)
            return false;
        const uint32_t blockSize = BlockSizeOf(algorithm);
        if (blockSize == 0)
            return false;
        // The cipher text must hold every block the plain length needs.
        const uint32_t cipherLength = bodyLength - 8;
        const uint32_t needed = (length + blockSize - 1) / blockSize * blockSize;
        if (cipherLength < needed)
            return false;

        block = static_cast<uint8_t*>(QzAlloc(size_t(length) + 8));
        if (block == nullptr)
            return false;
        CQzMemoryStream cipher(1024);
        uint32_t done = 0;
        if (!cipher.Write(body + 8, needed, &done) || done != needed ||
            !Decipher(algorithm, keyText, desDerivationKey, cipher, block, length)) {
            QzFree(block);
            return false;
        }
        *plain = block;
        *plainLength = length;
        return true;
    } catch (...) {
        QZ_REPORT_FATAL();
        QzFree(block);
        if (plain != nullptr)
            *plain = nullptr;
        if (plainLength != nullptr)
            *plainLength = 0;
        return false;
    }
}

bool CQzMarshal::ReadBodyHead(const uint8_t* body, uint32_t length, uint32_t* serial)
{
    if (body == nullptr || length < 8 || GetU32(body) != QZ_MARSHAL_MAGIC)
        return false;
    if (serial != nullptr)
        *serial = GetU32(body + 4);
    return true;
}

bool CQzMarshal::OpenFrame(const uint8_t* frame, uint32_t frameLength, const char* keyText, uint32_t* type,
                           uint32_t* serial, uint8_t** plain, const uint8_t** fields, uint32_t* fieldsLength,
                           const uint8_t* desDerivationKey)
{
    if (plain == nullptr || fields == nullptr || fieldsLength == nullptr)
        return false;
    *plain = nullptr;
    *fields = nullptr;
    *fieldsLength = 0;
    uint32_t frameType = 0, headerLength = 0, bodyLength = 0;
    bool encrypted = false;
    if (ParseHeader(frame, frameLength, &frameType, &headerLength, &bodyLength, &encrypted) !=
        EQzFrameHeader::Complete)
        return false;
    const uint8_t* body = frame + headerLength;
    uint8_t* block = nullptr;
    if (encrypted) {
        if (!DecodeBody(keyText, body, bodyLength, &block, &bodyLength, desDerivationKey))
            return false;
        body = block;
    }
    uint32_t frameSerial = 0;
    if (!ReadBodyHead(body, bodyLength, &frameSerial)) {
        QzFree(block);
        return false;
    }
    if (type != nullptr)
        *type = frameType;
    if (serial != nullptr)
        *serial = frameSerial;
    *plain = block;
    *fields = body + 8;
    *fieldsLength = bodyLength - 8;
    return true;
}

bool CQzMarshal::Unmarshal(IQzMarshal* message, const uint8_t*& cursor, uint32_t remaining)
{
    try {
        if (message == nullptr || (cursor == nullptr && remaining > 0))
            return false;
        const uint8_t* check = cursor;
        uint32_t left = remaining;
        if (!message->Validate(check, left))
            return false;
        left = remaining;
        return message->Unmarshal(cursor, left);
    } catch (...) {
        QZ_REPORT_FATAL();
        return false;
    }
}

// ---- blocks --------------------------------------------------------------------------

bool CQzMarshalBlock::Assign(const void* data, uint32_t length)
{
    if (data == nullptr && length > 0)
        return false;
    auto* block = static_cast<uint8_t*>(QzAlloc(size_t(length) + 2));
    if (block == nullptr)
        return false;
    if (length > 0)
        std::memcpy(block, data, length);
    Free();
    m_data = block;
    m_length = length;
    return true;
}

void CQzMarshalBlock::Attach(uint8_t* block, uint32_t length)
{
    Free();
    m_data = block;
    m_length = block != nullptr ? length : 0;
}

uint8_t* CQzMarshalBlock::Detach()
{
    uint8_t* block = m_data;
    m_data = nullptr;
    m_length = 0;
    return block;
}

void CQzMarshalBlock::Free()
{
    QzFreeAndNull(&m_data);
    m_length = 0;
}

// ---- messages and fields -------------------------------------------------------------

CQzMarshalFieldBase::CQzMarshalFieldBase(CQzMarshalMessage* owner) : m_owner(owner)
{
    owner->AddField(this);
}

HRESULT CQzMarshalFieldBase::QueryInterface(const IID& iid, void** out)
{
    if (out == nullptr)
        return E_NOINTERFACE;
    if (iid == IID_IUnknown || iid == IQzMarshal::QzIID) {
        *out = static_cast<IQzMarshal*>(this);
        return S_OK;
    }
    return E_NOINTERFACE;
}

int32_t CQzMarshalFieldBase::AddRef()
{
    return m_owner->AddRef();
}

int32_t CQzMarshalFieldBase::Release()
{
    return m_owner->Release();
}

int32_t CQzMarshalFieldBase::Reference()
{
    return m_owner->Reference();
}

int32_t CQzMarshalFieldBase::Unreference()
{
    return m_owner->Unreference();
}

CQzMarshalMessage::~CQzMarshalMessage()
{
    Cleanup();
}

void CQzMarshalMessage::AddField(CQzMarshalFieldBase* field)
{
    if (m_lastField != nullptr)
        m_lastField->m_next = field;
    else
        m_firstField = field;
    m_lastField = field;
}

void CQzMarshalMessage::Reset()
{
    for (CQzMarshalFieldBase* f = m_firstField; f != nullptr; f = f->m_next)
        f->Reset();
}

void CQzMarshalMessage::Cleanup()
{
    for (CQzMarshalFieldBase* f = m_firstField; f != nullptr; f = f->m_next)
        f->Cleanup();
}

uint64_t CQzMarshalMessage::GetMarshalSize()
{
    uint64_t size = 0;
    for (CQzMarshalFieldBase* f = m_firstField; f != nullptr; f = f->m_next)
        size += f->GetMarshalSize();
    return size;
}

bool CQzMarshalMessage::Marshal(uint8_t*& cursor, uint32_t& remaining)
{
    for (CQzMarshalFieldBase* f = m_firstField; f != nullptr; f = f->m_next)
        if (!f->Marshal(cursor, remaining))
            return false;
    return true;
}

bool CQzMarshalMessage::Validate(const uint8_t*& cursor, uint32_t& remaining)
{
    for (CQzMarshalFieldBase* f = m_firstField; f != nullptr; f = f->m_next)
        if (!f->Validate(cursor, remaining))
            return false;
    return true;
}

bool CQzMarshalMessage::Unmarshal(const uint8_t*& cursor, uint32_t& remaining)
{
    for (CQzMarshalFieldBase* f = m_firstField; f != nullptr; f = f->m_next)
        if (!f->Unmarshal(cursor, remaining))
            return false;
    return true;
}

// ---- field kinds ---------------------------------------------------------------------

namespace
{

// Fixed-size kinds: the wire bytes of a value and back.
void Encode(const uint8_t& v, uint8_t* p)
{
    p[0] = v;
}
void Decode(uint8_t& v, const uint8_t* p)
{
    v = p[0];
}
void Encode(const bool& v, uint8_t* p)
{
    p[0] = v ? 1 : 0;
}
void Decode(bool& v, const uint8_t* p)
{
    v = p[0] != 0;
}
void Encode(const uint16_t& v, uint8_t* p)
{
    PutU16(p, v);
}
void Decode(uint16_t& v, const uint8_t* p)
{
    v = GetU16(p);
}
void Encode(const uint32_t& v, uint8_t* p)
{
    PutU32(p, v);
}
void Decode(uint32_t& v, const uint8_t* p)
{
    v = GetU32(p);
}

// A GUID goes on the wire as its 16-byte record reversed: Data4[7] .. Data4[0], then
// Data3, Data2 and Data1 big-endian.
void Encode(const GUID& v, uint8_t* p)
{
    for (int i = 0; i < 8; ++i)
        p[i] = v.Data4[7 - i];
    PutU16(p + 8, v.Data3);
    PutU16(p + 10, v.Data2);
    PutU32(p + 12, v.Data1);
}
void Decode(GUID& v, const uint8_t* p)
{
    for (int i = 0; i < 8; ++i)
        v.Data4[7 - i] = p[i];
    v.Data3 = GetU16(p + 8);
    v.Data2 = GetU16(p + 10);
    v.Data1 = GetU32(p + 12);
}

template <class T> constexpr uint32_t FixedSize()
{
    if constexpr (std::is_same_v<T, GUID>)
        return 16;
    else if constexpr (std::is_same_v<T, bool>)
        return 1;
    else
        return sizeof(T);
}

} // namespace

template <class T> void CQzMarshalField<T>::Reset()
{
    if constexpr (std::is_same_v<T, CQzString>)
        *m_value = CQzString();
    else if constexpr (std::is_same_v<T, CQzMarshalBlock>)
        m_value->Free();
    else
        *m_value = T{};
}

template <class T> void CQzMarshalField<T>::Cleanup()
{
    if constexpr (std::is_same_v<T, CQzString>)
        *m_value = CQzString();
    else if constexpr (std::is_same_v<T, CQzMarshalBlock>)
        m_value->Free();
}

template <class T> uint64_t CQzMarshalField<T>::GetMarshalSize()
{
    if constexpr (std::is_same_v<T, CQzString>)
        return uint64_t(m_value->GetLength()) + 2;
    else if constexpr (std::is_same_v<T, CQzMarshalBlock>)
        return uint64_t(m_value->GetLength()) + 4;
    else
        return FixedSize<T>();
}

template <class T> bool CQzMarshalField<T>::Marshal(uint8_t*& cursor, uint32_t& remaining)
{
    if constexpr (std::is_same_v<T, CQzString>) {
        const uint32_t n = m_value->GetLength();
        if (n > QZ_MARSHAL_MAX_TEXT || remaining < 2 || remaining - 2 < n)
            return false;
        PutU16(cursor, uint16_t(n));
        if (n > 0)
            std::memcpy(cursor + 2, m_value->GetString(), n);
        cursor += 2 + n;
        remaining -= 2 + n;
    } else if constexpr (std::is_same_v<T, CQzMarshalBlock>) {
        const uint32_t n = m_value->GetLength();
        if (remaining < 4 || remaining - 4 < n)
            return false;
        PutU32(cursor, n);
        if (n > 0)
            std::memcpy(cursor + 4, m_value->GetData(), n);
        cursor += 4 + n;
        remaining -= 4 + n;
    } else {
        constexpr uint32_t size = FixedSize<T>();
        if (remaining < size)
            return false;
        Encode(*m_value, cursor);
        cursor += size;
        remaining -= size;
    }
    return true;
}

template <class T> bool CQzMarshalField<T>::Validate(const uint8_t*& cursor, uint32_t& remaining)
{
    uint32_t size;
    if constexpr (std::is_same_v<T, CQzString>) {
        if (remaining < 2)
            return false;
        size = 2 + uint32_t(GetU16(cursor));
    } else if constexpr (std::is_same_v<T, CQzMarshalBlock>) {
        if (remaining < 4)
            return false;
        const uint32_t n = GetU32(cursor);
        if (n > remaining - 4)
            return false;
        size = 4 + n;
    } else {
        size = FixedSize<T>();
    }
    if (remaining < size)
        return false;
    cursor += size;
    remaining -= size;
    return true;
}

template <class T> bool CQzMarshalField<T>::Unmarshal(const uint8_t*& cursor, uint32_t& remaining)
{
    const uint8_t* check = cursor;
    uint32_t left = remaining;
    if (!Validate(check, left))
        return false;
    if constexpr (std::is_same_v<T, CQzString>) {
        const uint32_t n = GetU16(cursor);
        // The text ends at its first zero byte, as every C text does.
        const void* zero = n > 0 ? std::memchr(cursor + 2, 0, n) : nullptr;
        const uint32_t kept =
            zero != nullptr ? uint32_t(static_cast<const uint8_t*>(zero) - (cursor + 2)) : n;
        CQzString text;
        if (kept > 0) {
            char* chars = text.GetBuffer(int32_t(kept));
            if (chars == nullptr)
                return false;
            std::memcpy(chars, cursor + 2, kept);
            text.ReleaseBuffer(int32_t(kept));
            if (text.GetLength() != kept)
                return false; // out of memory
        }
        *m_value = text;
    } else if constexpr (std::is_same_v<T, CQzMarshalBlock>) {
        if (!m_value->Assign(cursor + 4, GetU32(cursor)))
            return false;
    } else {
        Decode(*m_value, cursor);
    }
    cursor = check;
    remaining = left;
    return true;
}

template class CQzMarshalField<uint8_t>;
template class CQzMarshalField<bool>;
template class CQzMarshalField<uint16_t>;
template class CQzMarshalField<uint32_t>;
template class CQzMarshalField<GUID>;
template class CQzMarshalField<CQzString>;
template class CQzMarshalField<CQzMarshalBlock>;
