#pragma once
// SHA-1 (RFC 3174) as a byte stream: Reset, Write any number of times, Flush, then read
// the 20-byte digest or its text. Flush leaves a zero context: Reset before hashing again
// (a write without it hashes from an all-zero state).
//
// QzHmacSha1 and QzHmacSha1Rfc2104 are declared in QzDigestCore.h.
#include "QzUtils/CQzReference.h"
#include "QzUtils/CQzString.h"
#include "QzUtils/IQzStream.h"
#include "QzUtils/QzDigestCore.h"

class CQzSHA1 : public CQzReference, public IQzStream
{
  public:
    CQzSHA1();
    ~CQzSHA1() override;

    QZ_FORWARD_REFERENCE()

    bool Read(void* buffer, uint32_t length, uint32_t* done) override; // always false
    // Null data, length 0 or a corrupted context fail.
    bool Write(const void* buffer, uint32_t length, uint32_t* done) override;
    // Finishes the digest into the result, then zeroes the context.
    bool Flush() override;

    void Reset();                                         // zero everything, then load the initial state
    void Clear();                                         // zero context and digest
    const uint8_t* GetDigest() const { return m_digest; } // 20 bytes
    // The digest as 40 lower-case hexadecimal digits.
    CQzString ToHexString() const;
    uint32_t GetCorrupted() const { return m_context.corrupted; }

  private:
    QzSha1Context m_context;
    uint8_t m_digest[QZ_SHA1_DIGEST_SIZE];

    QZ_REFERENCE_HELPER(CQzSHA1, IQzStream);
};
