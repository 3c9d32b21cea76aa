#include "ui/dialogs/ZelLocalHelpFile.h"

#include <climits>
#include <cstdlib>
#include <strings.h>
#include <sys/stat.h>

namespace
{

constexpr size_t kLongestName = 255;

bool IsDocumentName(const std::string& name)
{
    if (name.empty() || name.size() > kLongestName || name[0] == '.' ||
        name.find_first_of("/\\") != std::string::npos)
        return false;
    for (const char c : name)
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F)
            return false;
    const size_t dot = name.rfind('.');
    if (dot == std::string::npos)
        return false;
    const char* extension = name.c_str() + dot + 1;
    for (const char* allowed : {"html", "htm", "txt", "pdf"})
        if (strcasecmp(extension, allowed) == 0)
            return true;
    return false;
}

std::string RealPath(const std::string& path)
{
    char resolved[PATH_MAX];
    return realpath(path.c_str(), resolved) != nullptr ? std::string(resolved) : std::string();
}

} // namespace

std::string ZelLocalHelpFile(const std::string& folder, const std::string& name)
{
    if (folder.empty() || !IsDocumentName(name))
        return {};
    const std::string realFolder = RealPath(folder);
    const std::string file = RealPath(folder + "/" + name);
    if (realFolder.empty() || file.empty() || file != realFolder + "/" + name)
        return {};
    struct stat info {
    };
    if (stat(file.c_str(), &info) != 0 || !S_ISREG(info.st_mode) ||
        (info.st_mode & (S_IXUSR | S_IXGRP | S_IXOTH)) != 0)
        return {};
    return file;
}
