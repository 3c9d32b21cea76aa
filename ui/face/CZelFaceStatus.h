#pragma once
// The face's status line and what stands behind it: passing news (registration, relay,
// NAT discovery, the sound device, the face's own steps), the troubles that stay true
// until something changes (a refused or timed-out login, the sound device, an account left
// unusable), each kind of problem said once, the accounts registered, and the balance.
#include <array>
#include <cstdint>
#include <map>
#include <string>

#include "QzUtils/CQzString.h"
#include "app/ZelAudioStatus.h"

class CZelFaceAccounts;

// What the status needs of the face it belongs to.
class IZelFaceStatusHost
{
  public:
    // The face is drawn again: what it shows changed.
    virtual void RedrawFace() = 0;
    // A line for the trace window.
    virtual void AddToTrace(const std::string& text) = 0;
    // Nobody sees the face: problems go to standard error as well.
    virtual bool IsHeadless() const = 0;
    // The user's exit is under way: registration news is that of the un-registration.
    virtual bool IsExiting() const = 0;
    // A person can see the face now (shown, neither hidden nor minimised).
    virtual bool IsFaceShown() const = 0;
    // How long the status field takes to show the whole text, piece by piece where it is
    // too long for the field (0 where it fits).
    virtual uint64_t TimeToRead(const std::string& text) const = 0;

  protected:
    ~IZelFaceStatusHost() = default;
};

class CZelFaceStatus
{
  public:
    // How long passing news covers a standing trouble in the status line, at least: news
    // read piece by piece stays until its last piece has shown.
    static constexpr uint64_t kPassingNewsShowMs = 4000;
    // How long a problem of the settings (a damaged file found at the start, a refused
    // save) stands in the status line between passing news, counted while the face is seen.
    static constexpr uint64_t kSettingsProblemStandsMs = 60000;
    enum class EProblem { Registration, Settings, PhoneBook, Count };

    // accounts: to say why an account page's account is not used.
    CZelFaceStatus(IZelFaceStatusHost& host, const CZelFaceAccounts& accounts)
        : m_host(host), m_accounts(accounts)
    {
    }

    // The status line as shown: passing news for a while, then a standing trouble again.
    CQzString Text() const;
    // The latest news, until the next replaces it.
    const CQzString& News() const { return m_news; }
    // Whether the news may still give way to what it covers as time passes (with the second
    // the face takes to look again).
    bool IsNewsPassing(uint64_t now) const
    {
        return !m_news.IsEmpty() && now - m_newsAt < NewsShowMs() + 2000;
    }
    // Whether the settings problem's time in the status line ends within ms from now.
    bool SettingsProblemEndsWithin(uint64_t now, uint64_t ms) const;
    // The time the face was seen since the last look is counted; then it is looked at again.
    void NoteSight(uint64_t now);
    void SetNews(const CQzString& text);
    // The news is the setting's text (none for a null key); passing: once it has shown for
    // a while, the news it covered reads again (what NAT discovery found does not take the
    // place of "Logged in").
    void SetNewsFromSetting(const char* key, bool passing = false);

    // What went wrong, of each kind: the status line and the trace say it, and headless,
    // where nobody sees either, standard error says it once, until the kind's trouble ends.
    void SayProblem(EProblem kind, const std::string& text, const std::string& detail = "");
    // The kind's trouble is over: a status line still saying it reads again as before it.
    void ProblemEnded(EProblem kind);

    // The SIP component's registration news: of all accounts, of one, a registrar's refusal.
    void OnRegister(uint32_t state);
    void OnAccountRegister(uint32_t account, uint32_t state);
    void OnRegisterRefused(uint32_t account, uint32_t status, const char* reason);
    // New credentials: what was registered or refused says nothing of them.
    void ForgetRegistrations();
    // An account that needs no registration (calls to IP addresses).
    void MarkRegistered(uint32_t account) { m_registered[account] = true; }
    bool IsRegistered(uint32_t account) const { return m_registered.count(account) != 0; }

    // The relay's connection (0: none, 1: connecting, 2: connected).
    void OnRelay(uint32_t value);
    // The sound device's state: said when it fails, and in the trace when it changes.
    void OnAudioState(uint32_t state);
    // An account page left with an account the phone does not use.
    void OnAccountNotUsed(uint32_t id, const std::string& label, const char* why);

    const CQzString& Balance() const { return m_balance; }
    void SetBalance(const CQzString& balance) { m_balance = balance; }

  private:
    // Whether the text is a problem said and not yet over.
    bool IsSaidProblem(const CQzString& text) const;
    // A trouble that stays true until something changes: its text, or empty.
    std::string StandingTrouble() const;
    // How long the news covers a standing trouble.
    uint64_t NewsShowMs() const;
    // How long the settings problem has stood while the face was seen.
    uint64_t SettingsProblemSeenMs(uint64_t now) const;

    IZelFaceStatusHost& m_host;
    const CZelFaceAccounts& m_accounts;
    CQzString m_news;
    uint64_t m_newsAt = 0;
    // The news is passing; the news it covers.
    bool m_newsPasses = false;
    CQzString m_newsUnder;
    // An account page left with an account the phone does not use: its id and label.
    struct TUnusedAccount {
        bool said = false;
        uint32_t id = 0;
        std::string label;
    } m_unusedAccount;
    std::map<uint32_t, bool> m_registered;
    std::map<uint32_t, std::string> m_refusals; // account: what its registrar's refusal said
    std::array<std::string, static_cast<size_t>(EProblem::Count)> m_saidProblems;
    // The settings problem's time seen until the last look, and whether the face was seen
    // then.
    uint64_t m_settingsProblemSeenMs = 0;
    uint64_t m_lastSight = 0;
    bool m_seen = false;
    // The news each said problem took the place of.
    std::array<CQzString, static_cast<size_t>(EProblem::Count)> m_newsBeforeProblems;
    uint32_t m_audioState = ZEL_AUDIO_WORKING;
    CQzString m_balance;
};
