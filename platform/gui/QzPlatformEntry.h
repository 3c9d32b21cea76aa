#pragma once
// A one-line text entry placed over a window's drawn picture (the menu's in-place edit
// box). The window keeps painting itself; the entry draws on top where it is placed.
// Keys typed into the entry pass its key procedure first, which may take them.
#include <cstdint>
#include <string>

#include "platform/gui/QzPlatformGtk.h"

struct QzGuiEntry;
using QzHGUIENTRY = QzGuiEntry*;
// A key pressed while the entry has the focus (virtual key, modifiers 1 Shift, 2 Ctrl,
// 4 Alt); true: taken, the entry never sees it.
using QzGuiEntryKeyProc = bool (*)(void* context, uint32_t virtualKey, uint32_t modifiers);

// A hidden entry over the window; null off the GUI thread or for a null window.
QzHGUIENTRY QzGuiCreateEntry(QzHGUIWND window, QzGuiEntryKeyProc proc, void* context);
void QzGuiDestroyEntry(QzHGUIENTRY entry);
void QzGuiEntryPlace(QzHGUIENTRY entry, const QzRect& rect);
void QzGuiEntryShow(QzHGUIENTRY entry, bool show);
bool QzGuiEntryIsVisible(QzHGUIENTRY entry);
void QzGuiEntrySetText(QzHGUIENTRY entry, const char* text);
bool QzGuiEntryGetText(QzHGUIENTRY entry, std::string* text);
// 0: the text shows as typed; else every character shows as this one.
void QzGuiEntrySetEcho(QzHGUIENTRY entry, uint32_t echo);
// The whole text selected, or the caret after its end.
void QzGuiEntrySelect(QzHGUIENTRY entry, bool all);
void QzGuiEntryFocus(QzHGUIENTRY entry);
bool QzGuiEntryHasFocus(QzHGUIENTRY entry);
// Background and text colours (opaque), and the font by family and pixel height.
void QzGuiEntryStyle(QzHGUIENTRY entry, QzCOLORREF background, QzCOLORREF text, const char* family,
                     int32_t pixelHeight);
