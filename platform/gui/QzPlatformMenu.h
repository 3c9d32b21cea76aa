#pragma once
// Popup menus: a short list of commands shown at the pointer, as a desktop shows a
// context menu, taken by a click or the keyboard and gone when the person clicks
// elsewhere or presses Escape. GUI thread only.
#include <cstddef>
#include <cstdint>
#include <string>

#include "platform/gui/QzPlatformGtk.h"

struct QzMenuEntry {
    uint32_t command; // not 0
    const char* text; // '&' marks the key letter ("&&" is a '&')
    bool checked;     // shown with a check mark
};

// Shows the entries as a popup menu at the pointer and waits, serving the loop, until the
// person chooses one or dismisses the menu: the chosen entry's command, 0 when dismissed,
// off the GUI thread, or when no menu could be shown (another program holds the pointer).
// The title names the menu's window for the desktop's tools; the owner may be null.
uint32_t QzGuiTrackPopupMenu(QzHGUIWND owner, const char* title, const QzMenuEntry* entries, size_t count);

// Closes the popup menu that is open (as dismissed: its track answers 0), so that an exit
// need not wait for the person to close it. Nothing when none is open.
void QzGuiCancelPopupMenu();

// The text as the toolkit writes a key letter: '&' marks become '_', '_' is doubled.
std::string QzGuiMenuMnemonicText(const char* text);
