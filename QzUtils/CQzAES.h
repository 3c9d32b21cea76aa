#pragma once
// AES (128, 192 or 256-bit keys) as a stream filter; the key is the first 16, 24 or 32
// bytes of SHA-1 followed by MD5 of a key text.
//
// Kept for compatibility with peers: ECB, zero padding, no integrity check, an unsalted
// key derivation. It protects nothing against an attacker.
#include "QzUtils/CQzCipherStream.h"
#include "QzUtils/QzAesCore.h"

class CQzAES : public CQzCipherStream
{
  public:
    CQzAES() = default;
    ~CQzAES() override;

    // Flushes what was set up before, then (with a stream and keyBits 128, 192 or 256)
    // derives the key and attaches the stream. False when nothing was set up.
    bool InitEncrypt(const char* keyText, IQzStream* sink, uint32_t keyBits);
    bool InitDecrypt(const char* keyText, IQzStream* source, uint32_t keyBits);

    // The key bytes of a key text: SHA-1 (20 bytes) then MD5 (16 bytes) of its bytes.
    static void DeriveKey(const char* keyText, uint8_t key[36]);

  protected:
    void CipherBlock(uint8_t* block) override;
    void FreeKeyObject() override;

  private:
    struct KeyObject;
    bool Init(const char* keyText, IQzStream* stream, uint32_t keyBits, bool encrypt);

    KeyObject* m_key = nullptr;
};
