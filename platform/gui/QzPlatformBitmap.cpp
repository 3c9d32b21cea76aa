#include "platform/gui/QzPlatformBitmap.h"

#include <cstring>
#include <new>

struct QzBitmap {
    int32_t width = 0;
    int32_t height = 0;
    std::shared_ptr<const uint8_t[]> bits;
};

namespace
{

bool SizeFits(int32_t width, int32_t height)
{
    return width >= 1 && height >= 1 && width <= 32767 && height <= 32767;
}

} // namespace

QzHBITMAP QzCreateBitmap(int32_t width, int32_t height, uint32_t planes, uint32_t bitsPerPixel,
                         const void* bits)
{
    if (!SizeFits(width, height) || planes != 1 || bitsPerPixel != 32)
        return nullptr;
    const size_t bytes = static_cast<size_t>(width) * static_cast<size_t>(height) * 4;
    std::shared_ptr<uint8_t[]> copy;
    try {
        // Copied in one pass: a picture of several megabytes is not cleared first.
        if (bits != nullptr) {
            copy = std::make_shared_for_overwrite<uint8_t[]>(bytes);
            std::memcpy(copy.get(), bits, bytes);
        } else {
            copy = std::make_shared<uint8_t[]>(bytes);
        }
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
    return QzCreateBitmapSharing(width, height, std::move(copy));
}

QzHBITMAP QzCreateBitmapSharing(int32_t width, int32_t height, std::shared_ptr<const uint8_t[]> bits)
{
    if (!SizeFits(width, height) || bits == nullptr)
        return nullptr;
    auto* bitmap = new (std::nothrow) QzBitmap;
    if (bitmap == nullptr)
        return nullptr;
    bitmap->width = width;
    bitmap->height = height;
    bitmap->bits = std::move(bits);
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
    return bitmap == nullptr ? nullptr : bitmap->bits.get();
}
