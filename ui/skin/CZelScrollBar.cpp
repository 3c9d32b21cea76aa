/*
 * Handles a vertical scroll thumb on top of CZelSlider's value logic, where the value starts at
 * the maximum with the thumb at the top. A click on the thumb starts a drag, and a click elsewhere
 * in the track steps one unit toward the click.
 */
#include "ui/skin/CZelScrollBar.h"

#include <algorithm>

void CZelScrollBar::SetGeometry(const CZelRectangle& track, const CZelRectangle& thumb, QzHBITMAP thumbBitmap,
                                int32_t minimum, int32_t maximum)
{
    Place(track, thumb, thumbBitmap, minimum, maximum, maximum);
}

void CZelScrollBar::SetPos(int32_t value, bool notify)
{
    SetValue(value, notify);
}

bool CZelScrollBar::OnMouseDown(ZelPoint point)
{
    if (m_dragging || !m_track.Contains(point.x, point.y))
        return false;
    if (m_thumb.Contains(point.x, point.y))
        StartDrag(point.y - m_thumb.y);
    else
        Step(point.y < m_thumb.y ? 1 : -1);
    return true;
}

bool CZelScrollBar::OnKeyDown(uint32_t virtualKey, uint32_t)
{
    // The owner's own key handling still sees the key.
    StepByKey(kKeyDownSteps, virtualKey);
    return false;
}

void CZelScrollBar::Paint(QzHDC target, QzHDC)
{
    if (m_thumbBitmap != nullptr)
        QzBitBlt(target, m_thumb.x, m_thumb.y, m_thumb.width, m_thumb.height, m_thumbBitmap, 0, 0);
}
