#pragma once
// A short choice shown over the face (the tray menu, the account menu): a popup menu at
// the pointer; the chosen entry's command, 0 when closed unchosen.
#include <cstdint>
#include <string>
#include <vector>

#include "platform/gui/QzPlatformGtk.h"

struct ZelMenuEntry {
    uint32_t command; // not 0
    std::string text; // '&' marks the key letter
    bool checked;
};

// title names the menu's window for the desktop's tools.
uint32_t ZelTrackPopupMenu(QzHGUIWND owner, const char* title, const std::vector<ZelMenuEntry>& entries);
