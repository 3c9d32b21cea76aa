#pragma once
// A push or toggle button of a skinned window, pressed by the mouse or by up to two keys,
// optionally blinking. It owns the bitmaps it is given.
#include <cstdint>
#include <unordered_map>
#include <utility>

#include "ui/skin/IZelUIElement.h"

class CZelButton : public IZelUIElement
{
  public:
    enum Kind : uint32_t { Push = 0, Toggle = 1 };
    // Key mode 0: the key-down event presses; 1: the character event presses.
    enum KeyMode : uint32_t { KeyDownPresses = 0, CharacterPresses = 1 };

    CZelButton(IZelUIElementSink* sink, QzHGUIWND window, uint32_t id, Kind kind, KeyMode keyMode,
               bool handCursor, bool autoRelease, bool flag);
    ~CZelButton() override;
    CZelButton(const CZelButton&) = delete;
    CZelButton& operator=(const CZelButton&) = delete;

    void OnMouseMove(ZelPoint point) override;
    bool OnMouseDown(ZelPoint point) override;
    bool OnMouseUp(ZelPoint point) override;
    bool OnKeyDown(uint32_t virtualKey, uint32_t modifiers) override;
    bool OnKeyUp(uint32_t virtualKey, uint32_t modifiers) override;
    bool OnChar(uint32_t character) override;
    // The window lost the keyboard: a key holding the button down is let go, and the next
    // press of any key counts, as the releases went to another window.
    void LetGoOfKeys();
    void Paint(QzHDC target, QzHDC memory) override;
    void Tick() override;

    void SetRectangle(const CZelRectangle& rect) { m_rect = rect; }
    const CZelRectangle& GetRectangle() const { return m_rect; }
    void Offset(int32_t dx, int32_t dy) { m_rect.Offset(dx, dy); }
    void SetKey1(uint32_t virtualKey, uint32_t modifiers);
    void SetKey2(uint32_t virtualKey, uint32_t modifiers);
    void SetEnabled(bool enabled);
    bool IsEnabled() const { return m_enabled; }
    void SetVisible(bool visible) { m_visible = visible; }
    bool IsVisible() const { return m_visible; }
    bool GetFlag() const { return m_flag; }
    // Whether the key (with its modifiers) is one of the button's.
    bool TakesKey(uint32_t virtualKey, uint32_t modifiers) const { return MatchesKey(virtualKey, modifiers); }
    void SetChecked(bool state, bool notify);
    bool IsDown() const { return m_state; }
    // Whether its tick has work: a blink, or a press by key to let go.
    bool NeedsTick() const { return m_visible && (m_blink || (m_state && m_kind == Push && m_autoRelease)); }
    void SetBitmapId(uint32_t id) { m_bitmapId = id; }
    uint32_t GetBitmapId() const { return m_bitmapId; }
    void SetBlink(bool blink, uint64_t intervalMs);
    bool IsBlinking() const { return m_blink; }
    uint64_t GetBlinkInterval() const { return m_blinkInterval; }
    // Takes both bitmaps. An id already cached keeps its pair; the new pair is freed.
    void AddBitmaps(QzHBITMAP up, QzHBITMAP down, uint32_t id);
    void FreeBitmaps();
    uint32_t GetId() const { return m_id; }

  private:
    void Report(bool state);
    void Redraw();
    void Press(); // the key or character press of a push or toggle button
    bool MatchesKey(uint32_t virtualKey, uint32_t modifiers) const;

    IZelUIElementSink* m_sink;
    Kind m_kind;
    QzHGUIWND m_window;
    CZelRectangle m_rect;
    uint32_t m_id;
    bool m_visible = true;
    bool m_flag;
    bool m_handCursor;
    bool m_enabled = true;
    bool m_captured = false;
    bool m_blink = false;
    uint64_t m_lastFlip = 0;
    uint64_t m_blinkInterval = 0;
    bool m_blinkPhase = false;
    bool m_hasKeys = false;
    KeyMode m_keyMode;
    std::pair<uint32_t, uint32_t> m_key1{0, 0};
    std::pair<uint32_t, uint32_t> m_key2{0, 0};
    bool m_pressedByKey = false;
    uint64_t m_keyPressTime = 0;
    bool m_autoRelease;
    uint32_t m_bitmapId = 0;
    bool m_state = false;
    bool m_repeatGuard = false;
    uint32_t m_lastKey = 0;
    std::unordered_map<uint32_t, std::pair<QzHBITMAP, QzHBITMAP>> m_bitmaps;
};
