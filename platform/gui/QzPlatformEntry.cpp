/*
 * Places single-line text entries over a GTK toplevel at rectangles the caller gives, and hands
 * their key presses to a caller procedure first. Each entry sits on the window's GtkFixed child,
 * which is created the first time it is needed, and carries its own CSS provider, so
 * QzGuiEntryStyle recolours just that entry. An entry starts hidden and at the layer's origin; the
 * caller places it and shows it.
 */
#include "platform/gui/QzPlatformEntry.h"

#include <algorithm>
#include <cstdio>
#include <new>

#include "platform/gui/QzPlatformGtkWindow.h"

struct QzGuiEntry {
    GtkWidget* entry = nullptr;
    GtkWidget* fixed = nullptr;
    GtkCssProvider* css = nullptr;
    QzGuiEntryKeyProc proc = nullptr;
    void* context = nullptr;
};

namespace
{

// Keys with no virtual-key mapping, and all keys when there is no procedure, go to GTK; a
// procedure that returns true consumes the key, so the entry never sees it.
gboolean OnEntryKey(GtkWidget*, GdkEventKey* event, gpointer p)
{
    auto* entry = static_cast<QzGuiEntry*>(p);
    const uint32_t key = QzGuiKeyEventVirtualKey(event);
    if (entry->proc == nullptr || key == 0)
        return FALSE;
    return entry->proc(entry->context, key, QzGuiKeyEventModifiers(event)) ? TRUE : FALSE;
}

// The window's one child: a fixed layer the entries sit on.
GtkWidget* FixedLayer(QzHGUIWND window)
{
    GtkWidget* child = gtk_bin_get_child(GTK_BIN(window->widget));
    // A window whose existing child is not a GtkFixed cannot take entries, and QzGuiCreateEntry
    // then returns null.
    if (child != nullptr)
        return GTK_IS_FIXED(child) ? child : nullptr;
    GtkWidget* fixed = gtk_fixed_new();
    gtk_container_add(GTK_CONTAINER(window->widget), fixed);
    gtk_widget_show(fixed);
    return fixed;
}

} // namespace

QzHGUIENTRY QzGuiCreateEntry(QzHGUIWND window, QzGuiEntryKeyProc proc, void* context)
{
    if (window == nullptr || !QzGuiCallerOnGuiThread(__func__))
        return nullptr;
    GtkWidget* fixed = FixedLayer(window);
    if (fixed == nullptr)
        return nullptr;
    auto* entry = new (std::nothrow) QzGuiEntry;
    if (entry == nullptr)
        return nullptr;
    entry->fixed = fixed;
    entry->proc = proc;
    entry->context = context;
    entry->entry = gtk_entry_new();
    entry->css = gtk_css_provider_new();
    gtk_style_context_add_provider(gtk_widget_get_style_context(entry->entry), GTK_STYLE_PROVIDER(entry->css),
                                   GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
    gtk_entry_set_has_frame(GTK_ENTRY(entry->entry), FALSE);
    // Its size is the placed rectangle's, never a width in characters of its own.
    gtk_entry_set_width_chars(GTK_ENTRY(entry->entry), 1);
    g_signal_connect(entry->entry, "key-press-event", G_CALLBACK(OnEntryKey), entry);
    gtk_fixed_put(GTK_FIXED(fixed), entry->entry, 0, 0);
    // Hidden until QzGuiEntryShow, so gtk_widget_show_all on the window leaves it hidden.
    gtk_widget_set_no_show_all(entry->entry, TRUE);
    return entry;
}

void QzGuiDestroyEntry(QzHGUIENTRY entry)
{
    if (entry == nullptr || !QzGuiCallerOnGuiThread(__func__))
        return;
    // Handlers are disconnected first, so that no signal emitted during destruction calls back
    // into the struct about to be freed; the provider keeps its own reference until it is
    // unreferenced here.
    g_signal_handlers_disconnect_by_data(entry->entry, entry);
    gtk_widget_destroy(entry->entry);
    g_object_unref(entry->css);
    delete entry;
}

void QzGuiEntryPlace(QzHGUIENTRY entry, const QzRect& rect)
{
    if (entry == nullptr || !QzGuiCallerOnGuiThread(__func__))
        return;
    gtk_fixed_move(GTK_FIXED(entry->fixed), entry->entry, rect.left, rect.top);
    // An empty or inverted rectangle still yields a 1x1 request, e.g. left 10 and right 10 gives
    // width 1.
    gtk_widget_set_size_request(entry->entry, std::max(1, rect.right - rect.left),
                                std::max(1, rect.bottom - rect.top));
}

void QzGuiEntryShow(QzHGUIENTRY entry, bool show)
{
    if (entry == nullptr || !QzGuiCallerOnGuiThread(__func__))
        return;
    if (show)
        gtk_widget_show(entry->entry);
    else
        gtk_widget_hide(entry->entry);
}

bool QzGuiEntryIsVisible(QzHGUIENTRY entry)
{
    return entry != nullptr && QzGuiCallerOnGuiThread(__func__) && gtk_widget_get_visible(entry->entry);
}

void QzGuiEntrySetText(QzHGUIENTRY entry, const char* text)
{
    if (entry != nullptr && QzGuiCallerOnGuiThread(__func__))
        gtk_entry_set_text(GTK_ENTRY(entry->entry), text != nullptr ? text : "");
}

bool QzGuiEntryGetText(QzHGUIENTRY entry, std::string* text)
{
    if (entry == nullptr || text == nullptr || !QzGuiCallerOnGuiThread(__func__))
        return false;
    *text = gtk_entry_get_text(GTK_ENTRY(entry->entry));
    return true;
}

// 0 shows the text; any other value is the character drawn in place of each typed one.
void QzGuiEntrySetEcho(QzHGUIENTRY entry, uint32_t echo)
{
    if (entry == nullptr || !QzGuiCallerOnGuiThread(__func__))
        return;
    gtk_entry_set_visibility(GTK_ENTRY(entry->entry), echo == 0);
    if (echo != 0)
        gtk_entry_set_invisible_char(GTK_ENTRY(entry->entry), echo);
}

void QzGuiEntrySelect(QzHGUIENTRY entry, bool all)
{
    if (entry == nullptr || !QzGuiCallerOnGuiThread(__func__))
        return;
    // With `all` false the selection is dropped and the cursor moves to the end of the text.
    if (all)
        gtk_editable_select_region(GTK_EDITABLE(entry->entry), 0, -1);
    else
        gtk_editable_set_position(GTK_EDITABLE(entry->entry), -1);
}

// A hidden entry is not given the focus.
void QzGuiEntryFocus(QzHGUIENTRY entry)
{
    if (entry != nullptr && QzGuiCallerOnGuiThread(__func__) && gtk_widget_get_visible(entry->entry))
        gtk_widget_grab_focus(entry->entry);
}

bool QzGuiEntryHasFocus(QzHGUIENTRY entry)
{
    return entry != nullptr && QzGuiCallerOnGuiThread(__func__) && gtk_widget_has_focus(entry->entry);
}

void QzGuiEntryStyle(QzHGUIENTRY entry, QzCOLORREF background, QzCOLORREF text, const char* family,
                     int32_t pixelHeight)
{
    if (entry == nullptr || !QzGuiCallerOnGuiThread(__func__))
        return;
    // Only a family name made of plain characters goes into the style text.
    std::string face;
    for (const char* c = family != nullptr ? family : ""; *c != '\0'; ++c)
        if ((*c >= 'a' && *c <= 'z') || (*c >= 'A' && *c <= 'Z') || (*c >= '0' && *c <= '9') || *c == ' ' ||
            *c == '-')
            face += *c;
    char css[512];
    std::snprintf(css, sizeof css,
                  "entry { background: rgb(%u,%u,%u); color: rgb(%u,%u,%u); padding: 0 2px; min-height: 0; "
                  "border: none; box-shadow: none; font-family: \"%s\"; font-size: %dpx; }",
                  QzGetRValue(background), QzGetGValue(background), QzGetBValue(background),
                  QzGetRValue(text), QzGetGValue(text), QzGetBValue(text),
                  face.empty() ? "Sans" : face.c_str(), std::max(1, pixelHeight));
    // Loading replaces whatever the provider held before, so each call restyles the entry
    // completely; parse errors are not reported.
    gtk_css_provider_load_from_data(entry->css, css, -1, nullptr);
}
