#pragma once
// File and path functions over native paths ("/" separates; there are no drives).
//
// Failures of the directory, delete and move functions are also reported to the error
// stack as 0x80070000 + the platform error, with a text of the utilities module.
#include "QzUtils/CQzList.h"
#include "QzUtils/CQzString.h"

// The canonical form of a path: blanks (space, line feed, tab) trimmed from both ends,
// runs of "/" collapsed, "." components dropped, ".." taking back the component before
// it (at the root it is dropped, at the start of a relative path it stays), no
// trailing "/" except for the root. convertSlashes turns "\" into "/" first;
// lowerCase lower-cases the result (ASCII).
CQzString QzGetFullPath(const CQzString& path, bool lowerCase = false, bool convertSlashes = true);

// Splits a path into drive (always empty here), directory (without its final "/"; "/"
// for a file at the root), name and suffix (after the last ".", without it).
void QzSplitPath(const CQzString& path, CQzString* drive, CQzString* directory, CQzString* name,
                 CQzString* suffix);

// Joins the four parts ("." put before a suffix that lacks it) and canonicalises.
CQzString QzMakePath(const CQzString& drive, const CQzString& directory, const CQzString& name,
                     const CQzString& suffix);

// The directory part of a path, canonical.
CQzString QzGetParentDirectory(const CQzString& path);

// True when the directory (and its missing parents, made first) exists afterwards.
bool QzCreateDirectory(const CQzString& path);

// Deletes a file (made writable first when access is denied); an empty path is true.
bool QzDeleteFile(const CQzString& path);

// Moves or renames a file (or a directory within one file system); never replaces an
// existing target. A file moves to another file system by copy and delete.
bool QzMoveFile(const CQzString& from, const CQzString& to);

// True for an existing file that is not a directory. Without allowRelative only an
// absolute path can be true.
bool QzFileExists(const CQzString& path, bool allowRelative = false);

// The path of a shell folder id (platform/shell/QzPlatformShell.h: 28 is the user's
// local application data, XDG_DATA_HOME), or empty.
CQzString QzGetSpecialFolderPath(uint32_t folderId);

// Reads the whole file (at most maximum bytes unless maximum is 0) into a new
// framework-heap block followed by a zero byte, which the caller frees. False leaves
// no block (data null, size 0).
bool QzReadFile(const CQzString& path, uint8_t** data, uint32_t* size, uint32_t maximum = 0);

// Free bytes for the caller, total bytes and free bytes of the file system holding path.
bool QzGetDiskFreeSpace(const CQzString& path, uint64_t* freeToCaller, uint64_t* total, uint64_t* totalFree);

// The names of the entries of a directory that match a pattern (the last component of
// pattern, with * and ? as wildcards, "*.*" meaning all), sorted by name, without "."
// and "..". The list is emptied first; false when the directory cannot be read or
// nothing matches.
bool QzEnumDirectory(const CQzString& pattern, CQzList<CQzString>& names, bool includeDirectories,
                     bool includeFiles);
