#pragma once
// A growable memory buffer as a byte stream: written at its end, read once from the start.
#include "QzUtils/CQzReference.h"
#include "QzUtils/IQzStream.h"

class CQzMemoryStream : public IQzStream, public CQzReference
{
  public:
    // The capacity is always a multiple of the granularity (0 is taken as 1).
    explicit CQzMemoryStream(uint32_t granularity = 1024);
    ~CQzMemoryStream() override;

    QZ_FORWARD_REFERENCE()

    // Null buffer: false. Stops at the end of the written bytes; true also there (done 0).
    bool Read(void* buffer, uint32_t length, uint32_t* done) override;
    // Appends; false with nothing written when the buffer cannot grow.
    bool Write(const void* buffer, uint32_t length, uint32_t* done) override;
    bool Flush() override; // nothing to do

    // The written bytes (a static empty buffer when none is allocated).
    const uint8_t* GetBuffer() const;
    uint32_t GetSize() const { return m_size; }
    uint32_t GetCapacity() const { return m_capacity; }
    uint32_t GetReadPosition() const { return m_readPosition; }

    // Back to the empty state with the same granularity.
    void Free();
    // Makes the capacity at least bytes (rounded up to the granularity); false when the
    // buffer cannot grow that far.
    bool Reserve(uint32_t bytes);

  private:
    uint8_t* m_buffer = nullptr;
    uint32_t m_capacity = 0;
    uint32_t m_size = 0;
    uint32_t m_readPosition = 0;
    uint32_t m_granularity;

    QZ_REFERENCE_HELPER(CQzMemoryStream, IQzStream);
};
