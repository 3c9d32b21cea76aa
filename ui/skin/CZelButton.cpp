/*
 * A skinned button that draws one of two bitmaps for its up and down state and reports each state
 * change to its sink as down or up. A Push button stays down while the mouse holds it, or while
 * its key is held, and releases when the pointer leaves the button or the button is let go. A
 * Toggle button flips on each press. Keys press the button either on key-down or on a character
 * message, depending on its key mode. Tick must be called regularly to drive the auto release
 * after a character press and the blinking.
 */
#include "ui/skin/CZelButton.h"

#include "QzUtils/QzUtilsHelpers.h"

namespace
{

constexpr uint64_t kAutoReleaseMs = 100;

void Blit(QzHDC target, QzHBITMAP bitmap, const CZelRectangle& rect)
{
    QzBitBlt(target, rect.x, rect.y, rect.width, rect.height, bitmap, 0, 0);
}

} // namespace

CZelButton::CZelButton(IZelUIElementSink* sink, QzHGUIWND window, uint32_t id, Kind kind, KeyMode keyMode,
                       bool handCursor, bool autoRelease, bool flag)
    : m_sink(sink), m_kind(kind), m_window(window), m_id(id), m_flag(flag), m_handCursor(handCursor),
      m_keyMode(keyMode), m_autoRelease(autoRelease)
{
}

CZelButton::~CZelButton()
{
    FreeBitmaps();
}

void CZelButton::Report(bool state)
{
    if (m_sink != nullptr)
        m_sink->OnElementEvent(m_id, state ? kZelElementDown : kZelElementUp);
}

void CZelButton::Redraw()
{
    if (m_sink != nullptr)
        m_sink->InvalidateElement(m_rect, m_window);
}

void CZelButton::OnMouseMove(ZelPoint point)
{
    if (!m_visible)
        return;
    const bool inside = m_rect.Contains(point.x, point.y);
    if (inside && m_handCursor && m_sink != nullptr)
        QzGuiSetCursor(m_window, m_sink->GetElementCursor());
    if (!m_captured)
        return;
    // A Push button that loses the pointer while held releases and drops its capture, so a later
    // mouse-up over it reports nothing.
    if (m_kind == Push && !inside) {
        if (m_state) {
            m_state = false;
            Report(false);
        }
        m_captured = false;
    }
    Redraw();
}

bool CZelButton::OnMouseDown(ZelPoint point)
{
    // Mouse presses are ignored while the button is held down by its key.
    if (!m_visible || !m_enabled || m_pressedByKey || !m_rect.Contains(point.x, point.y))
        return false;
    if (m_kind == Toggle) {
        m_state = !m_state;
        Report(m_state);
    } else {
        // If the button is already down, an up is reported first, so the sink sees the down and up
        // events alternate.
        if (m_state) {
            m_state = false;
            Report(false);
        }
        m_state = true;
        m_captured = true;
        Report(true);
    }
    Redraw();
    return true;
}

bool CZelButton::OnMouseUp(ZelPoint)
{
    if (!m_visible || !m_captured)
        return false;
    if (m_state) {
        m_state = false;
        Report(false);
    }
    m_captured = false;
    Redraw();
    return true;
}

bool CZelButton::MatchesKey(uint32_t virtualKey, uint32_t modifiers) const
{
    const std::pair<uint32_t, uint32_t> key{virtualKey, modifiers};
    // The key and its modifiers must both match exactly, so Ctrl+T does not match a key set as
    // plain T.
    return m_hasKeys && (key == m_key1 || key == m_key2);
}

void CZelButton::Press()
{
    if (m_kind == Toggle) {
        m_state = !m_state;
        Report(m_state);
    } else {
        m_pressedByKey = true;
        m_state = true;
        Report(true);
    }
    Redraw();
}

bool CZelButton::OnKeyDown(uint32_t virtualKey, uint32_t modifiers)
{
    // A different key ends the repeat guard that OnChar sets, so the next character can press the
    // button again.
    if (virtualKey != m_lastKey) {
        m_repeatGuard = false;
        m_lastKey = virtualKey;
    }
    if (!m_visible || !m_enabled || !MatchesKey(virtualKey, modifiers) || m_captured ||
        m_keyMode != KeyDownPresses || m_pressedByKey)
        return false;
    Press();
    return true;
}

bool CZelButton::OnKeyUp(uint32_t virtualKey, uint32_t /*modifiers*/)
{
    m_repeatGuard = false;
    // The key releases the button whatever was let go before it: Ctrl is often released
    // ahead of the T of Ctrl+T, and a button left held by its key takes no press again.
    const bool ourKey = m_hasKeys && (virtualKey == m_key1.first || virtualKey == m_key2.first);
    if (!m_visible || !ourKey || m_keyMode != KeyDownPresses || !m_pressedByKey)
        return false;
    m_pressedByKey = false;
    if (m_state) {
        m_state = false;
        Report(false);
    }
    Redraw();
    return true;
}

bool CZelButton::OnChar(uint32_t character)
{
    if (!m_visible || !m_enabled || !m_hasKeys || (character != m_key1.first && character != m_key2.first) ||
        m_captured || m_keyMode != CharacterPresses || m_repeatGuard)
        return false;
    // The guard swallows repeated characters from a held key until a key-up or a different key
    // arrives. The press time starts the auto release in Tick.
    m_repeatGuard = true;
    m_keyPressTime = QzGetTickCount64();
    Press();
    return true;
}

void CZelButton::LetGoOfKeys()
{
    m_repeatGuard = false;
    m_lastKey = 0;
    if (!m_pressedByKey)
        return;
    m_pressedByKey = false;
    if (m_kind == Push && m_state) {
        m_state = false;
        Report(false);
    }
    Redraw();
}

void CZelButton::Tick()
{
    if (!m_visible)
        return;
    const uint64_t now = QzGetTickCount64();
    // With autoRelease, a Push button goes up on the first Tick more than kAutoReleaseMs (100 ms)
    // after m_keyPressTime, which only OnChar sets.
    if (m_state && m_kind == Push && m_autoRelease && now > m_keyPressTime + kAutoReleaseMs) {
        m_state = false;
        Report(false);
        m_pressedByKey = false;
        Redraw();
    }
    // Each interval flips the blink phase; Paint shows the opposite state during the on phase.
    if (m_blink && now > m_lastFlip + m_blinkInterval) {
        m_lastFlip = now;
        m_blinkPhase = !m_blinkPhase;
        Redraw();
    }
}

void CZelButton::Paint(QzHDC target, QzHDC)
{
    if (!m_visible)
        return;
    const bool drawn = (m_blink && m_blinkPhase) ? !m_state : m_state;
    // Bitmaps are looked up by the button's bitmap id, first for up and second for down; without a
    // pair nothing is drawn.
    const auto pair = m_bitmaps.find(m_bitmapId);
    if (pair == m_bitmaps.end())
        return;
    Blit(target, drawn ? pair->second.second : pair->second.first, m_rect);
}

void CZelButton::SetKey1(uint32_t virtualKey, uint32_t modifiers)
{
    m_key1 = {virtualKey, modifiers};
    m_hasKeys = true;
}

void CZelButton::SetKey2(uint32_t virtualKey, uint32_t modifiers)
{
    m_key2 = {virtualKey, modifiers};
    m_hasKeys = true;
}

void CZelButton::SetEnabled(bool enabled)
{
    if (enabled == m_enabled)
        return;
    m_enabled = enabled;
    if (!enabled) {
        m_captured = false;
        // With autoRelease, a key-held state is left for Tick to release; a disabled button
        // ignores mouse, key-down and character input, though a key-up can still release it.
        if (!m_autoRelease) {
            m_pressedByKey = false;
            if (m_kind == Push && m_state) {
                m_state = false;
                Report(false);
            }
        }
    }
    Redraw();
}

void CZelButton::SetChecked(bool state, bool notify)
{
    if (state == m_state)
        return;
    // For a Push button, a forced state drops the mouse capture and the key hold, so neither can
    // report a later release.
    if (m_kind == Push) {
        m_captured = false;
        m_pressedByKey = false;
    }
    m_state = state;
    if (notify)
        Report(state);
    Redraw();
}

void CZelButton::SetBlink(bool blink, uint64_t intervalMs)
{
    m_blink = blink;
    m_blinkInterval = intervalMs;
    // Clearing the phase makes Paint draw the real state again.
    if (!blink)
        m_blinkPhase = false;
}

void CZelButton::AddBitmaps(QzHBITMAP up, QzHBITMAP down, uint32_t id)
{
    // The button owns the handles passed in. For an id it already has, the new handles are deleted
    // unless they are the cached ones, and a handle passed as both up and down is deleted only
    // once.
    if (m_bitmaps.contains(id)) {
        // The cached pair stays; these were handed over and would otherwise be lost.
        if (up != m_bitmaps[id].first && up != m_bitmaps[id].second)
            QzDeleteBitmap(up);
        if (down != up && down != m_bitmaps[id].first && down != m_bitmaps[id].second)
            QzDeleteBitmap(down);
        return;
    }
    m_bitmaps.emplace(id, std::make_pair(up, down));
}

void CZelButton::FreeBitmaps()
{
    for (auto& [id, pair] : m_bitmaps) {
        QzDeleteBitmap(pair.first);
        // A handle shared by up and down is deleted only once.
        if (pair.second != pair.first)
            QzDeleteBitmap(pair.second);
    }
    m_bitmaps.clear();
}
