// The face's glue to its menu: the menu window made with the phone book's reading, the
// menu loaded, and the menu's calls on the face (dialing a list entry, diagnostics). The
// menu window's own handling is CZelFaceMenu's.
#include <cstdio>

#include "app/ZelLineState.h"
#include "app/ZelSettings.h"
#include "ui/face/CZelSIPUI.h"

void CZelSIPUI::CreateMenuWindow(std::function<void()> loaded)
{
    // The phone book is read beside the menu; the face takes it when the reading ends.
    m_menuLists.StartBookLoad([this] {
        PostCall([this] {
            if (!m_stop.IsStopping())
                m_menuLists.TakeBook();
        });
    });
    if (!loaded) {
        IZelSIPUI* self = m_proxyIZelSIPUI.GetFace();
        loaded = [self] { self->NotifyMenuLoaded(); };
    }
    m_menu.Create(std::move(loaded));
}

bool CZelSIPUI::LoadMenuOffScreen(std::function<void()> loaded)
{
    return m_menu.LoadOffScreen(std::move(loaded));
}

int32_t CZelSIPUI::NotifyMenuLoaded()
{
    if (m_stop.IsStopping())
        return 0;
    if (CZelRootMenu2* root = m_menu.OnLoaded()) {
        FillMenuLists(root);
        // The lists named the sound devices, which may have looked for a sound card.
        PassOnAudioLibraryNews();
    }
    return 0;
}

void CZelSIPUI::DialMenuEntry(uint32_t proxyId, const std::string& url)
{
    if (!m_menu.IsSetUp() || url.empty())
        return;
    std::string dial = CZelFaceDialing::AccountPrefix(proxyId).GetString();
    dial += url;
    CQzString address(dial.c_str());
    uint32_t account = 0;
    if (!m_dialing.BuildDialURI(&address, &account))
        return;
    const int32_t line = m_lines.LineForDigits();
    if (line < 0)
        return;
    TLineInfo* record = m_lines.Record(line);
    if (record == nullptr) {
        PlaceCallOnFreeLine(line, address, account, CQzString(dial.c_str()), false);
        InvalidateWindow(nullptr);
        return;
    }
    SelectLine(line);
    record->lineWord = account;
    record->dial = dial.c_str();
    PlaceCall(static_cast<uint32_t>(line), address, account, record->dial, false);
    InvalidateWindow(nullptr);
}

bool CZelSIPUI::AddMenuPhoneBookEntry(uint32_t proxyId, const std::string& name, const std::string& url)
{
    ZelPhoneBookEntry entry;
    entry.proxyId = proxyId;
    entry.name = name;
    entry.url = url;
    return m_menuLists.AddPhoneBookEntry(entry);
}

void CZelSIPUI::OnMenuDiagnostics(bool clear)
{
    if (clear)
        m_diagnostics.Clear();
    else if (!m_diagnostics.IsVisible())
        m_diagnostics.Toggle();
    // The menu window keeps the focus.
    if (CZelRootMenu2* root = m_menu.Root())
        root->RequestEditFocus();
}

void CZelSIPUI::RedrawForMenu()
{
    // The dial buttons, and which of the menu and phone book buttons is down, follow the
    // menu while one of these holds it open.
    if (m_menu.IsOpen()) {
        m_menu.FollowShownMenu();
        RedrawDialButtons();
    }
}

void CZelSIPUI::RedrawDialButtons()
{
    UpdateDialButtons();
    InvalidateWindow(m_window.Gui());
}
