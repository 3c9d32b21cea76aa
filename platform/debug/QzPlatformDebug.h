#pragma once
// Debugger output: on Linux, standard error, and only while WEMBREL_DEBUG is set to
// something other than "" or "0".

bool QzPlatformDebugEnabled();

// Writes the text as it stands (no line break is added), in one write.
void QzPlatformDebugOutput(const char* text);

// printf-style form of QzPlatformDebugOutput.
void QzPlatformDebugPrintf(const char* format, ...) __attribute__((format(printf, 1, 2)));
