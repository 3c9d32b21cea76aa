#include "platform/gui/QzPlatformGtk.h"

#include <atomic>
#include <cairo.h>
#include <gtk/gtk.h>
#include <mutex>
#include <new>
#ifdef GDK_WINDOWING_X11
#include <gdk/gdkx.h>
#endif

#include "platform/gui/QzPlatformGtkWindow.h"
#include "platform/msg/QzPlatformMsg.h"

namespace
{

std::mutex g_lock;
uint32_t g_guiThread = 0; // the owner's platform/msg thread id
bool g_loopOpen = false;  // posts are accepted until the loop has ended

// Serves the thread's message queue from GLib's loop: ready while a message or a due
// timer waits, and waking on the queue's descriptor.
struct QueueSource {
    GSource source;
    gpointer tag;
    int32_t exitCode;
    GMainLoop* loop;
};

gboolean QueuePrepare(GSource*, gint* timeout)
{
    const int32_t ms = QzMsgQueueTimeoutMs();
    *timeout = ms;
    return ms == 0;
}

gboolean QueueCheck(GSource*)
{
    return QzMsgQueueTimeoutMs() == 0;
}

gboolean QueueDispatch(GSource* source, GSourceFunc, gpointer)
{
    auto* queue = reinterpret_cast<QueueSource*>(source);
    QzMsg msg;
    while (QzMsgPeekMessage(&msg, nullptr, 0, 0, QZ_PM_REMOVE)) {
        if (msg.message == QZ_WM_QUIT) {
            queue->exitCode = static_cast<int32_t>(msg.wParam);
            g_main_loop_quit(queue->loop);
            return G_SOURCE_REMOVE;
        }
        QzMsgDispatchMessage(&msg);
    }
    return G_SOURCE_CONTINUE;
}

GSourceFuncs g_queueFuncs = {QueuePrepare, QueueCheck, QueueDispatch, nullptr, nullptr, nullptr};

struct Posted {
    void (*fn)(void*);
    void* data;
};

gboolean RunPosted(gpointer p)
{
    auto* posted = static_cast<Posted*>(p);
    posted->fn(posted->data);
    delete posted;
    return G_SOURCE_REMOVE;
}

gboolean OnDraw(GtkWidget*, cairo_t* cr, gpointer p)
{
    auto* window = static_cast<QzGuiWindow*>(p);
    QzHDC dc = QzCreateMemoryDC(window->width, window->height);
    if (dc == nullptr)
        return TRUE;
    if (window->paint != nullptr)
        window->paint(window->context, dc);
    cairo_surface_t* surface = cairo_get_target(QzDCCairo(dc));
    cairo_surface_flush(surface);
    cairo_set_operator(cr, CAIRO_OPERATOR_SOURCE);
    cairo_set_source_surface(cr, surface, 0, 0);
    cairo_paint(cr);
    QzDeleteDC(dc);
    return TRUE;
}

} // namespace

bool QzGuiOnGuiThread()
{
    std::lock_guard<std::mutex> lock(g_lock);
    return g_guiThread != 0 && g_guiThread == QzMsgCurrentThreadId();
}

bool QzGuiInit()
{
    {
        std::lock_guard<std::mutex> lock(g_lock);
        if (g_guiThread != 0)
            return g_guiThread == QzMsgCurrentThreadId();
    }
    if (!QzMsgEnsureQueue() || !gtk_init_check(nullptr, nullptr))
        return false;
    // The GUI thread owns GLib's default context from now on, so work posted before its
    // loop runs waits for the loop instead of running on the poster's thread.
    g_main_context_acquire(g_main_context_default());
    std::lock_guard<std::mutex> lock(g_lock);
    g_guiThread = QzMsgCurrentThreadId();
    g_loopOpen = true;
    return true;
}

bool QzGuiIsGuiThread()
{
    return QzGuiOnGuiThread();
}

int32_t QzGuiRunLoop()
{
    if (!QzGuiOnGuiThread())
        return -1;
    GMainContext* context = g_main_context_default();
    g_main_context_acquire(context);
    GMainLoop* loop = g_main_loop_new(context, FALSE);
    auto* queue = reinterpret_cast<QueueSource*>(g_source_new(&g_queueFuncs, sizeof(QueueSource)));
    queue->exitCode = 0;
    queue->loop = loop;
    queue->tag = g_source_add_unix_fd(&queue->source, QzMsgQueueFd(), G_IO_IN);
    g_source_attach(&queue->source, context);
    g_main_loop_run(loop);
    const int32_t exitCode = queue->exitCode;
    g_source_destroy(&queue->source);
    g_source_unref(&queue->source);
    {
        std::lock_guard<std::mutex> lock(g_lock);
        g_loopOpen = false;
    }
    // Work posted before the loop closed still runs (and frees what it carries).
    while (g_main_context_iteration(context, FALSE)) {
    }
    g_main_loop_unref(loop);
    g_main_context_release(context);
    return exitCode;
}

bool QzGuiPost(void (*fn)(void*), void* data)
{
    if (fn == nullptr)
        return false;
    std::lock_guard<std::mutex> lock(g_lock);
    if (g_guiThread == 0 || !g_loopOpen)
        return false;
    auto* posted = new (std::nothrow) Posted{fn, data};
    if (posted == nullptr)
        return false;
    GSource* source = g_idle_source_new();
    g_source_set_callback(source, &RunPosted, posted, nullptr);
    g_source_attach(source, g_main_context_default());
    g_source_unref(source);
    return true;
}

QzHGUIWND QzGuiCreateWindow(int32_t x, int32_t y, int32_t w, int32_t h, const char* title,
                            QzGuiPaintProc paint, void* context)
{
    if (!QzGuiOnGuiThread() || w < 1 || h < 1)
        return nullptr;
    auto* window = new (std::nothrow) QzGuiWindow;
    if (window == nullptr)
        return nullptr;
    window->widget = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    window->paint = paint;
    window->context = context;
    window->width = w;
    window->height = h;
    GtkWindow* gtkWindow = GTK_WINDOW(window->widget);
    gtk_window_set_title(gtkWindow, title != nullptr ? title : "");
    gtk_window_set_decorated(gtkWindow, FALSE);
    gtk_window_set_resizable(gtkWindow, FALSE);
    gtk_widget_set_app_paintable(window->widget, TRUE);
    gtk_widget_set_size_request(window->widget, w, h);
    gtk_window_set_default_size(gtkWindow, w, h);
    gtk_window_move(gtkWindow, x, y);
    g_signal_connect(window->widget, "draw", G_CALLBACK(OnDraw), window);
    return window;
}

bool QzGuiSetWindowShape(QzHGUIWND window, QzHRGN region)
{
    if (window == nullptr || !QzGuiOnGuiThread())
        return false;
    auto* native = static_cast<cairo_region_t*>(QzRgnNative(region));
    gtk_widget_shape_combine_region(window->widget, native);
    gtk_widget_input_shape_combine_region(window->widget, native);
    return true;
}

void QzGuiShowWindow(QzHGUIWND window, bool show)
{
    if (window == nullptr || !QzGuiOnGuiThread())
        return;
    if (show)
        gtk_widget_show(window->widget);
    else
        gtk_widget_hide(window->widget);
}

void QzGuiMoveWindow(QzHGUIWND window, int32_t x, int32_t y, int32_t w, int32_t h)
{
    if (window == nullptr || !QzGuiOnGuiThread() || w < 1 || h < 1)
        return;
    window->width = w;
    window->height = h;
    gtk_widget_set_size_request(window->widget, w, h);
    gtk_window_resize(GTK_WINDOW(window->widget), w, h);
    gtk_window_move(GTK_WINDOW(window->widget), x, y);
}

void QzGuiInvalidate(QzHGUIWND window)
{
    if (window != nullptr && QzGuiOnGuiThread())
        gtk_widget_queue_draw(window->widget);
}

uint64_t QzGuiGetXid(QzHGUIWND window)
{
    if (window == nullptr || !QzGuiOnGuiThread())
        return 0;
    GdkWindow* gdkWindow = gtk_widget_get_window(window->widget);
#ifdef GDK_WINDOWING_X11
    if (gdkWindow != nullptr && GDK_IS_X11_WINDOW(gdkWindow))
        return gdk_x11_window_get_xid(gdkWindow);
#endif
    return 0;
}

void QzGuiDestroyWindow(QzHGUIWND window)
{
    if (window == nullptr || !QzGuiOnGuiThread())
        return;
    gtk_widget_destroy(window->widget);
    delete window;
}

struct QzCursor {
    GdkCursor* cursor = nullptr;
};

QzHCURSOR QzGuiLoadHandCursor()
{
    if (!QzGuiOnGuiThread())
        return nullptr;
    GdkCursor* cursor = gdk_cursor_new_from_name(gdk_display_get_default(), "pointer");
    if (cursor == nullptr)
        return nullptr;
    return new QzCursor{cursor};
}

void QzGuiFreeCursor(QzHCURSOR cursor)
{
    if (cursor == nullptr)
        return;
    g_object_unref(cursor->cursor);
    delete cursor;
}

void QzGuiSetCursor(QzHGUIWND window, QzHCURSOR cursor)
{
    if (window == nullptr || !QzGuiOnGuiThread())
        return;
    GdkWindow* gdkWindow = gtk_widget_get_window(window->widget);
    if (gdkWindow != nullptr)
        gdk_window_set_cursor(gdkWindow, cursor != nullptr ? cursor->cursor : nullptr);
}
