#pragma once
// Drawing without a display: memory device contexts are Cairo image surfaces (32 bits,
// blue, green, red, unused in memory, as QzHBITMAP holds them), so every skin element,
// menu and frame paints into a picture that tests can read back. Regions are sets of
// rectangles (window shapes, hit areas); fonts are Pango descriptions resolved through
// fontconfig (fonts-liberation stands in for the faces the skin names).
//
// A DC, region and font belong to the thread that uses them; none is locked.
#include <cstddef>
#include <cstdint>

#include "platform/gui/QzPlatformBitmap.h"

struct QzDC;
using QzHDC = QzDC*;
struct QzRgn;
using QzHRGN = QzRgn*;
struct QzFont;
using QzHFONT = QzFont*;
struct _cairo;

// A colour packed red in the low byte, then green, then blue.
using QzCOLORREF = uint32_t;
constexpr QzCOLORREF QzRGB(uint8_t r, uint8_t g, uint8_t b)
{
    return static_cast<uint32_t>(r) | (static_cast<uint32_t>(g) << 8) | (static_cast<uint32_t>(b) << 16);
}
constexpr uint8_t QzGetRValue(QzCOLORREF c)
{
    return static_cast<uint8_t>(c);
}
constexpr uint8_t QzGetGValue(QzCOLORREF c)
{
    return static_cast<uint8_t>(c >> 8);
}
constexpr uint8_t QzGetBValue(QzCOLORREF c)
{
    return static_cast<uint8_t>(c >> 16);
}

struct QzRect {
    int32_t left = 0;
    int32_t top = 0;
    int32_t right = 0;
    int32_t bottom = 0;
};

// ---- Memory device contexts -------------------------------------------------------
// A black picture of the given size (1..32767 each side); null otherwise.
QzHDC QzCreateMemoryDC(int32_t width, int32_t height);
void QzDeleteDC(QzHDC dc);
bool QzGetDCSize(QzHDC dc, int32_t* width, int32_t* height);
// The Cairo context that draws into the DC (owned by it), for toolkit painting.
_cairo* QzDCCairo(QzHDC dc);
// Copies w x h pixels of the bitmap from (sx, sy) to (x, y); the parts outside either
// picture are left out. False for a null DC or bitmap.
bool QzBitBlt(QzHDC dst, int32_t x, int32_t y, int32_t w, int32_t h, QzHBITMAP src, int32_t sx, int32_t sy);
bool QzBitBltDC(QzHDC dst, int32_t x, int32_t y, int32_t w, int32_t h, QzHDC src, int32_t sx, int32_t sy);
// Copies the bitmap's sw x sh pixels at (sx, sy) onto w x h pixels at (x, y), each
// pixel repeated or dropped as the sizes ask (no blending).
bool QzStretchBlt(QzHDC dst, int32_t x, int32_t y, int32_t w, int32_t h, QzHBITMAP src, int32_t sx,
                  int32_t sy, int32_t sw, int32_t sh);
// Draws the whole bitmap at (x, y); its pixels of the key colour leave the target as it is.
bool QzTransparentBlt(QzHDC dst, int32_t x, int32_t y, QzHBITMAP src, QzCOLORREF key);
void QzFillRect(QzHDC dc, const QzRect& rect, QzCOLORREF colour);
// The colour at (x, y); 0xFFFFFFFF outside the picture.
uint32_t QzGetPixel(QzHDC dc, int32_t x, int32_t y);
// A copy of the DC's pixels as a bitmap.
QzHBITMAP QzBitmapFromDC(QzHDC dc);

// ---- Pictures in PNG (the artwork resources and the tests' expected pictures) ------
// Alpha is dropped: a transparent pixel reads as its colour channels.
QzHBITMAP QzLoadBitmapPng(const uint8_t* data, size_t size);
QzHBITMAP QzLoadBitmapPngFile(const char* path);
bool QzSaveBitmapPngFile(QzHBITMAP bitmap, const char* path);

// ---- Regions ----------------------------------------------------------------------
QzHRGN QzCreateRectRgn(int32_t left, int32_t top, int32_t right, int32_t bottom);
void QzDeleteRgn(QzHRGN region);
// Adds or removes a rectangle; false for a null region or when memory runs out.
bool QzRgnUnionRect(QzHRGN region, const QzRect& rect);
bool QzRgnSubtractRect(QzHRGN region, const QzRect& rect);
bool QzRgnIsEmpty(QzHRGN region);
bool QzPtInRegion(QzHRGN region, int32_t x, int32_t y);
// The smallest rectangle around the region (all zero for an empty one).
QzRect QzGetRgnBox(QzHRGN region);
bool QzRgnEqual(QzHRGN a, QzHRGN b);
QzHRGN QzCopyRgn(QzHRGN region);
// The bitmap's rectangle less every pixel whose red, green and blue equal the key.
// Null for a null bitmap.
QzHRGN QzCreateRegionFromColourKey(QzHBITMAP bitmap, QzCOLORREF key);
// The underlying cairo_region_t (owned by the region), for the window layer.
void* QzRgnNative(QzHRGN region);

// ---- Fonts and text ---------------------------------------------------------------
constexpr int32_t QZ_FW_NORMAL = 400;
constexpr int32_t QZ_FW_BOLD = 700;
// A font of the face (any name fontconfig knows or substitutes) whose em is `height`
// pixels.
// Null for a null face or a height below 1.
QzHFONT QzCreateFont(const char* face, int32_t height, int32_t weight, bool italic);
void QzDeleteFont(QzHFONT font);
// The family fontconfig actually chose, the asked weight, height and italic.
bool QzGetFontFamily(QzHFONT font, char* out, size_t size);
int32_t QzGetFontHeight(QzHFONT font);
int32_t QzGetFontWeight(QzHFONT font);
bool QzGetFontItalic(QzHFONT font);
// The underlying PangoFontDescription (owned by the font), for the window layer.
void* QzFontNative(QzHFONT font);

constexpr uint32_t QZ_DT_LEFT = 0x0000;
constexpr uint32_t QZ_DT_CENTER = 0x0001;
constexpr uint32_t QZ_DT_RIGHT = 0x0002;
constexpr uint32_t QZ_DT_VCENTER = 0x0004;
constexpr uint32_t QZ_DT_BOTTOM = 0x0008;
constexpr uint32_t QZ_DT_WORDBREAK = 0x0010;
constexpr uint32_t QZ_DT_END_ELLIPSIS = 0x8000;
// Draws UTF-8 text (never markup) inside the rectangle (clipped to it): one line, or with
// QZ_DT_WORDBREAK lines broken at the text's line breaks and wrapped at words to the
// rectangle's width, each line aligned as asked and the block placed at the top, middle or
// bottom.
bool QzDrawText(QzHDC dc, QzHFONT font, const char* text, const QzRect& rect, QzCOLORREF colour,
                uint32_t flags);
// The size the text takes in pixels.
bool QzGetTextExtent(QzHFONT font, const char* text, int32_t* width, int32_t* height);
