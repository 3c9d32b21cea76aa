#include "app/ZelUSBPhoneList.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <memory>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

#include "platform/dl/QzPlatformDl.h"

namespace
{

// Far more than any list of handsets; a longer file is not a list.
constexpr off_t kMaxListBytes = 64 * 1024;
// Links followed on one path, as the system's own bound.
constexpr uint32_t kMaxLinks = 40;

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

std::function<void(const std::string&)>& LoadHook()
{
    static std::function<void(const std::string&)> hook;
    return hook;
}

// The names of a path, in order ("" and "." left out).
std::deque<std::string> Names(const std::string& path)
{
    std::deque<std::string> names;
    size_t start = 0;
    while (start <= path.size()) {
        size_t slash = path.find('/', start);
        if (slash == std::string::npos)
            slash = path.size();
        std::string name = path.substr(start, slash - start);
        if (!name.empty() && name != ".")
            names.push_back(std::move(name));
        start = slash + 1;
    }
    return names;
}

// Opens path and checks the opened file's owner and rights, and those of every folder on
// its way as written and on the way of every link met: each folder is opened below the
// one checked before it, never through a link, and a link is read from a folder that was
// checked, so no folder someone else may write chooses what is opened, wherever its
// links lead. -1 with why.
int OpenTrusted(const std::string& path, std::string* why)
{
    if (path.empty() || path[0] != '/') {
        *why = "\"" + path + "\" is not an absolute path";
        return -1;
    }
    const FileDescriptor root(open("/", O_PATH | O_DIRECTORY | O_CLOEXEC));
    // The folders walked below the root, with their paths, for ".." and the messages.
    std::vector<std::pair<std::unique_ptr<FileDescriptor>, std::string>> walked;
    auto folder = [&] { return walked.empty() ? root.Get() : walked.back().first->Get(); };
    auto where = [&] { return walked.empty() ? std::string("/") : walked.back().second; };
    struct stat st {
    };
    if (root.Get() < 0 || fstat(root.Get(), &st) != 0 || !ZelFolderOnlyOwnerWrites(st)) {
        *why = "/ is not a folder that only root or this user may write";
        return -1;
    }
    std::deque<std::string> rest = Names(path);
    uint32_t links = 0;
    while (!rest.empty()) {
        const std::string name = std::move(rest.front());
        rest.pop_front();
        if (name == "..") {
            if (!walked.empty())
                walked.pop_back();
            continue;
        }
        const std::string here = (walked.empty() ? std::string() : where()) + "/" + name;
        if (fstatat(folder(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
            *why = Errno(here);
            return -1;
        }
        if (S_ISLNK(st.st_mode)) {
            // Read from the folder that holds it, which was checked; what it names is
            // walked in its turn.
            char target[PATH_MAX];
            const ssize_t n = readlinkat(folder(), name.c_str(), target, sizeof(target));
            if (++links > kMaxLinks || n <= 0 || static_cast<size_t>(n) >= sizeof(target)) {
                *why = here + ": a link that cannot be followed";
                return -1;
            }
            const std::string text(target, static_cast<size_t>(n));
            if (text[0] == '/')
                walked.clear();
            std::deque<std::string> names = Names(text);
            rest.insert(rest.begin(), names.begin(), names.end());
            continue;
        }
        if (rest.empty()) {
            const int fd = openat(folder(), name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
            if (fd < 0) {
                *why = Errno(path);
                return -1;
            }
            if (fstat(fd, &st) != 0 || !ZelFileOnlyOwnerWrites(st)) {
                *why = path + " is not a file that only root or this user may write";
                close(fd);
                return -1;
            }
            return fd;
        }
        auto next = std::make_unique<FileDescriptor>(
            openat(folder(), name.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (next->Get() < 0 || fstat(next->Get(), &st) != 0) {
            *why = Errno(here);
            return -1;
        }
        if (!ZelFolderOnlyOwnerWrites(st)) {
            *why = here + " is not a folder that only root or this user may write";
            return -1;
        }
        walked.emplace_back(std::move(next), here);
    }
    *why = path + " names a folder, not a library";
    return -1;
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

bool ZelFolderOnlyOwnerWrites(const struct stat& st)
{
    if (!S_ISDIR(st.st_mode) || (st.st_uid != 0 && st.st_uid != geteuid()))
        return false;
    // A folder of root's that everyone may write but only for their own names (the
    // sticky bit, as /tmp): nobody else can rename or remove what lies in it.
    return (st.st_mode & 022) == 0 || (st.st_uid == 0 && (st.st_mode & S_ISVTX) != 0);
}

void ZelSetListedLibraryLoadHook(std::function<void(const std::string& path)> hook)
{
    LoadHook() = std::move(hook);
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
    if (LoadHook())
        LoadHook()(path);
    // Loaded from the file that was checked: a file swapped in at the path since is
    // never run.
    void* library = QzPlatformLoadLibraryFromDescriptor(fd.Get());
    if (library == nullptr) {
        *why = path + ": " + QzPlatformDlError();
        return nullptr;
    }
    return library;
}
