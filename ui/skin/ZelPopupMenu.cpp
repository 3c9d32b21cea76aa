/*
 * Copies the entries into the platform's menu form and shows it; the text pointers borrow from
 * entries for the call.
 */
#include "ui/skin/ZelPopupMenu.h"

#include "platform/gui/QzPlatformMenu.h"

uint32_t ZelTrackPopupMenu(QzHGUIWND owner, const char* title, const std::vector<ZelMenuEntry>& entries)
{
    std::vector<QzMenuEntry> menu;
    menu.reserve(entries.size());
    for (const ZelMenuEntry& entry : entries)
        menu.push_back({entry.command, entry.text.c_str(), entry.checked});
    return QzGuiTrackPopupMenu(owner, title, menu.data(), menu.size());
}
