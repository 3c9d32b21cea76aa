#pragma once
// Strict text-to-number parsing. Each getter returns true on success and writes its
// output only then (GetInt64 and GetGuid write 0 on failure); on false the caller keeps
// its default. Character classes and the decimal point are those of the "C" locale.
#include "QzUtils/CQzString.h"

class CQzNumeric
{
  public:
    explicit CQzNumeric(const char* text) : m_text(text) {}
    explicit CQzNumeric(const CQzString& text) : m_text(text) {}
    virtual ~CQzNumeric() = default;

    // Trailing blanks fail too (and, unsigned, a text of blanks only).
    void SetNoTrailingBlanks(bool set) { m_noTrailingBlanks = set; }
    // 0 automatic ("0x" prefix for hexadecimal), 10 or 16 forced.
    void SetRadix(uint32_t radix) { m_radix = (radix == 10 || radix == 16) ? radix : 0; }

    // Optional sign, no leading blanks: -2147483648 to 2147483647; "-0x10" is -16.
    bool GetLong(int32_t& value) const;
    // Leading blanks skipped, no sign; empty or blank text is 0.
    bool GetULong(uint32_t& value) const;
    bool GetUShort(uint16_t& value) const;
    // Decimal digits up to the end or the first blank; fails beyond 18446744073709551615.
    bool GetInt64(uint64_t& value) const;
    // As strtod in the "C" locale; always succeeds (0 when nothing converts).
    bool GetFloat(float& value) const;
    bool GetDouble(double& value) const;
    // "{8-4-4-4-12}" hexadecimal digits, braces and dashes optional.
    bool GetGuid(GUID& value) const;

  private:
    bool ParseUnsigned(uint64_t maximum, uint64_t& value) const;
    bool ParseDigits(uint32_t& cursor, uint32_t radix, uint64_t& magnitude) const;

    CQzString m_text;
    bool m_noTrailingBlanks = false;
    uint32_t m_radix = 0;
};
