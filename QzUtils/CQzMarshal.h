#pragma once
// The marshalled message frame of the relay and announcement protocols.
//
// Frame: u32 type (bit 31 set when the body is an encrypted envelope), u32 body length,
// body. Plain body: magic 0xDA1F7AD1, u32 serial, the message's fields in declaration
// order. Envelope: u32 algorithm (2 triple DES in 24-byte blocks, 3/4/5 AES-128/192/256),
// u32 plain length, the plain body enciphered block by block and padded with zeros.
// Every integer is big-endian. No frame, header included, exceeds 102,400 bytes.
//
// The envelope is kept for compatibility with the peers: ECB, zero padding, no integrity
// check, keys derived from texts. It protects nothing against an attacker.
//
// A message class derives from CQzMarshalMessage and declares its fields with
// QZ_MARSHAL_FIELD; the prefix of a field's name gives its kind and must match its type:
//   m_by uint8_t | m_b bool | m_w uint16_t | m_dw uint32_t | m_t GUID
//   m_c CQzString (u16 length + bytes) | m_p CQzMarshalBlock (u32 length + bytes)
//
//   class CZelHello : public CQzMarshalMessage {
//   public:
//       CZelHello() : CQzMarshalMessage(7) {}
//       QZ_MARSHAL_FIELD(uint32_t, m_dwVersion);
//       QZ_MARSHAL_FIELD(CQzString, m_cUser);
//   };
#include <type_traits>

#include "QzUtils/CQzReference.h"
#include "QzUtils/CQzString.h"
#include "QzUtils/IQzMarshal.h"

constexpr uint32_t QZ_MARSHAL_MAGIC = 0xDA1F7AD1;
constexpr uint32_t QZ_MARSHAL_FRAME_CAP = 102400;
constexpr uint32_t QZ_MARSHAL_HEADER_SIZE = 8;
constexpr uint32_t QZ_MARSHAL_ENCRYPTED_FLAG = 0x80000000;
constexpr uint32_t QZ_MARSHAL_MAX_TEXT = 65535;

// Algorithm numbers of the envelope; 0 and 1 send plain frames.
enum : uint32_t {
    QZ_MARSHAL_PLAIN = 0,
    QZ_MARSHAL_DES3 = 2,
    QZ_MARSHAL_AES128 = 3,
    QZ_MARSHAL_AES192 = 4,
    QZ_MARSHAL_AES256 = 5,
};

// What ParseHeader found.
enum class EQzFrameHeader {
    Incomplete, // fewer than 8 bytes, or the body has not all arrived: wait for more
    Complete,   // a whole frame is there
    TooLarge,   // the header announces a frame above the cap: drop the connection
};

class CQzMarshal
{
  public:
    // Builds a whole frame in a new framework-heap block (freed with QzFree). Algorithms
    // 0 and 1 give a plain frame, 2 to 5 an envelope keyed by keyText, above 5 fail.
    // desDerivationKey: 24 bytes replacing the built-in DES derivation key, or null.
    static bool MarshalMessage(IQzMarshal* message, uint8_t** buffer, uint32_t* length, uint32_t serial,
                               uint32_t algorithm, const char* keyText,
                               const uint8_t* desDerivationKey = nullptr);

    // Reads the 8-byte header of the bytes received so far. headerLength is always 8;
    // the whole frame is headerLength + bodyLength bytes. A header announcing more than
    // the cap is TooLarge whatever has arrived: never wait for such a body.
    static EQzFrameHeader ParseHeader(const uint8_t* data, uint32_t length, uint32_t* type,
                                      uint32_t* headerLength, uint32_t* bodyLength, bool* encrypted);

    // Opens an envelope (the body of a frame with the flag set): the plain body in a new
    // framework-heap block of plain length + 8 bytes (zero behind), freed with QzFree.
    // A plain length of 0 succeeds with no block. Fails on a short or unknown envelope,
    // a plain length above the cap, or cipher text too short for the plain length.
    static bool DecodeBody(const char* keyText, const uint8_t* body, uint32_t bodyLength, uint8_t** plain,
                           uint32_t* plainLength, const uint8_t* desDerivationKey = nullptr);

    // Checks the head of a plain body (the magic, then the serial) and reads the serial;
    // the fields start 8 bytes into the body. False: not a frame of this format.
    static bool ReadBodyHead(const uint8_t* body, uint32_t length, uint32_t* serial);

    // The receiving steps in one call, for a whole frame (a datagram, or a stream's bytes
    // once ParseHeader said Complete): header, envelope, magic and serial. On success
    // the fields are the fieldsLength bytes at *fields, inside the frame or inside *plain,
    // a new block (or null for a plain frame) that the caller frees with QzFree.
    static bool OpenFrame(const uint8_t* frame, uint32_t frameLength, const char* keyText, uint32_t* type,
                          uint32_t* serial, uint8_t** plain, const uint8_t** fields, uint32_t* fieldsLength,
                          const uint8_t* desDerivationKey = nullptr);

    // Checks every field against the bytes left, then reads them; the cursor ends behind
    // the last field. Bytes after it are ignored. Nothing is read when a check fails.
    static bool Unmarshal(IQzMarshal* message, const uint8_t*& cursor, uint32_t remaining);
};

// The bytes of a `p` field: a framework-heap block owned by its message.
class CQzMarshalBlock
{
  public:
    CQzMarshalBlock() = default;
    ~CQzMarshalBlock() { Free(); }
    CQzMarshalBlock(const CQzMarshalBlock&) = delete;
    CQzMarshalBlock& operator=(const CQzMarshalBlock&) = delete;

    // Copies length bytes into a new block (two zero bytes behind them); false when the
    // block cannot be allocated (the old one is kept then).
    bool Assign(const void* data, uint32_t length);
    // Takes a framework-heap block of at least length bytes.
    void Attach(uint8_t* block, uint32_t length);
    // Gives the block to the caller (who frees it with QzFree).
    uint8_t* Detach();
    void Free();

    const uint8_t* GetData() const { return m_data; }
    uint32_t GetLength() const { return m_data != nullptr ? m_length : 0; }
    bool IsEmpty() const { return m_data == nullptr; }

  private:
    uint8_t* m_data = nullptr;
    uint32_t m_length = 0;
};

class CQzMarshalMessage;

// The helper of one field: an IQzMarshal whose counting is its message's.
class CQzMarshalFieldBase : public IQzMarshal
{
  public:
    HRESULT QueryInterface(const IID& iid, void** out) override;
    int32_t AddRef() override;
    int32_t Release() override;
    int32_t Reference() override;
    int32_t Unreference() override;
    int32_t SelfDelete() override { return 0; } // owned by its message
    uint32_t GetMessageID() override { return 0; }

  protected:
    explicit CQzMarshalFieldBase(CQzMarshalMessage* owner);
    ~CQzMarshalFieldBase() = default;

  private:
    friend class CQzMarshalMessage;
    CQzMarshalMessage* m_owner;
    CQzMarshalFieldBase* m_next = nullptr;
};

// Base of every message: its field helpers in declaration order.
class CQzMarshalMessage : public IQzMarshal, public CQzReference
{
  public:
    explicit CQzMarshalMessage(uint32_t messageId) : m_messageId(messageId) {}
    ~CQzMarshalMessage() override;

    QZ_FORWARD_REFERENCE()

    void Reset() override;
    void Cleanup() override;
    uint32_t GetMessageID() override { return m_messageId; }
    uint64_t GetMarshalSize() override;
    bool Marshal(uint8_t*& cursor, uint32_t& remaining) override;
    bool Validate(const uint8_t*& cursor, uint32_t& remaining) override;
    bool Unmarshal(const uint8_t*& cursor, uint32_t& remaining) override;

  private:
    friend class CQzMarshalFieldBase;
    void AddField(CQzMarshalFieldBase* field);

    uint32_t m_messageId;
    CQzMarshalFieldBase* m_firstField = nullptr;
    CQzMarshalFieldBase* m_lastField = nullptr;

    QZ_REFERENCE_HELPER(CQzMarshalMessage, IQzMarshal);
};

// One field of type T (uint8_t, bool, uint16_t, uint32_t, GUID, CQzString,
// CQzMarshalBlock), bound to the message's member that holds the value.
template <class T> class CQzMarshalField final : public CQzMarshalFieldBase
{
  public:
    CQzMarshalField(CQzMarshalMessage* owner, T* value) : CQzMarshalFieldBase(owner), m_value(value) {}

    void Reset() override;
    void Cleanup() override;
    uint64_t GetMarshalSize() override;
    bool Marshal(uint8_t*& cursor, uint32_t& remaining) override;
    bool Validate(const uint8_t*& cursor, uint32_t& remaining) override;
    bool Unmarshal(const uint8_t*& cursor, uint32_t& remaining) override;

  private:
    T* m_value;
};

extern template class CQzMarshalField<uint8_t>;
extern template class CQzMarshalField<bool>;
extern template class CQzMarshalField<uint16_t>;
extern template class CQzMarshalField<uint32_t>;
extern template class CQzMarshalField<GUID>;
extern template class CQzMarshalField<CQzString>;
extern template class CQzMarshalField<CQzMarshalBlock>;

namespace QzMarshalDetail
{
// True when name is "m_" + the prefix of T's kind + an upper-case letter or digit.
template <class T> consteval bool NameMatchesKind(const char* name)
{
    const char* prefix = std::is_same_v<T, uint8_t>           ? "by"
                         : std::is_same_v<T, bool>            ? "b"
                         : std::is_same_v<T, uint16_t>        ? "w"
                         : std::is_same_v<T, uint32_t>        ? "dw"
                         : std::is_same_v<T, GUID>            ? "t"
                         : std::is_same_v<T, CQzString>       ? "c"
                         : std::is_same_v<T, CQzMarshalBlock> ? "p"
                                                              : nullptr;
    if (prefix == nullptr || name[0] != 'm' || name[1] != '_')
        return false;
    const char* p = name + 2;
    while (*prefix != '\0') {
        if (*p++ != *prefix++)
            return false;
    }
    return (*p >= 'A' && *p <= 'Z') || (*p >= '0' && *p <= '9');
}
} // namespace QzMarshalDetail

// Declares a member field and its helper; the name's prefix must match the type.
#define QZ_MARSHAL_FIELD(Type, name)                                                                         \
    static_assert(QzMarshalDetail::NameMatchesKind<Type>(#name),                                             \
                  "marshalled field name prefix does not match its type");                                   \
    Type name{};                                                                                             \
    CQzMarshalField<Type> name##_Marshal                                                                     \
    {                                                                                                        \
        this, &name                                                                                          \
    }
