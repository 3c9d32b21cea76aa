#pragma once
// DES in the framework's three-schedule construction as a stream filter. The key comes
// from a text folded under a 24-byte derivation key (by default the built-in one).
//
// Kept for compatibility with peers and stored data: ECB, zero padding, no integrity
// check, a fixed default derivation key. It protects nothing against an attacker.
#include "QzUtils/CQzCipherStream.h"
#include "QzUtils/QzDesCore.h"

class CQzDES : public CQzCipherStream
{
  public:
    CQzDES() = default;
    ~CQzDES() override;

    // Flushes what was set up before, then (with a stream) derives the key for the
    // direction and attaches the stream. keyMode 1, 2 or 3 (another derives no key and
    // leaves zero subkeys); blocksPerCipherBlock 1, 2 or 3 (8, 16 or 24-byte blocks).
    // derivationKey: 24 bytes replacing the built-in derivation key, or null.
    // False when nothing was set up.
    bool InitEncrypt(const char* keyText, IQzStream* sink, uint32_t keyMode, uint32_t blocksPerCipherBlock,
                     const uint8_t* derivationKey = nullptr);
    bool InitDecrypt(const char* keyText, IQzStream* source, uint32_t keyMode, uint32_t blocksPerCipherBlock,
                     const uint8_t* derivationKey = nullptr);

    uint32_t GetBlockSize() const;

  protected:
    void CipherBlock(uint8_t* block) override;
    void FreeKeyObject() override;

  private:
    struct KeyObject;
    bool Init(const char* keyText, IQzStream* stream, uint32_t keyMode, uint32_t blocks,
              const uint8_t* derivationKey, bool encrypt);

    KeyObject* m_key = nullptr;
};
