#pragma once
// The desktop around the phone's windows: tool-tips over parts of a window, the tray
// icon, message boxes and the clipboard. All of it lives on the GUI thread
// (QzPlatformGtk.h); without GTK (no display) the tool-tip table still works, so skins
// load off-screen, and the rest reports failure.
#include <cstdint>
#include <string>

#include "platform/gui/QzPlatformGtk.h"

// ---- Tool-tips --------------------------------------------------------------------
// A set of tools over one window (null: a table only), each a rectangle with a text,
// keyed by a number; the window shows the text of the tool under the pointer.
struct QzToolTips;
using QzHTOOLTIPS = QzToolTips*;
QzHTOOLTIPS QzGuiCreateToolTips(QzHGUIWND window);
void QzGuiDestroyToolTips(QzHTOOLTIPS tips);
// add: a new tool (a tool of that key is replaced); otherwise only an existing tool's
// text changes. False for a null set or text, or an unknown key without add.
bool QzGuiSetToolTip(QzHTOOLTIPS tips, uint32_t key, const QzRect& rect, const char* text, bool add);
// The tool of that key taken away; an unknown key changes nothing.
void QzGuiRemoveToolTip(QzHTOOLTIPS tips, uint32_t key);
// The text of the last added tool under (x, y); false when none is there.
bool QzGuiToolTipAt(QzHTOOLTIPS tips, int32_t x, int32_t y, std::string* text);
bool QzGuiToolTipText(QzHTOOLTIPS tips, uint32_t key, std::string* text);

// ---- Tray icon --------------------------------------------------------------------
// The only tray icon code; the picture is copied. Events: 1 activated (left click),
// 2 menu asked (right click).
struct QzTrayIcon;
using QzHTRAYICON = QzTrayIcon*;
using QzTrayProc = void (*)(void* context, uint32_t event);
QzHTRAYICON QzGuiAddTrayIcon(QzHBITMAP picture, const char* tip, QzTrayProc proc, void* context);
void QzGuiRemoveTrayIcon(QzHTRAYICON icon);
// Whether a tray host shows the icon. A desktop may have none (GNOME by default), and
// then a window hidden to the tray could never come back: iconify it instead.
bool QzGuiTrayIconEmbedded(QzHTRAYICON icon);
// Whether a tray host runs now (on X11 the system tray selection has an owner), before any
// icon could be embedded; true where it cannot be told.
bool QzGuiTrayHostPresent();

// ---- Message boxes ----------------------------------------------------------------
constexpr uint32_t QZ_MB_OK = 0x0;
constexpr uint32_t QZ_MB_OKCANCEL = 0x1;
constexpr uint32_t QZ_MB_YESNO = 0x4;
constexpr uint32_t QZ_MB_ICONERROR = 0x10;
constexpr uint32_t QZ_MB_ICONQUESTION = 0x20;
constexpr uint32_t QZ_MB_ICONWARNING = 0x30;
constexpr uint32_t QZ_MB_ICONINFORMATION = 0x40;
constexpr int32_t QZ_IDOK = 1;
constexpr int32_t QZ_IDCANCEL = 2;
constexpr int32_t QZ_IDYES = 6;
constexpr int32_t QZ_IDNO = 7;
// A modal question over the window (may be null); the answer, or 0 when no box could
// be shown. Closing the box counts as Cancel (No for a Yes/No box).
int32_t QzGuiMessageBox(QzHGUIWND owner, const char* text, const char* caption, uint32_t flags);

// ---- Clipboard --------------------------------------------------------------------
bool QzGuiSetClipboardText(const char* text);
// False when the clipboard holds no text.
bool QzGuiGetClipboardText(std::string* text);

// ---- More of a window -------------------------------------------------------------
void QzGuiSetWindowTitle(QzHGUIWND window, const char* title);
void QzGuiSetKeepAbove(QzHGUIWND window, bool above);
// Shows the window without taking the focus.
void QzGuiShowNoActivate(QzHGUIWND window);
// Over the other windows, shown again when hidden or minimised, without the keyboard:
// what a person types in another window stays there.
void QzGuiRaiseWithoutFocus(QzHGUIWND window);
// Asks the window manager to minimise the window (it stays mapped to the program).
void QzGuiIconifyWindow(QzHGUIWND window);
// A window not shown yet mapped minimised: on the task bar, not on the screen.
void QzGuiShowIconified(QzHGUIWND window);
// Whether the task bar shows a button for the window (a tool window has none).
void QzGuiSetTaskbarButton(QzHGUIWND window, bool shown);
// The work area of the desktop's primary monitor (the screen less panels) in screen
// pixels; false without a display on this thread.
bool QzGuiGetDesktopRect(QzRect* out);
