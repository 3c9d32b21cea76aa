/*
 * Builds dialog windows from QzDialogTemplate tables and passes their events to the caller's
 * dialog procedure as numbered messages. Build lays each control out on a GtkFixed at its template
 * pixels and records it in the dialog's id map, and the QzGui control functions reach widgets only
 * through that map, checked by kind. QzGuiDialogBox runs a nested GMainLoop until QzGuiEndDialog
 * quits it; QzGuiCreateDialog returns at once and lives until QzGuiDestroyDialog. Every live
 * dialog is also listed by a serial number, so that a posted command can find out whether its
 * dialog still exists.
 */
#include "platform/gui/QzPlatformDialog.h"

#include <algorithm>
#include <cstring>
#include <map>
#include <new>

#include "platform/gui/QzPlatformGtkWindow.h"

// State of one dialog, owned by this file from Build until Teardown deletes it; `ended` stops
// every signal handler from reaching the procedure once the dialog is closing, and `serial` is its
// key in LiveDialogs.
struct QzDialog {
    const QzDialogTemplate* dialogTemplate = nullptr;
    uint32_t id = 0;
    QzDlgProc proc = nullptr;
    GtkWidget* window = nullptr;
    // Control id to its kind and widget; a later template entry with an id already used replaces
    // the earlier one here, leaving the earlier widget laid out but unreachable by id.
    std::map<uint32_t, std::pair<QzControlKind, GtkWidget*>> controls;
    void* data = nullptr;
    bool modal = false;
    bool ended = false;
    int32_t result = 0;
    GMainLoop* loop = nullptr;
    bool quietCommands = false; // while the code itself sets a control
    uint64_t serial = 0;
    QzGuiWindow asWindow; // the toplevel, for what is shown over it
};

namespace
{

// A queued press: the dialog is named by serial rather than by pointer, so a dialog destroyed
// meanwhile is simply not found.
struct Command {
    uint64_t serial;
    uint32_t id;
};

// The dialogs that exist, by serial number (GUI thread only).
std::map<uint64_t, QzDialog*>& LiveDialogs()
{
    static std::map<uint64_t, QzDialog*> dialogs;
    return dialogs;
}
// Only ever incremented, so a serial is never reused by a later dialog within the process.
uint64_t g_nextSerial = 1;

// A dialog built with a null procedure drops every message; the procedure's handled/not-handled
// answer is ignored here.
void Send(QzDialog* dialog, uint32_t message, uintptr_t wParam, intptr_t lParam)
{
    if (dialog->proc != nullptr)
        dialog->proc(dialog, message, wParam, lParam);
}

// Shared handler for clicked, toggled, changed and value-changed; the control id comes from the
// "qz-id" data that Build stores on each widget.
void OnControl(GtkWidget* widget, gpointer p)
{
    auto* dialog = static_cast<QzDialog*>(p);
    if (dialog->quietCommands || dialog->ended)
        return;
    const auto id = static_cast<uint32_t>(GPOINTER_TO_UINT(g_object_get_data(G_OBJECT(widget), "qz-id")));
    Send(dialog, QZ_WM_COMMAND, id, 0);
}

// Packs a notification above the id, e.g. QZ_EN_CHANGE (0x0300) for control 5 gives wParam
// 0x03000005, which QzCommandNotification and QzCommandId split apart again.
void Notify(QzDialog* dialog, GtkWidget* widget, uint32_t code)
{
    if (dialog->quietCommands || dialog->ended)
        return;
    const auto id = static_cast<uint32_t>(GPOINTER_TO_UINT(g_object_get_data(G_OBJECT(widget), "qz-id")));
    Send(dialog, QZ_WM_COMMAND, static_cast<uintptr_t>(code) << 16 | id, 0);
}

void OnEditChanged(GtkEditable* editable, gpointer p)
{
    Notify(static_cast<QzDialog*>(p), GTK_WIDGET(editable), QZ_EN_CHANGE);
}

// Returns FALSE so GTK still runs its own focus-out handling of the entry.
gboolean OnEditFocusOut(GtkWidget* widget, GdkEvent*, gpointer p)
{
    Notify(static_cast<QzDialog*>(p), widget, QZ_EN_KILLFOCUS);
    return FALSE;
}

// The procedure draws into a memory DC the size of the widget's current allocation; that DC's
// cairo surface is then painted onto the widget. Without a DC nothing is drawn, but the draw is
// still reported as handled.
gboolean OnDrawItem(GtkWidget* widget, cairo_t* cr, gpointer p)
{
    auto* dialog = static_cast<QzDialog*>(p);
    const int32_t w = gtk_widget_get_allocated_width(widget), h = gtk_widget_get_allocated_height(widget);
    QzHDC dc = QzCreateMemoryDC(w, h);
    if (dc == nullptr)
        return TRUE;
    const auto id = static_cast<uint32_t>(GPOINTER_TO_UINT(g_object_get_data(G_OBJECT(widget), "qz-id")));
    Send(dialog, QZ_WM_DRAWITEM, id, reinterpret_cast<intptr_t>(dc));
    cairo_surface_t* surface = cairo_get_target(QzDCCairo(dc));
    cairo_surface_flush(surface);
    cairo_set_source_surface(cr, surface, 0, 0);
    cairo_paint(cr);
    QzDeleteDC(dc);
    return TRUE;
}

// Returning TRUE stops GTK from destroying the window on its own, so Teardown is the only place
// the widget is destroyed.
gboolean OnClose(GtkWidget*, GdkEvent*, gpointer p)
{
    auto* dialog = static_cast<QzDialog*>(p);
    if (!dialog->ended)
        Send(dialog, QZ_WM_COMMAND, static_cast<uintptr_t>(QZ_IDCANCEL), 0);
    return TRUE; // the procedure ends the dialog or keeps it
}

gboolean OnDialogKey(GtkWidget*, GdkEventKey* event, gpointer p)
{
    auto* dialog = static_cast<QzDialog*>(p);
    // Escape is Cancel, as the window's close button is; the procedure decides.
    if (event->keyval != GDK_KEY_Escape || dialog->ended)
        return FALSE;
    Send(dialog, QZ_WM_COMMAND, static_cast<uintptr_t>(QZ_IDCANCEL), 0);
    return TRUE;
}

// The procedure hears QZ_WM_DESTROY while its widgets still exist; erasing the serial first makes
// any idle command still queued for this dialog a no-op.
void Teardown(QzDialog* dialog)
{
    Send(dialog, QZ_WM_DESTROY, 0, 0);
    LiveDialogs().erase(dialog->serial);
    gtk_widget_destroy(dialog->window);
    delete dialog;
}

// Creates the window and every control but shows nothing and sends no message yet; null when not
// on the GUI thread, for a zero or negative size, or when allocation fails. Only the template's
// address is kept.
QzDialog* Build(QzHGUIWND owner, const QzDialogTemplate& t, QzDlgProc proc, bool modal)
{
    if (!QzGuiCallerOnGuiThread(__func__) || t.width < 1 || t.height < 1)
        return nullptr;
    auto* dialog = new (std::nothrow) QzDialog;
    if (dialog == nullptr)
        return nullptr;
    // Registered before any widget exists, so the dialog is findable by serial for its whole life.
    dialog->serial = g_nextSerial++;
    LiveDialogs()[dialog->serial] = dialog;
    dialog->dialogTemplate = &t;
    dialog->id = t.id;
    dialog->proc = proc;
    dialog->modal = modal;
    dialog->window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    GtkWindow* window = GTK_WINDOW(dialog->window);
    dialog->asWindow.widget = dialog->window;
    gtk_window_set_title(window, t.caption != nullptr ? t.caption : "");
    gtk_window_set_resizable(window, FALSE);
    gtk_window_set_type_hint(window, GDK_WINDOW_TYPE_HINT_DIALOG);
    gtk_window_set_position(window, GTK_WIN_POS_CENTER);
    if (owner != nullptr)
        gtk_window_set_transient_for(window, GTK_WINDOW(owner->widget));
    gtk_window_set_modal(window, modal ? TRUE : FALSE);
    GtkWidget* fixed = gtk_fixed_new();
    // Consecutive RadioButton entries share this group; any other kind resets it to null, so the
    // next radio button starts a new group.
    GSList* radios = nullptr; // the group of the radio buttons in a row
    gtk_widget_set_size_request(fixed, t.width, t.height);
    gtk_container_add(GTK_CONTAINER(window), fixed);
    GtkWidget* mnemonicLabel = nullptr;
    // Each control takes its template text, with null treated as empty, its pixel rectangle and
    // its "qz-id"; the switch picks the widget and the signal that OnControl listens to.
    for (size_t i = 0; i < t.count; ++i) {
        const QzControlTemplate& c = t.controls[i];
        const char* text = c.text != nullptr ? c.text : "";
        GtkWidget* widget = nullptr;
        const char* signal = nullptr;
        if (c.kind != QzControlKind::RadioButton)
            radios = nullptr;
        switch (c.kind) {
        case QzControlKind::Label:
            // A label before a box whose text has an access key ('_') gives that box the focus.
            widget = std::strchr(text, '_') != nullptr && i + 1 < t.count &&
                             (t.controls[i + 1].kind == QzControlKind::Edit ||
                              t.controls[i + 1].kind == QzControlKind::Password)
                         ? gtk_label_new_with_mnemonic(text)
                         : gtk_label_new(text);
            gtk_label_set_xalign(GTK_LABEL(widget), 0.0f);
            gtk_label_set_line_wrap(GTK_LABEL(widget), TRUE);
            // Wrapped at the template's width: a long text never widens the dialog.
            gtk_label_set_max_width_chars(GTK_LABEL(widget), 1);
            break;
        case QzControlKind::Edit:
        case QzControlKind::Password:
            widget = gtk_entry_new();
            gtk_entry_set_text(GTK_ENTRY(widget), text);
            // Visibility off makes a Password entry show masked characters; Enter in either kind
            // activates the default button.
            gtk_entry_set_visibility(GTK_ENTRY(widget), c.kind == QzControlKind::Edit);
            gtk_entry_set_activates_default(GTK_ENTRY(widget), TRUE);
            g_signal_connect(widget, "changed", G_CALLBACK(OnEditChanged), dialog);
            g_signal_connect(widget, "focus-out-event", G_CALLBACK(OnEditFocusOut), dialog);
            break;
        case QzControlKind::Button:
        case QzControlKind::DefaultButton:
            widget = gtk_button_new_with_mnemonic(text);
            signal = "clicked";
            break;
        case QzControlKind::CheckBox:
            widget = gtk_check_button_new_with_mnemonic(text);
            signal = "toggled";
            break;
        case QzControlKind::DropList:
            widget = gtk_combo_box_text_new();
            signal = "changed";
            break;
        case QzControlKind::Picture:
            widget = gtk_frame_new(nullptr);
            // The frame's single child is the image that QzGuiSetDlgItemBitmap later fills.
            gtk_container_add(GTK_CONTAINER(widget), gtk_image_new());
            break;
        case QzControlKind::GroupBox:
            widget = gtk_frame_new(text);
            break;
        case QzControlKind::RadioButton:
            widget = gtk_radio_button_new_with_mnemonic(radios, text);
            radios = gtk_radio_button_get_group(GTK_RADIO_BUTTON(widget));
            signal = "toggled";
            break;
        case QzControlKind::Trackbar:
            // Fixed range 0..100 in steps of 1, with ten-unit tick marks and no number shown,
            // matching the position QzGuiSetTrackbarPos clamps to.
            widget = gtk_scale_new_with_range(GTK_ORIENTATION_HORIZONTAL, 0, 100, 1);
            gtk_scale_set_digits(GTK_SCALE(widget), 0);
            gtk_scale_set_draw_value(GTK_SCALE(widget), FALSE);
            for (int mark = 0; mark <= 100; mark += 10)
                gtk_scale_add_mark(GTK_SCALE(widget), mark, GTK_POS_BOTTOM, nullptr);
            signal = "value-changed";
            break;
        case QzControlKind::OwnerDraw:
            widget = gtk_drawing_area_new();
            g_signal_connect(widget, "draw", G_CALLBACK(OnDrawItem), dialog);
            break;
        }
        // Links the label made on the previous pass to this box, so its access key focuses the
        // box; mnemonicLabel holds a widget only while the previous control was a Label.
        if (mnemonicLabel != nullptr && (c.kind == QzControlKind::Edit || c.kind == QzControlKind::Password))
            gtk_label_set_mnemonic_widget(GTK_LABEL(mnemonicLabel), widget);
        mnemonicLabel = c.kind == QzControlKind::Label ? widget : nullptr;
        g_object_set_data(G_OBJECT(widget), "qz-id", GUINT_TO_POINTER(c.id));
        gtk_widget_set_size_request(widget, c.w, c.h);
        gtk_fixed_put(GTK_FIXED(fixed), widget, c.x, c.y);
        if (signal != nullptr)
            g_signal_connect(widget, signal, G_CALLBACK(OnControl), dialog);
        // Only one widget can be the window default; with several DefaultButton entries, the last
        // one wins.
        if (c.kind == QzControlKind::DefaultButton) {
            gtk_widget_set_can_default(widget, TRUE);
            gtk_window_set_default(window, widget);
        }
        dialog->controls[c.id] = {c.kind, widget};
    }
    // Window-level handlers for closing and Escape; both send QZ_IDCANCEL and leave ending the
    // dialog to the procedure.
    g_signal_connect(dialog->window, "delete-event", G_CALLBACK(OnClose), dialog);
    g_signal_connect(dialog->window, "key-press-event", G_CALLBACK(OnDialogKey), dialog);
    return dialog;
}

// Null for a null dialog, off the GUI thread, an unknown id, or a control whose kind is not in the
// list; that check lets callers cast the widget without testing its type.
GtkWidget* Control(QzHDLG dialog, uint32_t id, std::initializer_list<QzControlKind> kinds)
{
    if (dialog == nullptr || !QzGuiCallerOnGuiThread(__func__))
        return nullptr;
    auto it = dialog->controls.find(id);
    if (it == dialog->controls.end())
        return nullptr;
    for (QzControlKind kind : kinds)
        if (it->second.first == kind)
            return it->second.second;
    return nullptr;
}

} // namespace

// -1 only when Build fails; otherwise the result passed to QzGuiEndDialog, or QZ_IDCANCEL when the
// dialog was ended through QzGuiDestroyDialog.
int32_t QzGuiDialogBox(QzHGUIWND owner, const QzDialogTemplate& dialogTemplate, QzDlgProc proc,
                       intptr_t param)
{
    QzDialog* dialog = Build(owner, dialogTemplate, proc, true);
    if (dialog == nullptr)
        return -1;
    Send(dialog, QZ_WM_INITDIALOG, 0, param);
    // A procedure that ends the dialog during QZ_WM_INITDIALOG skips showing it and the loop; the
    // result is still returned and the dialog torn down.
    if (!dialog->ended) {
        gtk_widget_show_all(dialog->window);
        // A loop on the default context, so the other windows' events are still dispatched;
        // QzGuiEndDialog quits it through dialog->loop, which is cleared afterwards so a late end
        // call finds no loop.
        dialog->loop = g_main_loop_new(nullptr, FALSE);
        g_main_loop_run(dialog->loop);
        g_main_loop_unref(dialog->loop);
        dialog->loop = nullptr;
    }
    const int32_t result = dialog->result;
    Teardown(dialog);
    return result;
}

// Shown even if the procedure called QzGuiEndDialog during QZ_WM_INITDIALOG; that call would
// already have torn down the dialog, so the caller must not end it there.
QzHDLG QzGuiCreateDialog(QzHGUIWND owner, const QzDialogTemplate& dialogTemplate, QzDlgProc proc,
                         intptr_t param)
{
    QzDialog* dialog = Build(owner, dialogTemplate, proc, false);
    if (dialog == nullptr)
        return nullptr;
    Send(dialog, QZ_WM_INITDIALOG, 0, param);
    gtk_widget_show_all(dialog->window);
    return dialog;
}

// For a modal dialog this only marks it ended, hides it and quits its loop; QzGuiDialogBox reads
// the result and tears it down after the loop returns, so the handle stays valid until the
// procedure call returns. A second call is ignored because of `ended`.
void QzGuiEndDialog(QzHDLG dialog, int32_t result)
{
    if (dialog == nullptr || !QzGuiCallerOnGuiThread(__func__) || dialog->ended)
        return;
    if (!dialog->modal) {
        QzGuiDestroyDialog(dialog);
        return;
    }
    dialog->ended = true;
    dialog->result = result;
    gtk_widget_hide(dialog->window);
    if (dialog->loop != nullptr)
        g_main_loop_quit(dialog->loop);
}

// The modal and modeless branches call each other but cannot loop: each branch runs only for its
// own kind of dialog. A modeless dialog is deleted here at once, so its handle must not be used
// afterwards.
void QzGuiDestroyDialog(QzHDLG dialog)
{
    if (dialog == nullptr || !QzGuiCallerOnGuiThread(__func__))
        return;
    if (dialog->modal) {
        QzGuiEndDialog(dialog, QZ_IDCANCEL);
        return;
    }
    dialog->ended = true;
    Teardown(dialog);
}

uint32_t QzGuiDialogId(QzHDLG dialog)
{
    return dialog != nullptr ? dialog->id : 0;
}

QzHGUIWND QzGuiDialogWindow(QzHDLG dialog)
{
    return dialog != nullptr ? &dialog->asWindow : nullptr;
}

void QzGuiSetDialogData(QzHDLG dialog, void* data)
{
    if (dialog != nullptr)
        dialog->data = data;
}

void* QzGuiGetDialogData(QzHDLG dialog)
{
    return dialog != nullptr ? dialog->data : nullptr;
}

void QzGuiSetDialogCaption(QzHDLG dialog, const char* caption)
{
    if (dialog != nullptr && QzGuiCallerOnGuiThread(__func__))
        gtk_window_set_title(GTK_WINDOW(dialog->window), caption != nullptr ? caption : "");
}

bool QzGuiGetDialogCaption(QzHDLG dialog, std::string* caption)
{
    if (dialog == nullptr || caption == nullptr || !QzGuiCallerOnGuiThread(__func__))
        return false;
    const char* title = gtk_window_get_title(GTK_WINDOW(dialog->window));
    *caption = title != nullptr ? title : "";
    return true;
}

// The QZ_WM_COMMAND is sent later from an idle callback on the GUI loop, with the id alone in
// wParam, as a real button press; true means only that it was queued.
bool QzGuiPostDialogCommand(QzHDLG dialog, uint32_t controlId)
{
    if (dialog == nullptr || !QzGuiCallerOnGuiThread(__func__))
        return false;
    auto* command = new (std::nothrow) Command{dialog->serial, controlId};
    if (command == nullptr)
        return false;
    g_idle_add(
        [](gpointer p) -> gboolean {
            auto* cmd = static_cast<Command*>(p);
            // The dialog may have gone before the press came round.
            auto it = LiveDialogs().find(cmd->serial);
            // Dropped when the dialog has been destroyed or has ended meanwhile.
            if (it != LiveDialogs().end() && !it->second->ended)
                Send(it->second, QZ_WM_COMMAND, cmd->id, 0);
            delete cmd;
            return G_SOURCE_REMOVE;
        },
        command);
    return true;
}

// Works only for the kinds listed; the widget's GTK type then picks the setter: labels, entries,
// frames for group boxes, and buttons for the rest.
bool QzGuiSetDlgItemText(QzHDLG dialog, uint32_t id, const char* text)
{
    GtkWidget* widget =
        Control(dialog, id,
                {QzControlKind::Label, QzControlKind::Edit, QzControlKind::Password, QzControlKind::Button,
                 QzControlKind::DefaultButton, QzControlKind::CheckBox, QzControlKind::GroupBox});
    if (widget == nullptr || text == nullptr)
        return false;
    // What the code sets is no change of the user's.
    dialog->quietCommands = true;
    if (GTK_IS_LABEL(widget))
        gtk_label_set_text(GTK_LABEL(widget), text);
    else if (GTK_IS_ENTRY(widget))
        gtk_entry_set_text(GTK_ENTRY(widget), text);
    else if (GTK_IS_FRAME(widget))
        gtk_frame_set_label(GTK_FRAME(widget), text);
    else
        gtk_button_set_label(GTK_BUTTON(widget), text);
    dialog->quietCommands = false;
    return true;
}

bool QzGuiGetDlgItemText(QzHDLG dialog, uint32_t id, std::string* text)
{
    GtkWidget* widget =
        Control(dialog, id,
                {QzControlKind::Label, QzControlKind::Edit, QzControlKind::Password, QzControlKind::Button,
                 QzControlKind::DefaultButton, QzControlKind::CheckBox, QzControlKind::GroupBox});
    if (widget == nullptr || text == nullptr)
        return false;
    // The entry test comes before the frame test, and anything else in the kind list is a button;
    // a null GTK text comes back as an empty string.
    const char* got = GTK_IS_LABEL(widget)   ? gtk_label_get_text(GTK_LABEL(widget))
                      : GTK_IS_ENTRY(widget) ? gtk_entry_get_text(GTK_ENTRY(widget))
                      : GTK_IS_FRAME(widget) ? gtk_frame_get_label(GTK_FRAME(widget))
                                             : gtk_button_get_label(GTK_BUTTON(widget));
    *text = got != nullptr ? got : "";
    return true;
}

// Unlike the other setters this accepts a control of any kind.
bool QzGuiEnableDlgItem(QzHDLG dialog, uint32_t id, bool enable)
{
    if (dialog == nullptr || !QzGuiCallerOnGuiThread(__func__))
        return false;
    auto it = dialog->controls.find(id);
    if (it == dialog->controls.end())
        return false;
    gtk_widget_set_sensitive(it->second.second, enable ? TRUE : FALSE);
    return true;
}

// Covers radio buttons too; checking one unchecks the others in its group, and none of those
// toggles reaches the procedure.
bool QzGuiCheckDlgButton(QzHDLG dialog, uint32_t id, bool checked)
{
    GtkWidget* widget = Control(dialog, id, {QzControlKind::CheckBox, QzControlKind::RadioButton});
    if (widget == nullptr)
        return false;
    dialog->quietCommands = true;
    gtk_toggle_button_set_active(GTK_TOGGLE_BUTTON(widget), checked ? TRUE : FALSE);
    dialog->quietCommands = false;
    return true;
}

bool QzGuiIsDlgButtonChecked(QzHDLG dialog, uint32_t id)
{
    GtkWidget* widget = Control(dialog, id, {QzControlKind::CheckBox, QzControlKind::RadioButton});
    return widget != nullptr && gtk_toggle_button_get_active(GTK_TOGGLE_BUTTON(widget));
}

bool QzGuiDropListAdd(QzHDLG dialog, uint32_t id, const char* text)
{
    GtkWidget* widget = Control(dialog, id, {QzControlKind::DropList});
    if (widget == nullptr || text == nullptr)
        return false;
    gtk_combo_box_text_append_text(GTK_COMBO_BOX_TEXT(widget), text);
    return true;
}

// An index of -1 leaves no item chosen, as GTK defines it.
bool QzGuiDropListSelect(QzHDLG dialog, uint32_t id, int32_t index)
{
    GtkWidget* widget = Control(dialog, id, {QzControlKind::DropList});
    if (widget == nullptr)
        return false;
    dialog->quietCommands = true;
    gtk_combo_box_set_active(GTK_COMBO_BOX(widget), index);
    dialog->quietCommands = false;
    return true;
}

int32_t QzGuiDropListSelection(QzHDLG dialog, uint32_t id)
{
    GtkWidget* widget = Control(dialog, id, {QzControlKind::DropList});
    return widget != nullptr ? gtk_combo_box_get_active(GTK_COMBO_BOX(widget)) : -1;
}

// Removing the chosen item changes the selection, and the flag keeps that change from reaching the
// procedure.
bool QzGuiDropListClear(QzHDLG dialog, uint32_t id)
{
    GtkWidget* widget = Control(dialog, id, {QzControlKind::DropList});
    if (widget == nullptr)
        return false;
    dialog->quietCommands = true;
    gtk_combo_box_text_remove_all(GTK_COMBO_BOX_TEXT(widget));
    dialog->quietCommands = false;
    return true;
}

// Counts the top-level rows of the combo box's model, which are the items that QzGuiDropListAdd
// appends.
int32_t QzGuiDropListCount(QzHDLG dialog, uint32_t id)
{
    GtkWidget* widget = Control(dialog, id, {QzControlKind::DropList});
    if (widget == nullptr)
        return 0;
    GtkTreeModel* model = gtk_combo_box_get_model(GTK_COMBO_BOX(widget));
    return model != nullptr ? gtk_tree_model_iter_n_children(model, nullptr) : 0;
}

// True for a shown picture or a null bitmap, which clears the frame; false when the conversion or
// the scaling fails, and the frame is left empty then as well.
bool QzGuiSetDlgItemBitmap(QzHDLG dialog, uint32_t id, QzHBITMAP bitmap)
{
    GtkWidget* widget = Control(dialog, id, {QzControlKind::Picture});
    if (widget == nullptr)
        return false;
    GtkImage* image = GTK_IMAGE(gtk_bin_get_child(GTK_BIN(widget)));
    GdkPixbuf* pixbuf = QzGuiPixbufFromBitmap(bitmap);
    if (pixbuf == nullptr) {
        gtk_image_clear(image);
        return bitmap == nullptr;
    }
    // Into the frame, keeping the picture's proportions.
    int width = 0;
    int height = 0;
    gtk_widget_get_size_request(widget, &width, &height);
    const int w = gdk_pixbuf_get_width(pixbuf);
    const int h = gdk_pixbuf_get_height(pixbuf);
    // Leaves 2 pixels of frame border on each side; the result never falls below 1, even for a
    // tiny frame.
    width = std::max(width - 4, 1);
    height = std::max(height - 4, 1);
    // Only shrinks, never enlarges: a 200x100 picture in a frame requested at 104x84 fits into
    // 100x80 at scale min(0.5, 0.8) = 0.5, giving 100x50.
    if (w > width || h > height) {
        const double scale = std::min(static_cast<double>(width) / w, static_cast<double>(height) / h);
        GdkPixbuf* scaled =
            gdk_pixbuf_scale_simple(pixbuf, std::max(1, static_cast<int>(w * scale)),
                                    std::max(1, static_cast<int>(h * scale)), GDK_INTERP_BILINEAR);
        g_object_unref(pixbuf);
        pixbuf = scaled;
        if (pixbuf == nullptr) {
            gtk_image_clear(image);
            return false;
        }
    }
    gtk_image_set_from_pixbuf(image, pixbuf);
    g_object_unref(pixbuf);
    return true;
}

// Also works before the dialog is first shown, because no_show_all keeps gtk_widget_show_all away
// from a hidden control.
bool QzGuiShowDlgItem(QzHDLG dialog, uint32_t id, bool show)
{
    if (dialog == nullptr || !QzGuiCallerOnGuiThread(__func__))
        return false;
    auto it = dialog->controls.find(id);
    if (it == dialog->controls.end())
        return false;
    // A hidden control stays hidden when the dialog is first shown.
    gtk_widget_set_no_show_all(it->second.second, show ? FALSE : TRUE);
    gtk_widget_set_visible(it->second.second, show ? TRUE : FALSE);
    return true;
}

// Needs no GUI thread, as it reads only the id map; a null kind pointer just tests whether the
// control exists.
bool QzGuiGetDlgItemKind(QzHDLG dialog, uint32_t id, QzControlKind* kind)
{
    if (dialog == nullptr)
        return false;
    auto it = dialog->controls.find(id);
    if (it == dialog->controls.end())
        return false;
    if (kind != nullptr)
        *kind = it->second.first;
    return true;
}

bool QzGuiIsDlgItemEnabled(QzHDLG dialog, uint32_t id)
{
    if (dialog == nullptr || !QzGuiCallerOnGuiThread(__func__))
        return false;
    auto it = dialog->controls.find(id);
    return it != dialog->controls.end() && gtk_widget_get_sensitive(it->second.second);
}

// Reports the no_show_all flag that QzGuiShowDlgItem sets, so it tells what was last asked,
// whether or not the window is on screen.
bool QzGuiIsDlgItemVisible(QzHDLG dialog, uint32_t id)
{
    if (dialog == nullptr || !QzGuiCallerOnGuiThread(__func__))
        return false;
    auto it = dialog->controls.find(id);
    return it != dialog->controls.end() && !gtk_widget_get_no_show_all(it->second.second);
}

bool QzGuiSetTrackbarPos(QzHDLG dialog, uint32_t id, int32_t position)
{
    GtkWidget* widget = Control(dialog, id, {QzControlKind::Trackbar});
    if (widget == nullptr)
        return false;
    dialog->quietCommands = true;
    // Clamped into the scale's 0..100, e.g. 150 becomes 100 and -3 becomes 0.
    gtk_range_set_value(GTK_RANGE(widget), position < 0 ? 0 : position > 100 ? 100 : position);
    dialog->quietCommands = false;
    return true;
}

int32_t QzGuiGetTrackbarPos(QzHDLG dialog, uint32_t id)
{
    GtkWidget* widget = Control(dialog, id, {QzControlKind::Trackbar});
    // Rounded to the nearest whole number, e.g. 49.6 gives 50; the value is never negative, so
    // adding 0.5 and truncating rounds correctly.
    return widget != nullptr ? static_cast<int32_t>(gtk_range_get_value(GTK_RANGE(widget)) + 0.5) : -1;
}

// Queues a redraw only; QZ_WM_DRAWITEM follows when GTK next draws the widget.
bool QzGuiRedrawDlgItem(QzHDLG dialog, uint32_t id)
{
    GtkWidget* widget = Control(dialog, id, {QzControlKind::OwnerDraw});
    if (widget == nullptr)
        return false;
    gtk_widget_queue_draw(widget);
    return true;
}
