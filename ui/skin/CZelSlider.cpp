/*
 * Converts between a vertical slider's pixels and values, with the top of the span the maximum,
 * and moves the value by Place, keys and drags. Each change sets the thumb, may report the value
 * to the sink and asks the sink to repaint the track; keys are ignored while a drag lasts.
 */
#include "ui/skin/CZelSlider.h"

#include <algorithm>

int32_t ZelSliderValueAtPixel(int32_t y, int32_t top, int32_t bottom, int32_t minimum, int32_t maximum)
{
    // The upper bound is never below top, as std::clamp requires; 64 bits keep the product below
    // from overflowing.
    const int64_t e = static_cast<int64_t>(std::clamp(y, top, std::max(top, bottom))) - top;
    const int64_t d = static_cast<int64_t>(bottom) - top;
    // Both ends return exactly, and when top equals bottom this return comes before the division
    // by zero. Example: span 0..100, range 0..100, y 25 gives 100 × 75 / 100 = 75.
    if (e == 0)
        return maximum;
    if (e == d)
        return minimum;
    const int64_t value = (static_cast<int64_t>(maximum) - minimum) * (d - e) / d + minimum;
    return static_cast<int32_t>(std::min<int64_t>(maximum, value));
}

int32_t ZelSliderPixelOfValue(int32_t value, int32_t top, int32_t bottom, int32_t minimum, int32_t maximum)
{
    const int64_t v = static_cast<int64_t>(std::clamp(value, minimum, std::max(minimum, maximum))) - minimum;
    const int64_t r = static_cast<int64_t>(maximum) - minimum;
    // With minimum equal to maximum this return comes before dividing by zero; value 75 on span
    // 0..100 gives pixel 25.
    if (v == 0)
        return bottom;
    if (v == r)
        return top;
    const int64_t pixel = top + (r - v) * (static_cast<int64_t>(bottom) - top) / r;
    return static_cast<int32_t>(std::min<int64_t>(bottom, pixel));
}

void CZelSlider::Place(const CZelRectangle& track, const CZelRectangle& thumb, QzHBITMAP thumbBitmap,
                       int32_t minimum, int32_t maximum, int32_t value)
{
    m_track = track;
    m_thumb = thumb;
    if (m_thumbBitmap != thumbBitmap)
        QzDeleteBitmap(m_thumbBitmap);
    m_thumbBitmap = thumbBitmap;
    m_minimum = minimum;
    m_maximum = maximum;
    m_value = value;
    MoveThumbTo(m_value);
}

CZelSlider::~CZelSlider()
{
    FreeBitmaps();
}

void CZelSlider::FreeBitmaps()
{
    QzDeleteBitmap(m_thumbBitmap);
    m_thumbBitmap = nullptr;
}

void CZelSlider::Report() const
{
    if (m_sink != nullptr)
        m_sink->OnElementEvent(m_id, m_value);
}

void CZelSlider::SetValue(int32_t value, bool notify)
{
    // Checked before clamping, so only an unchanged value skips the report and repaint.
    if (value == m_value)
        return;
    m_value = std::clamp(value, m_minimum, std::max(m_minimum, m_maximum));
    MoveThumbTo(m_value);
    if (notify)
        Report();
    Redraw();
}

void CZelSlider::Redraw() const
{
    if (m_sink != nullptr)
        m_sink->InvalidateElement(m_track, m_window);
}

void CZelSlider::Step(int direction)
{
    // Five percent of the range, truncated: 0..100 steps by 5, but a range under 20 steps by 0,
    // and the value is still reported.
    const auto step = static_cast<int32_t>((static_cast<int64_t>(m_maximum) - m_minimum) * 5 / 100);
    if (direction > 0)
        m_value = static_cast<int32_t>(std::min<int64_t>(m_maximum, static_cast<int64_t>(m_value) + step));
    else
        m_value = static_cast<int32_t>(std::max<int64_t>(m_minimum, static_cast<int64_t>(m_value) - step));
    Report();
    MoveThumbTo(m_value);
    Redraw();
}

int CZelSlider::KeyStep(uint32_t mode, uint32_t virtualKey) const
{
    if (m_dragging)
        return 0;
    if (m_key1.enabled && m_key1.mode == mode && m_key1.virtualKey == virtualKey)
        return 1;
    if (m_key2.enabled && m_key2.mode == mode && m_key2.virtualKey == virtualKey)
        return -1;
    return 0;
}

bool CZelSlider::StepByKey(uint32_t mode, uint32_t virtualKey)
{
    const int step = KeyStep(mode, virtualKey);
    if (step != 0)
        Step(step);
    return step != 0;
}

void CZelSlider::StartDrag(int32_t grab)
{
    m_dragging = true;
    m_grab = grab;
}

void CZelSlider::DragTo(int32_t y)
{
    // The thumb takes the pointer's pixel less the grab and drawing offsets, kept inside the span,
    // and the value is read back from that pixel.
    m_thumb.y = std::clamp(y - m_grab - OffsetY(), SpanTop(), std::max(SpanTop(), SpanBottom()));
    m_value = ValueAt(m_thumb.y);
    Report();
    Redraw();
}

void CZelSlider::OnMouseMove(ZelPoint point)
{
    if (m_dragging)
        DragTo(point.y);
}

bool CZelSlider::OnMouseUp(ZelPoint point)
{
    if (!m_dragging)
        return false;
    // The release point is applied before the drag ends, so the last movement is reported.
    DragTo(point.y);
    m_dragging = false;
    return true;
}
