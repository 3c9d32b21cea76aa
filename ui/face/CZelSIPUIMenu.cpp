// The menu window of the phone face: made with the face's windows, shown and hidden by
// the menu and phone book buttons, its keys, buttons and ticks, and the menu's calls on
// the face (dialing a list entry, diagnostics).
#include <cstdio>

#include "app/ZelLineState.h"
#include "app/ZelSettings.h"
#include "ui/face/CZelSIPUI.h"

void CZelSIPUI::CreateMenuWindow(std::function<void()> loaded)
{
    // The phone book is read beside the menu; the face takes it when the reading ends.
    m_menuLists.StartBookLoad([this] {
        PostCall([this] {
            if (!m_bClosing)
                m_menuLists.TakeBook();
        });
    });
    m_menuWindow = std::make_unique<CZelMenuWindow>(this, &m_menuSink);
    m_menuWindow->SetHeadless(m_headless);
    if (!m_headless && !m_menuWindow->Create(this))
        std::fprintf(stderr, "wembrel: the menu window could not be made\n");
    if (m_menuWindow->GetWindow() == nullptr)
        m_menuWindow->LoadSkin();
    if (!loaded) {
        IZelSIPUI* self = m_proxyIZelSIPUI.GetFace();
        loaded = [self] { self->NotifyMenuLoaded(); };
    }
    m_menuWindow->LoadMenu(UsesAlternativeColours(), std::move(loaded));
}

bool CZelSIPUI::UsesAlternativeColours()
{
    // The face's one switch, set by the menu's own item.
    return GetSettingInt("settings:UseAlternativeColour", 0) != 0;
}

void CZelSIPUI::ReloadMenuSettings()
{
    if (m_menuWindow == nullptr)
        return;
    m_menuWindow->ApplyColours(UsesAlternativeColours());
    if (CZelRootMenu2* root = GetRootMenu(); root != nullptr && m_menuSetUp) {
        CZelAttachedSettingsReads reads;
        root->RefreshFromSettings();
    }
}

bool CZelSIPUI::LoadMenuOffScreen(std::function<void()> loaded)
{
    DestroyMenuWindow();
    m_menuWindow = std::make_unique<CZelMenuWindow>(this, &m_menuSink);
    m_menuWindow->LoadSkin();
    return m_menuWindow->LoadMenu(UsesAlternativeColours(), std::move(loaded));
}

void CZelSIPUI::DestroyMenuWindow()
{
    m_menuSetUp = false;
    if (m_menuWindow == nullptr)
        return;
    m_menuWindow->Destroy();
    m_menuWindow.reset();
}

void CZelSIPUI::ShowMenuWindow(bool show)
{
    if (m_headless || m_menuWindow == nullptr)
        return;
    m_menuWindow->Show(show);
    if (!show && m_skin.IsLoaded()) {
        m_skin.Button(ZEL_EL_MENU)->SetChecked(false, false);
        m_skin.Button(ZEL_EL_ADDRESS)->SetChecked(false, false);
        UpdateDialButtons();
        InvalidateWindow(m_window.Gui());
    }
}

void CZelSIPUI::OnMenuButton(uint32_t id, bool down)
{
    m_skin.Button(id == ZEL_EL_ADDRESS ? ZEL_EL_MENU : ZEL_EL_ADDRESS)->SetChecked(false, false);
    if (CZelRootMenu2* root = GetRootMenu()) {
        if (down && !root->IsActive())
            root->SetPendingAction(id == ZEL_EL_ADDRESS ? ZelMenuPending::PhoneBook : ZelMenuPending::Root);
        else if (down && id == ZEL_EL_ADDRESS)
            root->ShowPhoneBook();
        else if (down)
            root->ShowRoot();
    }
    if (!m_headless && m_menuWindow != nullptr)
        m_menuWindow->Show(down);
}

void CZelSIPUI::OpenProxySettings()
{
    CZelRootMenu2* root = GetRootMenu();
    if (root == nullptr || !m_skin.IsLoaded())
        return;
    // As if the menu button were pressed: the window shows, then the first account page.
    CZelButton* menu = m_skin.Button(ZEL_EL_MENU);
    if (!menu->IsDown())
        menu->SetChecked(true, true);
    if (root->IsActive())
        root->ShowProxyMenu();
    else
        root->SetPendingAction(ZelMenuPending::ProxyPage);
}

bool CZelSIPUI::MenuCanCall() const
{
    const CZelRootMenu2* root = GetRootMenu();
    return m_menuSetUp && root != nullptr && m_skin.IsLoaded() &&
           (m_skin.Button(ZEL_EL_MENU)->IsDown() || m_skin.Button(ZEL_EL_ADDRESS)->IsDown()) &&
           root->CanCall();
}

int32_t CZelSIPUI::NotifyMenuLoaded()
{
    if (m_bClosing)
        return 0;
    if (CZelRootMenu2* root = GetRootMenu()) {
        m_menuSetUp = true;
        root->OnLoaded();
        FillMenuLists(root);
        // The lists named the sound devices, which may have looked for a sound card.
        PassOnAudioLibraryNews();
    }
    return 0;
}

void CZelSIPUI::DialMenuEntry(uint32_t proxyId, const std::string& url)
{
    if (!m_menuSetUp || url.empty())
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

void CZelSIPUI::AddMenuPhoneBookEntry(uint32_t proxyId, const std::string& name, const std::string& url)
{
    ZelPhoneBookEntry entry;
    entry.proxyId = proxyId;
    entry.name = name;
    entry.url = url;
    m_menuLists.AddPhoneBookEntry(entry);
}

void CZelSIPUI::OnMenuDiagnostics(bool clear)
{
    if (clear)
        m_diagnostics.Clear();
    else if (!m_diagnostics.IsVisible())
        m_diagnostics.Toggle();
    // The menu window keeps the focus.
    if (CZelRootMenu2* root = GetRootMenu())
        root->RequestEditFocus();
}

void CZelSIPUI::RedrawForMenu()
{
    // The dial buttons follow the menu while the menu or phone book button holds it open.
    if (m_skin.IsLoaded() &&
        (m_skin.Button(ZEL_EL_MENU)->IsDown() || m_skin.Button(ZEL_EL_ADDRESS)->IsDown())) {
        UpdateDialButtons();
        InvalidateWindow(m_window.Gui());
    }
}
