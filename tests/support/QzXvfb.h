#pragma once
// A virtual X server of the test's own (Xvfb) and screen grabs through xwd, for the tests
// that open real windows (xdotool runs through QzCommandOutput).
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "platform/gui/QzPlatformGdi.h"
#include "tests/support/QzCommandOutput.h"

namespace qztest
{

// An X server of our own for the test's life.
class Xvfb
{
  public:
    // screen: WIDTHxHEIGHTxDEPTH.
    explicit Xvfb(const char* screen = "320x240x24")
    {
        // Servers started side by side share the compiled keymap's cache, and one may find
        // it half written and end at once ("Failed to compile keymap"): a new try succeeds.
        for (int attempt = 0; attempt < 3 && m_display.empty(); ++attempt) {
            if (m_pid > 0) {
                kill(m_pid, SIGTERM);
                waitpid(m_pid, nullptr, 0);
                m_pid = -1;
            }
            Start(screen);
        }
    }
    ~Xvfb()
    {
        if (m_pid > 0) {
            kill(m_pid, SIGTERM);
            waitpid(m_pid, nullptr, 0);
        }
    }
    const std::string& Display() const { return m_display; }

  private:
    void Start(const char* screen)
    {
        int fds[2];
        if (pipe(fds) != 0)
            return;
        m_pid = fork();
        if (m_pid == 0) {
            close(fds[0]);
            const std::string fd = std::to_string(fds[1]);
            const int devnull = open("/dev/null", O_WRONLY);
            dup2(devnull, 1);
            dup2(devnull, 2);
            // -noreset: a test whose only client comes and goes finds the server there, not
            // in the middle of the reset that follows each last disconnection.
            execlp("Xvfb", "Xvfb", "-displayfd", fd.c_str(), "-screen", "0", screen, "-br", "-nolisten",
                   "tcp", "-noreset", static_cast<char*>(nullptr));
            _exit(127);
        }
        close(fds[1]);
        char number[16] = {};
        ssize_t got = 0;
        // Xvfb writes its display number once it accepts clients.
        while (got < static_cast<ssize_t>(sizeof number) - 1) {
            const ssize_t n = read(fds[0], number + got, sizeof number - 1 - got);
            if (n <= 0 || number[got + n - 1] == '\n') {
                got += n > 0 ? n : 0;
                break;
            }
            got += n;
        }
        close(fds[0]);
        if (got > 0)
            m_display = ":" + std::string(number, static_cast<size_t>(got - 1));
    }

    pid_t m_pid = -1;
    std::string m_display;
};

// A program of the desktop (a window manager, a tray host) on the server for the test's
// life, its output dropped.
class XvfbClient
{
  public:
    XvfbClient(const std::string& display, const std::vector<std::string>& argv)
    {
        if (argv.empty())
            return;
        m_pid = fork();
        if (m_pid == 0) {
            const int devnull = open("/dev/null", O_RDWR);
            dup2(devnull, 0);
            dup2(devnull, 1);
            dup2(devnull, 2);
            setenv("DISPLAY", display.c_str(), 1);
            std::vector<char*> args;
            for (const std::string& a : argv)
                args.push_back(const_cast<char*>(a.c_str()));
            args.push_back(nullptr);
            execvp(args[0], args.data());
            _exit(127);
        }
    }
    ~XvfbClient()
    {
        if (m_pid > 0) {
            kill(m_pid, SIGTERM);
            waitpid(m_pid, nullptr, 0);
        }
    }
    XvfbClient(const XvfbClient&) = delete;
    XvfbClient& operator=(const XvfbClient&) = delete;
    bool Running()
    {
        if (m_pid > 0 && waitpid(m_pid, nullptr, WNOHANG) != 0)
            m_pid = -1; // ended (and reaped)
        return m_pid > 0;
    }

  private:
    pid_t m_pid = -1;
};

// A picture of the screen through xwd (24- or 32-bit pixels, either byte order).
struct Screen {
    int32_t width = 0, height = 0;
    std::vector<uint32_t> pixels; // 0xRRGGBB
    QzCOLORREF At(int32_t x, int32_t y) const
    {
        const uint32_t p = pixels[static_cast<size_t>(y) * width + x];
        return QzRGB(static_cast<uint8_t>(p >> 16), static_cast<uint8_t>(p >> 8), static_cast<uint8_t>(p));
    }
};

inline bool GrabScreen(const std::string& display, Screen* screen)
{
    // xwd walks the window tree of a screen with several visuals; a window that a client
    // destroys meanwhile (a popup, a tray host's icon) ends it on a BadWindow error with
    // nothing written. The next look sees the tree as it is then.
    std::string data;
    int exitCode = 1;
    for (int attempt = 0; attempt < 5 && exitCode != 0; ++attempt)
        data = QzCommandOutput("xwd -root -silent -display " + display, &exitCode);
    auto field = [&](size_t i) {
        const auto* b = reinterpret_cast<const uint8_t*>(data.data()) + i * 4;
        return static_cast<uint32_t>(b[0]) << 24 | b[1] << 16 | b[2] << 8 | b[3];
    };
    if (data.size() < 100)
        return false;
    const uint32_t headerSize = field(0), byteOrder = field(7), bitsPerPixel = field(11),
                   bytesPerLine = field(12);
    const uint32_t colours = field(19);
    screen->width = static_cast<int32_t>(field(4));
    screen->height = static_cast<int32_t>(field(5));
    const size_t start = headerSize + static_cast<size_t>(colours) * 12;
    const uint32_t bytesPerPixel = bitsPerPixel / 8;
    if ((bitsPerPixel != 32 && bitsPerPixel != 24) ||
        data.size() < start + static_cast<size_t>(bytesPerLine) * screen->height)
        return false;
    screen->pixels.resize(static_cast<size_t>(screen->width) * screen->height);
    for (int32_t y = 0; y < screen->height; ++y)
        for (int32_t x = 0; x < screen->width; ++x) {
            const auto* p =
                reinterpret_cast<const uint8_t*>(data.data()) + start + y * bytesPerLine + x * bytesPerPixel;
            screen->pixels[static_cast<size_t>(y) * screen->width + x] =
                byteOrder == 0
                    ? (p[2] << 16 | p[1] << 8 | p[0])
                    : (p[bytesPerPixel - 3] << 16 | p[bytesPerPixel - 2] << 8 | p[bytesPerPixel - 1]);
        }
    return true;
}

// A part of a grabbed screen as a picture (w x h from x, y); what lies off the screen
// stays black.
inline QzHDC CutScreen(const Screen& screen, int32_t x, int32_t y, int32_t w, int32_t h)
{
    std::vector<uint8_t> bits(static_cast<size_t>(w) * h * 4, 0);
    for (int32_t row = 0; row < h; ++row)
        for (int32_t col = 0; col < w; ++col) {
            const int32_t sx = x + col, sy = y + row;
            if (sx < 0 || sy < 0 || sx >= screen.width || sy >= screen.height)
                continue;
            const uint32_t p = screen.pixels[static_cast<size_t>(sy) * screen.width + sx];
            uint8_t* d = &bits[(static_cast<size_t>(row) * w + col) * 4];
            d[0] = static_cast<uint8_t>(p);
            d[1] = static_cast<uint8_t>(p >> 8);
            d[2] = static_cast<uint8_t>(p >> 16);
        }
    QzHBITMAP bitmap = QzCreateBitmap(w, h, 1, 32, bits.data());
    QzHDC dc = QzCreateMemoryDC(w, h);
    QzBitBlt(dc, 0, 0, w, h, bitmap, 0, 0);
    QzDeleteBitmap(bitmap);
    return dc;
}

// A part of the screen as a picture (w x h from x, y); null when the grab fails or the
// part is not on the screen.
inline QzHDC GrabScreenPart(const std::string& display, int32_t x, int32_t y, int32_t w, int32_t h)
{
    Screen screen;
    if (!GrabScreen(display, &screen) || x < 0 || y < 0 || w < 1 || h < 1 || x + w > screen.width ||
        y + h > screen.height)
        return nullptr;
    return CutScreen(screen, x, y, w, h);
}

// A shown window whose title is exactly this: its place and size on the screen.
struct ShownWindow {
    int32_t x = 0, y = 0, w = 0, h = 0;
};
inline bool FindShownWindow(const std::string& title, ShownWindow* shown)
{
    const std::string ids =
        QzCommandOutput("xdotool search --onlyvisible --name '^" + title + "$' 2>/dev/null");
    if (ids.empty())
        return false;
    const std::string geometry = QzCommandOutput("xdotool getwindowgeometry --shell " +
                                                 ids.substr(0, ids.find('\n')) + " 2>/dev/null");
    auto value = [&](const std::string& key) {
        const size_t at = geometry.find(key + "=");
        return at == std::string::npos ? 0 : std::atoi(geometry.c_str() + at + key.size() + 1);
    };
    *shown = {value("X"), value("Y"), value("WIDTH"), value("HEIGHT")};
    return shown->w > 0 && shown->h > 0;
}

// Polls until done() holds, for up to 120 s (the X server and the window manager's
// pace, not a protocol timer: only a hang runs into it, also under a sanitizer on a machine
// that other work keeps busy).
template <typename F> bool WaitFor(F done)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

// A window manager takes map requests only once it runs its event loop: a window a
// program maps while the manager starts can be dropped and never show. Waits until a probe
// window carries the WM_STATE the manager puts on what it manages, mapping a new probe when
// one was dropped.
inline bool WaitForWindowManager(const std::string& display)
{
    const std::string on = "DISPLAY=" + display + " ";
    return WaitFor([&] {
        XvfbClient probe(display, {"xlogo", "-name", "qzwmprobe"});
        const auto retry = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (std::chrono::steady_clock::now() < retry) {
            const std::string ids = QzCommandOutput(on + "xdotool search --classname qzwmprobe 2>/dev/null");
            size_t start = 0;
            for (size_t end; (end = ids.find('\n', start)) != std::string::npos; start = end + 1)
                if (QzCommandOutput(on + "xprop -id " + ids.substr(start, end - start) +
                                    " WM_STATE 2>/dev/null")
                        .find("Normal") != std::string::npos)
                    return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return false;
    });
}

// Points GTK at the server, without Wayland or an accessibility bus.
inline void UseDisplay(const std::string& display)
{
    setenv("DISPLAY", display.c_str(), 1);
    unsetenv("WAYLAND_DISPLAY");
    setenv("GDK_BACKEND", "x11", 1);
    setenv("NO_AT_BRIDGE", "1", 1);
}

} // namespace qztest
