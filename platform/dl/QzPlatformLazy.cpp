#include "platform/dl/QzPlatformLazy.h"

#include <dlfcn.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>

namespace
{

[[noreturn]] void Fail(const char* what, const char* name)
{
    const char* why = dlerror();
    std::fprintf(stderr, "wembrel: %s %s: %s\n", what, name, why != nullptr ? why : "not found");
    std::abort();
}

void* Library(const QzLazyStubs* stubs, unsigned library)
{
    std::atomic_ref<void*> slot(stubs->handles[library]);
    void* handle = slot.load(std::memory_order_acquire);
    if (handle != nullptr)
        return handle;
    // Global, as if linked: the toolkit finds its own types and its plug-ins by name in
    // the program's scope. dlopen counts references, so two threads opening it at once
    // get the same handle.
    handle = dlopen(stubs->libraries[library], RTLD_LAZY | RTLD_GLOBAL);
    if (handle == nullptr)
        Fail("cannot load", stubs->libraries[library]);
    slot.store(handle, std::memory_order_release);
    return handle;
}

} // namespace

extern "C" void* QzPlatformLazyResolve(const QzLazyStubs* stubs, unsigned index)
{
    if (index >= stubs->count)
        std::abort();
    void* handle = Library(stubs, stubs->libraryOf[index]);
    const char* name = stubs->names + stubs->nameAt[index];
    dlerror();
    void* function = dlsym(handle, name);
    if (function == nullptr)
        Fail("cannot find", name);
    std::atomic_ref<void*>(stubs->table[index]).store(function, std::memory_order_release);
    return function;
}
