/*
 * Registers the main window class, creates the main window, and routes every window and dialog
 * message to the IZelWindowOwner carried in the creation message. Each window and dialog stores
 * the owner as its data and holds a reference from creation until destruction, when the data is
 * cleared and the reference released. The one open dialog is tracked so it can be cancelled. The
 * bitmap-info builder writes the fixed header fields little-endian.
 */
#include "ui/skin/ZelWindows.h"

#include "app/ZelSettings.h"
#include "platform/gui/QzPlatformMenu.h"
#include "ui/skin/ZelSkinHelpers.h"

namespace
{

bool IsHeadlessClass(const char* className)
{
    // A null name is never the headless class.
    return className != nullptr && std::string(className) == kZelHeadlessWindowClass;
}

// The dialog open now; dialogs run on the phone face's thread only.
QzHDLG g_openDialog = nullptr;

// Writes the low bytes of value, least significant first.
void PutLe(std::vector<uint8_t>& out, size_t at, uint32_t value, size_t bytes)
{
    for (size_t i = 0; i < bytes; ++i)
        out[at + i] = static_cast<uint8_t>(value >> (8 * i));
}

} // namespace

uint16_t RegisterWindowClasses(const char* className)
{
    // Headless windows never reach the screen: a message window needs no class.
    if (IsHeadlessClass(className))
        return 1;
    // The icons are freed after registration whether or not it succeeded.
    QzHBITMAP icon = ZelLoadResourceBitmap("ICON", 101);
    QzHBITMAP smallIcon = ZelLoadResourceBitmap("ICON", 129);
    const QzGuiClass windowClass{className, &ZelMainWindowProc, QZ_CS_HREDRAW | QZ_CS_VREDRAW | QZ_CS_DBLCLKS,
                                 icon, smallIcon};
    const uint16_t atom = QzGuiRegisterClass(windowClass);
    QzDeleteBitmap(icon);
    QzDeleteBitmap(smallIcon);
    return atom;
}

void UnregisterWindowClass(const char* className)
{
    if (!IsHeadlessClass(className))
        QzGuiUnregisterClass(className);
}

bool CreateMainWindow(IZelWindowOwner* owner, bool show, bool headless, QzHWND* out)
{
    if (out == nullptr)
        return false;
    *out = nullptr;
    if (headless) {
        *out = QzMsgCreateWindow(kZelHeadlessWindowClass, &ZelMainWindowProc, owner);
        return *out != nullptr;
    }
    uint32_t exStyle = QZ_WS_EX_APPWINDOW;
    if (GetSettingInt("settings:AlwaysOnTop", 0) != 0)
        exStyle |= QZ_WS_EX_TOPMOST;
    // Starts at 32 x 32 at the origin with an empty title.
    QzHWND window = QzGuiCreateClassWindow(kZelMainWindowClass, exStyle, "", 0, 0, 32, 32, owner);
    if (window == nullptr)
        return false;
    QzHGUIWND gui = QzGuiFromHwnd(window);
    QzGuiShowWindow(gui, show);
    QzGuiInvalidate(gui);
    *out = window;
    return true;
}

intptr_t CommonWindowProc(QzHWND window, uint32_t message, uintptr_t wParam, intptr_t lParam, uint32_t kind)
{
    IZelWindowOwner* owner = nullptr;
    // The owner is stored before the null check, so a null owner leaves null data and later
    // messages skip it.
    if (message == QZ_WM_CREATE) {
        owner = reinterpret_cast<IZelWindowOwner*>(lParam);
        QzMsgSetWindowData(window, owner);
        if (owner == nullptr)
            return QzMsgDefWindowProc(window, message, wParam, lParam);
        // This reference is dropped on QZ_WM_DESTROY.
        owner->AddRef();
    } else {
        owner = static_cast<IZelWindowOwner*>(QzMsgGetWindowData(window));
    }
    intptr_t result = 0;
    bool handled = false;
    // handled starts true; only the four known kinds reach the owner, and anything else goes to
    // the default procedure.
    if (owner != nullptr && kind >= ZEL_WINDOW_MAIN && kind <= ZEL_WINDOW_DIAGNOSTICS) {
        handled = true;
        result = owner->OnWindowMessage(kind, {window, message, wParam, lParam}, handled);
    }
    if (!handled)
        result = QzMsgDefWindowProc(window, message, wParam, lParam);
    if (message == QZ_WM_DESTROY && owner != nullptr) {
        // The data is cleared before Release, which may delete the owner, so later messages find
        // no owner.
        QzMsgSetWindowData(window, nullptr);
        owner->Release(); // may delete the owner
    }
    return result;
}

intptr_t ZelMainWindowProc(QzHWND window, uint32_t message, uintptr_t wParam, intptr_t lParam)
{
    return CommonWindowProc(window, message, wParam, lParam, ZEL_WINDOW_MAIN);
}

intptr_t ZelMessageWindowProc(QzHWND window, uint32_t message, uintptr_t wParam, intptr_t lParam)
{
    return CommonWindowProc(window, message, wParam, lParam, ZEL_WINDOW_MESSAGE);
}

intptr_t ZelMenuWindowProc(QzHWND window, uint32_t message, uintptr_t wParam, intptr_t lParam)
{
    return CommonWindowProc(window, message, wParam, lParam, ZEL_WINDOW_MENU);
}

intptr_t ZelDiagnosticsWindowProc(QzHWND window, uint32_t message, uintptr_t wParam, intptr_t lParam)
{
    return CommonWindowProc(window, message, wParam, lParam, ZEL_WINDOW_DIAGNOSTICS);
}

bool CommonDialogProc(QzHDLG dialog, uint32_t message, uintptr_t wParam, intptr_t lParam)
{
    IZelWindowOwner* owner = nullptr;
    if (message == QZ_WM_INITDIALOG) {
        owner = reinterpret_cast<IZelWindowOwner*>(lParam);
        QzGuiSetDialogData(dialog, owner);
        if (owner != nullptr)
            owner->AddRef();
        // A new dialog replaces the tracked one; destroying the older one then leaves the new one
        // tracked.
        g_openDialog = dialog;
    } else {
        owner = static_cast<IZelWindowOwner*>(QzGuiGetDialogData(dialog));
    }
    bool result = false;
    const uint32_t id = QzGuiDialogId(dialog);
    // Only these resource ids reach the owner; any other dialog answers false to every message.
    switch (id) {
    case ZEL_DIALOG_PROVISIONING:
    case ZEL_DIALOG_CUSTOM_LOGIN:
    case ZEL_DIALOG_RUN_MINIMIZED:
    case ZEL_DIALOG_MINIMIZE_TIP:
    case ZEL_DIALOG_EXIT_TIP:
    case ZEL_DIALOG_IMPORT_OPTIONS:
    case ZEL_DIALOG_TUNING_PAGE:
        if (owner != nullptr)
            result = owner->OnDialogMessage(id, dialog, message, wParam, lParam);
        break;
    default:
        break;
    }
    if (message == QZ_WM_DESTROY) {
        if (g_openDialog == dialog)
            g_openDialog = nullptr;
        QzGuiSetDialogData(dialog, nullptr);
        if (owner != nullptr)
            owner->Release();
    }
    return result;
}

QzHDLG GetOpenDialog()
{
    return g_openDialog;
}

void CancelOpenDialog()
{
    if (g_openDialog != nullptr)
        QzGuiEndDialog(g_openDialog, QZ_IDCANCEL);
    // The popup menu is cancelled even when no dialog is open.
    QzGuiCancelPopupMenu();
}

void GetWindowTextString(QzHWND window, std::string* out)
{
    if (out == nullptr)
        return;
    out->clear();
    const uint32_t length = QzGuiGetWindowTextLength(window);
    if (length == 0)
        return;
    // Short text goes through a stack buffer; n is the count the platform reports.
    if (length < 256) {
        char buffer[256];
        const uint32_t n = QzGuiGetWindowText(window, buffer, sizeof buffer);
        out->assign(buffer, n);
        return;
    }
    // One extra byte leaves room for the terminator.
    std::string text(length + 1, '\0');
    const uint32_t n = QzGuiGetWindowText(window, text.data(), length + 1);
    out->assign(text.data(), n);
}

std::vector<uint8_t> BitmapInfoFor(int32_t width, int32_t height, uint32_t planes, uint32_t bitsPerPixel)
{
    if (width < 1 || height == 0 || planes == 0 || bitsPerPixel == 0)
        return {};
    const uint32_t bits = planes * bitsPerPixel;
    uint32_t count = 32;
    // Rounds the bit count up to the next supported depth: 2 bits become 4, 12 become 16.
    for (uint32_t step : {1u, 4u, 8u, 16u, 24u, 32u})
        if (bits <= step) {
            count = step;
            break;
        }
    // Over 32 bits the loop leaves 32, so the depth is refused here.
    if (bits > 32)
        return {};
    // Depths under 24 get 2^count four-byte entries after the header: 8 bits gives 256 entries,
    // 1064 bytes in all.
    const uint32_t colours = count < 24 ? (1u << count) : 0;
    std::vector<uint8_t> info(40 + static_cast<size_t>(colours) * 4, 0);
    // Widened to 64 bits so the lowest int32 height negates without overflow.
    const uint32_t rows = static_cast<uint32_t>(height < 0 ? -static_cast<int64_t>(height) : height);
    // Each row rounds up to four bytes. Example: width 10 at 8 bits gives (80 + 31) / 32 × 4 = 12
    // bytes, so 5 rows take 60.
    const uint64_t image = static_cast<uint64_t>((count * static_cast<uint64_t>(width) + 31) / 32 * 4) * rows;
    if (image > UINT32_MAX)
        return {};
    PutLe(info, 0, 40, 4);
    PutLe(info, 4, static_cast<uint32_t>(width), 4);
    // The height keeps its sign, so a negative height stays negative in the header.
    PutLe(info, 8, static_cast<uint32_t>(height), 4);
    PutLe(info, 12, planes, 2);
    PutLe(info, 14, count, 2);
    PutLe(info, 16, 0, 4); // no compression
    PutLe(info, 20, static_cast<uint32_t>(image), 4);
    // The resolution fields and the important-colour count stay 0.
    PutLe(info, 32, colours, 4);
    return info;
}
