#include "platform/errors/QzPlatformErrors.h"

#include <cerrno>
#include <string>
#include <sys/stat.h>

namespace
{

// Whether the folder that would hold path exists (as a folder).
bool ParentFolderExists(const char* path)
{
    std::string p(path);
    while (p.size() > 1 && p.back() == '/')
        p.pop_back();
    size_t slash = p.rfind('/');
    if (slash == std::string::npos)
        p = ".";
    else if (slash == 0)
        p = "/";
    else
        p.resize(slash);
    struct stat st {
    };
    return stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

struct ErrorText {
    uint32_t error;
    const char* text;
};

constexpr ErrorText kTexts[] = {
    {QZ_ERROR_SUCCESS, "The operation succeeded.\n"},
    {QZ_ERROR_INVALID_FUNCTION, "The operation is not valid here.\n"},
    {QZ_ERROR_FILE_NOT_FOUND, "The file was not found.\n"},
    {QZ_ERROR_PATH_NOT_FOUND, "A folder on the path was not found.\n"},
    {QZ_ERROR_TOO_MANY_OPEN_FILES, "Too many files are open.\n"},
    {QZ_ERROR_ACCESS_DENIED, "Access was denied.\n"},
    {QZ_ERROR_INVALID_HANDLE, "The handle is not valid.\n"},
    {QZ_ERROR_NOT_ENOUGH_MEMORY, "There is not enough memory for the operation.\n"},
    {QZ_ERROR_NOT_SAME_DEVICE, "The file cannot be moved to another file system in place.\n"},
    {QZ_ERROR_NO_MORE_FILES, "There are no more files.\n"},
    {QZ_ERROR_GEN_FAILURE, "A device or system call failed.\n"},
    {QZ_ERROR_SHARING_VIOLATION, "The file is in use.\n"},
    {QZ_ERROR_NOT_SUPPORTED, "The operation is not supported.\n"},
    {QZ_ERROR_FILE_EXISTS, "The file exists.\n"},
    {QZ_ERROR_INVALID_PARAMETER, "A parameter is not valid.\n"},
    {QZ_ERROR_DISK_FULL, "There is not enough space on the disk.\n"},
    {QZ_ERROR_DIR_NOT_EMPTY, "The folder is not empty.\n"},
    {QZ_ERROR_BUSY, "The resource is busy.\n"},
    {QZ_ERROR_ALREADY_EXISTS, "The file or folder already exists.\n"},
    {QZ_ERROR_FILENAME_EXCED_RANGE, "The file name is too long.\n"},
    {QZ_ERROR_MORE_DATA, "More data is available.\n"},
    {QZ_ERROR_NO_MORE_ITEMS, "There are no more items.\n"},
    {QZ_ERROR_DIRECTORY, "The name is not a folder.\n"},
    {QZ_ERROR_BADDB, "The registry database is corrupt.\n"},
    {QZ_ERROR_BADKEY, "The registry key is not valid.\n"},
    {QZ_ERROR_CANTOPEN, "The registry database could not be opened.\n"},
    {QZ_ERROR_CANTWRITE, "The registry database could not be written.\n"},
    {QZ_ERROR_REGISTRY_IO_FAILED, "A read or write of the registry database failed.\n"},
    {QZ_ERROR_KEY_HAS_CHILDREN, "The registry key has subkeys.\n"},
    {QZ_ERROR_IO_DEVICE, "An input or output error occurred on the device.\n"},
    {QZ_ERROR_CANT_RESOLVE_FILENAME, "The name has too many symbolic links.\n"},
};

} // namespace

uint32_t QzPlatformErrorFromErrno(int err, const char* path)
{
    switch (err) {
    case 0:
        return QZ_ERROR_SUCCESS;
    case ENOENT:
        return (path != nullptr && *path != '\0' && !ParentFolderExists(path)) ? QZ_ERROR_PATH_NOT_FOUND
                                                                               : QZ_ERROR_FILE_NOT_FOUND;
    case ENOTDIR:
        return QZ_ERROR_PATH_NOT_FOUND;
    case EACCES:
    case EPERM:
    case EROFS:
    case EISDIR:
        return QZ_ERROR_ACCESS_DENIED;
    case EEXIST:
        return QZ_ERROR_ALREADY_EXISTS;
    case ENOTEMPTY:
        return QZ_ERROR_DIR_NOT_EMPTY;
    case EMFILE:
    case ENFILE:
        return QZ_ERROR_TOO_MANY_OPEN_FILES;
    case EBADF:
        return QZ_ERROR_INVALID_HANDLE;
    case ENOMEM:
        return QZ_ERROR_NOT_ENOUGH_MEMORY;
    case EXDEV:
        return QZ_ERROR_NOT_SAME_DEVICE;
    case EBUSY:
    case ETXTBSY:
        return QZ_ERROR_SHARING_VIOLATION;
    case ENOSYS:
    case EOPNOTSUPP:
        return QZ_ERROR_NOT_SUPPORTED;
    case EINVAL:
        return QZ_ERROR_INVALID_PARAMETER;
    case ENOSPC:
    case EDQUOT:
    case EFBIG:
        return QZ_ERROR_DISK_FULL;
    case ENAMETOOLONG:
        return QZ_ERROR_FILENAME_EXCED_RANGE;
    case EIO:
        return QZ_ERROR_IO_DEVICE;
    case ELOOP:
        return QZ_ERROR_CANT_RESOLVE_FILENAME;
    default:
        return QZ_ERROR_GEN_FAILURE;
    }
}

uint32_t QzPlatformLastError(const char* path)
{
    int err = errno;
    uint32_t result = QzPlatformErrorFromErrno(err, path);
    errno = err;
    return result;
}

const char* QzPlatformErrorText(uint32_t error)
{
    for (const ErrorText& t : kTexts) {
        if (t.error == error)
            return t.text;
    }
    return nullptr;
}
