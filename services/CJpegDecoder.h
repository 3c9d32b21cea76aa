#pragma once
// Baseline sequential JPEG (Huffman, 8-bit) in the JFIF layout, three components
// Y, Cb, Cr with chroma at most 2x2 subsampled: the form of the provisioning
// security image. Everything in the file is untrusted; a file it cannot read ends
// with a message and no bitmap.
#include <cstddef>
#include <cstdint>
#include <memory>

#include "platform/gui/QzPlatformBitmap.h"

class CJpegDecoder
{
  public:
    // Copies the bytes and decodes them at once.
    CJpegDecoder(const uint8_t* bytes, size_t length);
    ~CJpegDecoder();
    CJpegDecoder(const CJpegDecoder&) = delete;
    CJpegDecoder& operator=(const CJpegDecoder&) = delete;

    // Why decoding failed; empty after success.
    const char* Message() const { return m_message; }

    // The bitmap (null when decoding failed); the caller owns it afterwards. It holds
    // the decoded pixels themselves: a picture is decoded into one block, not copied.
    QzHBITMAP DetachBitmap();
    // A copy of the pixels (32 bits each, rows top to bottom) on the framework heap,
    // made when asked (once), and its length in bytes; the caller frees it with QzFree.
    uint8_t* DetachResult(size_t* length);

    uint16_t Width() const { return m_width; }
    uint16_t Height() const { return m_height; }

  private:
    struct Huffman;
    struct BitReader;
    struct Component {
        uint8_t h = 0, v = 0, quant = 0, dc = 0, ac = 0;
        bool inFrame = false, inScan = false;
    };

    bool Decode();
    bool ReadMarkers();
    bool ReadFrame(size_t end);
    bool ReadHuffman(size_t end);
    bool ReadQuant(size_t end);
    bool DecodeScan();
    bool DecodeBlock(BitReader& bits, int component, uint8_t* samples, int stride);
    void Restart(BitReader& bits);
    bool Fail(const char* text);

    char m_message[88] = {};
    std::unique_ptr<uint8_t[]> m_input;
    size_t m_length = 0;
    size_t m_pos = 0;

    uint16_t m_width = 0, m_height = 0;
    uint16_t m_restartInterval = 0;
    Component m_comp[3];
    bool m_haveFrame = false;
    float m_quant[4][64] = {};
    bool m_haveQuant[4] = {};
    std::unique_ptr<Huffman[]> m_huff; // 0..3 DC, 4..7 AC

    size_t m_dataPos = 0; // the entropy-coded data starts here
    int32_t m_pred[3] = {};

    std::shared_ptr<uint8_t[]> m_pixels; // width x height x 4, shared with the bitmap
    size_t m_pixelBytes = 0;
    bool m_resultTaken = false;
    QzHBITMAP m_bitmap = nullptr;
};
