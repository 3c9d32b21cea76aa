#include "platform/dl/QzPlatformDl.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <link.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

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

namespace
{

// Whether the loaded object's dynamic section lies in a mapping of the file `want`.
bool LoadedFrom(void* library, const struct stat& want)
{
    link_map* map = nullptr;
    if (dlinfo(library, RTLD_DI_LINKMAP, &map) != 0 || map == nullptr || map->l_ld == nullptr)
        return false;
    const auto address = reinterpret_cast<uintptr_t>(map->l_ld);
    FILE* maps = std::fopen("/proc/self/maps", "re");
    if (maps == nullptr)
        return false;
    bool same = false;
    char line[4096];
    while (std::fgets(line, sizeof(line), maps) != nullptr) {
        unsigned long start = 0, end = 0, inode = 0;
        unsigned major = 0, minor = 0;
        if (std::sscanf(line, "%lx-%lx %*s %*s %x:%x %lu", &start, &end, &major, &minor, &inode) != 5)
            continue;
        if (address >= start && address < end) {
            same = inode == want.st_ino && makedev(major, minor) == want.st_dev;
            break;
        }
    }
    std::fclose(maps);
    return same;
}

} // namespace

void* QzPlatformLoadLibraryFromDescriptor(int fd)
{
    struct stat want {
    };
    if (fd < 0 || fstat(fd, &want) != 0) {
        t_lastError = "no library file";
        return nullptr;
    }
    // The loader opens the descriptor's own file through its entry under /proc. It also
    // knows a library by every name it was once opened under, so that entry's name may
    // still stand for a library loaded earlier from another file with the same number:
    // then the same file is tried again under a new number (no code of the other ran).
    std::vector<int> copies;
    int current = fd;
    void* library = nullptr;
    for (int attempt = 0; attempt < 8 && library == nullptr; ++attempt) {
        const std::string path = "/proc/self/fd/" + std::to_string(current);
        library = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
        if (library == nullptr) {
            KeepError();
            break;
        }
        if (!LoadedFrom(library, want)) {
            dlclose(library);
            library = nullptr;
            t_lastError = "the library file could not be loaded under a name of its own";
            current = fcntl(fd, F_DUPFD_CLOEXEC, 0);
            if (current < 0)
                break;
            copies.push_back(current);
        }
    }
    for (const int copy : copies)
        close(copy);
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
