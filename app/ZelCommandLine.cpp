#include "app/ZelCommandLine.h"

#include <cstring>
#include <strings.h>

#include "platform/instance/QzPlatformInstance.h"
#include "platform/msg/QzPlatformMsg.h"

namespace
{

bool StartsWithNoCase(const char* text, const char* prefix)
{
    return strncasecmp(text, prefix, std::strlen(prefix)) == 0;
}

// A registry path of ours: not empty, not too long, and no step that is "." or "..".
bool CheckRoot(const char* root, CQzString* error)
{
    size_t length = strnlen(root, kZelMaxRegistryRoot + 1);
    if (length > kZelMaxRegistryRoot) {
        error->Format("The settings root given with -r= is longer than %u characters.", kZelMaxRegistryRoot);
        return false;
    }
    bool hasName = false;
    const char* step = root;
    for (const char* p = root;; ++p) {
        if (*p == '\\' || *p == '\0') {
            size_t n = static_cast<size_t>(p - step);
            if ((n == 1 && step[0] == '.') || (n == 2 && step[0] == '.' && step[1] == '.')) {
                *error = "The settings root given with -r= may not hold a \".\" or \"..\" step.";
                return false;
            }
            hasName = hasName || n != 0;
            step = p + 1;
            if (*p == '\0')
                break;
        }
    }
    if (!hasName) {
        *error = "The settings root given with -r= is empty.";
        return false;
    }
    return true;
}

bool CheckMutexName(const char* name, CQzString* error)
{
    if (name[0] == '\0' || QzInstanceNameIsSafe(name))
        return true; // an empty name asks for no mutex
    if (strnlen(name, kQzInstanceMaxName + 1) > kQzInstanceMaxName)
        error->Format("The mutex name given with -m= is longer than %u characters.",
                      static_cast<uint32_t>(kQzInstanceMaxName));
    else
        *error = "The mutex name given with -m= may not hold \"/\" or be \".\" or \"..\".";
    return false;
}

} // namespace

bool ZelParseCommandLine(int argc, const char* const* argv, ZelCommandLine* out)
{
    out->error.Empty();
    for (int i = 0; i < argc; ++i) {
        const char* arg = argv[i];
        if (arg == nullptr)
            continue;
        if (StartsWithNoCase(arg, "-m=")) {
            if (!CheckMutexName(arg + 3, &out->error))
                return false;
            out->mutexName = arg + 3;
            if (arg[3] == '\0')
                out->mutexName.Empty();
        } else if (StartsWithNoCase(arg, "-r=")) {
            if (!CheckRoot(arg + 3, &out->error))
                return false;
            out->rootGiven = true;
            out->registryRoot = arg + 3;
        } else if (strcasecmp(arg, "-headless") == 0) {
            out->headless = true;
        } else if (arg[0] != '-' && out->dialTarget.IsEmpty()) {
            out->dialTarget = arg;
        }
    }
    return true;
}

CQzString ZelBuildInstanceCopyData(const CQzString& dialTarget)
{
    CQzString text(ZEL_INSTANCE_MESSAGE_NAME);
    text += dialTarget;
    return text;
}

CQzString ZelParseInstanceCopyData(const COPYDATASTRUCT* copyData, uintptr_t registeredMessage)
{
    CQzString target;
    const size_t nameLength = sizeof(ZEL_INSTANCE_MESSAGE_NAME) - 1;
    if (copyData == nullptr || copyData->dwData != registeredMessage || registeredMessage == 0 ||
        copyData->lpData == nullptr || copyData->cbData < nameLength)
        return target;
    const uint32_t cbData = copyData->cbData;
    const char* bytes = static_cast<const char*>(copyData->lpData);
    if (std::memcmp(bytes, ZEL_INSTANCE_MESSAGE_NAME, nameLength) != 0)
        return target;
    const char* rest = bytes + nameLength;
    size_t restLength = cbData - nameLength;
    const void* zero = std::memchr(rest, 0, restLength);
    size_t length = zero != nullptr ? static_cast<size_t>(static_cast<const char*>(zero) - rest) : restLength;
    if (length > 0) {
        char* buffer = target.GetBuffer(static_cast<int32_t>(length));
        std::memcpy(buffer, rest, length);
        target.ReleaseBuffer(static_cast<int32_t>(length));
    }
    return target;
}

namespace
{

// Registered before the entry runs, so every start of the program gets the same number.
const uintptr_t g_instanceMessage = QzMsgRegisterMessage(ZEL_INSTANCE_MESSAGE_NAME);

} // namespace

uintptr_t ZelInstanceMessageId()
{
    return g_instanceMessage;
}

CQzString ParseInstanceCopyData(const COPYDATASTRUCT* copyData)
{
    return ZelParseInstanceCopyData(copyData, g_instanceMessage);
}
