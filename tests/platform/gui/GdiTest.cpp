// The off-screen drawing layer: regions cut by a colour key, copies that clip at both
// pictures' edges, PNG pictures, and fonts resolved to the installed faces.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <unistd.h>
#include <vector>

#include "platform/gui/QzPlatformGdi.h"

namespace
{

// A bitmap from rows of characters: '.' is the key colour (magenta), '#' is dark grey.
QzHBITMAP BitmapFromRows(const std::vector<std::string>& rows)
{
    // The rows vector must not be empty, and every row must be at least as long as the first,
    // because the width comes from rows[0] and each row is indexed up to that width.
    const auto h = static_cast<int32_t>(rows.size());
    const auto w = static_cast<int32_t>(rows[0].size());
    // Four bytes per pixel, row after row: pixel (x, y) starts at byte (y * w + x) * 4, so in a
    // 4-wide bitmap pixel (1, 2) starts at byte 36.
    std::vector<uint8_t> bits(static_cast<size_t>(w) * h * 4);
    for (int32_t y = 0; y < h; ++y)
        for (int32_t x = 0; x < w; ++x) {
            uint8_t* p = &bits[(static_cast<size_t>(y) * w + x) * 4];
            const bool keyed = rows[y][x] == '.';
            p[0] = keyed ? 255 : 40; // blue
            p[1] = keyed ? 0 : 40;
            p[2] = keyed ? 255 : 40; // red
            p[3] = 0x77;             // the unused byte never matters
        }
    return QzCreateBitmap(w, h, 1, 32, bits.data());
}

// Keyed pixels are written with blue 255, green 0 and red 255 by BitmapFromRows, so this is the
// colour that marks them.
constexpr QzCOLORREF kMagenta = QzRGB(255, 0, 255);

TEST(GdiRegion, ColourKeyCutsExactlyTheKeyedPixels)
{
    const std::vector<std::vector<std::string>> shapes = {
        {"....", "....", "...."},         // every pixel keyed: empty
        {"####", "####"},                 // none keyed: the full rectangle
        {".##.", "####", "####", ".##."}, // rounded corners
        {"#..#", "....", "#..#"},         // four separate pixels
        {"#", "."},                       // one column
    };
    // Each shape gets its own bitmap and region, and both are freed before the next shape.
    for (const auto& rows : shapes) {
        QzHBITMAP bitmap = BitmapFromRows(rows);
        QzHRGN region = QzCreateRegionFromColourKey(bitmap, kMagenta);
        ASSERT_NE(region, nullptr);
        bool any = false;
        // Every pixel is checked both ways: a '#' must be inside the region and a '.' must be
        // outside it.
        for (size_t y = 0; y < rows.size(); ++y)
            for (size_t x = 0; x < rows[y].size(); ++x) {
                const bool kept = rows[y][x] == '#';
                any = any || kept;
                EXPECT_EQ(QzPtInRegion(region, static_cast<int32_t>(x), static_cast<int32_t>(y)), kept)
                    << "pixel " << x << "," << y << " of shape starting " << rows[0];
            }
        // The all-keyed shape still has to give a non-null region, and that region must then
        // report empty, because no pixel set 'any'.
        EXPECT_EQ(QzRgnIsEmpty(region), !any);
        // Nothing outside the bitmap belongs to the region.
        EXPECT_FALSE(QzPtInRegion(region, -1, 0));
        // An x equal to the width is one column past the bitmap's right edge.
        EXPECT_FALSE(QzPtInRegion(region, static_cast<int32_t>(rows[0].size()), 0));
        QzDeleteRgn(region);
        QzDeleteBitmap(bitmap);
    }
    // A null bitmap yields no region at all, not an empty one.
    EXPECT_EQ(QzCreateRegionFromColourKey(nullptr, kMagenta), nullptr);
}

TEST(GdiRegion, RectangleArithmetic)
{
    QzHRGN region = QzCreateRectRgn(0, 0, 10, 10);
    // Removing columns 0 to 4 of the 10-wide square leaves only columns 5 to 9, and the box
    // reports that as left 5 and right 10.
    ASSERT_TRUE(QzRgnSubtractRect(region, {0, 0, 5, 10}));
    const QzRect box = QzGetRgnBox(region);
    EXPECT_EQ(box.left, 5);
    EXPECT_EQ(box.right, 10);
    // Adding the left half back gives the whole square again, so the result must equal a freshly
    // made 10 by 10 region.
    ASSERT_TRUE(QzRgnUnionRect(region, {0, 0, 5, 10}));
    QzHRGN full = QzCreateRectRgn(0, 0, 10, 10);
    EXPECT_TRUE(QzRgnEqual(region, full));
    // The copy is taken while the region is still full, so emptying the original next shows
    // whether the two share storage.
    QzHRGN copy = QzCopyRgn(region);
    ASSERT_TRUE(QzRgnSubtractRect(region, {0, 0, 10, 10}));
    EXPECT_TRUE(QzRgnIsEmpty(region));
    EXPECT_TRUE(QzRgnEqual(copy, full)) << "a copy does not share the original's rectangles";
    QzDeleteRgn(copy);
    QzDeleteRgn(full);
    QzDeleteRgn(region);
}

TEST(GdiDC, BlitClipsAtBothPicturesAndKeepsTheRest)
{
    QzHDC dc = QzCreateMemoryDC(6, 4);
    ASSERT_NE(dc, nullptr);
    // The odd fill colour marks every pixel that no copy reached.
    QzFillRect(dc, {0, 0, 6, 4}, QzRGB(1, 2, 3));
    QzHBITMAP bitmap = BitmapFromRows({"##", "##"});
    // Half the bitmap hangs over the right edge; a source window past its own edge
    // copies only what exists.
    EXPECT_TRUE(QzBitBlt(dc, 5, 1, 2, 2, bitmap, 0, 0));
    // The 3 by 3 window starts at source (1, 1) of a 2 by 2 bitmap, so only that one pixel exists
    // to copy. It lands at (0, 0), and (1, 0) and (0, 1) keep the fill colour.
    EXPECT_TRUE(QzBitBlt(dc, 0, 0, 3, 3, bitmap, 1, 1));
    struct Case {
        int32_t x, y;
        QzCOLORREF colour;
    };
    const Case cases[] = {
        {5, 1, QzRGB(40, 40, 40)}, {5, 2, QzRGB(40, 40, 40)}, {4, 1, QzRGB(1, 2, 3)},
        {0, 0, QzRGB(40, 40, 40)}, {1, 0, QzRGB(1, 2, 3)},    {0, 1, QzRGB(1, 2, 3)},
    };
    for (const Case& c : cases)
        EXPECT_EQ(QzGetPixel(dc, c.x, c.y), c.colour) << c.x << "," << c.y;
    // Reading one column past the right edge returns all ones rather than a colour.
    EXPECT_EQ(QzGetPixel(dc, 6, 0), 0xFFFFFFFFu);
    QzDeleteBitmap(bitmap);
    QzDeleteDC(dc);
    // A zero width makes creation fail.
    EXPECT_EQ(QzCreateMemoryDC(0, 5), nullptr);
}

TEST(GdiDC, PngRoundTripKeepsEveryPixel)
{
    QzHDC dc = QzCreateMemoryDC(7, 5);
    // Strip i is one row tall and three columns wide, starting at (i, i). For example, i = 4 fills
    // row 4, columns 4 to 6, with red 200, green 200 and blue 251.
    for (int32_t i = 0; i < 5; ++i)
        QzFillRect(dc, {i, i, i + 3, i + 1},
                   QzRGB(static_cast<uint8_t>(50 * i), 200, static_cast<uint8_t>(255 - i)));
    QzHBITMAP drawn = QzBitmapFromDC(dc);
    // mkstemp replaces the XXXXXX with a unique name and creates the file. Only the path is needed
    // here, so the descriptor is closed at once.
    char path[] = "/tmp/qzgdiXXXXXX";
    const int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    close(fd);
    ASSERT_TRUE(QzSaveBitmapPngFile(drawn, path));
    QzHBITMAP read = QzLoadBitmapPngFile(path);
    // The file is removed before the load result is asserted, so a failed load does not leave it
    // behind.
    std::remove(path);
    ASSERT_NE(read, nullptr);
    int32_t w = 0;
    int32_t h = 0;
    ASSERT_TRUE(QzGetBitmapSize(read, &w, &h));
    EXPECT_EQ(w, 7);
    EXPECT_EQ(h, 5);
    // All four bytes of each of the 35 pixels must match, 140 bytes in total.
    EXPECT_EQ(0, std::memcmp(QzGetBitmapBits(read), QzGetBitmapBits(drawn), 7 * 5 * 4));
    QzDeleteBitmap(read);
    QzDeleteBitmap(drawn);
    QzDeleteDC(dc);
    const uint8_t notPng[] = {1, 2, 3, 4};
    // Four bytes without a PNG signature must give a null bitmap.
    EXPECT_EQ(QzLoadBitmapPng(notPng, sizeof notPng), nullptr);
}

TEST(GdiFont, SkinFaceNamesResolveToTheInstalledMetricTwins)
{
    struct Case {
        const char* face;
        const char* family;
    };
    const Case cases[] = {
        {"Arial", "Liberation Sans"},
        {"Times New Roman", "Liberation Serif"},
        {"Courier New", "Liberation Mono"},
    };
    for (const Case& c : cases) {
        // Bold and italic are requested together, so the checks below show that the mapping to
        // another family keeps both.
        QzHFONT font = QzCreateFont(c.face, 16, QZ_FW_BOLD, true);
        ASSERT_NE(font, nullptr);
        // The buffer starts zeroed, and its size is passed so the family name is cut to fit.
        char family[64] = {};
        ASSERT_TRUE(QzGetFontFamily(font, family, sizeof family));
        EXPECT_STREQ(family, c.family) << c.face;
        EXPECT_EQ(QzGetFontWeight(font), QZ_FW_BOLD);
        EXPECT_TRUE(QzGetFontItalic(font));
        QzDeleteFont(font);
    }
    // A height of 0 is refused.
    EXPECT_EQ(QzCreateFont("Arial", 0, QZ_FW_NORMAL, false), nullptr);
}

TEST(GdiFont, TextStaysInsideItsRectangleAndGrowsWithTheHeight)
{
    QzHFONT small = QzCreateFont("Arial", 10, QZ_FW_NORMAL, false);
    QzHFONT large = QzCreateFont("Arial", 20, QZ_FW_NORMAL, false);
    int32_t w10 = 0, h10 = 0, w20 = 0, h20 = 0;
    ASSERT_TRUE(QzGetTextExtent(small, "0123456789", &w10, &h10));
    ASSERT_TRUE(QzGetTextExtent(large, "0123456789", &w20, &h20));
    // Doubling the height must grow each measurement by more than half. If w10 is 60, for example,
    // w20 must exceed 90 after integer division.
    EXPECT_GT(w20, w10 * 3 / 2);
    EXPECT_GT(h20, h10 * 3 / 2);

    QzHDC dc = QzCreateMemoryDC(60, 30);
    QzFillRect(dc, {0, 0, 60, 30}, QzRGB(255, 255, 255));
    const QzRect box{10, 5, 40, 25};
    ASSERT_TRUE(QzDrawText(dc, large, "WWWWWWWW", box, QzRGB(0, 0, 0), QZ_DT_VCENTER));
    bool inked = false;
    for (int32_t y = 0; y < 30; ++y)
        for (int32_t x = 0; x < 60; ++x) {
            // The right and bottom edges are exclusive, so the box covers columns 10 to 39 and
            // rows 5 to 24.
            const bool inside = x >= box.left && x < box.right && y >= box.top && y < box.bottom;
            const bool ink = QzGetPixel(dc, x, y) != QzRGB(255, 255, 255);
            inked = inked || ink;
            if (!inside) {
                EXPECT_FALSE(ink) << "ink outside the rectangle at " << x << "," << y;
            }
        }
    // Without this check, drawing nothing at all would pass the outside test.
    EXPECT_TRUE(inked);
    QzDeleteDC(dc);
    QzDeleteFont(small);
    QzDeleteFont(large);
}

} // namespace

namespace
{

// The columns and rows with ink (anything but white) in the DC.
struct Ink {
    // These are sentinels: the first inked pixel replaces all four. A bottom still at -1
    // afterwards means nothing was inked. Right and bottom hold the last inked column and row, so
    // they are inclusive.
    int32_t left = 1 << 30, right = -1, top = 1 << 30, bottom = -1;
};
Ink InkOf(QzHDC dc, int32_t w, int32_t h)
{
    Ink ink;
    for (int32_t y = 0; y < h; ++y)
        for (int32_t x = 0; x < w; ++x)
            if (QzGetPixel(dc, x, y) != QzRGB(255, 255, 255)) {
                ink.left = std::min(ink.left, x);
                ink.right = std::max(ink.right, x);
                ink.top = std::min(ink.top, y);
                ink.bottom = std::max(ink.bottom, y);
            }
    return ink;
}

} // namespace

// A text longer than its rectangle stays on one line, however tall the rectangle: a call
// timer's "Call Timer: 0:00:05" in its narrow field once wrapped into three lines of
// which the field showed only "Timer:".
TEST(GdiFont, ALongTextStaysOnOneLineAlignedByItsOwnWidth)
{
    QzHFONT font = QzCreateFont("Courier New", 12, QZ_FW_NORMAL, false);
    ASSERT_NE(font, nullptr);
    // The newline and the word "more" after it must not add a second line either.
    const char* text = "Call Timer: 0:00:05\nmore";
    int32_t lineWidth = 0, lineHeight = 0;
    // Only the first line is measured, so lineHeight is the height of one line.
    ASSERT_TRUE(QzGetTextExtent(font, "Call Timer: 0:00:05", &lineWidth, &lineHeight));
    const struct {
        uint32_t flags;
        const char* name;
    } cases[] = {
        {QZ_DT_LEFT, "left"},
        {QZ_DT_RIGHT, "right"},
        {QZ_DT_CENTER, "centred"},
        {QZ_DT_LEFT | QZ_DT_END_ELLIPSIS, "ellipsis"},
    };
    constexpr int32_t kW = 120, kH = 80;
    // The field spans columns 30 to 89 and the whole height, so the top of the text starts at row
    // 0.
    const QzRect field{30, 0, 90, kH}; // far narrower than the line
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh white DC per case keeps ink from one case out of the next.
        QzHDC dc = QzCreateMemoryDC(kW, kH);
        QzFillRect(dc, {0, 0, kW, kH}, QzRGB(255, 255, 255));
        ASSERT_TRUE(QzDrawText(dc, font, text, field, QzRGB(0, 0, 0), c.flags));
        const Ink ink = InkOf(dc, kW, kH);
        ASSERT_GE(ink.bottom, 0) << "nothing drawn";
        // Because the field starts at row 0, any ink below row lineHeight belongs to a further
        // line.
        EXPECT_LT(ink.bottom, lineHeight + 1) << "the text went on below its first line";
        EXPECT_GE(ink.left, field.left);
        // ink.right is the last inked column, so it must lie strictly before the exclusive right
        // edge.
        EXPECT_LT(ink.right, field.right);
        // The field is filled from edge to edge, as the line overflows it either way.
        if ((c.flags & QZ_DT_END_ELLIPSIS) == 0) {
            // Two pixels are allowed at the left and three at the right for the glyphs' own side
            // bearings.
            EXPECT_LE(ink.left, field.left + 2);
            EXPECT_GE(ink.right, field.right - 3);
        }
        QzDeleteDC(dc);
    }

    // Right-aligned, the end of the text is what shows: the digits, not "Call".
    QzHDC tail = QzCreateMemoryDC(kW, kH);
    QzHDC digits = QzCreateMemoryDC(kW, kH);
    for (QzHDC dc : {tail, digits})
        QzFillRect(dc, {0, 0, kW, kH}, QzRGB(255, 255, 255));
    // Both texts are right-aligned in the same field. If the long text is clipped from its start,
    // its right end draws the same pixels as the digits alone.
    QzDrawText(tail, font, "Call Timer: 0:00:05", field, QzRGB(0, 0, 0), QZ_DT_RIGHT);
    QzDrawText(digits, font, "0:00:05", field, QzRGB(0, 0, 0), QZ_DT_RIGHT);
    int32_t differing = 0;
    for (int32_t y = 0; y < kH; ++y)
        for (int32_t x = field.right - 40; x < field.right; ++x)
            differing += QzGetPixel(tail, x, y) != QzGetPixel(digits, x, y) ? 1 : 0;
    EXPECT_EQ(differing, 0) << "the right end shows something else than the digits";
    QzDeleteDC(tail);
    QzDeleteDC(digits);
    QzDeleteFont(font);
}
