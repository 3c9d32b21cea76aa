#include "platform/audio/QzPlatformAlsaLog.h"

#include <cstdarg>
#include <cstdio>
#include <mutex>

#include <alsa/asoundlib.h>

namespace
{

struct Kept {
    std::mutex lock;
    std::vector<std::string> lines;
    size_t dropped = 0;
};

Kept& Lines()
{
    static Kept* kept = new Kept; // used by ALSA until the process ends
    return *kept;
}

// ALSA's handler: from whichever thread called ALSA.
void Keep(const char* file, int line, const char* function, int err, const char* format, ...)
{
    char text[512];
    int used = std::snprintf(text, sizeof text, "ALSA lib %s:%d:(%s) ", file != nullptr ? file : "?", line,
                             function != nullptr ? function : "?");
    if (used < 0)
        return;
    if (static_cast<size_t>(used) < sizeof text && format != nullptr) {
        va_list arguments;
        va_start(arguments, format);
        std::vsnprintf(text + used, sizeof text - static_cast<size_t>(used), format, arguments);
        va_end(arguments);
    }
    std::string kept(text);
    if (err != 0)
        kept += std::string(": ") + snd_strerror(err);
    // Shown in the trace as text: no control characters.
    for (char& c : kept)
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F)
            c = ' ';
    Kept& all = Lines();
    std::lock_guard<std::mutex> lock(all.lock);
    if (all.lines.size() < kQzAlsaKeptLines)
        all.lines.push_back(std::move(kept));
    else
        ++all.dropped;
}

} // namespace

void QzAlsaCatchErrors()
{
    static std::once_flag once;
    std::call_once(once, [] { snd_lib_error_set_handler(&Keep); });
}

std::vector<std::string> QzAudioTakeLibraryMessages()
{
    Kept& all = Lines();
    std::lock_guard<std::mutex> lock(all.lock);
    std::vector<std::string> lines;
    lines.swap(all.lines);
    if (all.dropped != 0)
        lines.push_back("ALSA lib: " + std::to_string(all.dropped) + " more lines");
    all.dropped = 0;
    return lines;
}
