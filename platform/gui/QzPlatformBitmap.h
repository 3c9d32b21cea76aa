#pragma once
// Device-independent bitmaps: 32 bits per pixel (blue, green, red, unused), rows top
// to bottom, as the drawing layer takes them. A bitmap's pixels never change once made.
#include <cstdint>
#include <memory>

struct QzBitmap;
using QzHBITMAP = QzBitmap*;

// Null when the size is not 1..32767 on both sides, the format is not one plane of
// 32 bits, or memory runs out. `bits` may be null for a black bitmap.
QzHBITMAP QzCreateBitmap(int32_t width, int32_t height, uint32_t planes, uint32_t bitsPerPixel,
                         const void* bits);
// A bitmap over pixels its maker already holds (width x height x 4 bytes, which
// nobody changes afterwards): no copy is made, and the pixels live as long as either.
QzHBITMAP QzCreateBitmapSharing(int32_t width, int32_t height, std::shared_ptr<const uint8_t[]> bits);
void QzDeleteBitmap(QzHBITMAP bitmap);
bool QzGetBitmapSize(QzHBITMAP bitmap, int32_t* width, int32_t* height);
const uint8_t* QzGetBitmapBits(QzHBITMAP bitmap);
