#pragma once
// The desktop's open-file and save-file choosers, run modally on the GUI thread.
#include <cstddef>
#include <string>

#include "platform/gui/QzPlatformDesktop.h"

struct QzFileFilter {
    const char* name;    // "Comma Separated Values (*.csv)"
    const char* pattern; // "*.csv"
};

// The chosen file, or false when the person cancelled (or not on the GUI thread). The
// save chooser asks before a file is replaced.
bool QzGuiGetOpenFileName(QzHGUIWND owner, const char* title, const QzFileFilter* filters, size_t count,
                          std::string* path);
bool QzGuiGetSaveFileName(QzHGUIWND owner, const char* title, const QzFileFilter* filters, size_t count,
                          std::string* path);

// The chooser running now (for the tests that answer it), null for none.
void* QzGuiOpenFileChooser();
// Answers the running chooser as if the person had chosen path (empty: cancelled).
bool QzGuiAnswerFileChooser(const std::string& path);
