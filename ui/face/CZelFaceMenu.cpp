/*
 * Wraps the menu window and its root menu for the face. Create or LoadOffScreen makes the window
 * and starts loading the menu, and OnLoaded, once the menu is built, marks it set up. Until
 * m_setUp is set, keys, ticks, level changes and calls are not passed to the root, and Destroy
 * clears it before the window goes. Whether the menu counts as open is read from the face's menu
 * and phone book buttons in the skin, and showing and raising follow from that.
 */
#include "ui/face/CZelFaceMenu.h"

#include <cstdio>
#include <vector>

#include "app/ZelSettings.h"
#include "platform/gui/QzPlatformDesktop.h"
#include "ui/menu/CZelRootMenu.h"
#include "ui/skin/CZelSkin.h"

void CZelFaceMenu::Create(std::function<void()> loaded)
{
    const bool headless = m_host.IsHeadless();
    m_window = std::make_unique<CZelMenuWindow>(&m_elements, &m_sink);
    m_window->SetHeadless(headless);
    // When headless, no window is made at all; a window that fails is reported, but loading still
    // goes on.
    if (!headless && !m_window->Create(&m_owner))
        std::fprintf(stderr, "wembrel: the menu window could not be made\n");
    // Without a window, whether made or not, the skin is loaded here before the menu.
    if (m_window->GetWindow() == nullptr)
        m_window->LoadSkin();
    m_window->LoadMenu(UsesAlternativeColours(), std::move(loaded));
}

bool CZelFaceMenu::LoadOffScreen(std::function<void()> loaded)
{
    // Any earlier window is destroyed first, which also clears the set-up state.
    Destroy();
    m_window = std::make_unique<CZelMenuWindow>(&m_elements, &m_sink);
    m_window->LoadSkin();
    return m_window->LoadMenu(UsesAlternativeColours(), std::move(loaded));
}

void CZelFaceMenu::Destroy()
{
    m_setUp = false;
    if (m_window == nullptr)
        return;
    m_window->Destroy();
    m_window.reset();
}

CZelRootMenu2* CZelFaceMenu::OnLoaded()
{
    CZelRootMenu2* root = Root();
    // With no root, the menu stays not set up.
    if (root == nullptr)
        return nullptr;
    m_setUp = true;
    root->OnLoaded();
    return root;
}

bool CZelFaceMenu::UsesAlternativeColours()
{
    // The face's one switch, set by the menu's own item.
    return GetSettingInt("settings:UseAlternativeColour", 0) != 0;
}

void CZelFaceMenu::ReloadSettings()
{
    if (m_window == nullptr)
        return;
    m_window->ApplyColours(UsesAlternativeColours());
    // Colours change at once, but item values are refreshed only on a root already set up.
    if (CZelRootMenu2* root = Root(); root != nullptr && m_setUp) {
        CZelAttachedSettingsReads reads;
        root->RefreshFromSettings();
    }
}

bool CZelFaceMenu::IsOpen() const
{
    // The skin must be loaded before its buttons are asked.
    return m_skin.IsLoaded() &&
           (m_skin.Button(ZEL_EL_MENU)->IsDown() || m_skin.Button(ZEL_EL_ADDRESS)->IsDown());
}

bool CZelFaceMenu::CanCall() const
{
    const CZelRootMenu2* root = Root();
    return m_setUp && root != nullptr && IsOpen() && root->CanCall();
}

void CZelFaceMenu::ShowWithFace(bool shown)
{
    // A closed menu stays hidden when the face comes back.
    if (m_window != nullptr && IsOpen())
        m_window->Show(shown);
}

void CZelFaceMenu::RaiseWithFace()
{
    // A menu minimised on its own stays where its person put it.
    if (m_window != nullptr && IsOpen() && m_window->IsVisible() && !QzGuiIsIconic(m_window->GetGuiWindow()))
        QzGuiRaiseWithoutFocus(m_window->GetGuiWindow());
}

void CZelFaceMenu::Show(bool show)
{
    if (m_host.IsHeadless() || m_window == nullptr)
        return;
    m_window->Show(show);
    if (!show && m_skin.IsLoaded()) {
        m_skin.Button(ZEL_EL_MENU)->SetChecked(false, false);
        m_skin.Button(ZEL_EL_ADDRESS)->SetChecked(false, false);
        m_host.RedrawDialButtons();
    }
}

void CZelFaceMenu::OnButton(uint32_t id, bool down)
{
    // Pressing or releasing one button always releases the other.
    m_skin.Button(id == ZEL_EL_ADDRESS ? ZEL_EL_MENU : ZEL_EL_ADDRESS)->SetChecked(false, false);
    if (CZelRootMenu2* root = Root()) {
        // A root not yet active keeps the press as a pending action: PhoneBook for the phone book
        // button, Root for the menu button. An active root shows that page at once. A release
        // changes no page and only hides the window.
        if (down && !root->IsActive())
            root->SetPendingAction(id == ZEL_EL_ADDRESS ? ZelMenuPending::PhoneBook : ZelMenuPending::Root);
        else if (down && id == ZEL_EL_ADDRESS)
            root->ShowPhoneBook();
        else if (down)
            root->ShowRoot();
    }
    if (!m_host.IsHeadless() && m_window != nullptr)
        m_window->Show(down);
}

void CZelFaceMenu::FollowShownMenu()
{
    CZelRootMenu2* root = m_setUp ? Root() : nullptr;
    if (root == nullptr || !IsOpen() || root->GetShownMenu() == nullptr)
        return;
    // Any menu below one named phonebook counts as the book, so the phone book button goes down
    // and the menu button up.
    const bool book = root->GetShownMenu()->FindAncestorByName("phonebook") != nullptr;
    m_skin.Button(ZEL_EL_ADDRESS)->SetChecked(book, false);
    m_skin.Button(ZEL_EL_MENU)->SetChecked(!book, false);
}

void CZelFaceMenu::OnWindowButton(uint32_t id)
{
    if (m_window == nullptr)
        return;
    m_window->OnButton(id);
    // Close also hides the window and, when the skin is loaded, releases both face buttons through
    // Show(false).
    if (id == ZEL_EL_MENU_CLOSE)
        Show(false);
}

void CZelFaceMenu::OpenAccountPage()
{
    CZelRootMenu2* root = Root();
    if (root == nullptr || !m_skin.IsLoaded())
        return;
    // As if the menu button were pressed: the window shows, then the first account page.
    CZelButton* menu = m_skin.Button(ZEL_EL_MENU);
    // The button is checked only when it is not already down, so a menu already open is left as it
    // is.
    if (!menu->IsDown())
        menu->SetChecked(true, true);
    if (root->IsActive())
        root->ShowProxyMenu();
    else
        root->SetPendingAction(ZelMenuPending::ProxyPage);
}

void CZelFaceMenu::Tick(uint64_t now)
{
    if (m_window == nullptr)
        return;
    // The window ticks even before the menu is set up; the root ticks only after.
    m_window->Tick();
    if (m_setUp && Root() != nullptr)
        Root()->TickAt(now);
}

bool CZelFaceMenu::NeedsTick() const
{
    if (m_window == nullptr)
        return false;
    const CZelRootMenu2* root = m_setUp ? Root() : nullptr;
    return m_window->NeedsTick() || (root != nullptr && root->NeedsTick());
}

void CZelFaceMenu::ShowLevel(const char* settingKey, uint32_t level)
{
    CZelRootMenu2* root = m_setUp ? Root() : nullptr;
    if (root == nullptr || settingKey == nullptr)
        return;
    // A depth-first search with an explicit stack that stops at the first menu item bound to the
    // setting key.
    std::vector<CZelMenu2*> stack{root};
    while (!stack.empty()) {
        CZelMenu2* node = stack.back();
        stack.pop_back();
        if (node->m_settingKey == settingKey) {
            // A box a person is typing into keeps what they typed.
            if (node != root->GetEditedItem() && node->m_numberValue != level) {
                node->m_numberValue = level;
                Invalidate();
            }
            return;
        }
        for (size_t i = 0; i < node->GetChildCount(); ++i)
            if (CZelMenu2* child = node->PeekChild(i))
                stack.push_back(child);
    }
}

void CZelFaceMenu::OnKeyDown(uint32_t key, uint32_t modifiers)
{
    if (m_setUp && Root() != nullptr)
        Root()->OnKeyDown(key, modifiers);
}

void CZelFaceMenu::Invalidate()
{
    if (m_window != nullptr)
        m_window->Invalidate();
}
