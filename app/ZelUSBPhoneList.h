#pragma once
// The machine's list of USB handset plug-ins: one file that only its owner (root, or the
// user who runs the phone) may write, "name=absolute library path" per line, in the order
// the handsets are tried. Lines that start with '#' or ';', blank lines and lines without
// '=' are skipped; spaces around the name and the path are dropped.
//
// The phone's handset host and the menu's handset list read it here.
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

// Loads a listed plug-in library when its file passes ZelFileOnlyOwnerWrites (checked on
// the file that is then loaded, so it cannot be swapped in between). The library handle
// of platform/dl, or null with the reason in why.
void* ZelLoadListedLibrary(const std::string& path, std::string* why);
