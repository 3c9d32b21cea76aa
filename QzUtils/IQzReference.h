#pragma once
// Reference counting in the manner of IUnknown: the base of every counted interface.
#include "QzUtils/QzTypes.h"

// {00000000-0000-0000-C000-000000000046}
constexpr IID IID_IUnknown{0x00000000, 0x0000, 0x0000, {0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46}};

namespace QzDetail
{
consteval uint8_t HexNibble(char c)
{
    if (c >= '0' && c <= '9')
        return static_cast<uint8_t>(c - '0');
    if (c >= 'A' && c <= 'F')
        return static_cast<uint8_t>(c - 'A' + 10);
    if (c >= 'a' && c <= 'f')
        return static_cast<uint8_t>(c - 'a' + 10);
    throw "bad hexadecimal digit in an interface id";
}
} // namespace QzDetail

// The IID of a registry-style GUID text ("{6870DA88-619D-44c3-A987-F8A6980C7ED8}"),
// computed at compile time; a malformed text does not compile.
consteval IID QzIIDFromText(const char* text)
{
    uint8_t bytes[16]{};
    int count = 0;
    int nibbles = 0;
    for (const char* p = text; *p != '\0'; ++p) {
        if (*p == '{' || *p == '}' || *p == '-')
            continue;
        if (count == 16)
            throw "interface id text too long";
        bytes[count] = static_cast<uint8_t>((bytes[count] << 4) | QzDetail::HexNibble(*p));
        if (++nibbles == 2) {
            nibbles = 0;
            ++count;
        }
    }
    if (count != 16 || nibbles != 0)
        throw "interface id text too short";
    IID iid{};
    iid.Data1 =
        (uint32_t{bytes[0]} << 24) | (uint32_t{bytes[1]} << 16) | (uint32_t{bytes[2]} << 8) | bytes[3];
    iid.Data2 = static_cast<uint16_t>((bytes[4] << 8) | bytes[5]);
    iid.Data3 = static_cast<uint16_t>((bytes[6] << 8) | bytes[7]);
    for (int i = 0; i < 8; ++i)
        iid.Data4[i] = bytes[8 + i];
    return iid;
}

// Inside an interface: declares its GUID text (what reference helpers compare) and the
// matching IID value (what callers pass to QueryInterface), e.g.
//   struct IQzFoo : IQzReference { QZ_DECLARE_IID("{...}"); virtual ... };
#define QZ_DECLARE_IID(text)                                                                                 \
    static constexpr const char* QzIIDText = text;                                                           \
    static constexpr IID QzIID = QzIIDFromText(text)

// Reference counting. Every counted interface derives from this and puts its own
// operations after these six. Counts are 32-bit.
struct IQzReference {
    // S_OK and the interface in *out, or E_NOINTERFACE (also for a null out). Never adds
    // a reference: a caller that keeps the pointer calls AddRef itself.
    virtual HRESULT QueryInterface(const IID& iid, void** out) = 0;
    virtual int32_t AddRef() = 0;  // Reference(); the new count
    virtual int32_t Release() = 0; // Unreference(); the new count
    virtual int32_t Reference() = 0;
    virtual int32_t Unreference() = 0; // destroys the object when the count reaches 0
    virtual int32_t SelfDelete() = 0;  // destroys the object; 0

  protected:
    ~IQzReference() = default;
};
