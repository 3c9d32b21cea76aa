#pragma once
// The top of the menu tree and the element that shows it in the menu window: which menu
// is shown, one page of rows with icons, the caption, the scroll arrow and the command
// buttons, the in-place edit box, keys, clicks, the wheel and held command buttons, and
// loading the tree from the menu text on a thread of its own.
#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "platform/msg/QzPlatformMsg.h"
#include "ui/menu/CZelLoadMenuThread.h"
#include "ui/menu/CZelMenu2.h"
#include "ui/menu/CZelMenuEditBox.h"
#include "ui/skin/IZelUIElement.h"

// The display's commands (the command buttons and IssueCommand).
enum ZelMenuCommand : uint32_t {
    ZEL_MENU_CMD_SELECT = 1,
    ZEL_MENU_CMD_BACK = 2,
    ZEL_MENU_CMD_DELETE = 3,
    ZEL_MENU_CMD_ADD = 4,
    ZEL_MENU_CMD_CALL = 5,
    ZEL_MENU_CMD_UP = 6,
    ZEL_MENU_CMD_DOWN = 7,
    ZEL_MENU_CMD_HOME = 8,
    ZEL_MENU_CMD_END = 9,
    ZEL_MENU_CMD_TAB_BACKWARD = 10,
    ZEL_MENU_CMD_TAB_FORWARD = 11,
};

// What to show once loading ends.
enum class ZelMenuPending : uint32_t { None = 0, Root = 1, ProxyPage = 2, PhoneBook = 3 };

class CZelRootMenu2 : public CZelMenu2, public IZelUIElement
{
  public:
    explicit CZelRootMenu2(IZelMenu2Sink* sink);
    ~CZelRootMenu2() override;

    bool IsRoot() const override { return true; }
    void RefreshFromSettings() override;

    // Set-up. The three fonts pass to the root, which deletes them.
    void SetWindowAndFonts(QzHWND window, QzHFONT caption, QzHFONT entry, QzHFONT centre, int32_t rowSpacing,
                           int32_t minimalEditWidth);
    // Lays the edit box over the window's screen part (none: it draws off-screen).
    void AttachEditBox(QzHGUIWND window);
    struct Layout {
        CZelRectangle caption, area, leftIcon, rightIcon, scrollArrow;
        QzCOLORREF textBackgroundColour = 0, captionColour = 0, entryColour = 0, reversedColour = 0;
        QzCOLORREF editBackgroundColour = 0;
    };
    void SetLayout(const Layout& layout);
    const Layout& GetLayout() const { return m_layout; }
    // Takes the bitmaps (either may be null).
    void AddCommand(uint32_t id, QzHBITMAP image, QzHBITMAP work, const CZelRectangle& rect);
    void AddIcon(uint8_t number, QzHBITMAP normal, QzHBITMAP reversed);
    void SetScrollArrowBitmaps(QzHBITMAP top, QzHBITMAP bottom, QzHBITMAP middle);
    void Resize(int32_t dx, int32_t dy);
    // After a resize: the shown menu's scroll position and its box again.
    void OnResized();

    // Loading: the text is parsed and the tree built on a thread of its own; loaded runs
    // there on success (it must hand over to the owner's thread, which calls OnLoaded).
    void StartLoading(std::string text, std::function<void()> loaded);
    // Stops a running load (waiting a bounded time) and lets its thread go.
    void StopLoading();
    void OnLoaded();
    bool IsActive() const { return m_active; }
    void SetPendingAction(ZelMenuPending action) { m_pending = action; }

    void ShowMenu(CZelMenu2* menu);
    void ShowRoot();
    void ShowProxyMenu();
    void ShowPhoneBook();
    CZelMenu2* GetShownMenu() const { return m_shown; }
    CZelMenu2* GetEditedItem() const { return m_edited; }
    CZelMenuEditBox& EditBox() { return m_editBox; }
    int32_t VisibleRows() const;

    bool CanCall() const;
    void Call();
    void CommitEdit();
    void CancelEdit();
    void IssueCommand(uint32_t id, bool fromMouse);
    // Keys typed into the open edit box, before the box sees them; true: taken.
    bool OnEditKey(uint32_t virtualKey, uint32_t modifiers);
    void OnDoubleClick(ZelPoint point);
    void OnWheel(int32_t delta);
    // The window's activation: the edit box gets the focus at the next tick.
    void RequestEditFocus() { m_focusEdit = true; }
    void TickAt(uint64_t now);
    // Whether TickAt has work: an edit box to focus, an added entry lit, a held key.
    bool NeedsTick() const { return m_focusEdit || m_addedStart != 0 || m_repeatHeld; }
    // The owner window's timer message; true when it was the mouse repeat's.
    bool OnTimer(uintptr_t timerId);
    bool IsRepeating() const { return m_repeatHeld; }
    bool IsShowingEntryAdded() const { return m_addedStart != 0; }
    // The text the add command's message reads: the entry stored, or nothing added.
    const std::string& EntryAddedText() const { return m_addedOk ? m_addedText : m_notAddedText; }

    // IZelUIElement
    void OnMouseMove(ZelPoint) override {}
    bool OnMouseDown(ZelPoint point) override;
    bool OnMouseUp(ZelPoint point) override;
    bool OnKeyDown(uint32_t virtualKey, uint32_t modifiers) override;
    bool OnKeyUp(uint32_t, uint32_t) override { return false; }
    bool OnChar(uint32_t character) override;
    void Paint(QzHDC target, QzHDC memory) override;
    void Tick() override;

    static constexpr uintptr_t kRepeatTimerId = 0x4905;

  protected:
    IZelMenu2Sink* RootSink() override { return m_sink; }
    int32_t RootVisibleRows() const override { return VisibleRows(); }
    CZelMenu2* RootShownMenu() const override { return m_shown; }
    void RootShowMenu(CZelMenu2* menu) override { ShowMenu(menu); }
    void RootRedraw() override { Redraw(); }
    void RootEndEditExcept(CZelMenu2* item) override;

  private:
    struct CommandButton {
        uint32_t id;
        QzHBITMAP image;
        QzHBITMAP work;
        CZelRectangle rect;
    };

    void Redraw();
    void SelectionCheck();
    void Activate();
    void OpenEdit(CZelMenu2* item);
    void Back();
    void Page(bool down);
    void Step(bool down, bool wrap);
    void SelectChild(CZelMenu2* child);
    void TreeStep(bool forward);
    void DeleteSelection();
    void AddSelection();
    void StopRepeat();
    CZelMenu2* CallItem() const;
    CZelRectangle RowRect(int32_t row) const;
    std::string RowText(CZelMenu2* item, bool edited) const;
    void DrawBitmap(QzHDC dc, QzHBITMAP bitmap, int32_t x, int32_t y) const;
    void DrawFitted(QzHDC dc, QzHFONT font, const std::string& text, const CZelRectangle& rect,
                    QzCOLORREF colour) const;
    void DrawCentred(QzHDC dc, const std::string& text) const;
    void PaintScrollArrow(QzHDC dc, bool above, bool below) const;
    const CommandButton* FindCommand(uint32_t id) const;

    IZelMenu2Sink* m_sink;
    CZelMenu2* m_shown = nullptr;
    CZelMenu2* m_edited = nullptr;
    bool m_active = false;
    ZelMenuPending m_pending = ZelMenuPending::None;
    QzHWND m_window = nullptr;
    QzHFONT m_captionFont = nullptr;
    QzHFONT m_entryFont = nullptr;
    QzHFONT m_centreFont = nullptr;
    int32_t m_rowSpacing = 1;
    int32_t m_minimalEditWidth = 1;
    Layout m_layout;
    CZelMenuEditBox m_editBox;
    std::string m_editOpenedText;
    bool m_focusEdit = false;
    uint64_t m_addedShowMs = 0;
    uint64_t m_addedStart = 0;
    std::string m_loadingText;
    std::string m_addedText;
    std::string m_notAddedText;
    bool m_addedOk = false;
    uint64_t m_repeatInterval = 0;
    uint64_t m_firstRepeatInterval = 0;
    bool m_repeatHeld = false;
    uint64_t m_repeatLast = 0;
    bool m_repeated = false;
    uint32_t m_repeatCommand = 0;
    std::map<uint8_t, std::pair<QzHBITMAP, QzHBITMAP>> m_icons;
    std::vector<CommandButton> m_commands; // in insertion order, for hit tests
    QzHBITMAP m_arrowTop = nullptr;
    QzHBITMAP m_arrowBottom = nullptr;
    QzHBITMAP m_arrowMiddle = nullptr;
    CZelLoadMenuThread2* m_loader = nullptr;
};
