#pragma once
// A dialog's texts replaced from a settings section: the caption from the section's key
// "caption", and every control whose template text names a key by that key's value. A
// key with an empty value leaves the template's text.
#include <cstdint>
#include <string>

#include "platform/gui/QzPlatformDialog.h"

// The text for a template text in that section; empty when the section does not set it.
// Only the first 254 characters of the template text are read as the key.
std::string ZelDialogTextFor(const char* section, const std::string& templateText);

// Windows marks a mnemonic with "&" ("&&" for the sign itself); GTK buttons take "_", and
// labels show the text as it is.
std::string ZelMnemonicText(const std::string& text, bool forButton);

// Replaces the texts of every control 0..1074 the dialog holds, and its caption.
// Buttons and check boxes keep their mnemonic, labels show the text without it.
void ZelApplyDialogTexts(QzHDLG dialog, const char* section);
