/*
 * Implements the drawing layer on Cairo image surfaces and Pango. A memory DC is an RGB24 surface
 * with its Cairo context. Bitmaps store pixels as blue, green, red, unused. Each blit copies them
 * into a temporary surface, and BitmapFromSurface copies a surface back, removing Cairo's
 * premultiplied alpha. Regions wrap cairo_region_t. Fonts wrap a PangoFontDescription, and text is
 * laid out with a fresh PangoLayout on each call. Each handle owns its Cairo or Pango objects and
 * releases them in its Delete call.
 */
#include "platform/gui/QzPlatformGdi.h"

#include <algorithm>
#include <cairo.h>
#include <cstring>
#include <new>
#include <pango/pangocairo.h>
#include <vector>

// The DC owns both the surface and the context that draws into it; width and height keep the size
// asked at creation.
struct QzDC {
    cairo_surface_t* surface = nullptr;
    cairo_t* cr = nullptr;
    int32_t width = 0;
    int32_t height = 0;
};

struct QzRgn {
    cairo_region_t* region = nullptr;
};

// height, weight and italic are kept as asked; the description gets the weight clamped to
// 100..1000.
struct QzFont {
    PangoFontDescription* description = nullptr;
    int32_t height = 0;
    int32_t weight = 0;
    bool italic = false;
};

namespace
{

// Both sides must be 1..32767; memory DCs and bitmaps read back from surfaces outside this range
// are refused.
bool ValidSize(int32_t width, int32_t height)
{
    return width >= 1 && height >= 1 && width <= 32767 && height <= 32767;
}

// A Cairo surface over a copy of the bitmap's pixels; its alpha byte is forced opaque
// because the bitmaps' fourth byte is unused.
cairo_surface_t* SurfaceFromBitmap(QzHBITMAP bitmap)
{
    int32_t width = 0;
    int32_t height = 0;
    if (!QzGetBitmapSize(bitmap, &width, &height))
        return nullptr;
    cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_RGB24, width, height);
    if (cairo_surface_status(surface) != CAIRO_STATUS_SUCCESS) {
        cairo_surface_destroy(surface);
        return nullptr;
    }
    // Flushed before the pixels are written directly, so Cairo holds no pending drawing over them.
    cairo_surface_flush(surface);
    const uint8_t* bits = QzGetBitmapBits(bitmap);
    uint8_t* data = cairo_image_surface_get_data(surface);
    const int stride = cairo_image_surface_get_stride(surface);
    // Copied row by row: Cairo's stride may be wider than width * 4, while the bitmap rows are
    // packed.
    for (int32_t y = 0; y < height; ++y)
        std::memcpy(data + static_cast<size_t>(y) * stride, bits + static_cast<size_t>(y) * width * 4,
                    static_cast<size_t>(width) * 4);
    // Tells Cairo the pixels were changed behind its back, so later drawing reads the new values.
    cairo_surface_mark_dirty(surface);
    return surface;
}

// Null for a size outside ValidSize or a format other than RGB24 or ARGB32.
QzHBITMAP BitmapFromSurface(cairo_surface_t* surface)
{
    cairo_surface_flush(surface);
    const int32_t width = cairo_image_surface_get_width(surface);
    const int32_t height = cairo_image_surface_get_height(surface);
    const cairo_format_t format = cairo_image_surface_get_format(surface);
    if (!ValidSize(width, height) || (format != CAIRO_FORMAT_RGB24 && format != CAIRO_FORMAT_ARGB32))
        return nullptr;
    const uint8_t* data = cairo_image_surface_get_data(surface);
    const int stride = cairo_image_surface_get_stride(surface);
    std::vector<uint8_t> bits(static_cast<size_t>(width) * height * 4);
    for (int32_t y = 0; y < height; ++y) {
        const uint32_t* row = reinterpret_cast<const uint32_t*>(data + static_cast<size_t>(y) * stride);
        for (int32_t x = 0; x < width; ++x) {
            uint32_t p = row[x];
            const uint32_t a = p >> 24;
            // Fully transparent and fully opaque pixels are kept as stored. For a = 128 and a
            // stored channel of 64, (64 * 255 + 64) / 128 = 128 is written.
            if (format == CAIRO_FORMAT_ARGB32 && a != 0 && a != 255) {
                // Undo the premultiplication so the colour channels read as drawn.
                auto un = [a](uint32_t c) { return std::min<uint32_t>(255, (c * 255 + a / 2) / a); };
                p = un(p & 0xFF) | (un((p >> 8) & 0xFF) << 8) | (un((p >> 16) & 0xFF) << 16);
            }
            uint8_t* out = &bits[(static_cast<size_t>(y) * width + x) * 4];
            out[0] = static_cast<uint8_t>(p);
            out[1] = static_cast<uint8_t>(p >> 8);
            out[2] = static_cast<uint8_t>(p >> 16);
            // The fourth byte is always written as 0, so any alpha is dropped.
            out[3] = 0;
        }
    }
    return QzCreateBitmap(width, height, 1, 32, bits.data());
}

// Both clips are needed. For x = 10, w = 5, sx = 2 and a source 4 pixels wide, the source lands at
// 8..12, so only 10..12 is copied and 12..15 keeps its pixels.
void Blit(QzHDC dst, int32_t x, int32_t y, int32_t w, int32_t h, cairo_surface_t* src, int32_t sx, int32_t sy)
{
    cairo_t* cr = dst->cr;
    cairo_save(cr);
    // SOURCE replaces the target pixels outright instead of blending over them.
    cairo_set_operator(cr, CAIRO_OPERATOR_SOURCE);
    cairo_rectangle(cr, x, y, w, h);
    cairo_clip(cr);
    cairo_set_source_surface(cr, src, x - sx, y - sy);
    // Only what lies inside the source is copied; the rest of the target stays.
    cairo_rectangle(cr, x - sx, y - sy, cairo_image_surface_get_width(src),
                    cairo_image_surface_get_height(src));
    cairo_clip(cr);
    cairo_paint(cr);
    cairo_restore(cr);
}

void SetColour(cairo_t* cr, QzCOLORREF colour)
{
    cairo_set_source_rgb(cr, QzGetRValue(colour) / 255.0, QzGetGValue(colour) / 255.0,
                         QzGetBValue(colour) / 255.0);
}

// Read state for the PNG stream: the buffer, its size and how many bytes are already consumed.
struct PngReader {
    const uint8_t* data;
    size_t size;
    size_t at;
};

cairo_status_t ReadPng(void* closure, unsigned char* out, unsigned int length)
{
    auto* reader = static_cast<PngReader*>(closure);
    // at never passes size, so the subtraction cannot wrap; a read past the end fails the decode
    // instead of overrunning the buffer.
    if (reader->size - reader->at < length)
        return CAIRO_STATUS_READ_ERROR;
    std::memcpy(out, reader->data + reader->at, length);
    reader->at += length;
    return CAIRO_STATUS_SUCCESS;
}

// Takes ownership of the surface and destroys it whether or not decoding worked; an error surface
// gives null.
QzHBITMAP BitmapFromPngSurface(cairo_surface_t* surface)
{
    QzHBITMAP bitmap = nullptr;
    if (cairo_surface_status(surface) == CAIRO_STATUS_SUCCESS)
        bitmap = BitmapFromSurface(surface);
    cairo_surface_destroy(surface);
    return bitmap;
}

PangoLayout* MakeLayout(cairo_t* cr, QzHFONT font, const char* text)
{
    PangoLayout* layout = pango_cairo_create_layout(cr);
    pango_layout_set_font_description(layout, font->description);
    pango_layout_set_text(layout, text, -1);
    // Single-paragraph mode shows line breaks in the text on the same line.
    pango_layout_set_single_paragraph_mode(layout, TRUE);
    return layout;
}

} // namespace

QzHDC QzCreateMemoryDC(int32_t width, int32_t height)
{
    if (!ValidSize(width, height))
        return nullptr;
    auto* dc = new (std::nothrow) QzDC;
    if (dc == nullptr)
        return nullptr;
    dc->surface = cairo_image_surface_create(CAIRO_FORMAT_RGB24, width, height);
    dc->cr = cairo_create(dc->surface);
    // An error surface makes cairo_create return an error context, so this one check covers both
    // failures; QzDeleteDC releases both objects.
    if (cairo_status(dc->cr) != CAIRO_STATUS_SUCCESS) {
        QzDeleteDC(dc);
        return nullptr;
    }
    dc->width = width;
    dc->height = height;
    // Painted black so a new DC is the black picture the header promises.
    cairo_set_source_rgb(dc->cr, 0, 0, 0);
    cairo_paint(dc->cr);
    return dc;
}

void QzDeleteDC(QzHDC dc)
{
    if (dc == nullptr)
        return;
    cairo_destroy(dc->cr);
    cairo_surface_destroy(dc->surface);
    delete dc;
}

bool QzGetDCSize(QzHDC dc, int32_t* width, int32_t* height)
{
    if (dc == nullptr)
        return false;
    if (width != nullptr)
        *width = dc->width;
    if (height != nullptr)
        *height = dc->height;
    return true;
}

_cairo* QzDCCairo(QzHDC dc)
{
    return dc == nullptr ? nullptr : dc->cr;
}

// Copies the whole bitmap into a new surface on every call, then releases it.
bool QzBitBlt(QzHDC dst, int32_t x, int32_t y, int32_t w, int32_t h, QzHBITMAP src, int32_t sx, int32_t sy)
{
    if (dst == nullptr || src == nullptr || w < 1 || h < 1)
        return false;
    cairo_surface_t* surface = SurfaceFromBitmap(src);
    if (surface == nullptr)
        return false;
    Blit(dst, x, y, w, h, surface, sx, sy);
    cairo_surface_destroy(surface);
    return true;
}

bool QzStretchBlt(QzHDC dst, int32_t x, int32_t y, int32_t w, int32_t h, QzHBITMAP src, int32_t sx,
                  int32_t sy, int32_t sw, int32_t sh)
{
    if (dst == nullptr || src == nullptr || w < 1 || h < 1 || sw < 1 || sh < 1)
        return false;
    cairo_surface_t* surface = SurfaceFromBitmap(src);
    if (surface == nullptr)
        return false;
    cairo_t* cr = dst->cr;
    cairo_save(cr);
    cairo_set_operator(cr, CAIRO_OPERATOR_SOURCE);
    cairo_rectangle(cr, x, y, w, h);
    cairo_clip(cr);
    // Source pixels are scaled by w / sw: for sw = 2 and w = 6, each source column covers three
    // target columns, starting at source column sx.
    cairo_translate(cr, x, y);
    cairo_scale(cr, static_cast<double>(w) / sw, static_cast<double>(h) / sh);
    cairo_set_source_surface(cr, surface, -sx, -sy);
    // Pixels are repeated, never blended: a stretched frame keeps its exact colours.
    cairo_pattern_set_filter(cairo_get_source(cr), CAIRO_FILTER_NEAREST);
    // PAD repeats the source's edge pixels instead of fading to transparent where a sampled point
    // falls past the edge.
    cairo_pattern_set_extend(cairo_get_source(cr), CAIRO_EXTEND_PAD);
    cairo_paint(cr);
    cairo_restore(cr);
    cairo_surface_destroy(surface);
    return true;
}

bool QzTransparentBlt(QzHDC dst, int32_t x, int32_t y, QzHBITMAP src, QzCOLORREF key)
{
    int32_t width = 0;
    int32_t height = 0;
    if (dst == nullptr || !QzGetBitmapSize(src, &width, &height))
        return false;
    // ARGB32 stores premultiplied colour; keyed pixels are all zero and the others are fully
    // opaque, so plain copies are already premultiplied.
    cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, width, height);
    if (cairo_surface_status(surface) != CAIRO_STATUS_SUCCESS) {
        cairo_surface_destroy(surface);
        return false;
    }
    cairo_surface_flush(surface);
    const uint8_t* bits = QzGetBitmapBits(src);
    uint8_t* data = cairo_image_surface_get_data(surface);
    const int stride = cairo_image_surface_get_stride(surface);
    for (int32_t row = 0; row < height; ++row) {
        for (int32_t col = 0; col < width; ++col) {
            const uint8_t* p = bits + (static_cast<size_t>(row) * width + col) * 4;
            uint8_t* q = data + static_cast<size_t>(row) * stride + static_cast<size_t>(col) * 4;
            // Bitmap bytes run blue, green, red, so p[2] is compared with the key's red.
            const bool clear =
                p[2] == QzGetRValue(key) && p[1] == QzGetGValue(key) && p[0] == QzGetBValue(key);
            q[0] = clear ? 0 : p[0];
            q[1] = clear ? 0 : p[1];
            q[2] = clear ? 0 : p[2];
            q[3] = clear ? 0 : 255;
        }
    }
    cairo_surface_mark_dirty(surface);
    cairo_t* cr = dst->cr;
    cairo_save(cr);
    // OVER draws opaque pixels as they are and leaves the target untouched under the zero-alpha
    // keyed pixels.
    cairo_set_operator(cr, CAIRO_OPERATOR_OVER);
    cairo_set_source_surface(cr, surface, x, y);
    cairo_paint(cr);
    cairo_restore(cr);
    cairo_surface_destroy(surface);
    return true;
}

bool QzBitBltDC(QzHDC dst, int32_t x, int32_t y, int32_t w, int32_t h, QzHDC src, int32_t sx, int32_t sy)
{
    if (dst == nullptr || src == nullptr || w < 1 || h < 1)
        return false;
    // Flushed so pending drawing on the source DC is in its pixels before they are read.
    cairo_surface_flush(src->surface);
    Blit(dst, x, y, w, h, src->surface, sx, sy);
    return true;
}

void QzFillRect(QzHDC dc, const QzRect& rect, QzCOLORREF colour)
{
    if (dc == nullptr || rect.right <= rect.left || rect.bottom <= rect.top)
        return;
    cairo_save(dc->cr);
    // SOURCE writes the colour as is, replacing what was there.
    cairo_set_operator(dc->cr, CAIRO_OPERATOR_SOURCE);
    SetColour(dc->cr, colour);
    cairo_rectangle(dc->cr, rect.left, rect.top, rect.right - rect.left, rect.bottom - rect.top);
    cairo_fill(dc->cr);
    cairo_restore(dc->cr);
}

uint32_t QzGetPixel(QzHDC dc, int32_t x, int32_t y)
{
    // 0xFFFFFFFF can never equal a QzRGB value, whose top byte is always 0.
    if (dc == nullptr || x < 0 || y < 0 || x >= dc->width || y >= dc->height)
        return 0xFFFFFFFFu;
    cairo_surface_flush(dc->surface);
    const uint8_t* data = cairo_image_surface_get_data(dc->surface);
    const int stride = cairo_image_surface_get_stride(dc->surface);
    uint32_t p = 0;
    std::memcpy(&p, data + static_cast<size_t>(y) * stride + static_cast<size_t>(x) * 4, 4);
    // Cairo's RGB24 pixel is a native 32-bit word with red in bits 16..23; it is repacked with red
    // in the low byte.
    return QzRGB(static_cast<uint8_t>(p >> 16), static_cast<uint8_t>(p >> 8), static_cast<uint8_t>(p));
}

QzHBITMAP QzBitmapFromDC(QzHDC dc)
{
    return dc == nullptr ? nullptr : BitmapFromSurface(dc->surface);
}

QzHBITMAP QzLoadBitmapPng(const uint8_t* data, size_t size)
{
    if (data == nullptr)
        return nullptr;
    // The size check in ReadPng keeps the decoder inside data[0, size).
    PngReader reader{data, size, 0};
    return BitmapFromPngSurface(cairo_image_surface_create_from_png_stream(&ReadPng, &reader));
}

QzHBITMAP QzLoadBitmapPngFile(const char* path)
{
    if (path == nullptr)
        return nullptr;
    return BitmapFromPngSurface(cairo_image_surface_create_from_png(path));
}

bool QzSaveBitmapPngFile(QzHBITMAP bitmap, const char* path)
{
    if (path == nullptr)
        return false;
    cairo_surface_t* surface = SurfaceFromBitmap(bitmap);
    if (surface == nullptr)
        return false;
    // The surface is RGB24, so the PNG is written without alpha.
    const bool ok = cairo_surface_write_to_png(surface, path) == CAIRO_STATUS_SUCCESS;
    cairo_surface_destroy(surface);
    return ok;
}

QzHRGN QzCreateRectRgn(int32_t left, int32_t top, int32_t right, int32_t bottom)
{
    auto* region = new (std::nothrow) QzRgn;
    if (region == nullptr)
        return nullptr;
    // A right below left or a bottom above top gives a zero-width or zero-height rectangle, so the
    // region is empty.
    const cairo_rectangle_int_t rect{left, top, std::max(0, right - left), std::max(0, bottom - top)};
    region->region = cairo_region_create_rectangle(&rect);
    if (cairo_region_status(region->region) != CAIRO_STATUS_SUCCESS) {
        QzDeleteRgn(region);
        return nullptr;
    }
    return region;
}

void QzDeleteRgn(QzHRGN region)
{
    if (region == nullptr)
        return;
    cairo_region_destroy(region->region);
    delete region;
}

bool QzRgnUnionRect(QzHRGN region, const QzRect& rect)
{
    if (region == nullptr)
        return false;
    // An empty rectangle leaves the region unchanged and counts as success.
    if (rect.right <= rect.left || rect.bottom <= rect.top)
        return true;
    const cairo_rectangle_int_t r{rect.left, rect.top, rect.right - rect.left, rect.bottom - rect.top};
    return cairo_region_union_rectangle(region->region, &r) == CAIRO_STATUS_SUCCESS;
}

bool QzRgnSubtractRect(QzHRGN region, const QzRect& rect)
{
    if (region == nullptr)
        return false;
    if (rect.right <= rect.left || rect.bottom <= rect.top)
        return true;
    const cairo_rectangle_int_t r{rect.left, rect.top, rect.right - rect.left, rect.bottom - rect.top};
    return cairo_region_subtract_rectangle(region->region, &r) == CAIRO_STATUS_SUCCESS;
}

bool QzRgnIsEmpty(QzHRGN region)
{
    return region == nullptr || cairo_region_is_empty(region->region);
}

bool QzPtInRegion(QzHRGN region, int32_t x, int32_t y)
{
    return region != nullptr && cairo_region_contains_point(region->region, x, y);
}

QzRect QzGetRgnBox(QzHRGN region)
{
    // An empty or null region gives the all-zero rectangle.
    if (QzRgnIsEmpty(region))
        return {};
    cairo_rectangle_int_t r;
    cairo_region_get_extents(region->region, &r);
    return {r.x, r.y, r.x + r.width, r.y + r.height};
}

bool QzRgnEqual(QzHRGN a, QzHRGN b)
{
    return a != nullptr && b != nullptr && cairo_region_equal(a->region, b->region);
}

QzHRGN QzCopyRgn(QzHRGN region)
{
    if (region == nullptr)
        return nullptr;
    auto* copy = new (std::nothrow) QzRgn;
    if (copy == nullptr)
        return nullptr;
    copy->region = cairo_region_copy(region->region);
    if (cairo_region_status(copy->region) != CAIRO_STATUS_SUCCESS) {
        QzDeleteRgn(copy);
        return nullptr;
    }
    return copy;
}

QzHRGN QzCreateRegionFromColourKey(QzHBITMAP bitmap, QzCOLORREF key)
{
    int32_t width = 0;
    int32_t height = 0;
    if (!QzGetBitmapSize(bitmap, &width, &height))
        return nullptr;
    // Runs of kept pixels per row, joined once: the same set as cutting out every keyed
    // pixel one by one, without rebuilding the region per pixel.
    const uint8_t* bits = QzGetBitmapBits(bitmap);
    std::vector<cairo_rectangle_int_t> runs;
    for (int32_t y = 0; y < height; ++y) {
        const uint8_t* row = bits + static_cast<size_t>(y) * width * 4;
        int32_t x = 0;
        while (x < width) {
            auto keyed = [&](int32_t i) {
                const uint8_t* p = row + static_cast<size_t>(i) * 4;
                // The key's top byte is masked off because QzRGB never sets it.
                return QzRGB(p[2], p[1], p[0]) == (key & 0xFFFFFFu);
            };
            while (x < width && keyed(x))
                ++x;
            // For a row K K A A K A with K keyed, the loops give runs at x = 2 width 2 and at x =
            // 5 width 1, each one pixel high.
            const int32_t start = x;
            while (x < width && !keyed(x))
                ++x;
            if (x > start)
                runs.push_back({start, y, x - start, 1});
        }
    }
    auto* region = new (std::nothrow) QzRgn;
    if (region == nullptr)
        return nullptr;
    // All runs are joined in one call.
    region->region = cairo_region_create_rectangles(runs.data(), static_cast<int>(runs.size()));
    if (cairo_region_status(region->region) != CAIRO_STATUS_SUCCESS) {
        QzDeleteRgn(region);
        return nullptr;
    }
    return region;
}

void* QzRgnNative(QzHRGN region)
{
    return region == nullptr ? nullptr : region->region;
}

QzHFONT QzCreateFont(const char* face, int32_t height, int32_t weight, bool italic)
{
    if (face == nullptr || height < 1)
        return nullptr;
    auto* font = new (std::nothrow) QzFont;
    if (font == nullptr)
        return nullptr;
    font->description = pango_font_description_new();
    pango_font_description_set_family(font->description, face);
    // The absolute size sets the height in pixels, scaled to Pango units.
    pango_font_description_set_absolute_size(font->description, static_cast<double>(height) * PANGO_SCALE);
    pango_font_description_set_weight(font->description,
                                      static_cast<PangoWeight>(std::clamp(weight, 100, 1000)));
    pango_font_description_set_style(font->description, italic ? PANGO_STYLE_ITALIC : PANGO_STYLE_NORMAL);
    font->height = height;
    font->weight = weight;
    font->italic = italic;
    return font;
}

void QzDeleteFont(QzHFONT font)
{
    if (font == nullptr)
        return;
    pango_font_description_free(font->description);
    delete font;
}

bool QzGetFontFamily(QzHFONT font, char* out, size_t size)
{
    if (font == nullptr || out == nullptr || size == 0)
        return false;
    PangoFontMap* map = pango_cairo_font_map_get_default(); // owned by Pango
    PangoContext* context = pango_font_map_create_context(map);
    // Loading the font makes fontconfig resolve the family, so the name reported is the substitute
    // actually used, not the one asked for.
    PangoFont* loaded = pango_font_map_load_font(map, context, font->description);
    bool ok = false;
    if (loaded != nullptr) {
        PangoFontDescription* actual = pango_font_describe(loaded);
        const char* family = pango_font_description_get_family(actual);
        if (family != nullptr) {
            // Cut to size - 1 bytes and always terminated.
            std::strncpy(out, family, size - 1);
            out[size - 1] = '\0';
            ok = true;
        }
        pango_font_description_free(actual);
        g_object_unref(loaded);
    }
    g_object_unref(context);
    return ok;
}

int32_t QzGetFontHeight(QzHFONT font)
{
    return font == nullptr ? 0 : font->height;
}

int32_t QzGetFontWeight(QzHFONT font)
{
    return font == nullptr ? 0 : font->weight;
}

bool QzGetFontItalic(QzHFONT font)
{
    return font != nullptr && font->italic;
}

void* QzFontNative(QzHFONT font)
{
    return font != nullptr ? font->description : nullptr;
}

bool QzDrawText(QzHDC dc, QzHFONT font, const char* text, const QzRect& rect, QzCOLORREF colour,
                uint32_t flags)
{
    if (dc == nullptr || font == nullptr || text == nullptr)
        return false;
    // Computed in 64 bits so right - left cannot overflow for extreme coordinates.
    const int64_t wide = static_cast<int64_t>(rect.right) - rect.left;
    const int64_t high = static_cast<int64_t>(rect.bottom) - rect.top;
    if (wide <= 0 || high <= 0)
        return true;
    // Pango measures in 1/1024 pixel in an int: no rectangle is larger than a picture can be.
    if (wide > 32767 || high > 32767)
        return false;
    // Both sides are now 1..32767, so w * PANGO_SCALE stays within an int.
    const auto w = static_cast<int32_t>(wide);
    const auto h = static_cast<int32_t>(high);
    cairo_t* cr = dc->cr;
    cairo_save(cr);
    cairo_rectangle(cr, rect.left, rect.top, w, h);
    cairo_clip(cr);
    PangoLayout* layout = MakeLayout(cr, font, text);
    // Without word breaks one line whatever the text: a layout given a width would wrap a
    // long text into lines that the rectangle then cuts (a call timer showed only
    // "Timer:"); line breaks in the text stay on the line too.
    const bool wrap = (flags & QZ_DT_WORDBREAK) != 0;
    // With a width and WORD_CHAR wrapping, a word longer than the line is broken between
    // characters; Pango then aligns each line itself.
    if (wrap) {
        pango_layout_set_single_paragraph_mode(layout, FALSE);
        pango_layout_set_width(layout, w * PANGO_SCALE);
        pango_layout_set_wrap(layout, PANGO_WRAP_WORD_CHAR);
        pango_layout_set_alignment(layout, (flags & QZ_DT_CENTER) != 0  ? PANGO_ALIGN_CENTER
                                           : (flags & QZ_DT_RIGHT) != 0 ? PANGO_ALIGN_RIGHT
                                                                        : PANGO_ALIGN_LEFT);
    } else if ((flags & QZ_DT_END_ELLIPSIS) != 0) {
        // With a width set, text past the rectangle's width is cut to an ellipsis at its end.
        pango_layout_set_width(layout, w * PANGO_SCALE);
        pango_layout_set_ellipsize(layout, PANGO_ELLIPSIZE_END);
    }
    int textWidth = 0;
    int textHeight = 0;
    // Measures the laid-out block, including any wrapping or ellipsis, for the placement below.
    pango_layout_get_pixel_size(layout, &textWidth, &textHeight);
    // Aligned by its own width: a text wider than the rectangle keeps its end in view
    // when right-aligned, both ends cut evenly when centred.
    // A wrapped block is as wide as the rectangle and aligns its lines itself.
    const int32_t x = wrap                          ? rect.left
                      : (flags & QZ_DT_CENTER) != 0 ? rect.left + (w - textWidth) / 2
                      : (flags & QZ_DT_RIGHT) != 0  ? rect.right - textWidth
                                                    : rect.left;
    // Centring by the block's own height: 30 pixels of text in a 20-pixel rectangle start 5 pixels
    // above the top, so both edges are cut evenly.
    const int32_t y = (flags & QZ_DT_VCENTER) != 0  ? rect.top + (h - textHeight) / 2
                      : (flags & QZ_DT_BOTTOM) != 0 ? rect.bottom - textHeight
                                                    : rect.top;
    // The colour is set only after the layout is built, and cairo_restore drops it together with
    // the clip.
    SetColour(cr, colour);
    cairo_move_to(cr, x, y);
    pango_cairo_show_layout(cr, layout);
    g_object_unref(layout);
    cairo_restore(cr);
    return true;
}

bool QzGetTextExtent(QzHFONT font, const char* text, int32_t* width, int32_t* height)
{
    if (font == nullptr || text == nullptr)
        return false;
    // A 1x1 scratch surface just supplies a context to build the layout on; the measurement does
    // not depend on any DC.
    cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_RGB24, 1, 1);
    cairo_t* cr = cairo_create(surface);
    PangoLayout* layout = MakeLayout(cr, font, text);
    int w = 0;
    int h = 0;
    pango_layout_get_pixel_size(layout, &w, &h);
    g_object_unref(layout);
    cairo_destroy(cr);
    cairo_surface_destroy(surface);
    if (width != nullptr)
        *width = w;
    if (height != nullptr)
        *height = h;
    return true;
}
