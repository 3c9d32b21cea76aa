#pragma once
// The interactive parts of a skinned window. The owner offers every mouse, key and paint
// event to its elements in turn; an input handler answers whether it used the event. The
// owner hears back through IZelUIElementSink. Elements live on the phone face's thread.
#include <cstdint>

#include "platform/gui/QzPlatformGdi.h"
#include "platform/gui/QzPlatformGtk.h"
#include "ui/skin/CZelRectangle.h"

// Modifier bits of the key events.
constexpr uint32_t ZEL_MOD_SHIFT = 1;
constexpr uint32_t ZEL_MOD_CTRL = 2;
constexpr uint32_t ZEL_MOD_ALT = 4;

struct ZelPoint {
    int32_t x = 0;
    int32_t y = 0;
};

class IZelUIElement
{
  public:
    virtual void OnMouseMove(ZelPoint) {}
    virtual bool OnMouseDown(ZelPoint) { return false; }
    virtual bool OnMouseUp(ZelPoint) { return false; }
    virtual bool OnKeyDown(uint32_t /*virtualKey*/, uint32_t /*modifiers*/) { return false; }
    virtual bool OnKeyUp(uint32_t /*virtualKey*/, uint32_t /*modifiers*/) { return false; }
    virtual bool OnChar(uint32_t /*character*/) { return false; }
    // Draws onto target; memory is a scratch picture of the same size the owner offers.
    virtual void Paint(QzHDC /*target*/, QzHDC /*memory*/) {}
    virtual void Tick() {}
    virtual ~IZelUIElement() = default;
};

// A button's element event: down or checked, up or cleared.
constexpr int32_t kZelElementUp = 0;
constexpr int32_t kZelElementDown = 1;

class IZelUIElementSink
{
  public:
    // The window, or every window of the owner when null.
    virtual void InvalidateWindow(QzHGUIWND window) = 0;
    virtual void InvalidateElement(const CZelRectangle& rect, QzHGUIWND window) = 0;
    // Buttons: kZelElementDown or kZelElementUp. Sliders: the new value.
    virtual void OnElementEvent(uint32_t elementId, int32_t state) = 0;
    // The hand shown over link elements.
    virtual QzHCURSOR GetElementCursor() = 0;

  protected:
    ~IZelUIElementSink() = default;
};
