/*
 * Tests the JPEG decoder against libjpeg's command-line tools. MakePpm draws a picture, Encode
 * runs cjpeg on it with the case's options and has djpeg decode the result into reference RGB
 * pixels, and each test feeds the JPEG bytes to CJpegDecoder. The tests compare pixels across
 * sampling and restart variants, check the exact refusal text for unsupported files, feed cut and
 * byte-flipped files, and take the bitmap and pixel block in several orders. Every test skips when
 * either tool is missing.
 */
#include <gtest/gtest.h>

#include <cctype>
#include <cmath>
#include <cstring>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <unistd.h>

#include "QzUtils/QzUtilsHelpers.h"
#include "services/CJpegDecoder.h"

namespace
{

using Bytes = std::vector<uint8_t>;

bool HaveTools()
{
    // The shell's status is 0 only when both `command -v` lookups succeed.
    return std::system("command -v cjpeg >/dev/null 2>&1 && command -v djpeg >/dev/null 2>&1") == 0;
}

std::string Temp(const std::string& name)
{
    // The process id keeps parallel test processes apart. Within one process the same three names
    // are reused by every Encode call, so those calls must not overlap.
    return std::string(testing::TempDir()) + "/jpeg_" + std::to_string(getpid()) + "_" + name;
}

Bytes ReadFile(const std::string& path)
{
    std::ifstream f(path, std::ios::binary);
    // The extra parentheses stop the line parsing as a function declaration. A missing file gives
    // an empty vector.
    return Bytes((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
}

void WriteFile(const std::string& path, const Bytes& data)
{
    std::ofstream f(path, std::ios::binary);
    f.write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
}

// A picture with smooth gradients, hard edges and a little texture.
Bytes MakePpm(int w, int h)
{
    std::string head = "P6\n" + std::to_string(w) + " " + std::to_string(h) + "\n255\n";
    Bytes out(head.begin(), head.end());
    for (int y = 0; y < h; ++y) {
        for (int x = 0; x < w; ++x) {
            // Red ramps from 0 to 255 across the width, e.g. w=40, x=20 gives 20*255/39 = 130.
            // std::max keeps a one-pixel width from dividing by zero.
            out.push_back(static_cast<uint8_t>(x * 255 / std::max(1, w - 1)));
            // Green flips between 200 and 40 in cells 5 pixels wide and 3 rows tall, giving hard
            // edges.
            out.push_back(static_cast<uint8_t>(((x / 5 + y / 3) % 2) ? 200 : 40));
            // Blue stays within 28..228, so the cast never wraps.
            out.push_back(static_cast<uint8_t>(128 + 100 * std::sin(x * 0.7 + y * 0.4)));
        }
    }
    return out;
}

// Pixels of a binary PPM as RGB.
Bytes PpmPixels(const Bytes& ppm, int* w, int* h)
{
    // Only the first 64 bytes are parsed. The spaces in the format also match newlines, %n stores
    // the offset just after maxval, and the +1 skips the single whitespace byte before the
    // samples. A header that fails to parse yields an empty result.
    std::string text(ppm.begin(), ppm.begin() + std::min<size_t>(ppm.size(), 64));
    int maxval = 0, consumed = 0;
    if (std::sscanf(text.c_str(), "P6 %d %d %d%n", w, h, &maxval, &consumed) != 3)
        return {};
    return Bytes(ppm.begin() + consumed + 1, ppm.end());
}

struct Encoded {
    Bytes jpeg;
    Bytes reference; // djpeg's RGB pixels
    int w = 0, h = 0;
};

Encoded Encode(int w, int h, const std::string& options)
{
    Encoded e;
    const std::string ppm = Temp("in.ppm"), jpg = Temp("out.jpg"), ref = Temp("ref.ppm");
    WriteFile(ppm, MakePpm(w, h));
    // On a cjpeg failure the returned jpeg is empty, which every caller asserts against.
    if (std::system(("cjpeg -quality 90 " + options + " -outfile " + jpg + " " + ppm).c_str()) != 0)
        return e;
    e.jpeg = ReadFile(jpg);
    // A float DCT without fancy upsampling is the decode the tolerances below are set for. If
    // djpeg fails, reference stays empty and w and h stay 0, so the size assertions stop the test
    // before the reference is indexed.
    if (std::system(
            ("djpeg -dct float -nosmooth -ppm -outfile " + ref + " " + jpg + " 2>/dev/null").c_str()) == 0)
        e.reference = PpmPixels(ReadFile(ref), &e.w, &e.h);
    std::remove(ppm.c_str());
    std::remove(jpg.c_str());
    std::remove(ref.c_str());
    return e;
}

} // namespace

struct SamplingCase {
    const char* options;
    int w, h;
};

class JpegOracle : public testing::TestWithParam<SamplingCase>
{
};

// Our pixels agree with djpeg's float decoding: within 2 per channel on average and 8 at most.
TEST_P(JpegOracle, PixelsAgreeWithDjpeg)
{
    if (!HaveTools())
        GTEST_SKIP() << "cjpeg/djpeg are not installed";
    const SamplingCase& c = GetParam();
    Encoded e = Encode(c.w, c.h, c.options);
    ASSERT_FALSE(e.jpeg.empty());
    ASSERT_EQ(e.w, c.w);
    ASSERT_EQ(e.h, c.h);
    CJpegDecoder d(e.jpeg.data(), e.jpeg.size());
    // An empty message means the decode succeeded.
    ASSERT_STREQ(d.Message(), "");
    EXPECT_EQ(d.Width(), c.w);
    EXPECT_EQ(d.Height(), c.h);
    size_t length = 0;
    uint8_t* pixels = d.DetachResult(&length);
    ASSERT_NE(pixels, nullptr);
    // Four bytes per pixel.
    ASSERT_EQ(length, static_cast<size_t>(c.w) * c.h * 4);
    double total = 0;
    int worst = 0;
    for (int i = 0; i < c.w * c.h; ++i) {
        for (int ch = 0; ch < 3; ++ch) {
            // Ours is blue, green, red, unused; djpeg's is red, green, blue.
            int diff = std::abs(pixels[4 * i + (2 - ch)] - e.reference[3 * i + ch]);
            total += diff;
            worst = std::max(worst, diff);
        }
        EXPECT_EQ(pixels[4 * i + 3], 0);
    }
    QzFree(pixels);
    // Mean error over every channel of every pixel.
    EXPECT_LE(total / (c.w * c.h * 3), 2.0);
    EXPECT_LE(worst, 8);
    // The bitmap can still be taken after the pixel block was.
    QzHBITMAP bitmap = d.DetachBitmap();
    ASSERT_NE(bitmap, nullptr);
    int32_t bw = 0, bh = 0;
    EXPECT_TRUE(QzGetBitmapSize(bitmap, &bw, &bh));
    EXPECT_EQ(bw, c.w);
    EXPECT_EQ(bh, c.h);
    QzDeleteBitmap(bitmap);
}

// Several sizes are not multiples of the 8- or 16-pixel MCU, so edge blocks lie partly outside the
// picture.
INSTANTIATE_TEST_SUITE_P(
    Sampling, JpegOracle,
    testing::Values(SamplingCase{"-sample 1x1", 40, 24}, SamplingCase{"-sample 2x1", 33, 20},
                    SamplingCase{"-sample 1x2", 21, 35}, SamplingCase{"-sample 2x2", 17, 9},
                    SamplingCase{"-sample 2x2 -restart 1B", 50, 30},
                    SamplingCase{"-sample 1x1 -restart 3B", 64, 16},
                    SamplingCase{"-sample 2x2 -optimize", 640, 480}),
    [](const testing::TestParamInfo<SamplingCase>& info) {
        std::string name;
        // Only letters and digits are kept, e.g. "-sample 2x2 -restart 1B" at 50x30 becomes
        // "sample2x2restart1B_50x30".
        for (const char* p = info.param.options; *p != '\0'; ++p)
            if (std::isalnum(static_cast<unsigned char>(*p)))
                name += *p;
        return name + "_" + std::to_string(info.param.w) + "x" + std::to_string(info.param.h);
    });

// A restart interval changes the bytes, never the picture.
TEST(JpegDecoder, RestartIntervalDecodesTheSameAsWithout)
{
    if (!HaveTools())
        GTEST_SKIP() << "cjpeg/djpeg are not installed";
    Encoded plain = Encode(50, 30, "-sample 2x2"), restart = Encode(50, 30, "-sample 2x2 -restart 2B");
    // Without this check, identical files would make the pixel comparison below prove nothing.
    ASSERT_NE(plain.jpeg, restart.jpeg);
    CJpegDecoder a(plain.jpeg.data(), plain.jpeg.size()), b(restart.jpeg.data(), restart.jpeg.size());
    size_t la = 0, lb = 0;
    uint8_t* pa = a.DetachResult(&la);
    uint8_t* pb = b.DetachResult(&lb);
    ASSERT_NE(pa, nullptr);
    ASSERT_NE(pb, nullptr);
    ASSERT_EQ(la, lb);
    EXPECT_EQ(std::memcmp(pa, pb, la), 0);
    QzFree(pa);
    QzFree(pb);
}

struct RefusedCase {
    const char* name;
    const char* options; // cjpeg options, or null for a hand-made file
    Bytes bytes;
    const char* message;
};

// Files the decoder refuses, each with its own text and no bitmap.
TEST(JpegDecoder, RefusesWhatItCannotRead)
{
    if (!HaveTools())
        GTEST_SKIP() << "cjpeg/djpeg are not installed";
    Bytes good = Encode(16, 16, "-sample 1x1").jpeg;
    // A length over 100 keeps the patch offsets and the 20-byte cut inside the file.
    ASSERT_GT(good.size(), 100u);
    auto patched = [&](size_t at, std::initializer_list<uint8_t> with) {
        Bytes b = good;
        std::copy(with.begin(), with.end(), b.begin() + at);
        return b;
    };
    Bytes exif = good;
    // Byte 3 is the first segment's marker code: APP0 becomes APP1.
    exif[3] = 0xE1;
    // Offset 11 is the JFIF major version: 2 bytes SOI, 2 marker, 2 length, 5 for "JFIF\0".
    Bytes v2 = patched(11, {2});
    // Bytes 18 and 19 are the JFIF thumbnail width and height, after version, units and the two
    // densities.
    Bytes thumb = patched(18, {4, 4});
    // The cut ends inside the APP0 segment, well before any SOS.
    Bytes cut = Bytes(good.begin(), good.begin() + 20);
    std::vector<RefusedCase> cases = {
        {"empty", nullptr, {}, "No JPG image was specified."},
        {"not jpeg", nullptr, {'G', 'I', 'F', '8'}, "Not a JPG file ?"},
        {"exif first", nullptr, exif, "Invalid JPG file."},
        {"jfif 2", nullptr, v2, "JFIF version not supported"},
        {"thumbnail", nullptr, thumb, " Cannot process JFIF thumbnailed files"},
        {"ends before sos", nullptr, cut, "Invalid JPG file. No SOS marker found."},
        {"grey scale", "-grayscale", {}, "Only truecolor JPGS supported"},
        {"progressive", "-progressive", {}, "Progressive JPEGs not supported"},
        {"arithmetic", "-arithmetic", {}, "Invalid JPG file."},
        {"chroma taller than luma",
         "-sample 1x1,2x2,1x1",
         {},
         "Vertical sampling factor for Y should be >= sampling factor for Cb,Cr"},
        {"wide chroma", "-sample 2x2,2x1,1x1", {}, "Cb sampling factors should be = 1"},
        {"wide cr", "-sample 2x2,1x1,2x1", {}, "Cr sampling factors should be = 1"},
        {"16-bit tables", "-quality 3", {}, "16 bit quantization table not supported"},
    };
    for (RefusedCase& c : cases) {
        SCOPED_TRACE(c.name);
        // Cases with options encode a fresh 16x16 file and ignore bytes; the others use bytes as
        // given.
        Bytes data = c.options != nullptr ? Encode(16, 16, c.options).jpeg : c.bytes;
        if (c.options != nullptr) {
            ASSERT_FALSE(data.empty());
        }
        CJpegDecoder d(data.data(), data.size());
        EXPECT_STREQ(d.Message(), c.message);
        EXPECT_EQ(d.DetachBitmap(), nullptr);
        // The preset of 1 shows that a refusal resets length to 0.
        size_t length = 1;
        EXPECT_EQ(d.DetachResult(&length), nullptr);
        EXPECT_EQ(length, 0u);
    }
}

// Every cut and every flipped byte of a real file ends in a message or a picture,
// never a read past the data (the sanitizers watch).
TEST(JpegDecoder, DamagedFilesNeverReadPastTheirData)
{
    if (!HaveTools())
        GTEST_SKIP() << "cjpeg/djpeg are not installed";
    Bytes good = Encode(24, 16, "-sample 2x2 -restart 1B").jpeg;
    // Every strict prefix is fed, from empty up to one byte short. Only cuts in the first half
    // must produce a message; a later cut may still yield a picture.
    for (size_t n = 0; n < good.size(); ++n) {
        CJpegDecoder d(good.data(), n);
        if (n < good.size() / 2) {
            EXPECT_STRNE(d.Message(), "");
        }
    }
    // Starting at 2 keeps the SOI marker intact. XOR with 0xA5 flips four bits of the chosen byte.
    for (size_t i = 2; i < good.size(); ++i) {
        Bytes b = good;
        b[i] ^= 0xA5;
        CJpegDecoder d(b.data(), b.size());
        QzHBITMAP bitmap = d.DetachBitmap();
        // The bitmap is missing exactly when a message is set.
        EXPECT_EQ(bitmap == nullptr, d.Message()[0] != '\0');
        QzDeleteBitmap(bitmap);
    }
}

// The bitmap holds the decoded block itself and the pixel block is a copy made on
// request: whichever is taken first, and whichever outlives the decoder or the other,
// both show the same picture (the sanitizers watch the shared block's lifetime).
TEST(JpegDecoder, BitmapAndPixelBlockShowOnePictureInAnyOrder)
{
    if (!HaveTools())
        GTEST_SKIP() << "cjpeg/djpeg are not installed";
    const Bytes jpeg = Encode(40, 24, "-sample 2x2").jpeg;
    ASSERT_FALSE(jpeg.empty());
    // 40 * 24 * 4 = 3840 bytes.
    const size_t bytes = 40 * 24 * 4;
    Bytes picture;
    {
        CJpegDecoder d(jpeg.data(), jpeg.size());
        size_t length = 0;
        // The first decoder supplies the reference picture the three orders below must match.
        uint8_t* pixels = d.DetachResult(&length);
        ASSERT_EQ(length, bytes);
        picture.assign(pixels, pixels + length);
        QzFree(pixels);
        // Once only.
        length = 1;
        EXPECT_EQ(d.DetachResult(&length), nullptr);
        EXPECT_EQ(length, 0u);
    }
    struct Order {
        const char* name;
        bool bitmapFirst;
        bool deleteBitmapBeforePixels;
    };
    for (const Order& o :
         {Order{"pixels, then bitmap", false, false}, Order{"bitmap, then pixels", true, false},
          Order{"bitmap deleted before the pixels are taken", true, true}}) {
        SCOPED_TRACE(o.name);
        QzHBITMAP bitmap = nullptr;
        uint8_t* pixels = nullptr;
        size_t length = 0;
        {
            // The decoder is destroyed at the end of this scope, so both results are used after it
            // is gone.
            auto d = std::make_unique<CJpegDecoder>(jpeg.data(), jpeg.size());
            if (o.bitmapFirst) {
                bitmap = d->DetachBitmap();
                ASSERT_NE(bitmap, nullptr);
                EXPECT_EQ(Bytes(QzGetBitmapBits(bitmap), QzGetBitmapBits(bitmap) + bytes), picture);
                if (o.deleteBitmapBeforePixels)
                    QzDeleteBitmap(std::exchange(bitmap, nullptr));
                pixels = d->DetachResult(&length);
            } else {
                pixels = d->DetachResult(&length);
                bitmap = d->DetachBitmap();
            }
        }
        ASSERT_NE(pixels, nullptr);
        ASSERT_EQ(length, bytes);
        EXPECT_EQ(Bytes(pixels, pixels + length), picture);
        QzFree(pixels);
        // bitmap is null only in the order that deleted it early.
        if (bitmap != nullptr) {
            EXPECT_EQ(Bytes(QzGetBitmapBits(bitmap), QzGetBitmapBits(bitmap) + bytes), picture);
            QzDeleteBitmap(bitmap);
        }
    }
}
