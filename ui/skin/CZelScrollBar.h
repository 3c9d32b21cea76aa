#pragma once
// A vertical scroll slider (the menu window's list). Owns its thumb bitmap.
#include "ui/skin/CZelSlider.h"

class CZelScrollBar : public CZelSlider
{
  public:
    CZelScrollBar(IZelUIElementSink* sink, QzHGUIWND window, uint32_t id) : CZelSlider(sink, window, id) {}

    bool OnMouseDown(ZelPoint point) override;
    bool OnKeyDown(uint32_t virtualKey, uint32_t modifiers) override;
    void Paint(QzHDC target, QzHDC memory) override;

    // The value starts at the maximum (the thumb at the top).
    void SetGeometry(const CZelRectangle& track, const CZelRectangle& thumb, QzHBITMAP thumbBitmap,
                     int32_t minimum, int32_t maximum);
    void SetPos(int32_t value, bool notify);
    int32_t GetPos() const { return m_value; }

  protected:
    int32_t SpanBottom() const override { return m_track.y + m_track.height - m_thumb.height; }
};
