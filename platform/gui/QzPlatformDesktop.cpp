#include "platform/gui/QzPlatformDesktop.h"

#include <new>
#include <optional>
#include <vector>

#include "platform/gui/QzPlatformGtkWindow.h"

#ifdef GDK_WINDOWING_X11
#include <gdk/gdkx.h>
#endif

// ---- Tool-tips --------------------------------------------------------------------

struct QzToolTips {
    struct Tool {
        uint32_t key;
        QzRect rect;
        std::string text;
    };
    QzHGUIWND window = nullptr;
    GdkDisplay* display = nullptr;
    gulong handler = 0;
    gulong pointer = 0;
    bool pressed = false;          // a press hides the tip until the pointer moves again
    std::optional<uint32_t> under; // the tool the pointer was last seen on
    GObject* asking = nullptr;     // the toolkit's tip state that last asked, watched until it goes
    std::vector<Tool> tools;       // in the order added

    const Tool* At(int32_t x, int32_t y) const
    {
        for (auto it = tools.rbegin(); it != tools.rend(); ++it)
            if (x >= it->rect.left && x < it->rect.right && y >= it->rect.top && y < it->rect.bottom)
                return &*it;
        return nullptr;
    }
};

namespace
{

#ifdef GDK_WINDOWING_X11
constexpr const char* kPlainVisual = "qz-tool-tip-plain-visual";

// GTK gives its tool-tip window the toolkit's own visual (one chosen for GL), not the
// screen's. Without a compositing manager (Xvfb, a plain window manager) such a window,
// painted once as a tool-tip is, could stay a black box on screen while holding its text.
// It takes the screen's own visual, before it is shown.
void GiveToolTipWindowsThePlainVisual()
{
    GList* windows = gtk_window_list_toplevels();
    for (GList* item = windows; item != nullptr; item = item->next) {
        auto* window = static_cast<GtkWindow*>(item->data);
        GtkWidget* widget = GTK_WIDGET(window);
        GdkScreen* screen = gtk_widget_get_screen(widget);
        if (gtk_window_get_type_hint(window) != GDK_WINDOW_TYPE_HINT_TOOLTIP || !GDK_IS_X11_SCREEN(screen) ||
            gdk_screen_is_composited(screen) ||
            g_object_get_data(G_OBJECT(window), kPlainVisual) != nullptr || gtk_widget_get_visible(widget))
            continue;
        Display* display = GDK_SCREEN_XDISPLAY(screen);
        const VisualID id =
            XVisualIDFromVisual(DefaultVisual(display, gdk_x11_screen_get_screen_number(screen)));
        GdkVisual* plain = gdk_x11_screen_lookup_visual(screen, id);
        if (plain == nullptr)
            continue;
        if (gtk_widget_get_visual(widget) != plain) {
            if (gtk_widget_get_realized(widget))
                gtk_widget_unrealize(widget);
            gtk_widget_set_visual(widget, plain);
        }
        g_object_set_data(G_OBJECT(window), kPlainVisual, window);
    }
    g_list_free(windows);
}
#endif

// GTK drops its tip state half a second after a tip went (the end of its quick "browse"
// showing), and with it a tip still waiting for its pause: after a press and a move on the
// same tool, on a machine slow enough, the tip never came while the pointer rested there.
// When that state goes, the pointer's tool is asked for again, once GTK is out of its
// timer (asked through the display: the window may be gone by then).
gboolean AskAgain(gpointer display)
{
    gtk_tooltip_trigger_tooltip_query(static_cast<GdkDisplay*>(display));
    return G_SOURCE_REMOVE;
}

void OnToolTipStateGone(gpointer p, GObject*)
{
    auto* tips = static_cast<QzToolTips*>(p);
    tips->asking = nullptr;
    if (tips->under.has_value() && !tips->pressed)
        g_idle_add_full(G_PRIORITY_DEFAULT_IDLE, AskAgain, g_object_ref(tips->display), g_object_unref);
}

gboolean OnQueryToolTip(GtkWidget*, gint x, gint y, gboolean, GtkTooltip* tooltip, gpointer p)
{
    auto* tips = static_cast<QzToolTips*>(p);
    if (tips->asking != G_OBJECT(tooltip)) {
        if (tips->asking != nullptr)
            g_object_weak_unref(tips->asking, OnToolTipStateGone, tips);
        tips->asking = G_OBJECT(tooltip);
        g_object_weak_ref(tips->asking, OnToolTipStateGone, tips);
    }
    const QzToolTips::Tool* tool = tips->pressed ? nullptr : tips->At(x, y);
    if (tool == nullptr)
        return FALSE;
    gtk_tooltip_set_text(tooltip, tool->text.c_str());
    const GdkRectangle area{tool->rect.left, tool->rect.top, tool->rect.right - tool->rect.left,
                            tool->rect.bottom - tool->rect.top};
    gtk_tooltip_set_tip_area(tooltip, &area);
#ifdef GDK_WINDOWING_X11
    GiveToolTipWindowsThePlainVisual();
#endif
    return TRUE;
}

// The window takes its own pointer moves and presses, and GTK hands a toplevel's events
// that are taken to no tool-tip: a tip once shown stayed on screen and no other showed
// until the pointer left the window. They are handed on here, before the window takes
// them: a move asks again (the tip goes once the pointer leaves its tool; onto another
// tool, a second ask starts that one's pause), a press hides the tip as GTK's own
// widgets do.
gboolean OnPointerEvent(GtkWidget* widget, GdkEvent* event, gpointer p)
{
    auto* tips = static_cast<QzToolTips*>(p);
    switch (event->type) {
    case GDK_MOTION_NOTIFY: {
        tips->pressed = false;
        const QzToolTips::Tool* tool =
            tips->At(static_cast<int32_t>(event->motion.x), static_cast<int32_t>(event->motion.y));
        const std::optional<uint32_t> under =
            tool != nullptr ? std::optional<uint32_t>(tool->key) : std::nullopt;
        gtk_widget_trigger_tooltip_query(widget);
        if (under != tips->under) {
            tips->under = under;
            gtk_widget_trigger_tooltip_query(widget);
        }
        break;
    }
    case GDK_BUTTON_PRESS:
    case GDK_2BUTTON_PRESS:
    case GDK_3BUTTON_PRESS:
        tips->pressed = true;
        gtk_widget_trigger_tooltip_query(widget);
        break;
    default:
        break;
    }
    return FALSE;
}

} // namespace

QzHTOOLTIPS QzGuiCreateToolTips(QzHGUIWND window)
{
    auto* tips = new (std::nothrow) QzToolTips;
    if (tips == nullptr)
        return nullptr;
    if (window != nullptr && QzGuiCallerOnGuiThread(__func__)) {
        tips->window = window;
        tips->display = gtk_widget_get_display(window->widget);
        gtk_widget_set_has_tooltip(window->widget, TRUE);
        tips->handler = g_signal_connect(window->widget, "query-tooltip", G_CALLBACK(OnQueryToolTip), tips);
        tips->pointer = g_signal_connect(window->widget, "event", G_CALLBACK(OnPointerEvent), tips);
    }
    return tips;
}

void QzGuiDestroyToolTips(QzHTOOLTIPS tips)
{
    if (tips == nullptr)
        return;
    if (tips->handler != 0 && QzGuiCallerOnGuiThread(__func__)) {
        if (tips->asking != nullptr)
            g_object_weak_unref(tips->asking, OnToolTipStateGone, tips);
        g_signal_handler_disconnect(tips->window->widget, tips->handler);
        g_signal_handler_disconnect(tips->window->widget, tips->pointer);
        gtk_widget_set_has_tooltip(tips->window->widget, FALSE);
    }
    delete tips;
}

bool QzGuiSetToolTip(QzHTOOLTIPS tips, uint32_t key, const QzRect& rect, const char* text, bool add)
{
    if (tips == nullptr || text == nullptr)
        return false;
    for (auto it = tips->tools.begin(); it != tips->tools.end(); ++it)
        if (it->key == key) {
            if (!add) {
                it->text = text;
                return true;
            }
            tips->tools.erase(it);
            break;
        }
    if (!add)
        return false;
    tips->tools.push_back({key, rect, text});
    return true;
}

void QzGuiRemoveToolTip(QzHTOOLTIPS tips, uint32_t key)
{
    if (tips == nullptr)
        return;
    std::erase_if(tips->tools, [key](const QzToolTips::Tool& tool) { return tool.key == key; });
    if (tips->under == key)
        tips->under.reset();
}

bool QzGuiToolTipAt(QzHTOOLTIPS tips, int32_t x, int32_t y, std::string* text)
{
    const QzToolTips::Tool* tool = tips != nullptr ? tips->At(x, y) : nullptr;
    if (tool == nullptr)
        return false;
    if (text != nullptr)
        *text = tool->text;
    return true;
}

bool QzGuiToolTipText(QzHTOOLTIPS tips, uint32_t key, std::string* text)
{
    if (tips == nullptr)
        return false;
    for (const auto& tool : tips->tools)
        if (tool.key == key) {
            if (text != nullptr)
                *text = tool.text;
            return true;
        }
    return false;
}

// ---- Tray icon --------------------------------------------------------------------
// GtkStatusIcon is deprecated in GTK 3 but is what GTK 3 has; this file is the only
// user, so moving to another tray protocol changes nothing above it.
G_GNUC_BEGIN_IGNORE_DEPRECATIONS

struct QzTrayIcon {
    GtkStatusIcon* icon = nullptr;
    QzTrayProc proc = nullptr;
    void* context = nullptr;
};

GdkPixbuf* QzGuiPixbufFromBitmap(QzHBITMAP bitmap)
{
    int32_t w = 0;
    int32_t h = 0;
    if (!QzGetBitmapSize(bitmap, &w, &h))
        return nullptr;
    GdkPixbuf* pixbuf = gdk_pixbuf_new(GDK_COLORSPACE_RGB, FALSE, 8, w, h);
    if (pixbuf == nullptr)
        return nullptr;
    const uint8_t* src = QzGetBitmapBits(bitmap);
    guchar* dst = gdk_pixbuf_get_pixels(pixbuf);
    const int stride = gdk_pixbuf_get_rowstride(pixbuf);
    for (int32_t y = 0; y < h; ++y)
        for (int32_t x = 0; x < w; ++x) {
            const uint8_t* s = src + (static_cast<size_t>(y) * w + x) * 4;
            guchar* d = dst + static_cast<size_t>(y) * stride + x * 3;
            d[0] = s[2];
            d[1] = s[1];
            d[2] = s[0];
        }
    return pixbuf;
}

namespace
{

void OnTrayActivate(GtkStatusIcon*, gpointer p)
{
    auto* tray = static_cast<QzTrayIcon*>(p);
    if (tray->proc != nullptr)
        tray->proc(tray->context, 1);
}

void OnTrayMenu(GtkStatusIcon*, guint, guint, gpointer p)
{
    auto* tray = static_cast<QzTrayIcon*>(p);
    if (tray->proc != nullptr)
        tray->proc(tray->context, 2);
}

} // namespace

QzHTRAYICON QzGuiAddTrayIcon(QzHBITMAP picture, const char* tip, QzTrayProc proc, void* context)
{
    if (!QzGuiCallerOnGuiThread(__func__))
        return nullptr;
    GdkPixbuf* pixbuf = QzGuiPixbufFromBitmap(picture);
    if (pixbuf == nullptr)
        return nullptr;
    auto* tray = new (std::nothrow) QzTrayIcon{gtk_status_icon_new_from_pixbuf(pixbuf), proc, context};
    g_object_unref(pixbuf);
    if (tray == nullptr)
        return nullptr;
    gtk_status_icon_set_tooltip_text(tray->icon, tip != nullptr ? tip : "");
    g_signal_connect(tray->icon, "activate", G_CALLBACK(OnTrayActivate), tray);
    g_signal_connect(tray->icon, "popup-menu", G_CALLBACK(OnTrayMenu), tray);
    gtk_status_icon_set_visible(tray->icon, TRUE);
    return tray;
}

void QzGuiRemoveTrayIcon(QzHTRAYICON icon)
{
    if (icon == nullptr || !QzGuiCallerOnGuiThread(__func__))
        return;
    gtk_status_icon_set_visible(icon->icon, FALSE);
    g_object_unref(icon->icon);
    delete icon;
}

bool QzGuiTrayIconEmbedded(QzHTRAYICON icon)
{
    return icon != nullptr && QzGuiCallerOnGuiThread(__func__) &&
           gtk_status_icon_is_embedded(icon->icon) != FALSE;
}

G_GNUC_END_IGNORE_DEPRECATIONS

bool QzGuiTrayHostPresent()
{
    if (!QzGuiCallerOnGuiThread(__func__))
        return true;
#ifdef GDK_WINDOWING_X11
    GdkDisplay* display = gdk_display_get_default();
    if (display != nullptr && GDK_IS_X11_DISPLAY(display)) {
        Display* x = GDK_DISPLAY_XDISPLAY(display);
        const std::string name =
            "_NET_SYSTEM_TRAY_S" +
            std::to_string(gdk_x11_screen_get_screen_number(gdk_display_get_default_screen(display)));
        return XGetSelectionOwner(x, XInternAtom(x, name.c_str(), False)) != None;
    }
#endif
    return true;
}

// ---- Message boxes ----------------------------------------------------------------

int32_t QzGuiMessageBox(QzHGUIWND owner, const char* text, const char* caption, uint32_t flags)
{
    if (!QzGuiCallerOnGuiThread(__func__))
        return 0;
    GtkMessageType type = GTK_MESSAGE_OTHER;
    switch (flags & 0xF0) {
    case QZ_MB_ICONERROR:
        type = GTK_MESSAGE_ERROR;
        break;
    case QZ_MB_ICONQUESTION:
        type = GTK_MESSAGE_QUESTION;
        break;
    case QZ_MB_ICONWARNING:
        type = GTK_MESSAGE_WARNING;
        break;
    case QZ_MB_ICONINFORMATION:
        type = GTK_MESSAGE_INFO;
        break;
    default:
        break;
    }
    const uint32_t buttons = flags & 0xF;
    GtkWindow* parent = owner != nullptr ? GTK_WINDOW(owner->widget) : nullptr;
    GtkWidget* box = gtk_message_dialog_new(parent, GTK_DIALOG_MODAL, type, GTK_BUTTONS_NONE, "%s",
                                            text != nullptr ? text : "");
    gtk_window_set_title(GTK_WINDOW(box), caption != nullptr ? caption : "");
    if (buttons == QZ_MB_YESNO) {
        gtk_dialog_add_buttons(GTK_DIALOG(box), "_No", QZ_IDNO, "_Yes", QZ_IDYES, nullptr);
        gtk_dialog_set_default_response(GTK_DIALOG(box), QZ_IDYES);
    } else if (buttons == QZ_MB_OKCANCEL) {
        gtk_dialog_add_buttons(GTK_DIALOG(box), "_Cancel", QZ_IDCANCEL, "_OK", QZ_IDOK, nullptr);
        gtk_dialog_set_default_response(GTK_DIALOG(box), QZ_IDOK);
    } else {
        gtk_dialog_add_buttons(GTK_DIALOG(box), "_OK", QZ_IDOK, nullptr);
        gtk_dialog_set_default_response(GTK_DIALOG(box), QZ_IDOK);
    }
    const gint response = gtk_dialog_run(GTK_DIALOG(box));
    gtk_widget_destroy(box);
    if (response > 0)
        return response;
    // Closed without a button.
    return buttons == QZ_MB_YESNO ? QZ_IDNO : (buttons == QZ_MB_OKCANCEL ? QZ_IDCANCEL : QZ_IDOK);
}

// ---- Clipboard --------------------------------------------------------------------

bool QzGuiSetClipboardText(const char* text)
{
    if (text == nullptr || !QzGuiCallerOnGuiThread(__func__))
        return false;
    GtkClipboard* clipboard = gtk_clipboard_get(GDK_SELECTION_CLIPBOARD);
    gtk_clipboard_set_text(clipboard, text, -1);
    gtk_clipboard_store(clipboard);
    return true;
}

bool QzGuiGetClipboardText(std::string* text)
{
    if (text == nullptr || !QzGuiCallerOnGuiThread(__func__))
        return false;
    gchar* got = gtk_clipboard_wait_for_text(gtk_clipboard_get(GDK_SELECTION_CLIPBOARD));
    if (got == nullptr)
        return false;
    *text = got;
    g_free(got);
    return true;
}

// ---- More of a window -------------------------------------------------------------

void QzGuiSetWindowTitle(QzHGUIWND window, const char* title)
{
    if (window != nullptr && QzGuiCallerOnGuiThread(__func__))
        gtk_window_set_title(GTK_WINDOW(window->widget), title != nullptr ? title : "");
}

void QzGuiSetKeepAbove(QzHGUIWND window, bool above)
{
    if (window != nullptr && QzGuiCallerOnGuiThread(__func__))
        gtk_window_set_keep_above(GTK_WINDOW(window->widget), above ? TRUE : FALSE);
}

void QzGuiShowNoActivate(QzHGUIWND window)
{
    if (window == nullptr || !QzGuiCallerOnGuiThread(__func__))
        return;
    gtk_window_set_focus_on_map(GTK_WINDOW(window->widget), FALSE);
    gtk_widget_show(window->widget);
}

void QzGuiRaiseWithoutFocus(QzHGUIWND window)
{
    if (window == nullptr || !QzGuiCallerOnGuiThread(__func__))
        return;
    GtkWindow* gtkWindow = GTK_WINDOW(window->widget);
    // Mapped without a time of user input, so the window manager gives it no focus; a
    // window on the screen is never unmapped (keys typed meanwhile would be lost).
    if (!gtk_widget_get_visible(window->widget) || window->iconic) {
        gtk_window_set_focus_on_map(gtkWindow, FALSE);
        gtk_window_deiconify(gtkWindow);
        gtk_widget_show(window->widget);
        gtk_window_set_focus_on_map(gtkWindow, TRUE);
    }
    if (GdkWindow* gdkWindow = gtk_widget_get_window(window->widget))
        gdk_window_raise(gdkWindow);
}

void QzGuiIconifyWindow(QzHGUIWND window)
{
    if (window != nullptr && QzGuiCallerOnGuiThread(__func__))
        gtk_window_iconify(GTK_WINDOW(window->widget));
}

void QzGuiShowIconified(QzHGUIWND window)
{
    if (window == nullptr || !QzGuiCallerOnGuiThread(__func__))
        return;
    gtk_window_iconify(GTK_WINDOW(window->widget));
    gtk_widget_show(window->widget);
}

void QzGuiSetTaskbarButton(QzHGUIWND window, bool shown)
{
    if (window == nullptr || !QzGuiCallerOnGuiThread(__func__))
        return;
    gtk_window_set_skip_taskbar_hint(GTK_WINDOW(window->widget), shown ? FALSE : TRUE);
    gtk_window_set_skip_pager_hint(GTK_WINDOW(window->widget), shown ? FALSE : TRUE);
}

bool QzGuiGetDesktopRect(QzRect* out)
{
    if (out == nullptr || !QzGuiCallerOnGuiThread(__func__))
        return false;
    GdkDisplay* display = gdk_display_get_default();
    if (display == nullptr)
        return false;
    GdkMonitor* monitor = gdk_display_get_primary_monitor(display);
    if (monitor == nullptr)
        monitor = gdk_display_get_monitor(display, 0);
    if (monitor == nullptr)
        return false;
    GdkRectangle area{};
    gdk_monitor_get_workarea(monitor, &area);
    *out = {area.x, area.y, area.x + area.width, area.y + area.height};
    return area.width > 0 && area.height > 0;
}
