#pragma once
// Inside the window layer only: what a window handle holds.
#include <gtk/gtk.h>

#include "platform/gui/QzPlatformGtk.h"

struct QzGuiWindow {
    GtkWidget* widget = nullptr;
    QzGuiPaintProc paint = nullptr;
    void* context = nullptr;
    int32_t width = 0;
    int32_t height = 0;
    QzHWND hwnd = nullptr;    // the procedure's window of a class window
    QzWndProc proc = nullptr; // and its class's procedure
    // A framed window (QzGuiMakeTextWindow): the window manager's frame, a text view inside.
    bool framed = false;
    GtkWidget* textView = nullptr;
    bool iconic = false;
    bool zoomed = false;
};

// A picture as GDK takes it (the caller unrefs); null for a null or unreadable bitmap.
GdkPixbuf* QzGuiPixbufFromBitmap(QzHBITMAP bitmap);

// True on the thread that owns GTK.
bool QzGuiOnGuiThread();

// The guard of every window call: true on the thread that owns GTK; false without GTK.
// Called from another thread while GTK runs, it aborts where assertions are on and is
// said once on standard error in the optimised build, then refuses.
bool QzGuiCallerOnGuiThread(const char* function);

// A key event as the window procedures see it: the virtual key (0 for none) and the
// modifiers (1 Shift, 2 Ctrl, 4 Alt).
uint32_t QzGuiKeyEventVirtualKey(const GdkEventKey* event);
uint32_t QzGuiKeyEventModifiers(const GdkEventKey* event);
