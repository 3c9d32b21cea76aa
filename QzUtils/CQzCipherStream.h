#pragma once
// The block handling shared by CQzDES and CQzAES: a filter on another stream that
// enciphers what is written into it, or deciphers what is read from it, block by block.
//
// The blocks are independent (ECB), the last block is padded with zero bytes, and
// nothing checks integrity. This envelope is kept because peers and stored data use it;
// it protects nothing against an attacker who can see or change the bytes.
#include "QzUtils/CQzReference.h"
#include "QzUtils/IQzStream.h"

// The part of a key object that the block handling uses.
struct QzCipherBlockState {
    uint8_t block[32];
    uint32_t blockSize; // 8, 16 or 24
    uint32_t count;     // bytes held in block
    uint32_t ended;     // the attached stream failed
};

class CQzCipherStream : public CQzReference, public IQzStream
{
  public:
    QZ_FORWARD_REFERENCE()

    // Deciphering only: delivers deciphered bytes, reading whole blocks from the stream.
    // True with the count delivered (fewer at the end of the stream); false without a
    // key, when enciphering, or when nothing came and the stream failed.
    bool Read(void* buffer, uint32_t length, uint32_t* done) override;
    // Enciphering only: buffers the bytes and writes each full block to the stream.
    bool Write(const void* buffer, uint32_t length, uint32_t* done) override;
    // Enciphering: writes the last partial block padded with zero bytes. Then frees the
    // key and releases the stream. False only when that last block could not be written.
    bool Flush() override;

    bool IsSetUp() const { return m_state != nullptr; }
    bool IsEncrypting() const { return m_encrypt; }

  protected:
    CQzCipherStream() = default;
    ~CQzCipherStream() override;

    // Keeps the stream (with a reference) and the direction once the key object is made.
    void Attach(IQzStream* stream, bool encrypt, QzCipherBlockState* state);
    // One block in place, in the set-up direction.
    virtual void CipherBlock(uint8_t* block) = 0;
    // Zeroes and frees the key object.
    virtual void FreeKeyObject() = 0;

  private:
    bool WriteBlock();

    QzCipherBlockState* m_state = nullptr; // inside the key object
    IQzStream* m_stream = nullptr;
    bool m_encrypt = false;

    QZ_REFERENCE_HELPER(CQzCipherStream, IQzStream);
};
