#pragma once
// The provider's help file that ships beside the program.
#include <string>

// The full path of the help file of that name in the folder, or empty when there is none
// that may be opened: the name is a plain file name of a document (".html", ".htm", ".txt"
// or ".pdf"), and the file a regular one, not executable, lying in the folder itself (no
// link leads out of it). Opening it shows it; it never runs anything.
std::string ZelLocalHelpFile(const std::string& folder, const std::string& name);
