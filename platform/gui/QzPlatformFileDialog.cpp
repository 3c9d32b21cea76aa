/*
 * Runs the desktop's open and save choosers modally on the GUI thread, one at a time. Both public
 * calls go through Run, which builds the dialog and blocks in gtk_dialog_run. While it waits,
 * QzGuiAnswerFileChooser can end it: an empty path cancels it, and any other path is stored in
 * g_answer and reported with its own response code, which Run takes as the chosen file.
 */
#include "platform/gui/QzPlatformFileDialog.h"

#include "platform/gui/QzPlatformGtkWindow.h"

namespace
{

// The chooser Run is blocked on, null between runs; QzGuiOpenFileChooser and
// QzGuiAnswerFileChooser act only while it is set.
GtkWidget* g_openChooser = nullptr;
// A path handed in by QzGuiAnswerFileChooser, taken as the chooser's answer.
constexpr gint kAnswered = 1;
std::string g_answer;

// True only for a non-empty path; on cancel or failure *path is left as it was.
bool Run(QzHGUIWND owner, const char* title, GtkFileChooserAction action, const char* accept,
         const QzFileFilter* filters, size_t count, std::string* path)
{
    // A second call while a chooser is open returns false at once, so choosers never nest.
    if (path == nullptr || !QzGuiCallerOnGuiThread(__func__) || g_openChooser != nullptr)
        return false;
    GtkWindow* parent = owner != nullptr && owner->widget != nullptr ? GTK_WINDOW(owner->widget) : nullptr;
    GtkWidget* chooser = gtk_file_chooser_dialog_new(title, parent, action, "_Cancel", GTK_RESPONSE_CANCEL,
                                                     accept, GTK_RESPONSE_ACCEPT, nullptr);
    gtk_file_chooser_set_local_only(GTK_FILE_CHOOSER(chooser), TRUE);
    gtk_file_chooser_set_do_overwrite_confirmation(GTK_FILE_CHOOSER(chooser), TRUE);
    // Each filter is handed to the chooser and goes when the chooser is destroyed.
    for (size_t i = 0; i < count; ++i) {
        GtkFileFilter* filter = gtk_file_filter_new();
        gtk_file_filter_set_name(filter, filters[i].name);
        gtk_file_filter_add_pattern(filter, filters[i].pattern);
        gtk_file_chooser_add_filter(GTK_FILE_CHOOSER(chooser), filter);
    }
    g_openChooser = chooser;
    // Blocks in a nested main loop; QzGuiAnswerFileChooser runs inside that loop and ends it.
    const gint response = gtk_dialog_run(GTK_DIALOG(chooser));
    g_openChooser = nullptr;
    bool chosen = false;
    // An answered path wins over whatever the chooser itself has selected.
    if (response == kAnswered) {
        *path = g_answer;
        chosen = !path->empty();
    } else if (response == GTK_RESPONSE_ACCEPT) {
        gchar* file = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(chooser));
        if (file != nullptr) {
            *path = file;
            chosen = !path->empty();
            g_free(file);
        }
    }
    gtk_widget_destroy(chooser);
    return chosen;
}

} // namespace

bool QzGuiGetOpenFileName(QzHGUIWND owner, const char* title, const QzFileFilter* filters, size_t count,
                          std::string* path)
{
    return Run(owner, title, GTK_FILE_CHOOSER_ACTION_OPEN, "_Open", filters, count, path);
}

bool QzGuiGetSaveFileName(QzHGUIWND owner, const char* title, const QzFileFilter* filters, size_t count,
                          std::string* path)
{
    return Run(owner, title, GTK_FILE_CHOOSER_ACTION_SAVE, "_Save", filters, count, path);
}

void* QzGuiOpenFileChooser()
{
    return QzGuiCallerOnGuiThread(__func__) ? g_openChooser : nullptr;
}

bool QzGuiAnswerFileChooser(const std::string& path)
{
    if (!QzGuiCallerOnGuiThread(__func__) || g_openChooser == nullptr)
        return false;
    if (path.empty()) {
        // Answered like the person's own Cancel, so Run returns false.
        gtk_dialog_response(GTK_DIALOG(g_openChooser), GTK_RESPONSE_CANCEL);
        return true;
    }
    g_answer = path;
    // g_answer is set before the response, so Run reads it as soon as gtk_dialog_run returns.
    gtk_dialog_response(GTK_DIALOG(g_openChooser), kAnswered);
    return true;
}
