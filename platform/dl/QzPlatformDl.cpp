#include "platform/dl/QzPlatformDl.h"

#include <dlfcn.h>

namespace
{
thread_local std::string t_lastError;

void KeepError()
{
    const char* e = dlerror();
    t_lastError = e != nullptr ? e : "";
}
} // namespace

void* QzPlatformLoadLibrary(const char* path)
{
    if (path == nullptr || *path == '\0') {
        t_lastError = "no library path";
        return nullptr;
    }
    void* library = dlopen(path, RTLD_NOW | RTLD_LOCAL);
    if (library == nullptr)
        KeepError();
    return library;
}

void* QzPlatformGetProcAddress(void* library, const char* name)
{
    if (library == nullptr || name == nullptr) {
        t_lastError = "no library or symbol name";
        return nullptr;
    }
    dlerror();
    void* symbol = dlsym(library, name);
    if (symbol == nullptr)
        KeepError();
    return symbol;
}

void QzPlatformFreeLibrary(void* library)
{
    if (library != nullptr && dlclose(library) != 0)
        KeepError();
}

std::string QzPlatformDlError()
{
    return t_lastError;
}
