#pragma once
// A rectangle of the phone face's geometry: position and size, signed.
#include <cstdint>

#include "platform/gui/QzPlatformGdi.h"

class CZelRectangle
{
  public:
    int32_t x = 0;
    int32_t y = 0;
    int32_t width = 0;
    int32_t height = 0;

    CZelRectangle() = default;
    CZelRectangle(int32_t x_, int32_t y_, int32_t width_, int32_t height_)
        : x(x_), y(y_), width(width_), height(height_)
    {
    }

    void Zero() { *this = CZelRectangle(); }
    void Grow(int32_t dw, int32_t dh)
    {
        width += dw;
        height += dh;
    }
    void Offset(int32_t dx, int32_t dy)
    {
        x += dx;
        y += dy;
    }
    bool Contains(int32_t px, int32_t py) const;
    QzRect GetBounds() const;
    bool IsEmpty() const { return width <= 0 || height <= 0; }
    // Moves the rectangle so at least 3 pixels stay on the desktop and nothing hangs
    // over its right or bottom edge.
    void KeepOnDesktop(const QzRect& desktop);

    bool operator==(const CZelRectangle&) const = default;
};
