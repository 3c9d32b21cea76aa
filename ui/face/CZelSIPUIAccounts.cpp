// The face's account list as the rest of the face and the menu use it: loaded with the
// accounts that need no registration and the phone book's import choices, the account menu
// and the status rows of the account pages.
#include <strings.h>

#include "app/ZelSettings.h"
#include "ui/face/CZelSIPUI.h"

void CZelSIPUI::LoadProxyList()
{
    m_accounts.Load();
    // Calls to IP addresses need no registration.
    for (const uint32_t id : m_accounts.Ids())
        if (m_accounts.Find(id, true)->directDialIP)
            m_status.MarkRegistered(id);
    // Import offers the accounts a call can go through; the default one when there is none.
    m_menuLists.SetImportAccounts(m_accounts.Importable());
}

void CZelSIPUI::SaveProxyList()
{
    for (uint32_t id = 0; id < kMaxAccounts; ++id)
        m_app.RewriteProxyInfo(id, GetProxyInfo(id, true) == nullptr);
    LoadProxyList();
}

std::vector<ZelMenuEntry> CZelSIPUI::AccountMenuEntries() const
{
    return m_accounts.MenuEntries([this](uint32_t id) { return m_status.IsRegistered(id); });
}

void CZelSIPUI::ShowAccountStatus(CZelMenu2* page)
{
    CZelMenu2* row = page != nullptr ? page->FindByName("proxy_status") : nullptr;
    if (row == nullptr)
        return;
    const std::string text = CZelFaceAccounts::PageStatus(ZelMenuProxyNumber(page));
    if (row->m_textValue == text)
        return;
    row->m_textValue = text;
    m_menuSink.RequestRedraw();
}

void CZelSIPUI::ShowAccountStatuses(CZelMenu2* node)
{
    if (node == nullptr)
        return;
    if (strcasecmp(node->m_name.c_str(), "proxy") == 0) {
        ShowAccountStatus(node);
        return;
    }
    // Entries of a long list not yet made hold no account page.
    for (size_t i = 0; i < node->GetChildCount(); ++i)
        ShowAccountStatuses(node->PeekChild(i));
}

void CZelSIPUI::SayAccountNotUsed(CZelMenu2* page)
{
    if (page == nullptr)
        return;
    const uint32_t id = ZelMenuProxyNumber(page);
    const ZelFaceAccount* account = GetProxyInfo(id, true);
    const char* why = account != nullptr ? account->WhyNotUsable() : nullptr;
    if (why == nullptr)
        return;
    m_status.OnAccountNotUsed(id, page->m_label, why);
}

void CZelSIPUI::OnAccountMenuChoice(uint32_t command)
{
    // Only an entry the menu offered: an account the face (and the SIP component) has.
    if (command == 0 || !m_accounts.Has(command - 1))
        return;
    const uint32_t id = command - 1;
    const ZelFaceAccount* account = m_accounts.Find(id, true);
    if (!(account->IsUsable() && account->enabled)) {
        if (GetSettingInt("settings:AllowEditEnabled", 1) == 0)
            return;
        m_accounts.Enable(id);
        if (m_peers.sip != nullptr)
            m_peers.sip->NotifySettingsChanged();
        // The account's page in the menu shows it enabled, and its status row why it is used.
        m_menuLists.RefreshFromSettings();
        ShowAccountStatuses(GetRootMenu());
        return;
    }
    const TLineInfo* current = m_lines.Record(m_lines.Current());
    int32_t line =
        m_lines.Current() > 0 && !m_lines.InConferenceView() && (current == nullptr || current->dialing)
            ? m_lines.Current()
            : m_lines.FreeLine();
    TLineInfo* record = LineToDialOn(line);
    if (record == nullptr)
        return;
    CQzString& text = record->transferEntry ? record->transferTarget : record->dial;
    CZelFaceDialing::TakeAccountPrefix(&text);
    if (id > 0) {
        CQzString prefixed = CZelFaceDialing::AccountPrefix(id);
        prefixed += text;
        text = prefixed;
    }
    if (!record->transferEntry && m_peers.sip != nullptr)
        m_peers.sip->RequestDigitDialed(record->line, text.IsEmpty() ? 0 : 1);
    InvalidateWindow(nullptr);
}
