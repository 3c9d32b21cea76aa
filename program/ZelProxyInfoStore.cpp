// The module loads and stores the accounts in its settings.
#include "program/CZelWembrelModule.h"
#include "sip/CZelProxyInfo.h"

namespace
{

// The names of every account field in the settings; StoreProxyInfo deletes each of them, with the
// account's suffix, when it stores an empty account.
const char* const kAccountKeys[] = {
    "ServerAssignedGloballyUniqueAccountID",
    "UpdateUserSettingsURL",
    "ProviderWebURL",
    "ProxyServer",
    "OutboundSIPProxy",
    "ProxyServerEnabled",
    "Username",
    "AuthorizationUsername",
    "DisplayName",
    "Domain",
    "VoiceMailServer",
    "ForwardTo",
    "UseVoiceMail",
    "SendInternalIP",
    "ShouldRegister",
    "ShouldUseOutboundSIPProxy",
    "DirectDialIP",
    "DialPrefix",
    "Password",
};

// Builds an account's setting keys as "general:" + field name + suffix, so each account index gets
// its own set of keys.
class AccountKeys
{
  public:
    explicit AccountKeys(uint32_t index)
    {
        // Index 0 leaves the suffix empty, so the first account's keys are the bare names (for
        // example "general:Username"); any other index sets the suffix from the index.
        if (index != 0)
            m_suffix = static_cast<uint32_t>(index);
    }
    CQzString operator()(const char* name) const { return CQzString("general:") + name + m_suffix; }

  private:
    CQzString m_suffix;
};

} // namespace

// Same as ReadProxyInfo, but whether a stored value was refused is dropped.
bool CZelWembrelModule::LoadProxyInfo(uint32_t index, CZelProxyInfo* account, bool strict)
{
    bool refused = false;
    return ReadProxyInfo(index, account, strict, &refused);
}

// Resets the account and fills it field by field from the settings. A setter that rejects a
// non-empty value marks the read as refused; a rejected empty value does not. refusedOut is always
// written. In strict mode, a refused value or an unusable account resets the account and returns
// false. Otherwise the account is marked changed, and the result is whether it holds anything.
bool CZelWembrelModule::ReadProxyInfo(uint32_t index, CZelProxyInfo* account, bool strict, bool* refusedOut)
{
    if (account == nullptr)
        return false;
    CZelSettingsStore& store = m_settings;
    CZelSettingsReads reads(store);
    account->Reset();
    AccountKeys key(index);
    bool refused = false;
    auto text = [&](const char* name) {
        CQzString value;
        store.GetString(&value, key(name).GetString(), "");
        return value;
    };
    auto apply = [&](bool ok, const CQzString& value) { refused = refused || (!ok && !value.IsEmpty()); };
    auto number = [&](const char* name, uint32_t def) { return store.GetInt(key(name).GetString(), def); };

    CQzString value;
    apply(account->SetAccountID(value = text("ServerAssignedGloballyUniqueAccountID")), value);
    apply(account->SetUpdateURL(value = text("UpdateUserSettingsURL")), value);
    apply(account->SetProviderWebURL(value = text("ProviderWebURL")), value);
    apply(account->SetProxyServer(value = text("ProxyServer")), value);
    apply(account->SetOutboundSIPProxy(value = text("OutboundSIPProxy")), value);
    account->SetProxyEnabled(number("ProxyServerEnabled", 1) != 0);
    apply(account->SetUsernameList(value = text("Username")), value);
    apply(account->SetAuthorizationUsername(value = text("AuthorizationUsername")), value);
    apply(account->SetDisplayName(value = text("DisplayName")), value);
    apply(account->SetDomain(value = text("Domain")), value);
    apply(account->SetVoiceMailServer(value = text("VoiceMailServer")), value);
    apply(account->SetForwardTo(value = text("ForwardTo")), value);
    account->SetUseVoiceMail(number("UseVoiceMail", 1) != 0);
    // An absent tri-state setting defaults to 0xFFFFFFFF, which the cast turns into -1.
    account->SetSendInternalIP(static_cast<int32_t>(number("SendInternalIP", 0xFFFFFFFFu)));
    account->SetShouldRegister(static_cast<int32_t>(number("ShouldRegister", 0xFFFFFFFFu)));
    account->SetUseOutboundProxy(static_cast<int32_t>(number("ShouldUseOutboundSIPProxy", 0xFFFFFFFFu)));
    account->SetDirectDialIP(number("DirectDialIP", 0) != 0);
    apply(account->SetDialPrefix(value = text("DialPrefix")), value);
    // The password is taken from the plain entry first; only when that is empty is the encrypted
    // entry under the same key read.
    CQzString password = text("Password");
    if (password.IsEmpty())
        store.ReadEncrypted(&password, key("Password").GetString(), "");
    apply(account->SetPassword(password), password);
    // Clears the local copy once the account holds the password.
    password.Empty();

    *refusedOut = refused;
    if (strict && (refused || !account->IsUsable())) {
        account->Reset();
        return false;
    }
    account->SetChanged(true);
    return !account->IsEmpty();
}

// Out-of-range indexes fail. With asDefault, a freshly constructed account is stored in place of
// the slot's settings. Otherwise the stored account is read without strictness and written back
// through StoreProxyInfo.
bool CZelWembrelModule::RewriteProxyInfo(uint32_t index, bool asDefault)
{
    if (index >= kZelAccountCount)
        return false;
    CZelProxyInfo account;
    if (!asDefault) {
        bool refused = false;
        ReadProxyInfo(index, &account, false, &refused);
        // A value the record refuses would be lost: the account stays as it is stored.
        if (refused)
            return true;
    }
    return StoreProxyInfo(index, &account);
}

bool CZelWembrelModule::StoreProxyInfo(uint32_t index, CZelProxyInfo* account)
{
    if (account == nullptr)
        return false;
    CZelSettingsStore& store = m_settings;
    // Held across every delete or write, so the account's keys change under one lock.
    CQzSafeLock lock(store.GetLock());
    AccountKeys key(index);
    bool ok = true;
    if (account->IsEmpty()) {
        for (const char* name : kAccountKeys)
            store.Delete(key(name).GetString());
        account->SetChanged(false);
        return true;
    }
    auto text = [&](const char* name, const CQzString& value) {
        // The write comes before `&& ok`, so a failed write does not skip the later ones; ok only
        // records that some write failed.
        ok = store.SetString(key(name).GetString(), value.GetString(), false) && ok;
    };
    auto number = [&](const char* name, uint32_t value) {
        ok = store.SetInt(key(name).GetString(), value, false) && ok;
    };
    // An unusable account is stored as disabled, whatever its own enabled flag says.
    number("ProxyServerEnabled", account->IsUsable() && account->GetProxyEnabled() ? 1 : 0);
    text("ServerAssignedGloballyUniqueAccountID", account->GetAccountID());
    text("UpdateUserSettingsURL", account->GetUpdateURL());
    text("ProviderWebURL", account->GetProviderWebURL());
    text("Username", account->GetUsernameList());
    CQzString authorization = account->GetStoredAuthorizationUsername();
    // An authorization name equal to the username is stored empty.
    if (authorization.Compare(account->GetUsername()) == 0)
        authorization.Empty();
    text("AuthorizationUsername", authorization);
    text("DisplayName", account->GetDisplayName());
    CQzString plain;
    store.GetString(&plain, key("Password").GetString(), "");
    CQzString password = account->GetPassword();
    // An empty password clears the secret. A password equal to the plain value already stored is
    // left as it is. Any other password is written encrypted.
    if (password.IsEmpty())
        ok = store.ClearSecret(key("Password").GetString()) && ok;
    else if (password.Compare(plain) != 0)
        ok = store.WriteEncrypted(key("Password").GetString(), password.GetString(), false) && ok;
    password.Empty();
    text("Domain", account->GetDomain());
    text("ProxyServer", account->GetProxyServer());
    text("OutboundSIPProxy", account->GetOutboundSIPProxy());
    text("VoiceMailServer",
         account->GetVoiceMailServer().IsEmpty() ? CQzString() : account->GetVoiceMailServer().ToString());
    text("ForwardTo", account->GetForwardTo().IsEmpty() ? CQzString() : account->GetForwardTo().ToString());
    number("UseVoiceMail", account->GetUseVoiceMail() ? 1 : 0);
    // The cast keeps -1 as 0xFFFFFFFF, the same value ReadProxyInfo uses as its default.
    number("SendInternalIP", static_cast<uint32_t>(account->GetSendInternalIP()));
    number("ShouldRegister", static_cast<uint32_t>(account->GetShouldRegister()));
    number("ShouldUseOutboundSIPProxy", static_cast<uint32_t>(account->GetUseOutboundProxy()));
    number("DirectDialIP", account->GetDirectDialIP() ? 1 : 0);
    text("DialPrefix", account->GetDialPrefix());
    // The account stays marked changed unless every write succeeded, so a partial store still
    // shows as unsaved.
    if (ok)
        account->SetChanged(false);
    return ok;
}
