#pragma once
// Launch with the session: an XDG autostart entry, $XDG_CONFIG_HOME/autostart/wembrel.desktop
// (~/.config without the variable), whose Exec names this program by its absolute path.
// The session starts what the entry names at log-in; removing the choice removes the file.
#include <string>

// Writes the entry (on) or removes it (off). False when the entry could not be written or
// removed, or the program's path cannot be named in an Exec line (not UTF-8, or a control
// character).
bool ZelAutostartSet(bool on);
// True when the entry exists and its Exec line names this program as ZelAutostartSet writes it.
bool ZelAutostartIsSet();

// The pieces, for a given program path.
std::string ZelAutostartFile();
// The Exec value: the path as one quoted argument (inside the quotes '"', '`', '$' and '\'
// take a backslash, '%' is doubled), then the string escape of the whole value (each '\'
// doubled). Empty for a path that cannot be written so.
std::string ZelAutostartExecValue(const std::string& program);
// The entry's text; empty when the path cannot be written.
std::string ZelAutostartEntry(const std::string& program);
bool ZelAutostartSetFor(const std::string& program, bool on);
bool ZelAutostartIsSetFor(const std::string& program);
