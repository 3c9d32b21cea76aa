#pragma once
// MD5 (RFC 1321) as a byte stream: Reset, Write any number of times, Flush, then read
// the 16-byte digest or its text.
#include "QzUtils/CQzReference.h"
#include "QzUtils/CQzString.h"
#include "QzUtils/IQzStream.h"
#include "QzUtils/QzDigestCore.h"

class CQzMD5 : public CQzReference, public IQzStream
{
  public:
    CQzMD5();
    ~CQzMD5() override;

    QZ_FORWARD_REFERENCE()

    bool Read(void* buffer, uint32_t length, uint32_t* done) override; // always false
    // Length 0 succeeds without change; null data with a length fails.
    bool Write(const void* buffer, uint32_t length, uint32_t* done) override;
    // Finishes the digest; the object must be Reset before it hashes again.
    bool Flush() override;

    void Reset();
    const uint8_t* GetDigest() const { return m_digest; } // 16 bytes
    // The digest as 32 lower-case hexadecimal digits.
    CQzString GetDigestText() const;

  private:
    QzMd5Context m_context;
    uint8_t m_digest[QZ_MD5_DIGEST_SIZE];

    QZ_REFERENCE_HELPER(CQzMD5, IQzStream);
};
