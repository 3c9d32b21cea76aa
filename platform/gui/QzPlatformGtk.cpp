#include "platform/gui/QzPlatformGtk.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>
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

// The owner's look before the loop waits (GUI thread only).
void (*g_beforeWait)(void*) = nullptr;
void* g_beforeWaitContext = nullptr;

gboolean QueuePrepare(GSource*, gint* timeout)
{
    if (g_beforeWait != nullptr)
        g_beforeWait(g_beforeWaitContext);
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

#ifdef GDK_WINDOWING_X11
// GTK gives its windows the toolkit's own visual (one chosen for GL), not the screen's:
// without a compositing manager (Xvfb, a plain window manager) a framed window drawn by
// GTK's own widgets stayed black until a resize drew it again. It takes the screen's own
// visual, before it is shown.
void UseTheScreensVisual(GtkWidget* widget)
{
    GdkScreen* screen = gtk_widget_get_screen(widget);
    if (!GDK_IS_X11_SCREEN(screen) || gdk_screen_is_composited(screen))
        return;
    Display* display = GDK_SCREEN_XDISPLAY(screen);
    const VisualID id = XVisualIDFromVisual(DefaultVisual(display, gdk_x11_screen_get_screen_number(screen)));
    GdkVisual* plain = gdk_x11_screen_lookup_visual(screen, id);
    if (plain == nullptr || gtk_widget_get_visual(widget) == plain)
        return;
    if (gtk_widget_get_realized(widget))
        gtk_widget_unrealize(widget);
    gtk_widget_set_visual(widget, plain);
}
#endif

gboolean OnDraw(GtkWidget* widget, cairo_t* cr, gpointer p)
{
    auto* window = static_cast<QzGuiWindow*>(p);
    // A framed window is drawn by GTK with its children.
    if (window->framed)
        return FALSE;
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
    // An entry placed over the picture draws on top of it.
    if (GTK_IS_BIN(widget)) {
        GtkWidget* child = gtk_bin_get_child(GTK_BIN(widget));
        if (child != nullptr)
            gtk_container_propagate_draw(GTK_CONTAINER(widget), child, cr);
    }
    return TRUE;
}

} // namespace

bool QzGuiOnGuiThread()
{
    std::lock_guard<std::mutex> lock(g_lock);
    return g_guiThread != 0 && g_guiThread == QzMsgCurrentThreadId();
}

bool QzGuiCallerOnGuiThread(const char* function)
{
    uint32_t owner = 0;
    {
        std::lock_guard<std::mutex> lock(g_lock);
        owner = g_guiThread;
    }
    if (owner == QzMsgCurrentThreadId())
        return owner != 0;
    // Without GTK (headless) every window call is quietly nothing; with GTK running
    // elsewhere the caller broke the one-thread rule.
    if (owner == 0)
        return false;
#ifndef NDEBUG
    std::fprintf(stderr, "wembrel: %s called off the GUI thread\n", function);
    std::abort();
#else
    static std::atomic<bool> said{false};
    if (!said.exchange(true))
        std::fprintf(stderr, "wembrel: %s called off the GUI thread; later such calls are not said\n",
                     function);
    return false;
#endif
}

bool QzGuiDisplayAvailable()
{
    // GDK_BACKEND is a comma-separated list of back-ends; unset, empty or "*" means any.
    const char* backend = getenv("GDK_BACKEND");
    const std::string list = backend != nullptr ? "," + std::string(backend) + "," : ",*,";
    const bool any = list == ",," || list.find(",*,") != std::string::npos;
    const bool x11 = any || list.find(",x11,") != std::string::npos;
    const bool wayland = any || list.find(",wayland,") != std::string::npos;
#ifdef GDK_WINDOWING_X11
    if (x11) {
        // Our own short connection: GDK opens its own on the GUI thread.
        if (Display* display = XOpenDisplay(nullptr)) {
            XCloseDisplay(display);
            return true;
        }
    }
#endif
    if (!wayland)
        return false;
    // The compositor's socket, where the Wayland client library looks for it.
    const char* name = getenv("WAYLAND_DISPLAY");
    if (name == nullptr || name[0] == '\0')
        name = "wayland-0";
    const char* runtime = getenv("XDG_RUNTIME_DIR");
    const std::string path = name[0] == '/'       ? std::string(name)
                             : runtime != nullptr ? std::string(runtime) + "/" + name
                                                  : std::string();
    return !path.empty() && g_file_test(path.c_str(), G_FILE_TEST_EXISTS);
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
#ifdef GDK_WINDOWING_X11
    // GDK ends the program on an X error that no trap covers, and another client can
    // cause one: a tray host that quits takes the icon's window down with its own, and
    // GDK's next request on that window fails. One trap under all others, never popped,
    // keeps the phone running; the traps GDK and GTK push for their own calls still get
    // their errors.
    GdkDisplay* display = gdk_display_get_default();
    if (GDK_IS_X11_DISPLAY(display))
        gdk_x11_display_error_trap_push(display);
#endif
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
    if (!QzGuiCallerOnGuiThread(__func__))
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

void QzGuiSetBeforeWaitHook(void (*hook)(void*), void* context)
{
    if (!QzGuiCallerOnGuiThread(__func__))
        return;
    g_beforeWait = hook;
    g_beforeWaitContext = context;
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
    if (!QzGuiCallerOnGuiThread(__func__) || w < 1 || h < 1)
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
    if (window == nullptr || !QzGuiCallerOnGuiThread(__func__))
        return false;
    auto* native = static_cast<cairo_region_t*>(QzRgnNative(region));
    gtk_widget_shape_combine_region(window->widget, native);
    gtk_widget_input_shape_combine_region(window->widget, native);
    return true;
}

void QzGuiShowWindow(QzHGUIWND window, bool show)
{
    if (window == nullptr || !QzGuiCallerOnGuiThread(__func__))
        return;
    if (show) {
        // Shown means on the screen: a minimised window comes back from the task bar (GDK
        // would otherwise map a window it last saw minimised as minimised again).
        gtk_window_deiconify(GTK_WINDOW(window->widget));
        gtk_widget_show(window->widget);
    } else {
        gtk_widget_hide(window->widget);
    }
}

void QzGuiMoveWindow(QzHGUIWND window, int32_t x, int32_t y, int32_t w, int32_t h)
{
    if (window == nullptr || !QzGuiCallerOnGuiThread(__func__) || w < 1 || h < 1)
        return;
    window->width = w;
    window->height = h;
    // A framed window's size is the user's to change: no least size is set.
    if (!window->framed)
        gtk_widget_set_size_request(window->widget, w, h);
    gtk_window_resize(GTK_WINDOW(window->widget), w, h);
    gtk_window_move(GTK_WINDOW(window->widget), x, y);
}

void QzGuiInvalidate(QzHGUIWND window)
{
    if (window != nullptr && QzGuiCallerOnGuiThread(__func__))
        gtk_widget_queue_draw(window->widget);
}

uint64_t QzGuiGetXid(QzHGUIWND window)
{
    if (window == nullptr || !QzGuiCallerOnGuiThread(__func__))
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
    if (window == nullptr || !QzGuiCallerOnGuiThread(__func__))
        return;
    gtk_widget_destroy(window->widget);
    delete window;
}

struct QzCursor {
    GdkCursor* cursor = nullptr;
};

QzHCURSOR QzGuiLoadHandCursor()
{
    if (!QzGuiCallerOnGuiThread(__func__))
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
    if (window == nullptr || !QzGuiCallerOnGuiThread(__func__))
        return;
    GdkWindow* gdkWindow = gtk_widget_get_window(window->widget);
    if (gdkWindow != nullptr)
        gdk_window_set_cursor(gdkWindow, cursor != nullptr ? cursor->cursor : nullptr);
}

// ---- Windows with a procedure -----------------------------------------------------

namespace
{

struct ClassEntry {
    uint16_t atom;
    QzWndProc proc;
    uint32_t styles;
    GdkPixbuf* icon;
    GdkPixbuf* smallIcon;
};

// Only the GUI thread touches the classes and the bindings.
std::map<std::string, ClassEntry>& Classes()
{
    static std::map<std::string, ClassEntry> classes;
    return classes;
}
std::map<QzHWND, QzGuiWindow*>& Bindings()
{
    static std::map<QzHWND, QzGuiWindow*> bindings;
    return bindings;
}
uint16_t g_nextAtom = 0xC000;
QzGuiWindow* g_creating = nullptr; // the class window whose procedure is being created

std::string ClassKey(const char* name)
{
    std::string key = name;
    for (char& c : key)
        c = static_cast<char>(g_ascii_tolower(c));
    return key;
}

void PaintThroughProc(void* context, QzHDC dc)
{
    auto* window = static_cast<QzGuiWindow*>(context);
    if (QzMsgIsWindow(window->hwnd))
        QzMsgSendMessage(window->hwnd, QZ_WM_PAINT, reinterpret_cast<uintptr_t>(dc), 0);
}

intptr_t Modifiers(guint state)
{
    return ((state & GDK_SHIFT_MASK) != 0 ? 1 : 0) | ((state & GDK_CONTROL_MASK) != 0 ? 2 : 0) |
           ((state & GDK_MOD1_MASK) != 0 ? 4 : 0);
}

// GDK's key to the design's virtual key; 0 for keys it has no name for. The only table
// that knows both: key events and the key poll go through it.
uint32_t VirtualKey(guint keyval)
{
    if (keyval >= GDK_KEY_F1 && keyval <= GDK_KEY_F24)
        return 0x70 + (keyval - GDK_KEY_F1);
    if (keyval >= GDK_KEY_a && keyval <= GDK_KEY_z)
        return 'A' + (keyval - GDK_KEY_a);
    if ((keyval >= GDK_KEY_A && keyval <= GDK_KEY_Z) || (keyval >= GDK_KEY_0 && keyval <= GDK_KEY_9))
        return keyval;
    if (keyval >= GDK_KEY_KP_0 && keyval <= GDK_KEY_KP_9)
        return 0x60 + (keyval - GDK_KEY_KP_0);
    switch (keyval) {
    case GDK_KEY_BackSpace:
        return 0x08;
    case GDK_KEY_Tab:
    case GDK_KEY_ISO_Left_Tab:
        return 0x09;
    case GDK_KEY_KP_Begin:
    case GDK_KEY_Clear:
        return 0x0C;
    case GDK_KEY_Return:
    case GDK_KEY_KP_Enter:
        return 0x0D;
    case GDK_KEY_Shift_L:
    case GDK_KEY_Shift_R:
        return 0x10;
    case GDK_KEY_Control_L:
    case GDK_KEY_Control_R:
        return 0x11;
    case GDK_KEY_Alt_L:
    case GDK_KEY_Alt_R:
        return 0x12;
    case GDK_KEY_Pause:
        return 0x13;
    case GDK_KEY_Caps_Lock:
        return 0x14;
    case GDK_KEY_Escape:
        return 0x1B;
    case GDK_KEY_space:
    case GDK_KEY_KP_Space:
        return 0x20;
    case GDK_KEY_Page_Up:
    case GDK_KEY_KP_Page_Up:
        return 0x21;
    case GDK_KEY_Page_Down:
    case GDK_KEY_KP_Page_Down:
        return 0x22;
    case GDK_KEY_End:
    case GDK_KEY_KP_End:
        return 0x23;
    case GDK_KEY_Home:
    case GDK_KEY_KP_Home:
        return 0x24;
    case GDK_KEY_Left:
    case GDK_KEY_KP_Left:
        return 0x25;
    case GDK_KEY_Up:
    case GDK_KEY_KP_Up:
        return 0x26;
    case GDK_KEY_Right:
    case GDK_KEY_KP_Right:
        return 0x27;
    case GDK_KEY_Down:
    case GDK_KEY_KP_Down:
        return 0x28;
    case GDK_KEY_Print:
        return 0x2C;
    case GDK_KEY_Insert:
    case GDK_KEY_KP_Insert:
        return 0x2D;
    case GDK_KEY_Delete:
    case GDK_KEY_KP_Delete:
        return 0x2E;
    case GDK_KEY_Super_L:
        return 0x5B;
    case GDK_KEY_Super_R:
        return 0x5C;
    case GDK_KEY_Menu:
        return 0x5D;
    case GDK_KEY_KP_Multiply:
        return 0x6A;
    case GDK_KEY_KP_Add:
        return 0x6B;
    case GDK_KEY_KP_Separator:
        return 0x6C;
    case GDK_KEY_KP_Subtract:
        return 0x6D;
    case GDK_KEY_KP_Decimal:
        return 0x6E;
    case GDK_KEY_KP_Divide:
        return 0x6F;
    case GDK_KEY_Num_Lock:
        return 0x90;
    case GDK_KEY_Scroll_Lock:
        return 0x91;
    // The punctuation keys, by what they carry on a US keyboard.
    case GDK_KEY_semicolon:
        return 0xBA;
    case GDK_KEY_equal:
        return 0xBB;
    case GDK_KEY_comma:
        return 0xBC;
    case GDK_KEY_minus:
        return 0xBD;
    case GDK_KEY_period:
        return 0xBE;
    case GDK_KEY_slash:
        return 0xBF;
    case GDK_KEY_grave:
        return 0xC0;
    case GDK_KEY_bracketleft:
        return 0xDB;
    case GDK_KEY_backslash:
        return 0xDC;
    case GDK_KEY_bracketright:
        return 0xDD;
    case GDK_KEY_apostrophe:
        return 0xDE;
    default:
        return 0;
    }
}

// A virtual key names the physical key, whatever Shift makes of it: Shift+1 ("!") is key
// '1' with Shift. Keys whose own symbol has no name fall back to the key's first symbol.
uint32_t EventVirtualKey(const GdkEventKey* event)
{
    const uint32_t key = VirtualKey(event->keyval);
    if (key != 0)
        return key;
    guint plain = 0;
    GdkKeymap* keymap = gdk_keymap_get_for_display(gdk_window_get_display(event->window));
    if (gdk_keymap_translate_keyboard_state(keymap, event->hardware_keycode, static_cast<GdkModifierType>(0),
                                            event->group, &plain, nullptr, nullptr, nullptr))
        return VirtualKey(plain);
    return 0;
}

// The character a key types. Ctrl with a letter types its control character (as do
// Ctrl with @ [ ] ^ _ and the backslash), Ctrl with anything else and Alt type none:
// Ctrl+V is a paste, never a 'v' in the dial string.
gunichar TypedCharacter(const GdkEventKey* event)
{
    const gunichar character = gdk_keyval_to_unicode(event->keyval);
    if ((event->state & GDK_MOD1_MASK) != 0)
        return 0;
    if ((event->state & GDK_CONTROL_MASK) == 0)
        return character;
    const gunichar upper = character >= 'a' && character <= 'z' ? character - 'a' + 'A' : character;
    return upper >= '@' && upper <= '_' ? upper - '@' : 0;
}

gboolean OnButton(GtkWidget*, GdkEventButton* event, gpointer p)
{
    QzHWND hwnd = static_cast<QzGuiWindow*>(p)->hwnd;
    const intptr_t point = QzMakePointParam(static_cast<int32_t>(event->x), static_cast<int32_t>(event->y));
    uint32_t message = 0;
    if (event->button == 1)
        message = event->type == GDK_BUTTON_PRESS     ? QZ_WM_LBUTTONDOWN
                  : event->type == GDK_2BUTTON_PRESS  ? QZ_WM_LBUTTONDBLCLK
                  : event->type == GDK_BUTTON_RELEASE ? QZ_WM_LBUTTONUP
                                                      : 0;
    else if (event->button == 3)
        message = event->type == GDK_BUTTON_PRESS     ? QZ_WM_RBUTTONDOWN
                  : event->type == GDK_BUTTON_RELEASE ? QZ_WM_RBUTTONUP
                                                      : 0;
    if (message != 0 && QzMsgIsWindow(hwnd))
        QzMsgSendMessage(hwnd, message, 0, point);
    return TRUE;
}

gboolean OnMotion(GtkWidget*, GdkEventMotion* event, gpointer p)
{
    QzHWND hwnd = static_cast<QzGuiWindow*>(p)->hwnd;
    if (QzMsgIsWindow(hwnd))
        QzMsgSendMessage(hwnd, QZ_WM_MOUSEMOVE, 0,
                         QzMakePointParam(static_cast<int32_t>(event->x), static_cast<int32_t>(event->y)));
    return TRUE;
}

gboolean OnScroll(GtkWidget*, GdkEventScroll* event, gpointer p)
{
    QzHWND hwnd = static_cast<QzGuiWindow*>(p)->hwnd;
    const intptr_t delta = event->direction == GDK_SCROLL_UP     ? 120
                           : event->direction == GDK_SCROLL_DOWN ? -120
                                                                 : 0;
    if (delta != 0 && QzMsgIsWindow(hwnd))
        QzMsgSendMessage(hwnd, QZ_WM_MOUSEWHEEL, static_cast<uintptr_t>(delta),
                         QzMakePointParam(static_cast<int32_t>(event->x), static_cast<int32_t>(event->y)));
    return TRUE;
}

gboolean OnKey(GtkWidget* widget, GdkEventKey* event, gpointer p)
{
    QzHWND hwnd = static_cast<QzGuiWindow*>(p)->hwnd;
    if (!QzMsgIsWindow(hwnd))
        return TRUE;
    // Keys typed into a shown entry go to the entry (its key procedure sees them first).
    GtkWidget* focus = gtk_window_get_focus(GTK_WINDOW(widget));
    if (focus != nullptr && GTK_IS_ENTRY(focus) && gtk_widget_get_visible(focus))
        return FALSE;
    const bool down = event->type == GDK_KEY_PRESS;
    const uint32_t key = EventVirtualKey(event);
    if (key != 0)
        QzMsgSendMessage(hwnd, down ? QZ_WM_KEYDOWN : QZ_WM_KEYUP, key, Modifiers(event->state));
    const gunichar character = TypedCharacter(event);
    if (down && character != 0 && QzMsgIsWindow(hwnd))
        QzMsgSendMessage(hwnd, QZ_WM_CHAR, character, Modifiers(event->state));
    // A framed window's view goes on with the key (moving, selecting, copying).
    return static_cast<QzGuiWindow*>(p)->framed ? FALSE : TRUE;
}

gboolean OnDelete(GtkWidget*, GdkEvent*, gpointer p)
{
    // The procedure decides; a window it lets go takes its screen part along.
    QzHWND hwnd = static_cast<QzGuiWindow*>(p)->hwnd;
    if (QzMsgIsWindow(hwnd))
        QzMsgSendMessage(hwnd, QZ_WM_CLOSE, 0, 0);
    return TRUE;
}

// Whether the keyboard, when a window of ours lost it last, went to another window of
// ours: where the next one to take it got it from (GUI thread only).
bool g_focusStayedOurs = false;

// Whether the window that has the keyboard now is one of this program's: GDK knows every
// window it made (a toplevel's own focus window included).
bool FocusIsOurs(GtkWidget* widget)
{
#ifdef GDK_WINDOWING_X11
    GdkDisplay* display = gtk_widget_get_display(widget);
    if (!GDK_IS_X11_DISPLAY(display))
        return false;
    ::Window focus = None;
    int revert = 0;
    XGetInputFocus(gdk_x11_display_get_xdisplay(display), &focus, &revert);
    return focus != None && focus != PointerRoot &&
           gdk_x11_window_lookup_for_display(display, focus) != nullptr;
#else
    (void)widget;
    return false;
#endif
}

gboolean OnFocus(GtkWidget* widget, GdkEventFocus* event, gpointer p)
{
    auto* window = static_cast<QzGuiWindow*>(p);
    QzHWND hwnd = window->hwnd;
    // The window losing the keyboard asks where it went; the one taking it hears that.
    if (event->in == FALSE)
        g_focusStayedOurs = FocusIsOurs(widget);
    const uintptr_t state =
        (event->in != FALSE ? QZ_WA_ACTIVE : QZ_WA_INACTIVE) | (window->iconic ? QZ_WA_MINIMIZED : 0);
    if (QzMsgIsWindow(hwnd))
        QzMsgSendMessage(hwnd, QZ_WM_ACTIVATE, state, g_focusStayedOurs ? 1 : 0);
    if (QzMsgIsWindow(hwnd))
        QzMsgSendMessage(hwnd, event->in != FALSE ? QZ_WM_SETFOCUS : QZ_WM_KILLFOCUS, 0, 0);
    return FALSE;
}

gboolean OnWindowState(GtkWidget*, GdkEventWindowState* event, gpointer p)
{
    auto* window = static_cast<QzGuiWindow*>(p);
    window->iconic = (event->new_window_state & GDK_WINDOW_STATE_ICONIFIED) != 0;
    window->zoomed = (event->new_window_state & GDK_WINDOW_STATE_MAXIMIZED) != 0;
    // Only a change the procedure has a word for: the focus and the stacking change the
    // state too.
    if ((event->changed_mask & (GDK_WINDOW_STATE_ICONIFIED | GDK_WINDOW_STATE_MAXIMIZED)) == 0 ||
        !QzMsgIsWindow(window->hwnd))
        return FALSE;
    const uintptr_t kind = window->iconic   ? QZ_SIZE_MINIMIZED
                           : window->zoomed ? QZ_SIZE_MAXIMIZED
                                            : QZ_SIZE_RESTORED;
    QzMsgSendMessage(window->hwnd, QZ_WM_SIZE, kind, QzMakePointParam(window->width, window->height));
    return FALSE;
}

// Every class window's messages pass here first: the first one binds the window being
// made, and the screen part goes with the procedure's window.
intptr_t ClassWindowProc(QzHWND hwnd, uint32_t message, uintptr_t wParam, intptr_t lParam)
{
    QzGuiWindow* window = nullptr;
    auto it = Bindings().find(hwnd);
    if (it != Bindings().end()) {
        window = it->second;
    } else if (g_creating != nullptr && g_creating->hwnd == nullptr) {
        window = g_creating;
        window->hwnd = hwnd;
        Bindings()[hwnd] = window;
    }
    if (window == nullptr)
        return QzMsgDefWindowProc(hwnd, message, wParam, lParam);
    const intptr_t result = window->proc(hwnd, message, wParam, lParam);
    if (message == QZ_WM_DESTROY) {
        Bindings().erase(hwnd);
        QzGuiDestroyWindow(window);
    }
    return result;
}

} // namespace

uint32_t QzGuiKeyEventVirtualKey(const GdkEventKey* event)
{
    return EventVirtualKey(event);
}

uint32_t QzGuiKeyEventModifiers(const GdkEventKey* event)
{
    return static_cast<uint32_t>(Modifiers(event->state));
}

uint16_t QzGuiRegisterClass(const QzGuiClass& windowClass)
{
    if (windowClass.name == nullptr || windowClass.name[0] == '\0' || windowClass.proc == nullptr ||
        !QzGuiCallerOnGuiThread(__func__))
        return 0;
    const std::string key = ClassKey(windowClass.name);
    if (Classes().count(key) != 0 || g_nextAtom == 0xFFFF)
        return 0;
    ClassEntry entry{g_nextAtom++, windowClass.proc, windowClass.styles,
                     QzGuiPixbufFromBitmap(windowClass.icon), QzGuiPixbufFromBitmap(windowClass.smallIcon)};
    Classes().emplace(key, entry);
    return entry.atom;
}

bool QzGuiUnregisterClass(const char* name)
{
    if (name == nullptr || !QzGuiCallerOnGuiThread(__func__))
        return false;
    auto it = Classes().find(ClassKey(name));
    if (it == Classes().end())
        return false;
    for (GdkPixbuf* pixbuf : {it->second.icon, it->second.smallIcon})
        if (pixbuf != nullptr)
            g_object_unref(pixbuf);
    Classes().erase(it);
    return true;
}

bool QzGuiIsClassRegistered(const char* name)
{
    return name != nullptr && QzGuiCallerOnGuiThread(__func__) && Classes().count(ClassKey(name)) != 0;
}

QzHWND QzGuiCreateClassWindow(const char* className, uint32_t exStyle, const char* title, int32_t x,
                              int32_t y, int32_t w, int32_t h, void* createParam)
{
    if (className == nullptr || !QzGuiCallerOnGuiThread(__func__))
        return nullptr;
    auto it = Classes().find(ClassKey(className));
    if (it == Classes().end())
        return nullptr;
    const ClassEntry entry = it->second;
    QzGuiWindow* window = QzGuiCreateWindow(x, y, w, h, title, &PaintThroughProc, nullptr);
    if (window == nullptr)
        return nullptr;
    window->context = window;
    GtkWindow* gtkWindow = GTK_WINDOW(window->widget);
    if (entry.icon != nullptr || entry.smallIcon != nullptr) {
        GList* icons = nullptr;
        for (GdkPixbuf* pixbuf : {entry.icon, entry.smallIcon})
            if (pixbuf != nullptr)
                icons = g_list_append(icons, pixbuf);
        gtk_window_set_icon_list(gtkWindow, icons);
        g_list_free(icons);
    }
    gtk_window_set_keep_above(gtkWindow, (exStyle & QZ_WS_EX_TOPMOST) != 0);
    gtk_window_set_skip_taskbar_hint(gtkWindow, (exStyle & QZ_WS_EX_APPWINDOW) == 0);
    gtk_widget_add_events(window->widget, GDK_BUTTON_PRESS_MASK | GDK_BUTTON_RELEASE_MASK |
                                              GDK_POINTER_MOTION_MASK | GDK_SCROLL_MASK | GDK_KEY_PRESS_MASK |
                                              GDK_KEY_RELEASE_MASK | GDK_FOCUS_CHANGE_MASK);
    g_signal_connect(window->widget, "focus-in-event", G_CALLBACK(OnFocus), window);
    g_signal_connect(window->widget, "focus-out-event", G_CALLBACK(OnFocus), window);
    g_signal_connect(window->widget, "window-state-event", G_CALLBACK(OnWindowState), window);
    g_signal_connect(window->widget, "button-press-event", G_CALLBACK(OnButton), window);
    g_signal_connect(window->widget, "button-release-event", G_CALLBACK(OnButton), window);
    g_signal_connect(window->widget, "motion-notify-event", G_CALLBACK(OnMotion), window);
    g_signal_connect(window->widget, "scroll-event", G_CALLBACK(OnScroll), window);
    g_signal_connect(window->widget, "key-press-event", G_CALLBACK(OnKey), window);
    g_signal_connect(window->widget, "key-release-event", G_CALLBACK(OnKey), window);
    g_signal_connect(window->widget, "delete-event", G_CALLBACK(OnDelete), window);
    window->proc = entry.proc;
    QzGuiWindow* outer = g_creating;
    g_creating = window;
    QzHWND hwnd = QzMsgCreateWindow(className, &ClassWindowProc, createParam);
    g_creating = outer;
    if (hwnd == nullptr) {
        if (window->hwnd != nullptr)
            Bindings().erase(window->hwnd);
        QzGuiDestroyWindow(window);
        return nullptr;
    }
    return hwnd;
}

QzHGUIWND QzGuiFromHwnd(QzHWND window)
{
    if (window == nullptr || !QzGuiCallerOnGuiThread(__func__))
        return nullptr;
    auto it = Bindings().find(window);
    return it != Bindings().end() ? it->second : nullptr;
}

bool QzGuiDestroyClassWindow(QzHWND window)
{
    return QzGuiFromHwnd(window) != nullptr && QzMsgDestroyWindow(window);
}

uint32_t QzGuiGetWindowTextLength(QzHWND window)
{
    QzHGUIWND gui = QzGuiFromHwnd(window);
    const char* title = gui != nullptr ? gtk_window_get_title(GTK_WINDOW(gui->widget)) : nullptr;
    return title != nullptr ? static_cast<uint32_t>(strlen(title)) : 0;
}

uint32_t QzGuiGetWindowText(QzHWND window, char* out, uint32_t size)
{
    if (out == nullptr || size == 0)
        return 0;
    out[0] = '\0';
    QzHGUIWND gui = QzGuiFromHwnd(window);
    const char* title = gui != nullptr ? gtk_window_get_title(GTK_WINDOW(gui->widget)) : nullptr;
    if (title == nullptr)
        return 0;
    const uint32_t n = std::min<uint32_t>(static_cast<uint32_t>(strlen(title)), size - 1);
    memcpy(out, title, n);
    out[n] = '\0';
    return n;
}

#ifdef GDK_WINDOWING_X11
namespace
{

// The key codes that type a virtual key, found once per key and key map (the poll runs
// every tick while push-to-talk is on): GUI thread only.
struct TKeyCodes {
    GdkKeymap* keymap = nullptr;
    uint32_t virtualKey = 0;
    bool valid = false;
    std::vector<guint> codes;
} g_polledKey;

void OnKeysChanged(GdkKeymap*, gpointer)
{
    g_polledKey.valid = false;
}

const std::vector<guint>& KeyCodesOf(GdkKeymap* keymap, uint32_t virtualKey)
{
    if (g_polledKey.keymap != keymap) {
        g_signal_connect(keymap, "keys-changed", G_CALLBACK(OnKeysChanged), nullptr);
        g_polledKey.keymap = keymap;
        g_polledKey.valid = false;
    }
    if (g_polledKey.valid && g_polledKey.virtualKey == virtualKey)
        return g_polledKey.codes;
    g_polledKey.codes.clear();
    for (guint code = 8; code < 256; ++code) {
        guint* keyvals = nullptr;
        gint count = 0;
        if (!gdk_keymap_get_entries_for_keycode(keymap, code, nullptr, &keyvals, &count))
            continue;
        bool match = false;
        for (gint i = 0; i < count && !match; ++i)
            match = VirtualKey(keyvals[i]) == virtualKey;
        g_free(keyvals);
        if (match)
            g_polledKey.codes.push_back(code);
    }
    g_polledKey.virtualKey = virtualKey;
    g_polledKey.valid = true;
    return g_polledKey.codes;
}

} // namespace
#endif

bool QzGuiAsyncKeyDown(uint32_t virtualKey)
{
    if (virtualKey == 0 || !QzGuiCallerOnGuiThread(__func__))
        return false;
#ifdef GDK_WINDOWING_X11
    GdkDisplay* display = gdk_display_get_default();
    if (display == nullptr || !GDK_IS_X11_DISPLAY(display))
        return false;
    // The server's map of the keys held down, whichever window has the focus; a key is
    // down when one of its codes types the virtual key.
    char held[32] = {};
    XQueryKeymap(gdk_x11_display_get_xdisplay(display), held);
    for (const guint code : KeyCodesOf(gdk_keymap_get_for_display(display), virtualKey))
        if ((held[code / 8] & (1 << (code % 8))) != 0)
            return true;
#endif
    return false;
}

// ---- A framed window with a text view ---------------------------------------------

namespace
{

gboolean OnConfigure(GtkWidget* widget, GdkEventConfigure* event, gpointer p)
{
    auto* window = static_cast<QzGuiWindow*>(p);
    QzHWND hwnd = window->hwnd;
    gint x = event->x;
    gint y = event->y;
    gtk_window_get_position(GTK_WINDOW(widget), &x, &y);
    window->width = event->width;
    window->height = event->height;
    if (QzMsgIsWindow(hwnd))
        QzMsgSendMessage(hwnd, QZ_WM_MOVE, 0, QzMakePointParam(x, y));
    if (QzMsgIsWindow(hwnd))
        QzMsgSendMessage(hwnd, QZ_WM_SIZE,
                         window->iconic   ? QZ_SIZE_MINIMIZED
                         : window->zoomed ? QZ_SIZE_MAXIMIZED
                                          : QZ_SIZE_RESTORED,
                         QzMakePointParam(event->width, event->height));
    return FALSE;
}

} // namespace

bool QzGuiMakeTextWindow(QzHWND hwnd, QzHFONT font)
{
    QzHGUIWND window = QzGuiFromHwnd(hwnd);
    if (window == nullptr || window->framed)
        return false;
    GtkWindow* gtkWindow = GTK_WINDOW(window->widget);
    window->framed = true;
#ifdef GDK_WINDOWING_X11
    UseTheScreensVisual(window->widget);
#endif
    gtk_widget_set_app_paintable(window->widget, FALSE);
    gtk_widget_set_size_request(window->widget, -1, -1);
    gtk_window_set_decorated(gtkWindow, TRUE);
    gtk_window_set_resizable(gtkWindow, TRUE);
    gtk_window_set_default_size(gtkWindow, window->width, window->height);
    gtk_window_resize(gtkWindow, window->width, window->height);
    gtk_widget_add_events(window->widget, GDK_STRUCTURE_MASK);
    g_signal_connect(window->widget, "configure-event", G_CALLBACK(OnConfigure), window);

    GtkWidget* scroller = gtk_scrolled_window_new(nullptr, nullptr);
    gtk_scrolled_window_set_policy(GTK_SCROLLED_WINDOW(scroller), GTK_POLICY_ALWAYS, GTK_POLICY_ALWAYS);
    gtk_scrolled_window_set_shadow_type(GTK_SCROLLED_WINDOW(scroller), GTK_SHADOW_IN);
    GtkWidget* view = gtk_text_view_new();
    gtk_text_view_set_editable(GTK_TEXT_VIEW(view), FALSE);
    gtk_text_view_set_wrap_mode(GTK_TEXT_VIEW(view), GTK_WRAP_NONE);
    gtk_text_view_set_monospace(GTK_TEXT_VIEW(view), TRUE);
    GtkTextBuffer* buffer = gtk_text_view_get_buffer(GTK_TEXT_VIEW(view));
    auto* description = static_cast<PangoFontDescription*>(QzFontNative(font));
    if (description != nullptr)
        gtk_text_buffer_create_tag(buffer, "font", "font-desc", description, nullptr);
    else
        gtk_text_buffer_create_tag(buffer, "font", nullptr);
    gtk_container_add(GTK_CONTAINER(scroller), view);
    gtk_container_add(GTK_CONTAINER(window->widget), scroller);
    gtk_widget_show_all(scroller);
    // Keys not taken by the procedure (selecting, copying) reach the text.
    gtk_widget_grab_focus(view);
    window->textView = view;
    return true;
}

bool QzGuiSetTextWindowText(QzHWND hwnd, const char* text, bool scrollToEnd)
{
    QzHGUIWND window = QzGuiFromHwnd(hwnd);
    if (window == nullptr || window->textView == nullptr || text == nullptr)
        return false;
    GtkTextView* view = GTK_TEXT_VIEW(window->textView);
    GtkTextBuffer* buffer = gtk_text_view_get_buffer(view);
    // A trace holds what peers sent: bytes that are no UTF-8 must not stop the text.
    gchar* valid = g_utf8_make_valid(text, -1);
    gtk_text_buffer_set_text(buffer, "", 0);
    GtkTextIter end;
    gtk_text_buffer_get_end_iter(buffer, &end);
    gtk_text_buffer_insert_with_tags_by_name(buffer, &end, valid, -1, "font", nullptr);
    g_free(valid);
    if (scrollToEnd) {
        gtk_text_buffer_get_end_iter(buffer, &end);
        GtkTextMark* mark = gtk_text_buffer_create_mark(buffer, nullptr, &end, FALSE);
        gtk_text_view_scroll_to_mark(view, mark, 0.0, TRUE, 0.0, 1.0);
        gtk_text_buffer_delete_mark(buffer, mark);
    }
    return true;
}

bool QzGuiGetTextWindowText(QzHWND hwnd, std::string* text)
{
    QzHGUIWND window = QzGuiFromHwnd(hwnd);
    if (window == nullptr || window->textView == nullptr || text == nullptr)
        return false;
    GtkTextBuffer* buffer = gtk_text_view_get_buffer(GTK_TEXT_VIEW(window->textView));
    GtkTextIter start;
    GtkTextIter end;
    gtk_text_buffer_get_bounds(buffer, &start, &end);
    gchar* all = gtk_text_buffer_get_text(buffer, &start, &end, FALSE);
    text->assign(all != nullptr ? all : "");
    g_free(all);
    return true;
}

bool QzGuiGetWindowPlacement(QzHGUIWND window, int32_t* x, int32_t* y, int32_t* w, int32_t* h)
{
    if (window == nullptr || !QzGuiCallerOnGuiThread(__func__) || !gtk_widget_get_realized(window->widget))
        return false;
    gint px = 0;
    gint py = 0;
    gint pw = 0;
    gint ph = 0;
    gtk_window_get_position(GTK_WINDOW(window->widget), &px, &py);
    gtk_window_get_size(GTK_WINDOW(window->widget), &pw, &ph);
    *x = px;
    *y = py;
    *w = pw;
    *h = ph;
    return true;
}

bool QzGuiIsIconic(QzHGUIWND window)
{
    return window != nullptr && window->iconic;
}

bool QzGuiIsShown(QzHGUIWND window)
{
    if (window == nullptr || !QzGuiCallerOnGuiThread(__func__) || !gtk_widget_get_visible(window->widget))
        return false;
    // As the window manager last said.
    GdkWindow* gdkWindow = gtk_widget_get_window(window->widget);
    return gdkWindow != nullptr &&
           (gdk_window_get_state(gdkWindow) & (GDK_WINDOW_STATE_ICONIFIED | GDK_WINDOW_STATE_WITHDRAWN)) == 0;
}

bool QzGuiIsZoomed(QzHGUIWND window)
{
    return window != nullptr && window->zoomed;
}

void QzGuiActivateWindow(QzHGUIWND window)
{
    if (window == nullptr || !QzGuiCallerOnGuiThread(__func__))
        return;
    gtk_window_present(GTK_WINDOW(window->widget));
}
