#pragma once
// Opening a web page in the desktop's browser.
#include <string>

// Whether the text is an address the desktop may be asked to open: an http or https
// URL (scheme in any case) with something after "//", and no control characters or
// spaces.
bool QzPlatformIsWebUrl(const char* url);

// Hands a web address to xdg-open as its one argument (started directly, never
// through a shell, with no signal blocked, in a session of its own). Anything but a
// web address is refused. True when the opener was started; the child is reaped in
// the background.
bool QzPlatformOpenUrl(const char* url);

// Hands a local document to xdg-open the same way: only an absolute path of a regular
// file that is not executable. True when the opener was started.
bool QzPlatformOpenLocalFile(const char* path);
