#pragma once
// The framework's byte stream: memory streams, digests and ciphers all take and give
// bytes through it.
#include "QzUtils/IQzReference.h"

struct IQzStream : IQzReference {
    QZ_DECLARE_IID("{D70E5C72-715D-49DA-B4DC-B9ADAED354F9}");

    // Copies up to length bytes into buffer; *done (when given) receives the count.
    virtual bool Read(void* buffer, uint32_t length, uint32_t* done) = 0;
    // Takes length bytes; *done (when given) receives the count taken.
    virtual bool Write(const void* buffer, uint32_t length, uint32_t* done) = 0;
    // Ends the stream: a digest computes its result, a cipher writes its last block.
    virtual bool Flush() = 0;
    // Writes the characters of a C text without its terminator. A null or empty text
    // writes nothing and succeeds; otherwise true only when every character was taken.
    virtual bool WriteString(const char* text);

  protected:
    ~IQzStream() = default;
};
