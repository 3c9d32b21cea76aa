#pragma once
// Dialogs from our own templates: a caption, a size in pixels and controls with numeric
// ids, as the design's dialog procedures expect them. A procedure hears QZ_WM_INITDIALOG
// (lParam: the caller's parameter), QZ_WM_COMMAND (wParam: the control id; a button press,
// a check box toggled, a choice made, or QZ_IDCANCEL when the dialog is closed or Escape
// is pressed) and QZ_WM_DESTROY; it answers whether it handled the message. Everything on
// the GUI thread.
// An edit also tells when its text changed or it lost the focus: QZ_WM_COMMAND with the
// notification in the high half of wParam (QzCommandNotification), its id in the low.
// An owner-drawn control asks for its picture with QZ_WM_DRAWITEM; a trackbar moved by
// the person sends QZ_WM_COMMAND with its id.
#include <cstddef>
#include <cstdint>
#include <string>

#include "platform/gui/QzPlatformBitmap.h"
#include "platform/gui/QzPlatformDesktop.h"

constexpr uint32_t QZ_WM_INITDIALOG = 0x0110;
constexpr uint32_t QZ_WM_COMMAND = 0x0111;
constexpr uint32_t QZ_WM_DRAWITEM = 0x002B; // wParam: the control id; lParam: the QzHDC of its size

enum class QzControlKind : uint32_t {
    Label,
    Edit,
    Password, // an edit that shows no text
    Button,
    DefaultButton, // pressed by Enter
    CheckBox,
    DropList,    // a choice among strings
    Picture,     // a bitmap in a frame; empty until one is set
    GroupBox,    // a framed title around other controls
    RadioButton, // one of the radio buttons that stand together in the template
    Trackbar,    // a position 0..100 with ticks every 10
    OwnerDraw,   // drawn by the procedure
};

// What an edit tells besides its id (a press has none).
constexpr uint32_t QZ_EN_CHANGE = 0x0300;
constexpr uint32_t QZ_EN_KILLFOCUS = 0x0200;
inline uint32_t QzCommandId(uintptr_t wParam)
{
    return static_cast<uint32_t>(wParam & 0xFFFF);
}
inline uint32_t QzCommandNotification(uintptr_t wParam)
{
    return static_cast<uint32_t>((wParam >> 16) & 0xFFFF);
}

struct QzControlTemplate {
    uint32_t id;
    QzControlKind kind;
    int32_t x, y, w, h;
    const char* text;
};

struct QzDialogTemplate {
    uint32_t id; // the dialog's resource id, handed back by QzGuiDialogId
    const char* caption;
    int32_t width, height;
    const QzControlTemplate* controls;
    size_t count;
};

struct QzDialog;
using QzHDLG = QzDialog*;
using QzDlgProc = bool (*)(QzHDLG dialog, uint32_t message, uintptr_t wParam, intptr_t lParam);

// Runs the dialog modally (other windows of the owner wait) until QzGuiEndDialog; its
// result, or -1 when the dialog could not be made.
int32_t QzGuiDialogBox(QzHGUIWND owner, const QzDialogTemplate& dialogTemplate, QzDlgProc proc,
                       intptr_t param);
// A modeless dialog, shown; ends with QzGuiDestroyDialog (or QzGuiEndDialog).
QzHDLG QzGuiCreateDialog(QzHGUIWND owner, const QzDialogTemplate& dialogTemplate, QzDlgProc proc,
                         intptr_t param);
// Ends a modal dialog with the result (the dialog goes once its procedure returns); a
// modeless one is destroyed.
void QzGuiEndDialog(QzHDLG dialog, int32_t result);
void QzGuiDestroyDialog(QzHDLG dialog);

uint32_t QzGuiDialogId(QzHDLG dialog);
// The dialog as a window other windows (a message box) can be put over.
QzHGUIWND QzGuiDialogWindow(QzHDLG dialog);
void QzGuiSetDialogData(QzHDLG dialog, void* data);
void* QzGuiGetDialogData(QzHDLG dialog);
void QzGuiSetDialogCaption(QzHDLG dialog, const char* caption);
bool QzGuiGetDialogCaption(QzHDLG dialog, std::string* caption);
// Queues a press of the control, as if the user had clicked it (QZ_WM_COMMAND follows
// from the loop).
bool QzGuiPostDialogCommand(QzHDLG dialog, uint32_t controlId);

// Controls; false for an unknown id or a control of another kind.
bool QzGuiSetDlgItemText(QzHDLG dialog, uint32_t id, const char* text);
bool QzGuiGetDlgItemText(QzHDLG dialog, uint32_t id, std::string* text);
bool QzGuiEnableDlgItem(QzHDLG dialog, uint32_t id, bool enable);
bool QzGuiCheckDlgButton(QzHDLG dialog, uint32_t id, bool checked);
bool QzGuiIsDlgButtonChecked(QzHDLG dialog, uint32_t id);
bool QzGuiDropListAdd(QzHDLG dialog, uint32_t id, const char* text);
bool QzGuiDropListSelect(QzHDLG dialog, uint32_t id, int32_t index);
// The chosen index, -1 for none or an unknown control.
int32_t QzGuiDropListSelection(QzHDLG dialog, uint32_t id);
bool QzGuiDropListClear(QzHDLG dialog, uint32_t id);
int32_t QzGuiDropListCount(QzHDLG dialog, uint32_t id);
// Shows a copy of the bitmap, scaled into the control; null empties the frame.
bool QzGuiSetDlgItemBitmap(QzHDLG dialog, uint32_t id, QzHBITMAP bitmap);
bool QzGuiShowDlgItem(QzHDLG dialog, uint32_t id, bool show);
// Whether a control exists (and its kind), and whether it is enabled and shown.
bool QzGuiGetDlgItemKind(QzHDLG dialog, uint32_t id, QzControlKind* kind);
bool QzGuiIsDlgItemEnabled(QzHDLG dialog, uint32_t id);
bool QzGuiIsDlgItemVisible(QzHDLG dialog, uint32_t id);
// Set by the code: no QZ_WM_COMMAND follows. The position, -1 for an unknown control.
bool QzGuiSetTrackbarPos(QzHDLG dialog, uint32_t id, int32_t position);
int32_t QzGuiGetTrackbarPos(QzHDLG dialog, uint32_t id);
// An owner-drawn control is drawn anew.
bool QzGuiRedrawDlgItem(QzHDLG dialog, uint32_t id);
