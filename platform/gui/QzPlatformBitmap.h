#pragma once
// Device-independent bitmaps: 32 bits per pixel (blue, green, red, unused), rows top
// to bottom, as the drawing layer takes them. A handle owns a copy of its pixels.
#include <cstdint>

struct QzBitmap;
using QzHBITMAP = QzBitmap*;

// Null when the size is not 1..32767 on both sides, the format is not one plane of
// 32 bits, or memory runs out. `bits` may be null for a black bitmap.
QzHBITMAP QzCreateBitmap(int32_t width, int32_t height, uint32_t planes, uint32_t bitsPerPixel,
                         const void* bits);
void QzDeleteBitmap(QzHBITMAP bitmap);
bool QzGetBitmapSize(QzHBITMAP bitmap, int32_t* width, int32_t* height);
const uint8_t* QzGetBitmapBits(QzHBITMAP bitmap);
