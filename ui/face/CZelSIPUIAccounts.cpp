// The face's own copy of the accounts (ids 0..9): to build dial addresses, label the
// account menu, offer voice mail for a ringing line and show the user's own number.
#include <string>

#include <strings.h>

#include "app/ZelSettings.h"
#include "ui/face/CZelSIPUI.h"

namespace
{

std::string AccountKey(const char* name, uint32_t id)
{
    std::string key = std::string("general:") + name;
    if (id != 0)
        key += std::to_string(id);
    return key;
}

CQzString Text(const char* name, uint32_t id)
{
    CQzString value;
    GetSettingString(&value, AccountKey(name, id).c_str(), "");
    value.Trim();
    return value;
}

uint32_t Number(const char* name, uint32_t id, uint32_t defaultValue)
{
    return GetSettingInt(AccountKey(name, id).c_str(), defaultValue);
}

// An account is there when any of what names it is set.
bool LoadAccount(uint32_t id, ZelFaceAccount* account)
{
    CQzString users = Text("Username", id);
    const int32_t comma = users.Find(',');
    account->username = comma >= 0 ? users.Left(comma) : users;
    account->username.Trim();
    account->displayName = Text("DisplayName", id);
    account->domain = Text("Domain", id);
    account->dialPrefix = Text("DialPrefix", id);
    account->voiceMail = Text("VoiceMailServer", id);
    account->enabled = Number("ProxyServerEnabled", id, 1) != 0;
    account->directDialIP = Number("DirectDialIP", id, 0) != 0;
    account->useVoiceMail = Number("UseVoiceMail", id, 1) != 0;
    return !account->username.IsEmpty() || !account->displayName.IsEmpty() || !account->domain.IsEmpty() ||
           !Text("ProxyServer", id).IsEmpty() || account->directDialIP;
}

} // namespace

void CZelSIPUI::LoadProxyList()
{
    m_accounts.clear();
    CZelAttachedSettingsReads reads;
    for (uint32_t id = 0; id < kMaxAccounts; ++id) {
        auto account = std::make_unique<ZelFaceAccount>();
        if (!LoadAccount(id, account.get()))
            continue;
        // Calls to IP addresses need no registration.
        if (account->directDialIP)
            m_registered[id] = true;
        m_accounts[id] = std::move(account);
    }
    // Import offers the accounts a call can go through; the default one when there is none.
    std::vector<uint32_t> importable;
    for (const auto& [id, account] : m_accounts)
        if (account->IsUsable())
            importable.push_back(id);
    if (importable.empty())
        importable.push_back(0);
    m_menuLists.SetImportAccounts(std::move(importable));
}

void CZelSIPUI::SaveProxyList()
{
    for (uint32_t id = 0; id < kMaxAccounts; ++id)
        m_app.RewriteProxyInfo(id, GetProxyInfo(id, true) == nullptr);
    LoadProxyList();
}

const ZelFaceAccount* CZelSIPUI::GetProxyInfo(uint32_t id, bool noFallback) const
{
    if (auto found = m_accounts.find(id); found != m_accounts.end())
        return found->second.get();
    if (noFallback)
        return nullptr;
    if (id != 0)
        if (auto first = m_accounts.find(0); first != m_accounts.end())
            return first->second.get();
    return &m_defaultAccount;
}

CQzString CZelSIPUI::FirstAccountUserName() const
{
    for (uint32_t id = 0; id < kMaxAccounts; ++id) {
        const ZelFaceAccount* account = GetProxyInfo(id, false);
        if (account->IsUsable() && account->enabled && !account->username.IsEmpty())
            return account->username;
    }
    return CQzString();
}

std::vector<ZelMenuEntry> CZelSIPUI::AccountMenuEntries() const
{
    std::vector<ZelMenuEntry> entries;
    for (const auto& [id, account] : m_accounts) {
        std::string where = account->domain.GetString();
        if (where.empty() && account->directDialIP)
            where = "Direct Dial IP";
        std::string text =
            "Proxy " + (id == 0 ? std::string("(default)") : std::to_string(id)) + " - " + where;
        const bool usable = account->IsUsable() && account->enabled;
        if (IsRegistered(id))
            text += ": Registered";
        else if (usable)
            text += ": Registering...";
        entries.push_back({id + 1, text, usable});
    }
    return entries;
}

void CZelSIPUI::ShowAccountStatus(CZelMenu2* page)
{
    CZelMenu2* row = page != nullptr ? page->FindByName("proxy_status") : nullptr;
    if (row == nullptr)
        return;
    ZelFaceAccount account;
    bool present = false;
    {
        CZelAttachedSettingsReads reads;
        present = LoadAccount(ZelMenuProxyNumber(page), &account);
    }
    std::string text = "in use";
    if (!present)
        text = "not set up";
    else if (const char* why = account.WhyNotUsable())
        text = std::string("not used: ") + why;
    else if (!account.enabled)
        text = "not used: not Enabled";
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
    m_unusedAccount = {true, id, page->m_label};
    SetStatusText((page->m_label + " not used: " + why).c_str());
}

void CZelSIPUI::OnAccountMenuChoice(uint32_t command)
{
    // Only an entry the menu offered: an account the face (and the SIP component) has.
    if (command == 0 || m_accounts.count(command - 1) == 0)
        return;
    const uint32_t id = command - 1;
    ZelFaceAccount* account = m_accounts[id].get();
    if (!(account->IsUsable() && account->enabled)) {
        if (GetSettingInt("settings:AllowEditEnabled", 1) == 0)
            return;
        account->enabled = true;
        SetSettingInt(AccountKey("ProxyServerEnabled", id).c_str(), 1, false);
        if (m_peers.sip != nullptr)
            m_peers.sip->NotifySettingsChanged();
        return;
    }
    const TLineInfo* current = Record(m_currentLine);
    int32_t line = m_currentLine > 0 && !InConferenceView() && (current == nullptr || current->dialing)
                       ? m_currentLine
                       : FreeLine();
    TLineInfo* record = LineToDialOn(line);
    if (record == nullptr)
        return;
    CQzString& text = record->transferEntry ? record->transferTarget : record->dial;
    TakeAccountPrefix(&text);
    if (id > 0) {
        CQzString prefix;
        GetSettingString(&prefix, "settings:DialAlternativeProxy", "#");
        CQzString prefixed = prefix;
        prefixed += std::to_string(id).c_str();
        prefixed += text;
        text = prefixed;
    }
    if (!record->transferEntry && m_peers.sip != nullptr)
        m_peers.sip->RequestDigitDialed(record->line, text.IsEmpty() ? 0 : 1);
    InvalidateWindow(nullptr);
}
