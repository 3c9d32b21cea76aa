/*
 * Builds and inspects an XDG autostart desktop entry for a program path. ZelAutostartExecValue
 * turns the path into an Exec value, and ZelAutostartEntry wraps that value in the entry text.
 * ZelAutostartSetFor writes the text through WriteWhole or deletes the file. ZelAutostartIsSetFor
 * reads the file back and compares its Exec line with the value the same escaping gives now; the
 * path-less wrappers at the end apply all this to the running executable.
 */
#include "ui/face/ZelAutostart.h"

#include <cerrno>
#include <cstring>
#include <cstdio>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/shell/QzPlatformShell.h"

namespace
{

constexpr const char* kExecKey = "Exec=";

// Writes text to path.new and renames it over path; fsync runs before close and rename, so the
// data is on disk before the name changes. A failed open, short write, fsync, close or rename
// removes the temporary file, returns false and leaves the old entry in place.
bool WriteWhole(const std::string& path, const std::string& text)
{
    // Written beside the entry and renamed over it: a session that reads the folder
    // meanwhile sees the old entry or the new one, never half of one.
    const std::string temporary = path + ".new";
    const int fd = open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0644);
    if (fd < 0)
        return false;
    size_t done = 0;
    while (done < text.size()) {
        const ssize_t n = write(fd, text.data() + done, text.size() - done);
        // A write cut short by a signal is retried; any other error or a zero-byte write ends the
        // loop with done short, which fails below.
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        done += static_cast<size_t>(n);
    }
    const bool written = done == text.size() && fsync(fd) == 0;
    if (close(fd) != 0 || !written || rename(temporary.c_str(), path.c_str()) != 0) {
        unlink(temporary.c_str());
        return false;
    }
    return true;
}

// A desktop entry is UTF-8 text: a path in another encoding cannot be named in it.
bool IsUtf8(const std::string& text)
{
    for (size_t i = 0; i < text.size();) {
        const auto c = static_cast<unsigned char>(text[i]);
        // The lead byte gives the length: 0xxxxxxx 1, 110xxxxx 2, 1110xxxx 3, 11110xxx 4; a stray
        // continuation byte gives 0 and fails. Leads C0 and C1 are refused, so C3 A9 passes and C0
        // 80 does not.
        const size_t length = c < 0x80           ? 1
                              : (c >> 5) == 0x6  ? 2
                              : (c >> 4) == 0xE  ? 3
                              : (c >> 3) == 0x1E ? 4
                                                 : 0;
        if (length == 0 || i + length > text.size() || (length == 2 && c < 0xC2))
            return false;
        for (size_t k = 1; k < length; ++k)
            if ((static_cast<unsigned char>(text[i + k]) & 0xC0) != 0x80)
                return false;
        i += length;
    }
    return true;
}

} // namespace

// Empty when the platform gives no config home, which makes both the setter and the check return
// false.
std::string ZelAutostartFile()
{
    const std::string config = QzPlatformConfigHome();
    return config.empty() ? std::string() : config + "/autostart/wembrel.desktop";
}

std::string ZelAutostartExecValue(const std::string& program)
{
    // Only absolute UTF-8 paths get a value; a control byte met in the loop below also gives
    // empty, since Exec must stay on one line.
    if (program.empty() || program[0] != '/' || !IsUtf8(program))
        return {};
    // Two passes, as the header describes: for the path /x$y the first gives "/x\$y" and the
    // second "/x\\$y", the text IsSetFor compares against.
    std::string quoted = "\"";
    for (const char c : program) {
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F)
            return {};
        if (c == '"' || c == '`' || c == '$' || c == '\\')
            quoted += '\\';
        if (c == '%')
            quoted += '%';
        quoted += c;
    }
    quoted += '"';
    std::string value;
    for (const char c : quoted) {
        if (c == '\\')
            value += '\\';
        value += c;
    }
    return value;
}

std::string ZelAutostartEntry(const std::string& program)
{
    const std::string exec = ZelAutostartExecValue(program);
    if (exec.empty())
        return {};
    return "[Desktop Entry]\n"
           "Type=Application\n"
           "Name=wembrel\n"
           "Comment=SIP soft-phone\n" +
           std::string(kExecKey) + exec +
           "\n"
           "Terminal=false\n"
           "X-GNOME-Autostart-enabled=true\n";
}

bool ZelAutostartSetFor(const std::string& program, bool on)
{
    const std::string file = ZelAutostartFile();
    if (file.empty())
        return false;
    if (!on) {
        std::error_code error;
        // Removing an entry that is not there is no error, so turning autostart off twice
        // succeeds.
        std::filesystem::remove(file, error);
        return !error;
    }
    const std::string text = ZelAutostartEntry(program);
    if (text.empty())
        return false;
    std::error_code error;
    std::filesystem::create_directories(std::filesystem::path(file).parent_path(), error);
    return !error && WriteWhole(file, text);
}

bool ZelAutostartIsSetFor(const std::string& program)
{
    const std::string file = ZelAutostartFile();
    const std::string exec = ZelAutostartExecValue(program);
    if (file.empty() || exec.empty())
        return false;
    std::ifstream in(file);
    std::string line;
    bool inEntry = false;
    // Section headers switch inEntry, and only the first Exec line inside [Desktop Entry] decides;
    // a missing file reads no lines and gives false. A trailing CR is dropped so a CRLF file still
    // matches.
    while (std::getline(in, line)) {
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        if (!line.empty() && line[0] == '[')
            inEntry = line == "[Desktop Entry]";
        else if (inEntry && line.rfind(kExecKey, 0) == 0)
            return line.substr(strlen(kExecKey)) == exec;
    }
    return false;
}

bool ZelAutostartSet(bool on)
{
    return ZelAutostartSetFor(QzPlatformExecutablePath(), on);
}

bool ZelAutostartIsSet()
{
    return ZelAutostartIsSetFor(QzPlatformExecutablePath());
}
