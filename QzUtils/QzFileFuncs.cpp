#include "QzUtils/QzFileFuncs.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <fnmatch.h>
#include <string>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>
#include <vector>

#include "QzUtils/CQzErrorStack.h"
#include "QzUtils/CQzModuleBase.h"
#include "QzUtils/QzUtilsHelpers.h"
#include "platform/errors/QzPlatformErrors.h"
#include "platform/shell/QzPlatformShell.h"

namespace
{

constexpr uint32_t kLevel = 6;
constexpr uint32_t kTextDelete = 70;
constexpr uint32_t kTextCreateDirectory = 150;
constexpr uint32_t kTextMove = 200;

bool IsBlank(char c)
{
    return c == ' ' || c == '\n' || c == '\t';
}

// The text of the current utilities module (the framework's own table without one).
CQzString FileText(uint32_t textId)
{
    CQzString text;
    bool found = false;
    CQzModuleBase* module = CQzUtilsModule::GetCurrentModule();
    if (module != nullptr)
        text.LoadString(module, nullptr, textId, &found);
    if (!found) {
        for (const QzErrorTextEntry* e = g_QzUtilsErrorTexts; e->textId != 0; ++e) {
            if (e->textId == textId)
                text = e->text;
        }
    }
    return text;
}

void Report(uint32_t code, uint32_t textId, const char* first, const char* second = "")
{
    CQzString description;
    // A third argument keeps a text with one "%s" too many harmless.
    description.Format(FileText(textId), first != nullptr ? first : "", second != nullptr ? second : "", "");
    QzReportError(true, code, description.GetString(), kLevel, nullptr, nullptr, 0);
}

uint32_t PlatformCode(uint32_t error)
{
    return 0x80070000u | (error & 0xFFFFu);
}

bool IsDirectory(const char* path)
{
    struct stat st {
    };
    return stat(path, &st) == 0 && S_ISDIR(st.st_mode);
}

// A regular file copied to a new file (never over an existing one), for a move to
// another file system.
uint32_t CopyFileForMove(const char* from, const char* to)
{
    int in = open(from, O_RDONLY | O_CLOEXEC);
    if (in < 0)
        return QzPlatformLastError(from);
    struct stat st {
    };
    if (fstat(in, &st) != 0 || !S_ISREG(st.st_mode)) {
        close(in);
        return QZ_ERROR_NOT_SAME_DEVICE;
    }
    int out = open(to, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, st.st_mode & 07777);
    if (out < 0) {
        uint32_t error = QzPlatformLastError(to);
        close(in);
        return error;
    }
    uint32_t error = QZ_ERROR_SUCCESS;
    char buffer[65536];
    for (;;) {
        ssize_t n = read(in, buffer, sizeof(buffer));
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            error = QzPlatformLastError();
            break;
        }
        if (n == 0)
            break;
        for (ssize_t done = 0; done < n;) {
            ssize_t w = write(out, buffer + done, static_cast<size_t>(n - done));
            if (w < 0 && errno == EINTR)
                continue;
            if (w <= 0) {
                error = w < 0 ? QzPlatformLastError() : QZ_ERROR_DISK_FULL;
                break;
            }
            done += w;
        }
        if (error != QZ_ERROR_SUCCESS)
            break;
    }
    if (error == QZ_ERROR_SUCCESS && fsync(out) != 0)
        error = QzPlatformLastError();
    if (close(out) != 0 && error == QZ_ERROR_SUCCESS)
        error = QzPlatformLastError();
    close(in);
    if (error != QZ_ERROR_SUCCESS) {
        unlink(to);
        return error;
    }
    if (unlink(from) != 0) {
        error = QzPlatformLastError(from);
        unlink(to);
    }
    return error;
}

} // namespace

CQzString QzGetFullPath(const CQzString& path, bool lowerCase, bool convertSlashes)
{
    try {
        const char* text = path.GetString();
        size_t begin = 0;
        size_t end = std::strlen(text);
        while (begin < end && IsBlank(text[begin]))
            ++begin;
        while (end > begin && IsBlank(text[end - 1]))
            --end;
        if (begin == end)
            return CQzString();
        std::string p(text + begin, end - begin);
        if (convertSlashes)
            std::replace(p.begin(), p.end(), '\\', '/');

        bool absolute = p[0] == '/';
        std::vector<std::string> parts;
        size_t start = 0;
        while (start <= p.size()) {
            size_t slash = p.find('/', start);
            if (slash == std::string::npos)
                slash = p.size();
            std::string part = p.substr(start, slash - start);
            start = slash + 1;
            if (part.empty() || part == ".")
                continue;
            if (part == "..") {
                if (!parts.empty() && parts.back() != "..")
                    parts.pop_back();
                else if (!absolute)
                    parts.push_back(part); // above where a relative path starts
                continue;                  // the parent of the root is the root
            }
            parts.push_back(std::move(part));
        }
        std::string result = absolute ? "/" : "";
        for (size_t i = 0; i < parts.size(); ++i) {
            if (i > 0)
                result += '/';
            result += parts[i];
        }
        if (lowerCase) {
            for (char& c : result) {
                if (c >= 'A' && c <= 'Z')
                    c = static_cast<char>(c - 'A' + 'a');
            }
        }
        return CQzString(result.c_str());
    } catch (...) {
        QZ_REPORT_FATAL();
        return CQzString();
    }
}

void QzSplitPath(const CQzString& path, CQzString* drive, CQzString* directory, CQzString* name,
                 CQzString* suffix)
{
    try {
        CQzString* outputs[] = {drive, directory, name, suffix};
        for (CQzString* out : outputs) {
            if (out != nullptr)
                out->Empty();
        }
        std::string p = path.GetString();
        size_t slash = p.rfind('/');
        std::string file = p;
        if (slash != std::string::npos) {
            std::string dir = p.substr(0, slash);
            if (directory != nullptr)
                *directory = dir.empty() ? "/" : dir.c_str();
            file = p.substr(slash + 1);
        }
        size_t dot = file.rfind('.');
        if (dot != std::string::npos) {
            if (suffix != nullptr)
                *suffix = file.substr(dot + 1).c_str();
            file.resize(dot);
        }
        if (name != nullptr)
            *name = file.c_str();
    } catch (...) {
        QZ_REPORT_FATAL();
    }
}

CQzString QzMakePath(const CQzString& drive, const CQzString& directory, const CQzString& name,
                     const CQzString& suffix)
{
    try {
        CQzString path;
        if (!drive.IsEmpty()) {
            path += drive;
            if (drive[drive.GetLength() - 1] != '/')
                path += '/';
        }
        if (!directory.IsEmpty()) {
            path += directory;
            if (directory[directory.GetLength() - 1] != '/')
                path += '/';
        }
        path += name;
        if (!suffix.IsEmpty()) {
            if (suffix[0] != '.')
                path += '.';
            path += suffix;
        }
        return QzGetFullPath(path, false, true);
    } catch (...) {
        QZ_REPORT_FATAL();
        return CQzString();
    }
}

CQzString QzGetParentDirectory(const CQzString& path)
{
    try {
        CQzString drive, directory;
        QzSplitPath(path, &drive, &directory, nullptr, nullptr);
        return QzMakePath(drive, directory, CQzString(), CQzString());
    } catch (...) {
        QZ_REPORT_FATAL();
        return CQzString();
    }
}

bool QzCreateDirectory(const CQzString& path)
{
    try {
        const char* p = path.GetString();
        if (mkdir(p, 0777) == 0)
            return true;
        uint32_t error = QzPlatformLastError(p);
        if (error == QZ_ERROR_ALREADY_EXISTS) {
            // Something of that name exists: only a directory counts as success.
            if (IsDirectory(p))
                return true;
            Report(PlatformCode(error), kTextCreateDirectory, p);
            return false;
        }
        if (error == QZ_ERROR_PATH_NOT_FOUND) {
            CQzString parent = QzGetParentDirectory(path);
            if (!parent.IsEmpty() && parent.Compare(path) != 0 && !QzCreateDirectory(parent)) {
                Report(0xFFFFFFFFu, kTextCreateDirectory, p);
                return false;
            }
            if (mkdir(p, 0777) == 0 || (errno == EEXIST && IsDirectory(p)))
                return true;
            error = QzPlatformLastError(p);
        }
        Report(PlatformCode(error), kTextCreateDirectory, p);
        return false;
    } catch (...) {
        QZ_REPORT_FATAL();
        return false;
    }
}

bool QzDeleteFile(const CQzString& path)
{
    try {
        if (path.IsEmpty())
            return true;
        const char* p = path.GetString();
        if (unlink(p) == 0)
            return true;
        uint32_t error = QzPlatformLastError(p);
        struct stat st {
        };
        if (error == QZ_ERROR_ACCESS_DENIED && lstat(p, &st) == 0 && S_ISREG(st.st_mode)) {
            // A read-only file: made writable by its owner, then deleted again.
            if (chmod(p, (st.st_mode & 07777) | S_IWUSR) != 0) {
                Report(PlatformCode(QzPlatformLastError(p)), kTextDelete, p);
                return false;
            }
            if (unlink(p) == 0)
                return true;
            error = QzPlatformLastError(p);
        }
        Report(PlatformCode(error), kTextDelete, p);
        return false;
    } catch (...) {
        QZ_REPORT_FATAL();
        return false;
    }
}

bool QzMoveFile(const CQzString& from, const CQzString& to)
{
    try {
        const char* f = from.GetString();
        const char* t = to.GetString();
        uint32_t error = QZ_ERROR_SUCCESS;
        if (renameat2(AT_FDCWD, f, AT_FDCWD, t, RENAME_NOREPLACE) != 0) {
            if (errno == EINVAL || errno == ENOSYS) {
                // A file system without no-replace renames.
                struct stat st {
                };
                if (lstat(t, &st) == 0)
                    error = QZ_ERROR_ALREADY_EXISTS;
                else if (rename(f, t) != 0)
                    error = QzPlatformLastError(t);
            } else if (errno == EXDEV) {
                error = CopyFileForMove(f, t);
            } else {
                error = QzPlatformLastError(f);
            }
        }
        if (error == QZ_ERROR_SUCCESS)
            return true;
        Report(PlatformCode(error), kTextMove, f, t);
        return false;
    } catch (...) {
        QZ_REPORT_FATAL();
        return false;
    }
}

bool QzFileExists(const CQzString& path, bool allowRelative)
{
    try {
        const char* p = path.GetString();
        if (!allowRelative && p[0] != '/')
            return false;
        struct stat st {
        };
        return p[0] != '\0' && stat(p, &st) == 0 && !S_ISDIR(st.st_mode);
    } catch (...) {
        QZ_REPORT_FATAL();
        return false;
    }
}

CQzString QzGetSpecialFolderPath(uint32_t folderId)
{
    try {
        std::string folder = QzPlatformSpecialFolder(folderId);
        if (folder.empty())
            return CQzString();
        return QzGetFullPath(CQzString(folder.c_str()), false, false);
    } catch (...) {
        QZ_REPORT_FATAL();
        return CQzString();
    }
}

bool QzReadFile(const CQzString& path, uint8_t** data, uint32_t* size, uint32_t maximum)
{
    int fd = -1;
    try {
        if (data != nullptr)
            *data = nullptr;
        if (size != nullptr)
            *size = 0;
        if (data == nullptr || size == nullptr || path.IsEmpty())
            return false;
        fd = open(path.GetString(), O_RDONLY | O_CLOEXEC);
        if (fd < 0)
            return false;
        struct stat st {
        };
        if (fstat(fd, &st) != 0 || st.st_size < 0) {
            close(fd);
            return false;
        }
        uint64_t n = static_cast<uint64_t>(st.st_size);
        if (maximum != 0 && n > maximum)
            n = maximum;
        if (n >= UINT32_MAX) {
            close(fd);
            return false;
        }
        auto* block = static_cast<uint8_t*>(QzAlloc(static_cast<size_t>(n) + 1));
        if (block == nullptr) {
            close(fd);
            return false;
        }
        uint64_t done = 0;
        while (done < n) {
            ssize_t r = read(fd, block + done, static_cast<size_t>(n - done));
            if (r < 0 && errno == EINTR)
                continue;
            if (r < 0) {
                QzFree(block);
                close(fd);
                return false;
            }
            if (r == 0)
                break;
            done += static_cast<uint64_t>(r);
        }
        close(fd);
        *data = block;
        *size = static_cast<uint32_t>(done);
        return true;
    } catch (...) {
        if (fd >= 0)
            close(fd);
        QZ_REPORT_FATAL();
        return false;
    }
}

bool QzGetDiskFreeSpace(const CQzString& path, uint64_t* freeToCaller, uint64_t* total, uint64_t* totalFree)
{
    try {
        uint64_t* outputs[] = {freeToCaller, total, totalFree};
        for (uint64_t* out : outputs) {
            if (out != nullptr)
                *out = 0;
        }
        struct statvfs fs {
        };
        if (path.IsEmpty() || statvfs(path.GetString(), &fs) != 0)
            return false;
        uint64_t unit = fs.f_frsize != 0 ? fs.f_frsize : fs.f_bsize;
        if (freeToCaller != nullptr)
            *freeToCaller = static_cast<uint64_t>(fs.f_bavail) * unit;
        if (total != nullptr)
            *total = static_cast<uint64_t>(fs.f_blocks) * unit;
        if (totalFree != nullptr)
            *totalFree = static_cast<uint64_t>(fs.f_bfree) * unit;
        return true;
    } catch (...) {
        QZ_REPORT_FATAL();
        return false;
    }
}

bool QzEnumDirectory(const CQzString& pattern, CQzList<CQzString>& names, bool includeDirectories,
                     bool includeFiles)
{
    DIR* dir = nullptr;
    try {
        names.RemoveAll();
        if (pattern.IsEmpty())
            return false;
        std::string p = pattern.GetString();
        size_t slash = p.rfind('/');
        std::string folder = slash == std::string::npos ? "." : (slash == 0 ? "/" : p.substr(0, slash));
        std::string match = slash == std::string::npos ? p : p.substr(slash + 1);
        // A character, not a literal: GCC 12 reads a literal's copy here as overlapping.
        if (match.empty() || match == "*.*")
            match.assign(1, '*');
        dir = opendir(folder.c_str());
        if (dir == nullptr)
            return false;
        struct Entry {
            std::string name;
            bool directory;
        };
        std::vector<Entry> entries;
        bool anyMatch = false;
        for (;;) {
            errno = 0;
            dirent* e = readdir(dir);
            if (e == nullptr) {
                if (errno != 0) {
                    closedir(dir);
                    return false;
                }
                break;
            }
            if (fnmatch(match.c_str(), e->d_name, 0) != 0)
                continue;
            anyMatch = true;
            bool isDir;
            if (e->d_type != DT_UNKNOWN && e->d_type != DT_LNK) {
                isDir = e->d_type == DT_DIR;
            } else {
                struct stat st {
                };
                isDir = fstatat(dirfd(dir), e->d_name, &st, 0) == 0 && S_ISDIR(st.st_mode);
            }
            entries.push_back({e->d_name, isDir});
        }
        closedir(dir);
        dir = nullptr;
        if (!anyMatch)
            return false;
        std::sort(entries.begin(), entries.end(),
                  [](const Entry& a, const Entry& b) { return a.name < b.name; });
        for (const Entry& e : entries) {
            if (e.directory) {
                if (includeDirectories && e.name != "." && e.name != "..")
                    names.AddTail(CQzString(e.name.c_str()));
            } else if (includeFiles) {
                names.AddTail(CQzString(e.name.c_str()));
            }
        }
        return true;
    } catch (...) {
        if (dir != nullptr)
            closedir(dir);
        names.RemoveAll();
        QZ_REPORT_FATAL();
        return false;
    }
}
