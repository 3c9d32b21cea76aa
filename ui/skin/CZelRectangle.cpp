#include "ui/skin/CZelRectangle.h"

bool CZelRectangle::Contains(int32_t px, int32_t py) const
{
    // In 64 bits: a rectangle near the edge of the range must not wrap around.
    return x <= px && static_cast<int64_t>(px) < static_cast<int64_t>(x) + width && y <= py &&
           static_cast<int64_t>(py) < static_cast<int64_t>(y) + height;
}

QzRect CZelRectangle::GetBounds() const
{
    return {x, y, x + width, y + height};
}

void CZelRectangle::KeepOnDesktop(const QzRect& desktop)
{
    if (x + width < 3)
        x = 0;
    if (y + height < 3)
        y = 0;
    if (x + width >= desktop.right)
        x = desktop.right - width;
    if (y + height >= desktop.bottom)
        y = desktop.bottom - height;
}
