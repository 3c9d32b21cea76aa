/*
 * Reads up to kMaxAccounts accounts from their "general:" settings into a map keyed by id. Only
 * ids with something set that names them are kept. The face's questions are answered from that
 * map: which ids can carry a call, which record stands for an id, the menu's labels and the first
 * usable user name. Find falls back to account 0 and then to a blank record, so callers that pass
 * no noFallback always get a record. Load must run before the others see any account; PageStatus
 * reads the settings afresh and leaves the map alone.
 */
#include "ui/face/CZelFaceAccounts.h"

#include "app/ZelSettings.h"

namespace
{

// Account 0 keeps the bare key and the others append their id: "Username" gives "general:Username"
// for 0 and "general:Username3" for 3.
std::string AccountKey(const char* name, uint32_t id)
{
    std::string key = std::string("general:") + name;
    if (id != 0)
        key += std::to_string(id);
    return key;
}

CQzString AccountText(const char* name, uint32_t id)
{
    CQzString value;
    // A missing setting reads as empty; Trim makes a value of only spaces count as unset.
    GetSettingString(&value, AccountKey(name, id).c_str(), "");
    value.Trim();
    return value;
}

uint32_t AccountNumber(const char* name, uint32_t id, uint32_t defaultValue)
{
    return GetSettingInt(AccountKey(name, id).c_str(), defaultValue);
}

// An account is there when any of what names it is set.
bool LoadAccount(uint32_t id, ZelFaceAccount* account)
{
    CQzString users = AccountText("Username", id);
    // Only the first name of a comma list is kept: "alice, bob" gives "alice" after the Trim.
    const int32_t comma = users.Find(',');
    account->username = comma >= 0 ? users.Left(comma) : users;
    account->username.Trim();
    account->displayName = AccountText("DisplayName", id);
    account->domain = AccountText("Domain", id);
    account->dialPrefix = AccountText("DialPrefix", id);
    account->voiceMail = AccountText("VoiceMailServer", id);
    // When unset, Enabled and voice mail default to on and direct dial IP to off.
    account->enabled = AccountNumber("ProxyServerEnabled", id, 1) != 0;
    account->directDialIP = AccountNumber("DirectDialIP", id, 0) != 0;
    account->useVoiceMail = AccountNumber("UseVoiceMail", id, 1) != 0;
    // The proxy server is read only for this test, so an account with just a proxy set is kept
    // though its other fields are blank.
    return !account->username.IsEmpty() || !account->displayName.IsEmpty() || !account->domain.IsEmpty() ||
           !AccountText("ProxyServer", id).IsEmpty() || account->directDialIP;
}

} // namespace

void CZelFaceAccounts::Load()
{
    m_accounts.clear();
    CZelAttachedSettingsReads reads;
    for (uint32_t id = 0; id < kMaxAccounts; ++id) {
        // A record whose id names nothing is freed at the end of its turn, so that id has no map
        // entry and Has returns false for it.
        auto account = std::make_unique<ZelFaceAccount>();
        if (LoadAccount(id, account.get()))
            m_accounts[id] = std::move(account);
    }
}

std::vector<uint32_t> CZelFaceAccounts::Importable() const
{
    std::vector<uint32_t> importable;
    for (const auto& [id, account] : m_accounts)
        if (account->IsUsable())
            importable.push_back(id);
    // With nothing usable the import still gets account 0, so the list is never empty.
    if (importable.empty())
        importable.push_back(0);
    return importable;
}

const ZelFaceAccount* CZelFaceAccounts::Find(uint32_t id, bool noFallback) const
{
    if (auto found = m_accounts.find(id); found != m_accounts.end())
        return found->second.get();
    if (noFallback)
        return nullptr;
    // Fallback order: the id itself, then account 0 if it was read, then m_defaultAccount, whose
    // empty display name makes IsUsable false.
    if (id != 0)
        if (auto first = m_accounts.find(0); first != m_accounts.end())
            return first->second.get();
    return &m_defaultAccount;
}

std::vector<uint32_t> CZelFaceAccounts::Ids() const
{
    std::vector<uint32_t> ids;
    for (const auto& [id, account] : m_accounts)
        ids.push_back(id);
    return ids;
}

CQzString CZelFaceAccounts::FirstUserName() const
{
    // Find falls back, so an id that was not read yields account 0's record or the blank one,
    // never null.
    for (uint32_t id = 0; id < kMaxAccounts; ++id) {
        const ZelFaceAccount* account = Find(id, false);
        if (account->IsUsable() && account->enabled && !account->username.IsEmpty())
            return account->username;
    }
    return CQzString();
}

std::vector<ZelMenuEntry>
CZelFaceAccounts::MenuEntries(const std::function<bool(uint32_t id)>& registered) const
{
    std::vector<ZelMenuEntry> entries;
    // The map is ordered, so the entries come in id order.
    for (const auto& [id, account] : m_accounts) {
        std::string where = account->domain.GetString();
        if (where.empty() && account->directDialIP)
            where = "Direct Dial IP";
        // Account 0 with direct dial IP and no domain, not yet registered but usable, reads "Proxy
        // (default) - Direct Dial IP: Registering...".
        std::string text =
            "Proxy " + (id == 0 ? std::string("(default)") : std::to_string(id)) + " - " + where;
        const bool usable = account->IsUsable() && account->enabled;
        if (registered(id))
            text += ": Registered";
        else if (usable)
            text += ": Registering...";
        // The command id is the account id plus one: account 0 is command 1, account 9 is command
        // 10; the entry is checked when usable and enabled.
        entries.push_back({id + 1, text, usable});
    }
    return entries;
}

void CZelFaceAccounts::Enable(uint32_t id)
{
    auto found = m_accounts.find(id);
    if (found == m_accounts.end())
        return;
    found->second->enabled = true;
    // The setting is written as well, so the next Load and PageStatus see the account switched on.
    SetSettingInt(AccountKey("ProxyServerEnabled", id).c_str(), 1, false);
}

std::string CZelFaceAccounts::PageStatus(uint32_t id)
{
    ZelFaceAccount account;
    bool present = false;
    {
        CZelAttachedSettingsReads reads;
        // Read into a local record rather than m_accounts, so the row reflects the stored settings
        // even before Load runs again.
        present = LoadAccount(id, &account);
    }
    if (!present)
        return "not set up";
    // Missing fields are reported before the Enabled switch: a disabled account without a display
    // name reports the name.
    if (const char* why = account.WhyNotUsable())
        return std::string("not used: ") + why;
    if (!account.enabled)
        return "not used: not Enabled";
    return "in use";
}
