#include "app/ZelUSBPhoneList.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <fcntl.h>
#include <unistd.h>

#include "platform/dl/QzPlatformDl.h"

namespace
{

// Far more than any list of handsets; a longer file is not a list.
constexpr off_t kMaxListBytes = 64 * 1024;

std::string Trimmed(const std::string& text)
{
    const char* blanks = " \t\r";
    const size_t first = text.find_first_not_of(blanks);
    if (first == std::string::npos)
        return std::string();
    return text.substr(first, text.find_last_not_of(blanks) - first + 1);
}

std::string Errno(const std::string& what)
{
    return what + ": " + std::strerror(errno);
}

class FileDescriptor
{
  public:
    explicit FileDescriptor(int fd) : m_fd(fd) {}
    ~FileDescriptor()
    {
        if (m_fd >= 0)
            close(m_fd);
    }
    FileDescriptor(const FileDescriptor&) = delete;
    FileDescriptor& operator=(const FileDescriptor&) = delete;
    int Get() const { return m_fd; }

  private:
    int m_fd;
};

// Opens path and checks the opened file's owner and rights; -1 with why.
int OpenTrusted(const std::string& path, std::string* why)
{
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        *why = Errno(path);
        return -1;
    }
    struct stat st {
    };
    if (fstat(fd, &st) != 0 || !ZelFileOnlyOwnerWrites(st)) {
        *why = path + " is not a file that only root or this user may write";
        close(fd);
        return -1;
    }
    return fd;
}

} // namespace

std::string ZelUSBPhoneListPath()
{
    const char* variable = std::getenv(ZEL_USB_PHONE_LIST_VARIABLE);
    return variable != nullptr && *variable != '\0' ? std::string(variable)
                                                    : std::string(ZEL_USB_PHONE_LIST_FILE);
}

bool ZelFileOnlyOwnerWrites(const struct stat& st)
{
    return S_ISREG(st.st_mode) && (st.st_uid == 0 || st.st_uid == geteuid()) && (st.st_mode & 022) == 0;
}

bool ZelReadUSBPhoneList(std::vector<ZelUSBPhoneEntry>* entries, std::string* why)
{
    entries->clear();
    const std::string path = ZelUSBPhoneListPath();
    FileDescriptor fd(OpenTrusted(path, why));
    if (fd.Get() < 0)
        return false;
    struct stat st {
    };
    if (fstat(fd.Get(), &st) != 0 || st.st_size > kMaxListBytes) {
        *why = path + " is too long for a handset list";
        return false;
    }
    std::string text;
    char buffer[4096];
    for (;;) {
        const ssize_t n = read(fd.Get(), buffer, sizeof(buffer));
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            *why = Errno(path);
            return false;
        }
        if (n == 0)
            break;
        text.append(buffer, static_cast<size_t>(n));
        if (text.size() > static_cast<size_t>(kMaxListBytes)) {
            *why = path + " is too long for a handset list";
            return false;
        }
    }
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos)
            end = text.size();
        const std::string line = Trimmed(text.substr(start, end - start));
        start = end + 1;
        const size_t equals = line.find('=');
        if (line.empty() || line[0] == '#' || line[0] == ';' || equals == std::string::npos)
            continue;
        ZelUSBPhoneEntry entry{Trimmed(line.substr(0, equals)), Trimmed(line.substr(equals + 1))};
        // Only an absolute path: the library search path is not ours to trust.
        if (entry.name.empty() || entry.path.empty() || entry.path[0] != '/')
            continue;
        entries->push_back(std::move(entry));
    }
    return true;
}

void* ZelLoadListedLibrary(const std::string& path, std::string* why)
{
    if (path.empty() || path[0] != '/') {
        *why = "\"" + path + "\" is not an absolute library path";
        return nullptr;
    }
    FileDescriptor fd(OpenTrusted(path, why));
    if (fd.Get() < 0)
        return nullptr;
    void* library = QzPlatformLoadLibrary(path.c_str());
    if (library == nullptr) {
        *why = path + ": " + QzPlatformDlError();
        return nullptr;
    }
    // What was loaded must be the file that was checked, not one swapped in since.
    struct stat checked {
    }, loaded{};
    if (fstat(fd.Get(), &checked) != 0 || stat(path.c_str(), &loaded) != 0 ||
        checked.st_dev != loaded.st_dev || checked.st_ino != loaded.st_ino) {
        *why = path + " changed while it was loaded";
        QzPlatformFreeLibrary(library);
        return nullptr;
    }
    return library;
}
