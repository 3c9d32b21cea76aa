#pragma once
// A vertical slider that also shows a level as a column of lit segments (the microphone
// and speaker controls of the phone face). Owns its bitmaps.
#include <vector>

#include "ui/skin/CZelSlider.h"

class CZelMeterBar : public CZelSlider
{
  public:
    CZelMeterBar(IZelUIElementSink* sink, QzHGUIWND window, uint32_t id) : CZelSlider(sink, window, id) {}
    ~CZelMeterBar() override;

    bool OnMouseDown(ZelPoint point) override;
    bool OnKeyDown(uint32_t virtualKey, uint32_t modifiers) override;
    void Paint(QzHDC target, QzHDC memory) override;

    // Value and level start at the minimum.
    void Setup(const CZelRectangle& track, const CZelRectangle& thumb, int32_t thumbOffsetX,
               int32_t thumbOffsetY, QzHBITMAP thumbBitmap, int32_t minimum, int32_t maximum);
    void AddSegment(const CZelRectangle& rect, QzHBITMAP bitmap);
    void SetPosition(int32_t value, bool notify);
    int32_t GetPosition() const { return m_value; }
    void SetLevel(int32_t level);
    int32_t GetLevel() const { return m_level; }
    // How many segments the level lights.
    int32_t ShownSegments(int32_t level) const;
    size_t SegmentCount() const { return m_segmentRects.size(); }
    const CZelRectangle& GetSegment(size_t index) const { return m_segmentRects.at(index); }
    bool IsThumbVisible() const { return m_thumbVisible; }
    void SetVisible(bool visible) { m_visible = visible; }
    bool IsVisible() const { return m_visible; }
    void SetThumbVisible(bool visible) { m_thumbVisible = visible; }
    void FreeBitmaps();

  protected:
    int32_t OffsetY() const override { return m_offsetY; }
    int32_t SpanBottom() const override { return m_track.y + m_track.height; }

  private:
    bool m_visible = true;
    bool m_thumbVisible = true;
    int32_t m_offsetX = 0;
    int32_t m_offsetY = 0;
    int32_t m_level = 0;
    int32_t m_shown = 0;
    std::vector<CZelRectangle> m_segmentRects;
    std::vector<QzHBITMAP> m_segmentBitmaps;
};
