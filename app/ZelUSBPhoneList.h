#pragma once
// The machine's list of USB handset plug-ins: one file that only its owner (root, or the
// user who runs the phone) may write, "name=absolute library path" per line, in the order
// the handsets are tried. Lines that start with '#' or ';', blank lines and lines without
// '=' are skipped; spaces around the name and the path are dropped.
//
// The phone's handset host and the menu's handset list read it here.
#include <functional>
#include <string>
#include <vector>

#include <sys/stat.h>

// Where the list is: /etc/wembrel/usb-phones.list, or the file that the variable
// WEMBREL_USB_PHONES names (for tests).
inline constexpr const char* ZEL_USB_PHONE_LIST_FILE = "/etc/wembrel/usb-phones.list";
inline constexpr const char* ZEL_USB_PHONE_LIST_VARIABLE = "WEMBREL_USB_PHONES";

struct ZelUSBPhoneEntry {
    std::string name; // the handset's name, as "settings:PreferredUSBPhone" names it
    std::string path; // the plug-in library
};

std::string ZelUSBPhoneListPath();

// The list's entries in file order. False, with the reason in why, when there is no list
// to use: absent, unreadable, too long, or a file someone other than its owner may write
// or that root or the user does not own. An entry whose path is not absolute is left out.
bool ZelReadUSBPhoneList(std::vector<ZelUSBPhoneEntry>* entries, std::string* why);

// A regular file owned by root or the calling user that nobody else may write.
bool ZelFileOnlyOwnerWrites(const struct stat& st);
// A folder owned by root or the calling user that nobody else may write; or root's with
// the sticky bit (as /tmp), where nobody may rename or remove what is not theirs.
bool ZelFolderOnlyOwnerWrites(const struct stat& st);

// Loads a listed plug-in library when its file passes ZelFileOnlyOwnerWrites and every
// folder on its path passes ZelFolderOnlyOwnerWrites: those on the path as listed and
// those on the way of every link on it, so a folder that others may write is refused
// whatever its links resolve to. The file is opened once,
// checked on its descriptor and loaded through that descriptor, so a file swapped in at
// the path meanwhile is never loaded. The library handle of platform/dl, or null with
// the reason in why. The list itself is read the same way.
void* ZelLoadListedLibrary(const std::string& path, std::string* why);

// For tests: called with the path between the check and the load (null: none).
void ZelSetListedLibraryLoadHook(std::function<void(const std::string& path)> hook);
