#pragma once
// The vertical slider shared by the meter bar and the scroll bar: the top of the track
// is the maximum. Two keys step the value by a twentieth of the range.
#include <cstdint>

#include "ui/skin/IZelUIElement.h"

// Value at pixel y over the span [top, bottom] and back; both clamp.
int32_t ZelSliderValueAtPixel(int32_t y, int32_t top, int32_t bottom, int32_t minimum, int32_t maximum);
int32_t ZelSliderPixelOfValue(int32_t value, int32_t top, int32_t bottom, int32_t minimum, int32_t maximum);

class CZelSlider : public IZelUIElement
{
  public:
    ~CZelSlider() override;
    CZelSlider(const CZelSlider&) = delete;
    CZelSlider& operator=(const CZelSlider&) = delete;

    void OnMouseMove(ZelPoint point) override;
    bool OnMouseUp(ZelPoint point) override;
    // A character that is one of the slider's keys steps it.
    bool OnChar(uint32_t character) override { return StepByKey(kCharacterSteps, character); }

    // Which event of a key steps the slider.
    static constexpr uint32_t kKeyDownSteps = 0;
    static constexpr uint32_t kCharacterSteps = 1;
    void SetKey1(bool enabled, uint32_t mode, uint32_t virtualKey) { m_key1 = {enabled, mode, virtualKey}; }
    void SetKey2(bool enabled, uint32_t mode, uint32_t virtualKey) { m_key2 = {enabled, mode, virtualKey}; }
    const CZelRectangle& GetTrack() const { return m_track; }
    const CZelRectangle& GetThumb() const { return m_thumb; }
    int32_t GetValue() const { return m_value; }
    int32_t GetMinimum() const { return m_minimum; }
    int32_t GetMaximum() const { return m_maximum; }
    bool IsDragging() const { return m_dragging; }
    void FreeBitmaps();

  protected:
    CZelSlider(IZelUIElementSink* sink, QzHGUIWND window, uint32_t id)
        : m_sink(sink), m_window(window), m_id(id)
    {
    }

    // The thumb's drawing offset (the meter bar's triangle sits beside its rectangle).
    virtual int32_t OffsetY() const { return 0; }
    virtual int32_t SpanBottom() const = 0;
    int32_t SpanTop() const { return m_track.y; }
    int32_t ValueAt(int32_t y) const
    {
        return ZelSliderValueAtPixel(y, SpanTop(), SpanBottom(), m_minimum, m_maximum);
    }
    void MoveThumbTo(int32_t value)
    {
        m_thumb.y = ZelSliderPixelOfValue(value, SpanTop(), SpanBottom(), m_minimum, m_maximum);
    }
    // The track, the thumb (its bitmap taken over, the one before freed) and the range, with
    // the thumb at that value.
    void Place(const CZelRectangle& track, const CZelRectangle& thumb, QzHBITMAP thumbBitmap, int32_t minimum,
               int32_t maximum, int32_t value);
    void Report() const;
    void Redraw() const;
    // Moves to a value (clamped to the range), reporting it when asked.
    void SetValue(int32_t value, bool notify);
    // Steps up (+1) or down (-1), reports and moves the thumb.
    void Step(int direction);
    // The step a key asks for: +1 key 1, -1 key 2, 0 none (or while dragging).
    int KeyStep(uint32_t mode, uint32_t virtualKey) const;
    // Steps as the key asks; false when it asks for none.
    bool StepByKey(uint32_t mode, uint32_t virtualKey);
    void StartDrag(int32_t grab);
    void DragTo(int32_t y);

    struct Key {
        bool enabled = false;
        uint32_t mode = kKeyDownSteps;
        uint32_t virtualKey = 0;
    };

    IZelUIElementSink* m_sink;
    QzHGUIWND m_window;
    CZelRectangle m_track;
    CZelRectangle m_thumb;
    int32_t m_value = 0;
    uint32_t m_id;
    bool m_dragging = false;
    int32_t m_grab = 0;
    Key m_key1;
    Key m_key2;
    QzHBITMAP m_thumbBitmap = nullptr;
    int32_t m_maximum = 0;
    int32_t m_minimum = 0;
};
