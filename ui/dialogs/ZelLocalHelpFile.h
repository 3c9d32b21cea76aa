#pragma once
// The provider's help file that ships beside the program.
#include <cstddef>
#include <string>

// Help files larger than this are not shown.
inline constexpr size_t kZelLocalHelpMaxBytes = 4u << 20;

// Reads the help file of that name in the folder into *content; false when there is none
// that may be opened. The folder is one only root or the user may write; the name is a
// plain file name of a document (".html", ".htm", ".txt" or ".pdf"); the file is opened
// below the checked folder without following a link, and the opened file is checked and
// read through the same descriptor: a regular file, not executable, that only root or
// the user may write, of at most kZelLocalHelpMaxBytes. A file swapped in at the name
// after the check is never read.
bool ZelReadLocalHelpFile(const std::string& folder, const std::string& name, std::string* content);

// Writes content as a private copy (0600) named name in folder, made when missing with
// the user's rights only (0700); a link or another's file at either is refused. The copy's
// path, or empty. What was read is shown from there: opening it runs nothing.
std::string ZelWritePrivateCopy(const std::string& folder, const std::string& name,
                                const std::string& content);
