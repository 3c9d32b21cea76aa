#pragma once
// The phone face's window plumbing: its window classes and main window, one window
// procedure for all its windows that finds the owner and dispatches by window kind, one
// dialog procedure for its dialogs with the open-dialog tracker, a window's text, and the
// bitmap-info header of a picture.
#include <cstdint>
#include <string>
#include <vector>

#include "platform/gui/QzPlatformDialog.h"

enum ZelWindowKind : uint32_t {
    ZEL_WINDOW_MAIN = 1,
    ZEL_WINDOW_MESSAGE = 2,
    ZEL_WINDOW_MENU = 3,
    ZEL_WINDOW_DIAGNOSTICS = 4,
};

// Dialog resource ids the dialog procedure hands on.
enum ZelDialogId : uint32_t {
    ZEL_DIALOG_PROVISIONING = 221,
    ZEL_DIALOG_CUSTOM_LOGIN = 223,
    ZEL_DIALOG_RUN_MINIMIZED = 373,
    ZEL_DIALOG_IMPORT_OPTIONS = 374,
    ZEL_DIALOG_TUNING_PAGE = 384,
    ZEL_DIALOG_MINIMIZE_TIP = 397,
    ZEL_DIALOG_EXIT_TIP = 398,
};

struct ZelWindowMessage {
    QzHWND window;
    uint32_t message;
    uintptr_t wParam;
    intptr_t lParam;
};

// What owns the phone face's windows and dialogs (the phone component). Each window and
// dialog holds a reference on it for its life.
class IZelWindowOwner
{
  public:
    virtual int32_t AddRef() = 0;
    virtual int32_t Release() = 0;
    // handled arrives true; a handler that clears it leaves the message to the default
    // procedure, else its result is the answer.
    virtual intptr_t OnWindowMessage(uint32_t kind, const ZelWindowMessage& message, bool& handled) = 0;
    // A dialog's message by its resource id; true: handled.
    virtual bool OnDialogMessage(uint32_t dialogId, QzHDLG dialog, uint32_t message, uintptr_t wParam,
                                 intptr_t lParam) = 0;

  protected:
    ~IZelWindowOwner() = default;
};

constexpr const char* kZelMainWindowClass = "ZelWembrelWndProcClass";
// The product's name where a window must have one (the face's title when none is set).
constexpr const char* kZelProductTitle = "wembrel";
constexpr const char* kZelHeadlessWindowClass = "ZelWembrelHeadlessWndProcClass";

// The class of the main window (kind 1) with icons 101 and 129; its atom, 0 on failure.
// The headless class needs no display: its windows are message windows only.
uint16_t RegisterWindowClasses(const char* className);
void UnregisterWindowClass(const char* className);
// The main window, 32 x 32 until the skin sizes it, topmost with "settings:AlwaysOnTop";
// the owner is the creation parameter. False when it could not be made.
bool CreateMainWindow(IZelWindowOwner* owner, bool show, bool headless, QzHWND* out);

intptr_t CommonWindowProc(QzHWND window, uint32_t message, uintptr_t wParam, intptr_t lParam, uint32_t kind);
intptr_t ZelMainWindowProc(QzHWND window, uint32_t message, uintptr_t wParam, intptr_t lParam);
intptr_t ZelMessageWindowProc(QzHWND window, uint32_t message, uintptr_t wParam, intptr_t lParam);
intptr_t ZelMenuWindowProc(QzHWND window, uint32_t message, uintptr_t wParam, intptr_t lParam);
intptr_t ZelDiagnosticsWindowProc(QzHWND window, uint32_t message, uintptr_t wParam, intptr_t lParam);

// The dialog procedure of every phone-face dialog: QZ_WM_INITDIALOG carries the owner.
bool CommonDialogProc(QzHDLG dialog, uint32_t message, uintptr_t wParam, intptr_t lParam);
// The dialog open now (one at a time), null for none.
QzHDLG GetOpenDialog();
// Ends the open dialog with Cancel and closes an open popup menu unchosen (an exit or
// going headless waits for no person); nothing when none is open.
void CancelOpenDialog();

// The window's text (a class window's title); empty for none.
void GetWindowTextString(QzHWND window, std::string* out);

// A bitmap-info header (40 bytes, little-endian) for a picture of that format, with room
// for the colour table below 24 bits; empty for a size or format that is no picture.
std::vector<uint8_t> BitmapInfoFor(int32_t width, int32_t height, uint32_t planes, uint32_t bitsPerPixel);
