/*
 * Reads a provider's help document from a folder and writes a private copy of it. Reading opens
 * the folder once as a descriptor, opens the file relative to that descriptor, then checks and
 * reads through the file's own descriptor, so every check applies to the same object that is read.
 * Writing builds any missing folders with 0700, writes into a temporary file made by mkostemp, and
 * renames it onto the final name. Descriptor closes each opened descriptor when it leaves scope on
 * every return path.
 */
#include "ui/dialogs/ZelLocalHelpFile.h"

#include <cerrno>
#include <cstdlib>
#include <strings.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "app/ZelUSBPhoneList.h"

namespace
{

constexpr size_t kLongestName = 255;

// Example: "Guide.HTML" passes, since extensions match regardless of case; "guide", "guide.",
// ".hidden.txt", "a/b.txt" and "run.sh" are all refused.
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

// Owns one descriptor and closes it when non-negative; copying is deleted so the descriptor is
// closed only once.
class Descriptor
{
  public:
    explicit Descriptor(int fd) : m_fd(fd) {}
    ~Descriptor()
    {
        if (m_fd >= 0)
            close(m_fd);
    }
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    int Get() const { return m_fd; }

  private:
    int m_fd;
};

// Loops because write may write only part of the text; EINTR retries, and a return of 0 counts as
// failure so the loop cannot spin forever.
bool WriteAll(int fd, const std::string& text)
{
    for (size_t done = 0; done < text.size();) {
        const ssize_t n = write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        done += static_cast<size_t>(n);
    }
    return true;
}

// A folder of the user's own that nobody else may enter, made when missing.
bool PrivateFolder(const std::string& path)
{
    // EEXIST is accepted, but the lstat below still decides: the path must be a real directory
    // (not a link), owned by the effective user, with no group or other bits.
    if (mkdir(path.c_str(), 0700) != 0 && errno != EEXIST)
        return false;
    struct stat st {
    };
    return lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == geteuid() &&
           (st.st_mode & 077) == 0;
}

} // namespace

bool ZelReadLocalHelpFile(const std::string& folder, const std::string& name, std::string* content)
{
    content->clear();
    if (folder.empty() || !IsDocumentName(name))
        return false;
    // O_PATH gives a handle for fstat and openat without reading the folder, and the openat below
    // stays inside the folder that was checked here.
    const Descriptor dir(open(folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    struct stat st {
    };
    if (dir.Get() < 0 || fstat(dir.Get(), &st) != 0 || !ZelFolderOnlyOwnerWrites(st))
        return false;
    const Descriptor file(
        openat(dir.Get(), name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    if (file.Get() < 0 || fstat(file.Get(), &st) != 0 || !ZelFileOnlyOwnerWrites(st) ||
        (st.st_mode & (S_IXUSR | S_IXGRP | S_IXOTH)) != 0 ||
        st.st_size > static_cast<off_t>(kZelLocalHelpMaxBytes))
        return false;
    // The size is checked again while reading, because the file can grow after fstat; going over
    // the limit empties content and fails.
    char buffer[16384];
    for (;;) {
        const ssize_t n = read(file.Get(), buffer, sizeof(buffer));
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 || content->size() + static_cast<size_t>(n) > kZelLocalHelpMaxBytes) {
            content->clear();
            return false;
        }
        if (n == 0)
            return true;
        content->append(buffer, static_cast<size_t>(n));
    }
}

std::string ZelWritePrivateCopy(const std::string& folder, const std::string& name,
                                const std::string& content)
{
    if (folder.empty() || folder[0] != '/' || !IsDocumentName(name))
        return {};
    // The folders below the user's own home that do not exist yet are made private too.
    for (size_t slash = folder.find('/', 1); slash != std::string::npos;
         slash = folder.find('/', slash + 1)) {
        const std::string above = folder.substr(0, slash);
        struct stat st {
        };
        if (stat(above.c_str(), &st) != 0 && mkdir(above.c_str(), 0700) != 0 && errno != EEXIST)
            return {};
    }
    if (!PrivateFolder(folder))
        return {};
    std::string temporary = folder + "/.copy-XXXXXX";
    // mkostemp replaces the XXXXXX in place, so temporary holds the real name afterwards for
    // rename or unlink.
    const int fd = mkostemp(temporary.data(), O_CLOEXEC);
    if (fd < 0)
        return {};
    bool ok = fchmod(fd, 0600) == 0 && WriteAll(fd, content);
    // A failing close also fails the copy, since buffered data may not have reached the file.
    ok = close(fd) == 0 && ok;
    const std::string copy = folder + "/" + name;
    // rename replaces the name itself, never what a link there points to.
    ok = ok && rename(temporary.c_str(), copy.c_str()) == 0;
    if (!ok) {
        // On any failure the temporary file is removed and no path is returned.
        unlink(temporary.c_str());
        return {};
    }
    return copy;
}
