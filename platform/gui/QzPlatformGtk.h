#pragma once
// The window layer: GTK 3 owned by one thread, the phone face's. Only that thread calls
// GTK; every other thread hands work to it with QzGuiPost (or posts to its windows through
// platform/msg, whose queue the same loop serves).
//
// Windows are borderless, optionally shaped by a region, and paint through a memory DC:
// the owner draws into an off-screen picture and the layer copies it to the screen, so
// what a test renders off-screen is what the screen shows.
#include <cstdint>

#include "platform/gui/QzPlatformGdi.h"

// Binds GTK to the calling thread. False without a display, or when another thread
// already owns GTK (GTK serves one thread for the life of the process).
bool QzGuiInit();
bool QzGuiIsGuiThread();
// Runs GTK's loop and the calling thread's message queue together (posted messages go to
// their windows' procedures, window timers fire) until QZ_WM_QUIT arrives; returns its
// exit code. Only on the GUI thread; -1 elsewhere.
int32_t QzGuiRunLoop();
// Runs fn(data) on the GUI thread's loop, from any thread. False when no thread owns GTK
// or its loop has ended; fn then never runs and the caller keeps data.
bool QzGuiPost(void (*fn)(void*), void* data);

struct QzGuiWindow;
using QzHGUIWND = QzGuiWindow*;
using QzGuiPaintProc = void (*)(void* context, QzHDC dc);

// A hidden borderless top-level window of w x h at (x, y); paint draws its picture.
QzHGUIWND QzGuiCreateWindow(int32_t x, int32_t y, int32_t w, int32_t h, const char* title,
                            QzGuiPaintProc paint, void* context);
// Only the region's pixels belong to the window (input and output); null: the rectangle.
bool QzGuiSetWindowShape(QzHGUIWND window, QzHRGN region);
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
