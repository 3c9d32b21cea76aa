#include "platform/gui/QzPlatformBitmap.h"

#include <cstring>
#include <new>
#include <vector>

struct QzBitmap {
    int32_t width = 0;
    int32_t height = 0;
    std::vector<uint8_t> bits;
};

QzHBITMAP QzCreateBitmap(int32_t width, int32_t height, uint32_t planes, uint32_t bitsPerPixel,
                         const void* bits)
{
    if (width < 1 || height < 1 || width > 32767 || height > 32767 || planes != 1 || bitsPerPixel != 32)
        return nullptr;
    auto* bitmap = new (std::nothrow) QzBitmap;
    if (bitmap == nullptr)
        return nullptr;
    const size_t bytes = static_cast<size_t>(width) * static_cast<size_t>(height) * 4;
    try {
        // Copied in one pass: a picture of several megabytes is not cleared first.
        if (bits != nullptr) {
            const auto* from = static_cast<const uint8_t*>(bits);
            bitmap->bits.assign(from, from + bytes);
        } else {
            bitmap->bits.resize(bytes);
        }
    } catch (...) {
        delete bitmap;
        return nullptr;
    }
    bitmap->width = width;
    bitmap->height = height;
    return bitmap;
}

void QzDeleteBitmap(QzHBITMAP bitmap)
{
    delete bitmap;
}

bool QzGetBitmapSize(QzHBITMAP bitmap, int32_t* width, int32_t* height)
{
    if (bitmap == nullptr)
        return false;
    if (width != nullptr)
        *width = bitmap->width;
    if (height != nullptr)
        *height = bitmap->height;
    return true;
}

const uint8_t* QzGetBitmapBits(QzHBITMAP bitmap)
{
    return bitmap == nullptr ? nullptr : bitmap->bits.data();
}
