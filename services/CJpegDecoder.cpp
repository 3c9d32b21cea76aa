#include "services/CJpegDecoder.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <new>

#include "QzUtils/QzUtilsHelpers.h"

namespace
{

// Natural position of the k-th coefficient in zig-zag order.
constexpr uint8_t kZigZag[64] = {0,  1,  8,  16, 9,  2,  3,  10, 17, 24, 32, 25, 18, 11, 4,  5,
                                 12, 19, 26, 33, 40, 48, 41, 34, 27, 20, 13, 6,  7,  14, 21, 28,
                                 35, 42, 49, 56, 57, 50, 43, 36, 29, 22, 15, 23, 30, 37, 44, 51,
                                 58, 59, 52, 45, 38, 31, 39, 46, 53, 60, 61, 54, 47, 55, 62, 63};

// Scale factors of the Arai-Agui-Nakajima inverse DCT: cos(k*pi/16)*sqrt(2), 1 for k = 0.
constexpr float kAanScale[8] = {1.0f, 1.3870399f, 1.3065630f, 1.1758755f,
                                1.0f, 0.7856950f, 0.5411961f, 0.2758994f};

constexpr int kMaxSide = 4096;

const char kNoImage[] = "No JPG image was specified.";
const char kNotJpeg[] = "Not a JPG file ?";
const char kInvalid[] = "Invalid JPG file.";
const char kJfifVersion[] = "JFIF version not supported";
const char kThumbnail[] = " Cannot process JFIF thumbnailed files";
const char kPrecision[] = "Only 8 bit precision supported";
const char kTrueColour[] = "Only truecolor JPGS supported";
const char kYCbCr[] = "Only YCbCr format supported";
const char kBadSos[] = "Invalid SOS marker";
const char kQuant16[] = "16 bit quantization table not supported";
const char kProgressive[] = "Progressive JPEGs not supported";
const char kNoSos[] = "Invalid JPG file. No SOS marker found.";
const char kVertical[] = "Vertical sampling factor for Y should be >= sampling factor for Cb,Cr";
const char kHorizontal[] = "Horizontal sampling factor for Y should be >= sampling factor for Cb,Cr";
const char kCbFactors[] = "Cb sampling factors should be = 1";
const char kCrFactors[] = "Cr sampling factors should be = 1";
const char kNoMemory[] = "Not enough memory for storing the JPEG image";
const char kNoBitmap[] = "Can not allocate space for bitmap.";

uint16_t Be16(const uint8_t* p)
{
    return static_cast<uint16_t>(p[0] << 8 | p[1]);
}

// A level-shifted sample, rounded and clamped to 0..255 (hostile coefficients can make
// any float; it is bounded before the conversion to int).
uint8_t Sample(float v)
{
    v = std::min(std::max(v + 128.5f, 0.0f), 255.0f);
    return static_cast<uint8_t>(static_cast<int>(v)); // truncation rounds: v is not negative
}

// JFIF colour conversion in fixed point (16 fraction bits), by table.
struct ColourTables {
    int crR[256], cbB[256], crG[256], cbG[256];
    uint8_t limit[256 * 3]; // index + 256 clamps to 0..255
    ColourTables()
    {
        for (int i = 0; i < 256; ++i) {
            const int c = i - 128;
            crR[i] = (static_cast<int>(std::lround(1.402 * 65536 * c)) + 32768) >> 16;
            cbB[i] = (static_cast<int>(std::lround(1.772 * 65536 * c)) + 32768) >> 16;
            crG[i] = -static_cast<int>(std::lround(0.71414 * 65536 * c));
            cbG[i] = -static_cast<int>(std::lround(0.34414 * 65536 * c)) + 32768;
        }
        for (int i = 0; i < 256 * 3; ++i)
            limit[i] = static_cast<uint8_t>(std::clamp(i - 256, 0, 255));
    }
};

const ColourTables& Colour()
{
    static const ColourTables tables;
    return tables;
}

// One-dimensional AAN inverse DCT of eight values spaced `stride` apart.
void Idct8(float* d, int stride)
{
    // Most rows of a quantised block carry nothing but their first value.
    if (d[stride] == 0 && d[2 * stride] == 0 && d[3 * stride] == 0 && d[4 * stride] == 0 &&
        d[5 * stride] == 0 && d[6 * stride] == 0 && d[7 * stride] == 0) {
        for (int i = 1; i < 8; ++i)
            d[i * stride] = d[0];
        return;
    }
    float t0 = d[0], t1 = d[2 * stride], t2 = d[4 * stride], t3 = d[6 * stride];
    float t10 = t0 + t2, t11 = t0 - t2;
    float t13 = t1 + t3, t12 = (t1 - t3) * 1.414213562f - t13;
    t0 = t10 + t13;
    t3 = t10 - t13;
    t1 = t11 + t12;
    t2 = t11 - t12;

    float t4 = d[stride], t5 = d[3 * stride], t6 = d[5 * stride], t7 = d[7 * stride];
    float z13 = t6 + t5, z10 = t6 - t5, z11 = t4 + t7, z12 = t4 - t7;
    t7 = z11 + z13;
    float u11 = (z11 - z13) * 1.414213562f;
    float z5 = (z10 + z12) * 1.847759065f;
    float u10 = z5 - z12 * 1.082392200f;
    float u12 = z5 - z10 * 2.613125930f;
    t6 = u12 - t7;
    t5 = u11 - t6;
    t4 = u10 - t5;

    d[0] = t0 + t7;
    d[7 * stride] = t0 - t7;
    d[stride] = t1 + t6;
    d[6 * stride] = t1 - t6;
    d[2 * stride] = t2 + t5;
    d[5 * stride] = t2 - t5;
    d[3 * stride] = t3 + t4;
    d[4 * stride] = t3 - t4;
}

} // namespace

// A Huffman table with a one-step look-up: the next 16 bits index an entry that
// holds the code's length (high byte) and its value (low byte); 0 = no such code.
struct CJpegDecoder::Huffman {
    bool defined = false;
    std::unique_ptr<uint16_t[]> lookup;
};

CJpegDecoder::CJpegDecoder(const uint8_t* bytes, size_t length)
{
    m_huff.reset(new (std::nothrow) Huffman[8]);
    if (bytes != nullptr && length != 0) {
        m_input.reset(new (std::nothrow) uint8_t[length + 4]());
        if (m_input) {
            std::memcpy(m_input.get(), bytes, length);
            m_length = length;
        }
    }
    if (!m_huff) {
        Fail(kNoMemory);
        return;
    }
    if (Decode())
        m_message[0] = '\0';
}

CJpegDecoder::~CJpegDecoder()
{
    QzDeleteBitmap(m_bitmap);
    QzFree(m_result);
    QzFree(m_image);
}

QzHBITMAP CJpegDecoder::DetachBitmap()
{
    QzHBITMAP b = m_bitmap;
    m_bitmap = nullptr;
    return b;
}

uint8_t* CJpegDecoder::DetachResult(size_t* length)
{
    uint8_t* r = m_result;
    if (length != nullptr)
        *length = r == nullptr ? 0 : m_resultLength;
    m_result = nullptr;
    m_resultLength = 0;
    return r;
}

bool CJpegDecoder::Fail(const char* text)
{
    std::snprintf(m_message, sizeof m_message, "%s", text);
    return false;
}

bool CJpegDecoder::Decode()
{
    if (!ReadMarkers() || !DecodeScan())
        return false;

    const int mcuW = 8 * m_comp[0].h, mcuH = 8 * m_comp[0].v;
    const size_t paddedW = (m_width + mcuW - 1) / mcuW * mcuW;
    const size_t rowBytes = static_cast<size_t>(m_width) * 4;
    const size_t bytes = rowBytes * m_height;
    // Cropped in place: every row moves toward the start, so none is overwritten early.
    if (paddedW != m_width) {
        for (size_t y = 1; y < m_height; ++y)
            std::memmove(m_image + y * rowBytes, m_image + y * paddedW * 4, rowBytes);
    }
    (void)mcuH;
    m_result = m_image;
    m_image = nullptr;
    m_resultLength = bytes;
    m_bitmap = QzCreateBitmap(m_width, m_height, 1, 32, m_result);
    if (m_bitmap == nullptr) {
        QzFreeAndNull(&m_result);
        m_resultLength = 0;
        return Fail(kNoBitmap);
    }
    return true;
}

bool CJpegDecoder::ReadMarkers()
{
    const uint8_t* in = m_input.get();
    if (in == nullptr || m_length == 0)
        return Fail(kNoImage);
    if (m_length < 2 || in[0] != 0xFF || in[1] != 0xD8)
        return Fail(kNotJpeg);
    // The JFIF header comes first.
    if (m_length < 4 || in[2] != 0xFF || in[3] != 0xE0)
        return Fail(kInvalid);
    if (m_length < 6)
        return Fail(kInvalid);
    size_t appLength = Be16(in + 4);
    if (appLength < 16 || 4 + appLength > m_length || std::memcmp(in + 6, "JFIF\0", 5) != 0)
        return Fail(kInvalid);
    if (in[11] != 1)
        return Fail(kJfifVersion);
    if (in[18] != 0 || in[19] != 0)
        return Fail(kThumbnail);
    m_pos = 4 + appLength;

    for (;;) {
        if (m_pos >= m_length || in[m_pos] != 0xFF)
            return Fail(m_pos >= m_length ? kNoSos : kInvalid);
        while (m_pos < m_length && in[m_pos] == 0xFF)
            ++m_pos; // fill bytes
        if (m_pos >= m_length)
            return Fail(kNoSos);
        const uint8_t marker = in[m_pos++];
        if (marker == 0xD9)
            return Fail(kNoSos);
        if (marker == 0x01 || (marker >= 0xD0 && marker <= 0xD8))
            continue; // no length
        if (m_pos + 2 > m_length)
            return Fail(kNoSos);
        const size_t length = Be16(in + m_pos);
        if (length < 2 || m_pos + length > m_length)
            return Fail(kInvalid);
        const size_t end = m_pos + length;
        m_pos += 2;
        bool ok = true;
        switch (marker) {
        case 0xC0:
        case 0xC1: // extended sequential Huffman reads like baseline
            ok = ReadFrame(end);
            break;
        case 0xC2:
        case 0xC6:
        case 0xCA:
        case 0xCE:
            return Fail(kProgressive);
        case 0xC3:
        case 0xC5:
        case 0xC7:
        case 0xC9:
        case 0xCB:
        case 0xCD:
        case 0xCF:
            return Fail(kInvalid); // lossless, hierarchical or arithmetic coding
        case 0xC4:
            ok = ReadHuffman(end);
            break;
        case 0xDB:
            ok = ReadQuant(end);
            break;
        case 0xDD:
            if (length != 4)
                return Fail(kInvalid);
            m_restartInterval = Be16(in + m_pos);
            break;
        case 0xDA: {
            if (!m_haveFrame || length < 3)
                return Fail(kInvalid);
            const uint8_t count = in[m_pos];
            if (count != 3 || length != 6u + 2u * count)
                return Fail(kBadSos);
            for (int i = 0; i < 3; ++i) {
                const uint8_t id = in[m_pos + 1 + 2 * i];
                const uint8_t tables = in[m_pos + 2 + 2 * i];
                if (id < 1 || id > 3)
                    return Fail(kYCbCr);
                Component& c = m_comp[id - 1];
                if (c.inScan || !c.inFrame)
                    return Fail(kInvalid);
                c.inScan = true;
                c.dc = tables >> 4;
                c.ac = tables & 15;
                if (c.dc > 3 || c.ac > 3 || !m_huff[c.dc].defined || !m_huff[4 + c.ac].defined ||
                    !m_haveQuant[c.quant])
                    return Fail(kInvalid);
            }
            m_dataPos = end;
            const Component &y = m_comp[0], &cb = m_comp[1], &cr = m_comp[2];
            if (y.v < cb.v || y.v < cr.v)
                return Fail(kVertical);
            if (y.h < cb.h || y.h < cr.h)
                return Fail(kHorizontal);
            if (cb.h != 1 || cb.v != 1)
                return Fail(kCbFactors);
            if (cr.h != 1 || cr.v != 1)
                return Fail(kCrFactors);
            if (y.h > 2 || y.v > 2)
                return Fail(kInvalid);
            const size_t mcuW = 8u * y.h, mcuH = 8u * y.v;
            const size_t w = (m_width + mcuW - 1) / mcuW * mcuW, h = (m_height + mcuH - 1) / mcuH * mcuH;
            m_imageBytes = w * h * 4;
            m_image = static_cast<uint8_t*>(QzAlloc(m_imageBytes));
            if (m_image == nullptr)
                return Fail(kNoMemory);
            return true;
        }
        default:
            break; // other segments are skipped
        }
        if (!ok)
            return false;
        m_pos = end;
    }
}

bool CJpegDecoder::ReadFrame(size_t end)
{
    const uint8_t* in = m_input.get();
    if (end - m_pos < 6)
        return Fail(kInvalid);
    if (in[m_pos] != 8)
        return Fail(kPrecision);
    const uint16_t height = Be16(in + m_pos + 1), width = Be16(in + m_pos + 3);
    const uint8_t count = in[m_pos + 5];
    if (count != 3)
        return Fail(kTrueColour);
    if (end - m_pos < 6u + 3u * count)
        return Fail(kInvalid);
    if (width < 1 || height < 1 || width > kMaxSide || height > kMaxSide || m_haveFrame)
        return Fail(kInvalid);
    for (int i = 0; i < 3; ++i) {
        const uint8_t* p = in + m_pos + 6 + 3 * i;
        if (p[0] < 1 || p[0] > 3)
            return Fail(kYCbCr);
        Component& c = m_comp[p[0] - 1];
        if (c.inFrame)
            return Fail(kInvalid);
        c.inFrame = true;
        c.h = p[1] >> 4;
        c.v = p[1] & 15;
        c.quant = p[2];
        if (c.h < 1 || c.h > 4 || c.v < 1 || c.v > 4 || c.quant > 3)
            return Fail(kInvalid);
    }
    m_width = width;
    m_height = height;
    m_haveFrame = true;
    return true;
}

bool CJpegDecoder::ReadHuffman(size_t end)
{
    const uint8_t* in = m_input.get();
    size_t p = m_pos;
    while (p < end) {
        if (end - p < 17)
            return Fail(kInvalid);
        const uint8_t cls = in[p] >> 4, number = in[p] & 15;
        if (cls > 1 || number > 3)
            return Fail(kInvalid);
        const uint8_t* counts = in + p + 1;
        size_t total = 0;
        for (int i = 0; i < 16; ++i)
            total += counts[i];
        if (total > 256 || end - p - 17 < total)
            return Fail(kInvalid);
        const uint8_t* values = in + p + 17;
        Huffman& t = m_huff[cls * 4 + number];
        if (!t.lookup) {
            t.lookup.reset(new (std::nothrow) uint16_t[65536]);
            if (!t.lookup)
                return Fail(kNoMemory);
        }
        std::memset(t.lookup.get(), 0, 65536 * sizeof(uint16_t));
        // Canonical codes by length; a table whose codes do not fit their length is bad.
        uint32_t code = 0;
        size_t k = 0;
        for (int len = 1; len <= 16; ++len) {
            for (int i = 0; i < counts[len - 1]; ++i, ++k) {
                if (code >= (1u << len))
                    return Fail(kInvalid);
                const uint32_t first = code << (16 - len), span = 1u << (16 - len);
                const uint16_t entry = static_cast<uint16_t>(len << 8 | values[k]);
                for (uint32_t j = 0; j < span; ++j)
                    t.lookup[first + j] = entry;
                ++code;
            }
            code <<= 1;
        }
        t.defined = true;
        p += 17 + total;
    }
    return true;
}

bool CJpegDecoder::ReadQuant(size_t end)
{
    const uint8_t* in = m_input.get();
    size_t p = m_pos;
    while (p < end) {
        const uint8_t precision = in[p] >> 4, number = in[p] & 15;
        if (precision != 0)
            return Fail(kQuant16);
        if (number > 3 || end - p < 65)
            return Fail(kInvalid);
        for (int k = 0; k < 64; ++k) {
            const int n = kZigZag[k];
            m_quant[number][n] = in[p + 1 + k] * kAanScale[n / 8] * kAanScale[n % 8] / 8.0f;
        }
        m_haveQuant[number] = true;
        p += 65;
    }
    return true;
}

// The next 16 bits. Past the data, and in place of a marker, the stream reads as FF
// bytes; the marker itself is never consumed.
uint32_t CJpegDecoder::PeekBits16()
{
    const uint8_t* in = m_input.get();
    while (m_bits <= 24) {
        uint8_t byte = 0xFF;
        if (m_dataPos < m_length) {
            byte = in[m_dataPos];
            if (byte != 0xFF)
                ++m_dataPos;
            else if (m_dataPos + 1 < m_length && in[m_dataPos + 1] == 0x00)
                m_dataPos += 2;
        }
        m_window |= static_cast<uint32_t>(byte) << (24 - m_bits);
        m_bits += 8;
    }
    return m_window >> 16;
}

bool CJpegDecoder::DecodeBlock(int component, uint8_t* samples)
{
    float out[64];
    Component& c = m_comp[component];
    const Huffman& dc = m_huff[c.dc];
    const Huffman& ac = m_huff[4 + c.ac];
    const float* q = m_quant[c.quant];
    auto take = [this](int n) {
        uint32_t v = PeekBits16() >> (16 - n);
        m_window <<= n;
        m_bits -= n;
        return v;
    };
    auto extend = [&](int s) -> int32_t {
        if (s == 0)
            return 0;
        int32_t v = static_cast<int32_t>(take(s));
        return v < (1 << (s - 1)) ? v - (1 << s) + 1 : v;
    };
    auto symbol = [this](const Huffman& t, int* value) {
        uint16_t e = t.lookup[PeekBits16()];
        if (e == 0)
            return false;
        m_window <<= e >> 8;
        m_bits -= e >> 8;
        *value = e & 0xFF;
        return true;
    };

    std::fill(out, out + 64, 0.0f);
    int s = 0;
    if (!symbol(dc, &s) || s > 11)
        return Fail(kInvalid);
    // The predictor stays in 16 bits, as the coder wraps it.
    m_pred[component] = static_cast<int16_t>(m_pred[component] + extend(s));
    out[0] = static_cast<float>(m_pred[component]) * q[0];
    for (int k = 1; k < 64;) {
        int rs = 0;
        if (!symbol(ac, &rs))
            return Fail(kInvalid);
        const int run = rs >> 4, size = rs & 15;
        if (size == 0) {
            if (run != 15)
                break; // end of block
            k += 16;
            continue;
        }
        k += run;
        if (k > 63 || size > 10)
            return Fail(kInvalid);
        const int n = kZigZag[k];
        out[n] = static_cast<float>(extend(size)) * q[n];
        ++k;
    }
    for (int r = 0; r < 8; ++r)
        Idct8(out + 8 * r, 1);
    for (int col = 0; col < 8; ++col)
        Idct8(out + col, 8);
    for (int i = 0; i < 64; ++i)
        samples[i] = Sample(out[i]);
    return true;
}

bool CJpegDecoder::Restart()
{
    const uint8_t* in = m_input.get();
    m_window = 0;
    m_bits = 0;
    while (m_dataPos + 1 < m_length &&
           !(in[m_dataPos] == 0xFF && in[m_dataPos + 1] >= 0xD0 && in[m_dataPos + 1] <= 0xD7))
        ++m_dataPos;
    if (m_dataPos + 1 < m_length)
        m_dataPos += 2;
    m_pred[0] = m_pred[1] = m_pred[2] = 0;
    return true;
}

bool CJpegDecoder::DecodeScan()
{
    const int hY = m_comp[0].h, vY = m_comp[0].v;
    const int mcuW = 8 * hY, mcuH = 8 * vY;
    const size_t paddedW = (m_width + mcuW - 1) / mcuW * mcuW;
    const size_t mcusX = paddedW / mcuW, mcusY = (m_height + mcuH - 1) / mcuH;
    uint8_t blocks[6][64];
    const uint8_t* lumaRows[4] = {blocks[0], blocks[1], blocks[2], blocks[3]};
    const ColourTables& t = Colour();
    uint32_t sinceRestart = 0;
    for (size_t my = 0; my < mcusY; ++my) {
        for (size_t mx = 0; mx < mcusX; ++mx) {
            if (m_restartInterval != 0 && sinceRestart == m_restartInterval) {
                Restart();
                sinceRestart = 0;
            }
            ++sinceRestart;
            for (int b = 0; b < hY * vY; ++b)
                if (!DecodeBlock(0, blocks[b]))
                    return false;
            if (!DecodeBlock(1, blocks[4]) || !DecodeBlock(2, blocks[5]))
                return false;
            const int hs = hY - 1, vs = vY - 1; // factors are 1 or 2
            for (int y = 0; y < mcuH; ++y) {
                uint8_t* row = m_image + ((my * mcuH + y) * paddedW + mx * mcuW) * 4;
                const uint8_t* const* luma = &lumaRows[(y >> 3) * hY];
                const int lumaAt = (y & 7) * 8, chromaAt = (y >> vs) * 8;
                for (int x = 0; x < mcuW; ++x) {
                    const int Y = luma[x >> 3][lumaAt + (x & 7)] + 256;
                    const int ci = chromaAt + (x >> hs);
                    const int cb = blocks[4][ci], cr = blocks[5][ci];
                    row[4 * x + 0] = t.limit[Y + t.cbB[cb]];
                    row[4 * x + 1] = t.limit[Y + ((t.cbG[cb] + t.crG[cr]) >> 16)];
                    row[4 * x + 2] = t.limit[Y + t.crR[cr]];
                    row[4 * x + 3] = 0;
                }
            }
        }
    }
    return true;
}
