#pragma once
// The face's own copy of the accounts (ids 0..9), read from their "general:" settings: to
// build dial addresses, label the account menu, offer voice mail for a ringing line and
// show the user's own number.
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "QzUtils/CQzString.h"
#include "ui/skin/ZelPopupMenu.h"

// What the face knows of an account, read from its "general:" settings.
struct ZelFaceAccount {
    bool enabled = true;
    bool directDialIP = false;
    bool useVoiceMail = true;
    CQzString username; // the first of the list
    CQzString displayName;
    CQzString domain;
    CQzString dialPrefix;
    CQzString voiceMail;
    bool IsUsable() const
    {
        return !displayName.IsEmpty() && (directDialIP || (!domain.IsEmpty() && !username.IsEmpty()));
    }
    bool IsVoiceMailActive() const { return useVoiceMail && !voiceMail.IsEmpty(); }
    // What a usable account needs and this one lacks, in its page's words; null when usable.
    const char* WhyNotUsable() const
    {
        if (displayName.IsEmpty())
            return "no Display Name";
        if (directDialIP)
            return nullptr;
        if (username.IsEmpty())
            return "no User Name";
        return domain.IsEmpty() ? "no Domain" : nullptr;
    }
};

class CZelFaceAccounts
{
  public:
    static constexpr uint32_t kMaxAccounts = 10;

    // Every account read again from the settings.
    void Load();
    // The ids a call can go through, for the phone book's import; account 0 when none.
    std::vector<uint32_t> Importable() const;
    // The account of the id; unless noFallback, a missing one is account 0, else a blank
    // record.
    const ZelFaceAccount* Find(uint32_t id, bool noFallback) const;
    bool Has(uint32_t id) const { return m_accounts.count(id) != 0; }
    // The ids read, in order.
    std::vector<uint32_t> Ids() const;
    // The user name of the first account a call can go through; empty when none.
    CQzString FirstUserName() const;
    // The account menu's entries: command id (account + 1), text, checked.
    std::vector<ZelMenuEntry> MenuEntries(const std::function<bool(uint32_t id)>& registered) const;
    // Switches an account on, in the face and in its settings.
    void Enable(uint32_t id);
    // An account page's status row, from the settings as they stand: whether the phone uses
    // the account, and if not, why.
    static std::string PageStatus(uint32_t id);

  private:
    std::map<uint32_t, std::unique_ptr<ZelFaceAccount>> m_accounts;
    ZelFaceAccount m_defaultAccount;
};
