#include "services/CJpegDecoder.h"

#include <algorithm>
#include <bit>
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

// Where the k-th coefficient goes in the block the inverse DCT reads: transposed
// (column-major), so that its first pass runs along rows and its second writes
// samples in natural order.
struct TTransposedZigZag {
    uint8_t at[80];
    constexpr TTransposedZigZag() : at()
    {
        for (int k = 0; k < 64; ++k)
            at[k] = static_cast<uint8_t>((kZigZag[k] & 7) * 8 + (kZigZag[k] >> 3));
        // A run that overshoots lands here harmlessly before it is refused.
        for (int k = 64; k < 80; ++k)
            at[k] = 63;
    }
};
constexpr TTransposedZigZag kBlockAt;

// Scale factors of the Arai-Agui-Nakajima inverse DCT: cos(k*pi/16)*sqrt(2), 1 for k = 0.
constexpr float kAanScale[8] = {1.0f, 1.3870399f, 1.3065630f, 1.1758755f,
                                1.0f, 0.7856950f, 0.5411961f, 0.2758994f};

// Codes of up to this many bits are found with one look-up.
constexpr int kFastBits = 9;

// Pixels are stored as one 32-bit word: blue in the lowest byte.
static_assert(std::endian::native == std::endian::little);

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

// JFIF colour conversion in fixed point (16 fraction bits), by table: what each
// chroma value adds to red, green and blue.
struct ColourTables {
    int16_t crR[256], cbB[256];
    int crG[256], cbG[256];
    ColourTables()
    {
        for (int i = 0; i < 256; ++i) {
            const int c = i - 128;
            crR[i] = static_cast<int16_t>((static_cast<int>(std::lround(1.402 * 65536 * c)) + 32768) >> 16);
            cbB[i] = static_cast<int16_t>((static_cast<int>(std::lround(1.772 * 65536 * c)) + 32768) >> 16);
            crG[i] = -static_cast<int>(std::lround(0.71414 * 65536 * c));
            cbG[i] = -static_cast<int>(std::lround(0.34414 * 65536 * c)) + 32768;
        }
    }
};

const ColourTables& Colour()
{
    static const ColourTables tables;
    return tables;
}

// One pass of the AAN inverse DCT, in place: each of the eight lanes (second index)
// is transformed along the first index. The lanes are independent, so the loop
// becomes vector code.
inline void AanPass(float (*d)[8])
{
    for (int c = 0; c < 8; ++c) {
        float t0 = d[0][c], t1 = d[2][c], t2 = d[4][c], t3 = d[6][c];
        const float t10 = t0 + t2, t11 = t0 - t2;
        const float t13 = t1 + t3, t12 = (t1 - t3) * 1.414213562f - t13;
        t0 = t10 + t13;
        t3 = t10 - t13;
        t1 = t11 + t12;
        t2 = t11 - t12;

        const float t4 = d[1][c], t5 = d[3][c], t6 = d[5][c], t7 = d[7][c];
        const float z13 = t6 + t5, z10 = t6 - t5, z11 = t4 + t7, z12 = t4 - t7;
        const float u7 = z11 + z13;
        const float u11 = (z11 - z13) * 1.414213562f;
        const float z5 = (z10 + z12) * 1.847759065f;
        const float u10 = z5 - z12 * 1.082392200f;
        const float u12 = z5 - z10 * 2.613125930f;
        const float u6 = u12 - u7;
        const float u5 = u11 - u6;
        const float u4 = u10 - u5;

        d[0][c] = t0 + u7;
        d[7][c] = t0 - u7;
        d[1][c] = t1 + u6;
        d[6][c] = t1 - u6;
        d[2][c] = t2 + u5;
        d[5][c] = t2 - u5;
        d[3][c] = t3 + u4;
        d[4][c] = t3 - u4;
    }
}

// A level-shifted sample, rounded and clamped to 0..255. Coefficients are bounded
// (16-bit predictor, 10-bit AC values, 8-bit tables), so v is always finite.
inline uint8_t Sample(float v)
{
    v = std::min(std::max(v + 128.5f, 0.0f), 255.0f);
    return static_cast<uint8_t>(static_cast<int>(v)); // truncation rounds: v is not negative
}

// The inverse DCT of a dequantised block in transposed order, written as samples in
// natural order into out, rows `stride` bytes apart.
void InverseDct(float (*block)[8], uint8_t* out, int stride)
{
    AanPass(block); // along rows (the block is transposed)
    float t[8][8];
    for (int i = 0; i < 8; ++i)
        for (int j = 0; j < 8; ++j)
            t[i][j] = block[j][i];
    AanPass(t); // along columns
    for (int y = 0; y < 8; ++y)
        for (int x = 0; x < 8; ++x)
            out[y * stride + x] = Sample(t[y][x]);
}

inline int32_t Extend(uint32_t v, int s)
{
    return static_cast<int32_t>(v) < (1 << (s - 1)) ? static_cast<int32_t>(v) - (1 << s) + 1
                                                    : static_cast<int32_t>(v);
}

// In 16 bits, which the vector code keeps to (one sum is at most 255 + 227 in size).
inline uint8_t Clamp255(int16_t v)
{
    return static_cast<uint8_t>(std::min<int16_t>(std::max<int16_t>(v, 0), 255));
}

} // namespace

// A Huffman table: codes of up to kFastBits bits are found with one look-up of the
// next kFastBits bits; longer ones by their canonical bounds, length by length.
struct CJpegDecoder::Huffman {
    bool defined = false;
    uint16_t fast[1 << kFastBits];  // length << 8 | value; 0: a longer code or none
    int32_t fastAc[1 << kFastBits]; // AC: value << 16 | run << 8 | bits of code and value; 0: none
    int32_t maxCode[17];            // the largest code of each length, -1 when none
    int32_t valueOffset[17];        // code + offset indexes values
    uint8_t values[256];
};

// The entropy-coded data, read through a 64-bit window whose top bits come next.
// Past the data, and in place of a marker, the stream reads as FF bytes; the marker
// itself is never consumed.
struct CJpegDecoder::BitReader {
    const uint8_t* in;
    size_t length;
    size_t pos;
    uint64_t window = 0;
    int bits = 0;

    void Fill()
    {
        while (bits <= 56) {
            uint8_t byte = 0xFF;
            if (pos < length) {
                byte = in[pos];
                if (byte != 0xFF)
                    ++pos;
                else if (pos + 1 < length && in[pos + 1] == 0x00)
                    pos += 2;
            }
            window |= static_cast<uint64_t>(byte) << (56 - bits);
            bits += 8;
        }
    }
    // n from 1 to 16; the caller has made sure the window holds them.
    uint32_t Take(int n)
    {
        const uint32_t v = static_cast<uint32_t>(window >> (64 - n));
        window <<= n;
        bits -= n;
        return v;
    }
    // The next symbol of the table; false when no code matches.
    bool Symbol(const Huffman& t, int* value)
    {
        const uint16_t e = t.fast[window >> (64 - kFastBits)];
        if (e != 0) {
            window <<= e >> 8;
            bits -= e >> 8;
            *value = e & 0xFF;
            return true;
        }
        for (int len = kFastBits + 1; len <= 16; ++len) {
            const int32_t code = static_cast<int32_t>(window >> (64 - len));
            if (code <= t.maxCode[len]) {
                window <<= len;
                bits -= len;
                *value = t.values[code + t.valueOffset[len]];
                return true;
            }
        }
        return false;
    }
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
}

QzHBITMAP CJpegDecoder::DetachBitmap()
{
    QzHBITMAP b = m_bitmap;
    m_bitmap = nullptr;
    return b;
}

uint8_t* CJpegDecoder::DetachResult(size_t* length)
{
    if (length != nullptr)
        *length = 0;
    if (m_pixels == nullptr || m_resultTaken)
        return nullptr;
    auto* r = static_cast<uint8_t*>(QzAlloc(m_pixelBytes));
    if (r == nullptr)
        return nullptr;
    std::memcpy(r, m_pixels.get(), m_pixelBytes);
    m_resultTaken = true;
    if (length != nullptr)
        *length = m_pixelBytes;
    return r;
}

bool CJpegDecoder::Fail(const char* text)
{
    std::snprintf(m_message, sizeof m_message, "%s", text);
    return false;
}

bool CJpegDecoder::Decode()
{
    if (!ReadMarkers() || !DecodeScan()) {
        m_pixels.reset();
        return false;
    }
    // The scan wrote the picture cropped already (MCUs past the edge are clipped), and
    // every pixel of it: the bitmap takes the block as it stands.
    m_bitmap = QzCreateBitmapSharing(m_width, m_height, m_pixels);
    if (m_bitmap == nullptr) {
        m_pixels.reset();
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
            m_pixelBytes = static_cast<size_t>(m_width) * m_height * 4;
            try {
                // Not cleared: the scan writes every pixel before anyone reads one.
                m_pixels = std::make_shared_for_overwrite<uint8_t[]>(m_pixelBytes);
            } catch (const std::bad_alloc&) {
                return Fail(kNoMemory);
            }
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
        Huffman& t = m_huff[cls * 4 + number];
        t.defined = false;
        std::memcpy(t.values, in + p + 17, total);
        std::memset(t.fast, 0, sizeof t.fast);
        std::memset(t.fastAc, 0, sizeof t.fastAc);
        // Canonical codes by length; a table whose codes do not fit their length is bad.
        uint32_t code = 0;
        int32_t k = 0;
        for (int len = 1; len <= 16; ++len) {
            t.valueOffset[len] = k - static_cast<int32_t>(code);
            for (int i = 0; i < counts[len - 1]; ++i, ++k) {
                if (code >= (1u << len))
                    return Fail(kInvalid);
                if (len <= kFastBits) {
                    const uint32_t first = code << (kFastBits - len), span = 1u << (kFastBits - len);
                    const uint16_t entry = static_cast<uint16_t>(len << 8 | t.values[k]);
                    for (uint32_t j = 0; j < span; ++j)
                        t.fast[first + j] = entry;
                }
                ++code;
            }
            t.maxCode[len] = counts[len - 1] != 0 ? static_cast<int32_t>(code) - 1 : -1;
            code <<= 1;
        }
        // AC codes whose value bits also fit the look-up give the coefficient at once.
        for (uint32_t i = 0; cls == 1 && i < (1u << kFastBits); ++i) {
            const int len = t.fast[i] >> 8, run = (t.fast[i] >> 4) & 15, size = t.fast[i] & 15;
            if (len == 0 || size == 0 || len + size > kFastBits)
                continue;
            const uint32_t bits = (i >> (kFastBits - len - size)) & ((1u << size) - 1);
            t.fastAc[i] = Extend(bits, size) * 65536 + (run << 8) + len + size;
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
            // Kept in the block's transposed order, as the coefficients are placed.
            m_quant[number][kBlockAt.at[k]] = in[p + 1 + k] * kAanScale[n / 8] * kAanScale[n % 8] / 8.0f;
        }
        m_haveQuant[number] = true;
        p += 65;
    }
    return true;
}

bool CJpegDecoder::DecodeBlock(BitReader& b, int component, uint8_t* samples, int stride)
{
    alignas(16) float block[8][8] = {};
    float* coef = &block[0][0];
    const Component& c = m_comp[component];
    const Huffman& dc = m_huff[c.dc];
    const Huffman& ac = m_huff[4 + c.ac];
    const float* q = m_quant[c.quant];

    // Each symbol with its value takes at most 16 + 11 bits; a fill leaves at least 57.
    if (b.bits < 32)
        b.Fill();
    int s = 0;
    if (!b.Symbol(dc, &s) || s > 11)
        return Fail(kInvalid);
    // The predictor stays in 16 bits, as the coder wraps it.
    m_pred[component] = static_cast<int16_t>(m_pred[component] + (s == 0 ? 0 : Extend(b.Take(s), s)));
    coef[0] = static_cast<float>(m_pred[component]) * q[0];
    bool onlyDc = true;
    for (int k = 1; k < 64;) {
        if (b.bits < 32)
            b.Fill();
        const int32_t f = ac.fastAc[b.window >> (64 - kFastBits)];
        if (f != 0) {
            b.window <<= f & 0xFF;
            b.bits -= f & 0xFF;
            k += (f >> 8) & 0xFF;
            if (k > 63)
                return Fail(kInvalid);
            const int n = kBlockAt.at[k];
            coef[n] = static_cast<float>(f >> 16) * q[n];
            onlyDc = false;
            ++k;
            continue;
        }
        int rs = 0;
        if (!b.Symbol(ac, &rs))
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
        const int n = kBlockAt.at[k];
        coef[n] = static_cast<float>(Extend(b.Take(size), size)) * q[n];
        onlyDc = false;
        ++k;
    }
    if (onlyDc) {
        // A flat block: both passes of the transform leave the DC value everywhere.
        const uint8_t v = Sample(coef[0]);
        for (int y = 0; y < 8; ++y)
            std::memset(samples + y * stride, v, 8);
        return true;
    }
    InverseDct(block, samples, stride);
    return true;
}

void CJpegDecoder::Restart(BitReader& b)
{
    const uint8_t* in = m_input.get();
    b.window = 0;
    b.bits = 0;
    while (b.pos + 1 < m_length && !(in[b.pos] == 0xFF && in[b.pos + 1] >= 0xD0 && in[b.pos + 1] <= 0xD7))
        ++b.pos;
    if (b.pos + 1 < m_length)
        b.pos += 2;
    m_pred[0] = m_pred[1] = m_pred[2] = 0;
}

bool CJpegDecoder::DecodeScan()
{
    const int hY = m_comp[0].h, vY = m_comp[0].v;
    const int hs = hY - 1, vs = vY - 1; // factors are 1 or 2
    const int mcuW = 8 * hY, mcuH = 8 * vY;
    const size_t mcusX = (m_width + mcuW - 1) / mcuW, mcusY = (m_height + mcuH - 1) / mcuH;
    const size_t rowPixels = m_width;
    // The MCU's samples: luma as one plane of mcuW x mcuH, then Cb and Cr.
    alignas(16) uint8_t luma[16 * 16];
    alignas(16) uint8_t cb[64], cr[64];
    // What each chroma sample adds to blue, green and red, widened to the MCU.
    alignas(16) int16_t addB[16], addG[16], addR[16];
    const ColourTables& t = Colour();
    uint32_t* image = reinterpret_cast<uint32_t*>(m_pixels.get());
    BitReader b{m_input.get(), m_length, m_dataPos};
    uint32_t sinceRestart = 0;
    for (size_t my = 0; my < mcusY; ++my) {
        const int rows = static_cast<int>(std::min<size_t>(mcuH, m_height - my * mcuH));
        for (size_t mx = 0; mx < mcusX; ++mx) {
            if (m_restartInterval != 0 && sinceRestart == m_restartInterval) {
                Restart(b);
                sinceRestart = 0;
            }
            ++sinceRestart;
            for (int by = 0; by < vY; ++by)
                for (int bx = 0; bx < hY; ++bx)
                    if (!DecodeBlock(b, 0, luma + by * 8 * mcuW + bx * 8, mcuW))
                        return false;
            if (!DecodeBlock(b, 1, cb, 8) || !DecodeBlock(b, 2, cr, 8))
                return false;

            const int cols = static_cast<int>(std::min<size_t>(mcuW, m_width - mx * mcuW));
            uint32_t* out = image + my * mcuH * rowPixels + mx * mcuW;
            for (int y = 0; y < rows; ++y) {
                if ((y & vs) == 0) {
                    const uint8_t* cbRow = cb + (y >> vs) * 8;
                    const uint8_t* crRow = cr + (y >> vs) * 8;
                    for (int x = 0; x < mcuW; ++x) {
                        const int i = x >> hs;
                        addB[x] = t.cbB[cbRow[i]];
                        addG[x] = static_cast<int16_t>((t.cbG[cbRow[i]] + t.crG[crRow[i]]) >> 16);
                        addR[x] = t.crR[crRow[i]];
                    }
                }
                const uint8_t* lumaRow = luma + y * mcuW;
                uint32_t* pixel = out + y * rowPixels;
                for (int x = 0; x < cols; ++x) {
                    const int16_t Y = lumaRow[x];
                    pixel[x] = static_cast<uint32_t>(Clamp255(static_cast<int16_t>(Y + addB[x]))) |
                               static_cast<uint32_t>(Clamp255(static_cast<int16_t>(Y + addG[x]))) << 8 |
                               static_cast<uint32_t>(Clamp255(static_cast<int16_t>(Y + addR[x]))) << 16;
                }
            }
        }
    }
    return true;
}
