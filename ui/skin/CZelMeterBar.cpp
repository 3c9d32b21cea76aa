/*
 * Draws a vertical slider that also lights a column of segment bitmaps in proportion to a separate
 * level, with the value and thumb logic coming from CZelSlider. Setup fixes the geometry and range
 * and starts both value and level at the minimum. AddSegment then appends segments in the order
 * they light. SetLevel moves only the lit count, while mouse, key and SetPosition calls move the
 * value and thumb. The segment rectangles and bitmaps are two parallel vectors that FreeBitmaps
 * empties together.
 */
#include "ui/skin/CZelMeterBar.h"

#include <algorithm>

CZelMeterBar::~CZelMeterBar()
{
    FreeBitmaps();
}

void CZelMeterBar::Setup(const CZelRectangle& track, const CZelRectangle& thumb, int32_t thumbOffsetX,
                         int32_t thumbOffsetY, QzHBITMAP thumbBitmap, int32_t minimum, int32_t maximum)
{
    m_offsetX = thumbOffsetX;
    m_offsetY = thumbOffsetY;
    m_level = minimum;
    m_shown = 0;
    // The last argument starts the thumb at the minimum, matching m_level.
    Place(track, thumb, thumbBitmap, minimum, maximum, minimum);
}

void CZelMeterBar::AddSegment(const CZelRectangle& rect, QzHBITMAP bitmap)
{
    m_segmentRects.push_back(rect);
    m_segmentBitmaps.push_back(bitmap);
}

void CZelMeterBar::FreeBitmaps()
{
    for (QzHBITMAP bitmap : m_segmentBitmaps)
        QzDeleteBitmap(bitmap);
    m_segmentBitmaps.clear();
    m_segmentRects.clear();
    CZelSlider::FreeBitmaps();
}

int32_t CZelMeterBar::ShownSegments(int32_t level) const
{
    // Example: 10 segments over 0..7000 at level 3500 give 10 * 3500 / 7000 = 5. Levels outside
    // the range are clamped first, so 9000 lights all 10 and -5 lights none.
    const auto segments = static_cast<int64_t>(m_segmentRects.size());
    int64_t span = static_cast<int64_t>(m_maximum) - m_minimum;
    // Equal bounds would divide by zero, so the span becomes 1.
    if (span == 0)
        span = 1;
    const int64_t clamped = std::clamp(level, m_minimum, std::max(m_minimum, m_maximum));
    return static_cast<int32_t>(std::min(segments, segments * (clamped - m_minimum) / span));
}

void CZelMeterBar::SetLevel(int32_t level)
{
    m_level = level;
    const int32_t shown = ShownSegments(level);
    // A level that moves within one segment changes nothing drawn, so it causes no repaint.
    if (shown != m_shown) {
        m_shown = shown;
        Redraw();
    }
}

void CZelMeterBar::SetPosition(int32_t value, bool notify)
{
    SetValue(value, notify);
}

bool CZelMeterBar::OnMouseDown(ZelPoint point)
{
    if (m_dragging || !m_thumbVisible)
        return false;
    CZelRectangle thumb = m_thumb;
    thumb.Offset(m_offsetX, m_offsetY);
    if (thumb.Contains(point.x, point.y)) {
        // The grab offset is measured from the drawn thumb, which sits m_offsetY below m_thumb.y.
        StartDrag(point.y - m_thumb.y - m_offsetY);
        DragTo(point.y);
        return true;
    }
    if (m_track.Contains(point.x, point.y)) {
        m_value = ValueAt(point.y);
        MoveThumbTo(m_value);
        Report();
        Redraw();
        return true;
    }
    return false;
}

bool CZelMeterBar::OnKeyDown(uint32_t virtualKey, uint32_t)
{
    return StepByKey(kKeyDownSteps, virtualKey);
}

void CZelMeterBar::Paint(QzHDC target, QzHDC)
{
    if (!m_visible)
        return;
    const int32_t shown = ShownSegments(m_level);
    // m_segmentBitmaps is indexed in step with m_segmentRects, which AddSegment keeps parallel.
    for (int32_t i = 0; i < shown; ++i) {
        const CZelRectangle& r = m_segmentRects[i];
        QzBitBlt(target, r.x, r.y, r.width, r.height, m_segmentBitmaps[i], 0, 0);
    }
    if (m_thumbBitmap != nullptr && m_thumbVisible) {
        int32_t w = 0;
        int32_t h = 0;
        QzGetBitmapSize(m_thumbBitmap, &w, &h);
        QzBitBlt(target, m_thumb.x + m_offsetX, m_thumb.y + m_offsetY, w, h, m_thumbBitmap, 0, 0);
    }
}
