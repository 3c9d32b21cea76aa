#include "platform/gui/QzPlatformMenu.h"

#include "platform/gui/QzPlatformGtkWindow.h"

namespace
{

struct Popup {
    GMainLoop* loop = nullptr;
    uint32_t chosen = 0;
};

// The menu being tracked (GUI thread only); a menu opened from another's choice stacks.
GtkWidget* g_openMenu = nullptr;

void OnActivate(GtkMenuItem* item, gpointer p)
{
    static_cast<Popup*>(p)->chosen =
        static_cast<uint32_t>(GPOINTER_TO_UINT(g_object_get_data(G_OBJECT(item), "qz-command")));
}

// Said before a chosen entry's activate, in the same turn of the loop: the loop ends after it.
void OnDeactivate(GtkMenuShell*, gpointer p)
{
    g_main_loop_quit(static_cast<Popup*>(p)->loop);
}

// The event the menu opens for: the click or key being handled, else a press at the
// pointer's place on the screen (a menu asked for from the loop, with no event at hand).
GdkEvent* TriggerEvent()
{
    GdkEvent* current = gtk_get_current_event();
    if (current != nullptr && gdk_event_get_window(current) != nullptr &&
        gdk_event_get_device(current) != nullptr)
        return current;
    if (current != nullptr)
        gdk_event_free(current);
    GdkDisplay* display = gdk_display_get_default();
    GdkSeat* seat = display != nullptr ? gdk_display_get_default_seat(display) : nullptr;
    GdkDevice* pointer = seat != nullptr ? gdk_seat_get_pointer(seat) : nullptr;
    GdkWindow* root = gdk_get_default_root_window();
    if (pointer == nullptr || root == nullptr)
        return nullptr;
    GdkEvent* event = gdk_event_new(GDK_BUTTON_PRESS);
    event->button.window = GDK_WINDOW(g_object_ref(root));
    event->button.time = GDK_CURRENT_TIME;
    event->button.button = 3;
    gdouble x = 0, y = 0;
    gdk_window_get_device_position_double(root, pointer, &x, &y, nullptr);
    event->button.x = event->button.x_root = x;
    event->button.y = event->button.y_root = y;
    gdk_event_set_device(event, pointer);
    return event;
}

} // namespace

std::string QzGuiMenuMnemonicText(const char* text)
{
    std::string out;
    for (const char* c = text != nullptr ? text : ""; *c != '\0'; ++c) {
        if (*c == '_')
            out += "__";
        else if (*c == '&' && c[1] == '&')
            out += *++c;
        else
            out += *c == '&' ? '_' : *c;
    }
    return out;
}

uint32_t QzGuiTrackPopupMenu(QzHGUIWND owner, const char* title, const QzMenuEntry* entries, size_t count)
{
    if (!QzGuiCallerOnGuiThread(__func__) || entries == nullptr || count == 0)
        return 0;
    GdkEvent* trigger = TriggerEvent();
    if (trigger == nullptr)
        return 0;
    Popup popup;
    GtkWidget* menu = gtk_menu_new();
    g_object_ref_sink(menu);
    gtk_window_set_title(GTK_WINDOW(gtk_widget_get_toplevel(menu)), title != nullptr ? title : "");
    if (owner != nullptr && owner->widget != nullptr)
        gtk_menu_set_screen(GTK_MENU(menu), gtk_widget_get_screen(owner->widget));
    for (size_t i = 0; i < count; ++i) {
        const std::string text = QzGuiMenuMnemonicText(entries[i].text);
        GtkWidget* item = nullptr;
        if (entries[i].checked) {
            item = gtk_check_menu_item_new_with_mnemonic(text.c_str());
            gtk_check_menu_item_set_active(GTK_CHECK_MENU_ITEM(item), TRUE);
        } else {
            item = gtk_menu_item_new_with_mnemonic(text.c_str());
        }
        g_object_set_data(G_OBJECT(item), "qz-command", GUINT_TO_POINTER(entries[i].command));
        g_signal_connect(item, "activate", G_CALLBACK(OnActivate), &popup);
        gtk_menu_shell_append(GTK_MENU_SHELL(menu), item);
    }
    gtk_widget_show_all(menu);
    g_signal_connect(menu, "deactivate", G_CALLBACK(OnDeactivate), &popup);
    gtk_menu_popup_at_pointer(GTK_MENU(menu), trigger);
    gdk_event_free(trigger);
    // A menu that could not take the pointer and keyboard is not shown and never ends.
    if (gtk_widget_get_mapped(gtk_widget_get_toplevel(menu))) {
        GtkWidget* outer = g_openMenu;
        g_openMenu = menu;
        popup.loop = g_main_loop_new(nullptr, FALSE);
        g_main_loop_run(popup.loop);
        g_main_loop_unref(popup.loop);
        g_openMenu = outer;
    }
    g_signal_handlers_disconnect_by_data(menu, &popup);
    gtk_widget_destroy(menu);
    g_object_unref(menu);
    return popup.chosen;
}

void QzGuiCancelPopupMenu()
{
    if (QzGuiCallerOnGuiThread(__func__) && g_openMenu != nullptr)
        gtk_menu_shell_cancel(GTK_MENU_SHELL(g_openMenu));
}
