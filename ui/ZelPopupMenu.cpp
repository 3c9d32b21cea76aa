/*
 * Shows a list of choices as a modal dialog of stacked buttons, one per entry, and returns the
 * chosen entry's command. The buttons are numbered from kFirstControl in entry order, and the
 * dialog's result maps back to an entry by that offset.
 */
#include "ui/ZelPopupMenu.h"

#include "platform/gui/QzPlatformDialog.h"

namespace
{

constexpr int32_t kWidth = 320;
// Entry n is control kFirstControl + n: no entry can be taken for the dialog's own Cancel.
constexpr uint32_t kFirstControl = 1000;
constexpr int32_t kRow = 34;

bool MenuProc(QzHDLG dialog, uint32_t message, uintptr_t wParam, intptr_t /*lParam*/)
{
    if (message != QZ_WM_COMMAND)
        return message == QZ_WM_INITDIALOG;
    // Any control below kFirstControl, such as Cancel, ends the dialog with 0.
    QzGuiEndDialog(dialog, wParam >= kFirstControl ? static_cast<int32_t>(wParam) : 0);
    return true;
}

} // namespace

uint32_t ZelTrackPopupMenu(QzHGUIWND owner, const char* caption, const std::vector<ZelMenuEntry>& entries)
{
    if (entries.empty())
        return 0;
    // texts is filled completely before controls takes its c_str pointers, and it outlives the
    // dialog call.
    std::vector<std::string> texts;
    texts.reserve(entries.size());
    for (const ZelMenuEntry& entry : entries) {
        std::string text = entry.checked ? "\xE2\x9C\x93 " : "   ";
        for (const char c : entry.text)
            text += c == '&' ? '_' : c;
        texts.push_back(std::move(text));
    }
    std::vector<QzControlTemplate> controls;
    // Button i sits at y = 8 + 34i and is 28 high. For 3 entries the dialog is 16 + 3·34 = 118
    // high.
    for (size_t i = 0; i < entries.size(); ++i)
        controls.push_back({kFirstControl + static_cast<uint32_t>(i), QzControlKind::Button, 8,
                            static_cast<int32_t>(8 + i * kRow), kWidth - 16, kRow - 6, texts[i].c_str()});
    const QzDialogTemplate menu{0,
                                caption,
                                kWidth,
                                static_cast<int32_t>(16 + entries.size() * kRow),
                                controls.data(),
                                controls.size()};
    const int32_t chosen = QzGuiDialogBox(owner, menu, &MenuProc, 0);
    // A result of 1002 gives index 2. A result of 0 or less fails the first test and returns 0.
    const size_t index = static_cast<size_t>(chosen) - kFirstControl;
    return chosen >= static_cast<int32_t>(kFirstControl) && index < entries.size() ? entries[index].command
                                                                                   : 0;
}
