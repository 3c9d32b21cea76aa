#pragma once
// The program's command line and the hand-over of a dial target to a running instance.
#include <cstddef>
#include <cstdint>

#include "QzUtils/CQzString.h"

// The settings root in the current user's registry, unless "-r=" names another.
#define ZEL_DEFAULT_REGISTRY_ROOT "SOFTWARE\\KestrunLLC\\TolvaneKSR"
// Longest settings root accepted (the root buffer holds 779 characters and a NUL).
constexpr uint32_t kZelMaxRegistryRoot = 779;

// Name of the single-instance mutex, the running instance's main window class, and the
// hand-over message (its registered number travels as dwData; its name starts the data).
#define ZEL_INSTANCE_MUTEX_NAME "ZelWembrelF0446FF90C2C4f479BADDD7B959E0E55"
#define ZEL_MAIN_WINDOW_CLASS "ZelWembrelWndProcClass"
#define ZEL_INSTANCE_MESSAGE_NAME "zel685DBC1B49BF4af4BC999C3A7CD25C9B"

struct ZelCommandLine {
    CQzString mutexName;    // "-m=": a later one replaces an earlier one
    bool rootGiven = false; // "-r=" seen
    CQzString registryRoot; // its text
    bool headless = false;  // "-headless"
    CQzString dialTarget;   // the first argument that does not begin with '-'
    CQzString error;        // why the command line was refused
};

// Reads the arguments after the program name; options ignore case, unknown options
// are ignored. "-r=" and "-m=" become names of our own files and keys: an empty or
// over-long root, a root holding a "." or ".." step, and a mutex name that is not a
// plain file name are refused (false, with the reason in error).
bool ZelParseCommandLine(int argc, const char* const* argv, ZelCommandLine* out);

// Bytes of the hand-over: the message name, the dial target and a NUL.
CQzString ZelBuildInstanceCopyData(const CQzString& dialTarget);

// What a WM_COPYDATA hands over.
struct COPYDATASTRUCT {
    uintptr_t dwData = 0;
    uint32_t cbData = 0;
    const void* lpData = nullptr;
};

// The dial target carried by a received hand-over, or an empty text: dwData must be the
// registered number, and the data must begin with the message name. Never reads past
// cbData; a target without its NUL ends at cbData.
CQzString ZelParseInstanceCopyData(const COPYDATASTRUCT* copyData, uintptr_t registeredMessage);

// The registered number of the hand-over message (same name, same number in every start
// of this program).
uintptr_t ZelInstanceMessageId();
// The dial target of a hand-over received by this program, or an empty text.
CQzString ParseInstanceCopyData(const COPYDATASTRUCT* copyData);
