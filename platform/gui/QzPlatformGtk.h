#pragma once
// The window layer: GTK 3 owned by one thread, the phone face's. Only that thread calls
// GTK; every other thread hands work to it with QzGuiPost (or posts to its windows through
// platform/msg, whose queue the same loop serves). A window call made on another thread
// while GTK runs aborts where assertions are on, and is said once and refused in the
// optimised build; without GTK (headless) every window call quietly does nothing.
//
// Windows are borderless, optionally shaped by a region, and paint through a memory DC:
// the owner draws into an off-screen picture and the layer copies it to the screen, so
// what a test renders off-screen is what the screen shows.
#include <cstdint>
#include <string>

#include "platform/gui/QzPlatformGdi.h"
#include "platform/msg/QzPlatformMsg.h"

// Whether GTK could open a display in this process, asked without binding GTK to the
// calling thread: the X server of DISPLAY, or a Wayland compositor's socket, as far as
// GDK_BACKEND (unset: any) lets GDK use them. A program without one runs headless.
bool QzGuiDisplayAvailable();
// Binds GTK to the calling thread. False without a display, or when another thread
// already owns GTK (GTK serves one thread for the life of the process).
bool QzGuiInit();
bool QzGuiIsGuiThread();
// Runs GTK's loop and the calling thread's message queue together (posted messages go to
// their windows' procedures, window timers fire) until QZ_WM_QUIT arrives; returns its
// exit code. Only on the GUI thread; -1 elsewhere.
int32_t QzGuiRunLoop();
// Called on the GUI thread each time the loop has handled what came and is about to wait
// (null: none): the owner looks again at what its timers must do.
void QzGuiSetBeforeWaitHook(void (*hook)(void*), void* context);
// Runs fn(data) on the GUI thread's loop, from any thread. False when no thread owns GTK
// or its loop has ended; fn then never runs and the caller keeps data.
bool QzGuiPost(void (*fn)(void*), void* data);

// Whether the key of a virtual-key number is held down now, whichever window has the
// focus (the push-to-talk poll): the X server's key map, read through GDK. False off the
// GUI thread and on a display that is not X11 (the program asks GDK for X11, which a
// Wayland desktop serves through XWayland).
bool QzGuiAsyncKeyDown(uint32_t virtualKey);

struct QzGuiWindow;
using QzHGUIWND = QzGuiWindow*;
using QzGuiPaintProc = void (*)(void* context, QzHDC dc);

// A hidden borderless top-level window of w x h at (x, y); paint draws its picture.
QzHGUIWND QzGuiCreateWindow(int32_t x, int32_t y, int32_t w, int32_t h, const char* title,
                            QzGuiPaintProc paint, void* context);
// Only the region's pixels belong to the window (input and output); null: the rectangle.
bool QzGuiSetWindowShape(QzHGUIWND window, QzHRGN region);
// Shown: on the screen, also when it was minimised; hidden: off it.
void QzGuiShowWindow(QzHGUIWND window, bool show);
void QzGuiMoveWindow(QzHGUIWND window, int32_t x, int32_t y, int32_t w, int32_t h);
// Asks for a repaint of the whole window.
void QzGuiInvalidate(QzHGUIWND window);
// The X window id (0 before the window was shown or without X).
uint64_t QzGuiGetXid(QzHGUIWND window);
void QzGuiDestroyWindow(QzHGUIWND window);

// Mouse cursors: the pointing hand shown over links; null is the window's default arrow.
struct QzCursor;
using QzHCURSOR = QzCursor*;
QzHCURSOR QzGuiLoadHandCursor();
void QzGuiFreeCursor(QzHCURSOR cursor);
void QzGuiSetCursor(QzHGUIWND window, QzHCURSOR cursor);

// ---- Windows with a procedure -----------------------------------------------------
// A window class: a name, the procedure of its windows and the icons the desktop shows
// for them. The design's windows are reached through their procedure: each is a
// platform/msg window (QzHWND) with an on-screen GTK window bound to it, whose events
// arrive at the procedure as the messages below.
constexpr uint32_t QZ_WM_PAINT = 0x000F;   // wParam: the QzHDC to draw the whole window into
constexpr uint32_t QZ_WM_KEYDOWN = 0x0100; // wParam: virtual key; lParam: modifiers (1 Shift, 2 Ctrl, 4 Alt)
constexpr uint32_t QZ_WM_KEYUP = 0x0101;   // as key down
constexpr uint32_t QZ_WM_CHAR = 0x0102;    // wParam: the character (Unicode)
// The window lost the keyboard: the releases of keys held on it go to another window.
constexpr uint32_t QZ_WM_KILLFOCUS = 0x0008;
constexpr uint32_t QZ_WM_MOUSEMOVE = 0x0200;   // lParam: x in the low 16 bits, y above (signed)
constexpr uint32_t QZ_WM_LBUTTONDOWN = 0x0201; // as mouse move
constexpr uint32_t QZ_WM_LBUTTONUP = 0x0202;
constexpr uint32_t QZ_WM_LBUTTONDBLCLK = 0x0203;
constexpr uint32_t QZ_WM_RBUTTONDOWN = 0x0204;
constexpr uint32_t QZ_WM_RBUTTONUP = 0x0205;
constexpr uint32_t QZ_WM_MOUSEWHEEL = 0x020A; // wParam: +120 up, -120 down; lParam: as mouse move
// The keyboard came (QZ_WA_ACTIVE) or went (QZ_WA_INACTIVE), QZ_WA_MINIMIZED added while the
// window is minimised; lParam: 1 when the window it came from (or went to) is one of this
// program's, 0 for another program's or none. QZ_WM_SETFOCUS (or QZ_WM_KILLFOCUS) follows.
constexpr uint32_t QZ_WM_ACTIVATE = 0x0006;
constexpr uint32_t QZ_WM_SETFOCUS = 0x0007;
constexpr uintptr_t QZ_WA_INACTIVE = 0;
constexpr uintptr_t QZ_WA_ACTIVE = 1;
constexpr uintptr_t QZ_WA_MINIMIZED = 0x10000;
// Minimised, maximised or restored by the window manager: wParam QZ_SIZE_MINIMIZED,
// QZ_SIZE_MAXIMIZED or QZ_SIZE_RESTORED; lParam: the window's width and height, as a point.
// A framed window also has it at every change of its size (below).
constexpr uint32_t QZ_WM_SIZE = 0x0005;
constexpr uintptr_t QZ_SIZE_RESTORED = 0;
constexpr uintptr_t QZ_SIZE_MINIMIZED = 1;
constexpr uintptr_t QZ_SIZE_MAXIMIZED = 2;
// A hot key: wParam its id; lParam the modifiers in the low 16 bits, the virtual key above.
constexpr uint32_t QZ_WM_HOTKEY = 0x0312;

constexpr intptr_t QzMakePointParam(int32_t x, int32_t y)
{
    return static_cast<intptr_t>((static_cast<uint32_t>(y & 0xFFFF) << 16) |
                                 static_cast<uint32_t>(x & 0xFFFF));
}
constexpr int32_t QzPointParamX(intptr_t lParam)
{
    return static_cast<int16_t>(lParam & 0xFFFF);
}
constexpr int32_t QzPointParamY(intptr_t lParam)
{
    return static_cast<int16_t>((lParam >> 16) & 0xFFFF);
}

constexpr uint32_t QZ_CS_VREDRAW = 0x0001;
constexpr uint32_t QZ_CS_HREDRAW = 0x0002;
constexpr uint32_t QZ_CS_DBLCLKS = 0x0008;
constexpr uint32_t QZ_WS_EX_TOPMOST = 0x0008;
constexpr uint32_t QZ_WS_EX_APPWINDOW = 0x40000;

struct QzGuiClass {
    const char* name;
    QzWndProc proc;
    uint32_t styles;
    QzHBITMAP icon;      // copied; may be null
    QzHBITMAP smallIcon; // copied; may be null
};
// The class's atom (not 0); 0 for a name already registered, a null name or procedure.
uint16_t QzGuiRegisterClass(const QzGuiClass& windowClass);
// False for an unknown name. Windows of the class keep working.
bool QzGuiUnregisterClass(const char* name);
bool QzGuiIsClassRegistered(const char* name);

// A hidden window of the class on the GUI thread: its procedure receives QZ_WM_CREATE
// with lParam = createParam before this returns. Null off the GUI thread, for an unknown
// class, or when the procedure's window could not be made.
QzHWND QzGuiCreateClassWindow(const char* className, uint32_t exStyle, const char* title, int32_t x,
                              int32_t y, int32_t w, int32_t h, void* createParam);
// The on-screen part of a class window (for shape, move, show); null for other windows.
QzHGUIWND QzGuiFromHwnd(QzHWND window);
// QZ_WM_DESTROY reaches the procedure, then both parts are gone (as they are when the
// procedure's window is destroyed any other way, QZ_WM_CLOSE's default included).
bool QzGuiDestroyClassWindow(QzHWND window);

// The title of a class window: its length in bytes, and a copy of up to size - 1 bytes
// (NUL-terminated); 0 for other windows.
uint32_t QzGuiGetWindowTextLength(QzHWND window);
uint32_t QzGuiGetWindowText(QzHWND window, char* out, uint32_t size);

// ---- A framed window with a text view ---------------------------------------------
constexpr uint32_t QZ_WM_MOVE = 0x0003; // lParam: the frame's screen position, as a point
// Turns a class window into a plain top-level window that the window manager frames and
// the user sizes, filled by a read-only text view with both scroll bars (lines are not
// wrapped) in the font (copied; null: the desktop's). Keys reach the procedure first, then
// the view; moves and sizes arrive as QZ_WM_MOVE and QZ_WM_SIZE (lParam: the inner size).
bool QzGuiMakeTextWindow(QzHWND window, QzHFONT font);
// The view's whole text (bytes that are no UTF-8 shown as replacement characters); with
// scrollToEnd its end comes into view.
bool QzGuiSetTextWindowText(QzHWND window, const char* text, bool scrollToEnd);
bool QzGuiGetTextWindowText(QzHWND window, std::string* text);
// The frame's position on the screen and the inner size; false before it was shown.
bool QzGuiGetWindowPlacement(QzHGUIWND window, int32_t* x, int32_t* y, int32_t* w, int32_t* h);
// Minimised or maximised now, as the window manager last said.
bool QzGuiIsIconic(QzHGUIWND window);
bool QzGuiIsZoomed(QzHGUIWND window);
// Shown and not minimised: a person can see it (unless other windows cover it).
bool QzGuiIsShown(QzHGUIWND window);
// Asks for the keyboard focus: the window brought up and focused, as the window manager
// allows.
void QzGuiActivateWindow(QzHGUIWND window);
