/*
 * Keeps the status line's text and what backs it. Passing news comes from the SIP, relay and audio
 * callbacks, and from problems said through SayProblem. Standing troubles are worked out on each
 * read of Text() from the refusals, the said problems, the audio state, the unused account and the
 * settings problem's seen time. m_news with m_newsAt, m_newsPasses and m_newsUnder decide which of
 * these wins at a given moment. Each change asks the host to redraw the face.
 */
#include "ui/face/CZelFaceStatus.h"

#include <algorithm>
#include <cstdio>
#include <iterator>

#include "QzUtils/QzUtilsHelpers.h"
#include "app/ZelSettings.h"
#include "app/ZelUIMessages.h"
#include "app/interfaces/IZelSIPUI.h"
#include "ui/face/CZelFaceAccounts.h"
#include "ui/face/ZelFaceText.h"

namespace
{

constexpr const char* kAudioStateKeys[ZEL_AUDIO_STATUS_COUNT] = {
    "ui_messages:AudioNoProblem",   "ui_messages:AudioDeviceInUse", "ui_messages:AudioBadDevice",
    "ui_messages:AudioNoDriver",    "ui_messages:AudioNoMemory",    "ui_messages:AudioBadFormat",
    "ui_messages:AudioUnsupported", "ui_messages:AudioNoSoundCard",
};

} // namespace

void CZelFaceStatus::SetNews(const CQzString& text)
{
    // Every new news restarts its show time and drops any covered news; SetNewsFromSetting
    // re-marks passing news only after this call.
    m_news = text;
    m_newsAt = QzGetTickCount64();
    m_newsPasses = false;
    m_newsUnder = CQzString();
    m_host.RedrawFace();
}

// With passing set, the news shown before comes back once this one's show time is over, through
// Text().
void CZelFaceStatus::SetNewsFromSetting(const char* key, bool passing)
{
    CQzString text;
    if (key != nullptr)
        GetSettingString(&text, key, "");
    if (!passing) {
        SetNews(text);
        return;
    }
    // A problem that stands says itself again while it stands: it is no news to go back to.
    CQzString under = m_newsPasses ? m_newsUnder : m_news;
    if (IsSaidProblem(under))
        under = CQzString();
    SetNews(text);
    m_newsPasses = true;
    m_newsUnder = under;
}

// Troubles are tried in a fixed order and the first found wins: a refusal, a registration problem,
// the sound device, an unused account, then the settings problem while its time lasts. Nothing
// stands while exiting.
std::string CZelFaceStatus::StandingTrouble() const
{
    if (m_host.IsExiting())
        return "";
    // Nothing can be called until the login goes through.
    if (!m_refusals.empty())
        return m_refusals.begin()->second;
    if (const std::string& login = m_saidProblems[static_cast<size_t>(EProblem::Registration)];
        !login.empty())
        return login;
    // The bounds check keeps an unknown audio state from indexing past the key table.
    if (m_audioState != ZEL_AUDIO_WORKING && m_audioState < std::size(kAudioStateKeys)) {
        CQzString text;
        GetSettingString(&text, kAudioStateKeys[m_audioState], "");
        if (!text.IsEmpty())
            return text.GetString();
    }
    if (m_unusedAccount.said) {
        const ZelFaceAccount* account = m_accounts.Find(m_unusedAccount.id, true);
        if (const char* why = account != nullptr ? account->WhyNotUsable() : nullptr)
            return m_unusedAccount.label + " not used: " + why;
    }
    // Said once among the start's news, it would pass unread.
    if (const std::string& settings = m_saidProblems[static_cast<size_t>(EProblem::Settings)];
        !settings.empty() && SettingsProblemSeenMs(QzGetTickCount64()) < kSettingsProblemStandsMs)
        return settings;
    return "";
}

// At least 4000 ms, longer where the host needs more time to show every piece of a long text.
uint64_t CZelFaceStatus::NewsShowMs() const
{
    return std::max(kPassingNewsShowMs, m_host.TimeToRead(m_news.GetString()));
}

uint64_t CZelFaceStatus::SettingsProblemSeenMs(uint64_t now) const
{
    // Time since the last look counts only when the face was seen at that look. For example, 20000
    // ms counted, seen at 100000 and asked at 110000 gives 30000.
    return m_settingsProblemSeenMs + (m_seen && now > m_lastSight ? now - m_lastSight : 0);
}

bool CZelFaceStatus::SettingsProblemEndsWithin(uint64_t now, uint64_t ms) const
{
    // Not seen at the last look means the count is not moving, so nothing ends soon.
    if (!m_seen || m_saidProblems[static_cast<size_t>(EProblem::Settings)].empty())
        return false;
    const uint64_t seen = SettingsProblemSeenMs(now);
    // For example, 55000 ms seen and ms = 5000 gives 60000 - 55000 = 5000 <= 5000, true.
    return seen < kSettingsProblemStandsMs && kSettingsProblemStandsMs - seen <= ms;
}

void CZelFaceStatus::NoteSight(uint64_t now)
{
    // The elapsed time is folded in first, judged by the old m_seen. Only then is the face's
    // visibility sampled for the next interval.
    m_settingsProblemSeenMs = SettingsProblemSeenMs(now);
    m_lastSight = now;
    m_seen = m_host.IsFaceShown();
}

CQzString CZelFaceStatus::Text() const
{
    // Fresh news covers everything for NewsShowMs, counted from SetNews.
    if (!m_news.IsEmpty() && QzGetTickCount64() - m_newsAt < NewsShowMs())
        return m_news;
    if (const std::string trouble = StandingTrouble(); !trouble.empty())
        return CQzString(trouble.c_str());
    // With no trouble standing, passing news gives way to what it covered. Otherwise the latest
    // news stays.
    return m_newsPasses && !m_newsUnder.IsEmpty() ? m_newsUnder : m_news;
}

void CZelFaceStatus::OnRegister(uint32_t state)
{
    const bool exiting = m_host.IsExiting();
    if (state == ZEL_REGISTER_ALL_REGISTERED) {
        SetNews(ZelFaceMessage(exiting ? UIM_LogoutRegistered : UIM_Registered).c_str());
    } else if (state == ZEL_REGISTER_UNDER_WAY) {
        SetNews(ZelFaceMessage(exiting ? UIM_LogoutNotRegistered : UIM_NotRegistered).c_str());
    } else if (state == ZEL_REGISTER_RETRYING) {
        // A refusal stays named while its account is tried again; only an attempt that
        // went unanswered reads as a time-out.
        if (!m_refusals.empty())
            SetNews(m_refusals.begin()->second.c_str());
        else
            SayProblem(EProblem::Registration, ZelFaceMessage(UIM_RegisterFailed));
    }
    // This runs after SetNews has replaced the status with the registered news. ProblemEnded then
    // only clears the said text and does not put back older news.
    if (state == ZEL_REGISTER_ALL_REGISTERED)
        ProblemEnded(EProblem::Registration);
    m_host.RedrawFace();
}

void CZelFaceStatus::OnAccountRegister(uint32_t account, uint32_t state)
{
    // While exiting, a registered answer still clears the refusal but erases the account from
    // m_registered.
    if (state == ZEL_ACCOUNT_REGISTERED)
        m_refusals.erase(account);
    // While exiting, an account's answer is that of its un-registration: it no longer counts.
    if (state == ZEL_ACCOUNT_REGISTERED && !m_host.IsExiting())
        m_registered[account] = true;
    else if (state == ZEL_ACCOUNT_REGISTERED || state == ZEL_ACCOUNT_NOT_REGISTERED ||
             state == ZEL_ACCOUNT_RETRYING)
        m_registered.erase(account);
    m_host.RedrawFace();
}

void CZelFaceStatus::OnRegisterRefused(uint32_t account, uint32_t status, const char* reason)
{
    if (m_host.IsExiting() || account >= CZelFaceAccounts::kMaxAccounts)
        return;
    // The registrar's own words, as printable text of a bounded length.
    constexpr size_t kLongestReason = 100;
    std::string phrase = ZelFacePrintable(reason != nullptr ? reason : "").GetString();
    if (phrase.size() > kLongestReason) {
        size_t cut = kLongestReason;
        // Steps back over UTF-8 continuation bytes (10xxxxxx) so the cut falls before a
        // character's lead byte. If byte 100 continues a character that began at 99, the phrase
        // keeps bytes 0 to 98.
        while (cut > 0 && (static_cast<unsigned char>(phrase[cut]) & 0xC0) == 0x80)
            --cut; // not inside a character
        phrase.resize(cut);
    }
    CQzString prefix;
    GetSettingString(&prefix, "ui_messages:RegisterRefused", "");
    // For example, status 403 with reason "Forbidden" reads as the prefix followed by "403
    // Forbidden".
    const std::string text = std::string(prefix.GetString()) + std::to_string(status) + " " + phrase;
    m_refusals[account] = text;
    SayProblem(EProblem::Registration, text);
}

void CZelFaceStatus::ForgetRegistrations()
{
    m_registered.clear();
    m_refusals.clear();
    ProblemEnded(EProblem::Registration);
}

void CZelFaceStatus::SayProblem(EProblem kind, const std::string& text, const std::string& detail)
{
    // Only non-problem news is remembered as what to go back to, so a chain of problems returns to
    // the news before the first.
    if (!IsSaidProblem(m_news))
        m_newsBeforeProblems[static_cast<size_t>(kind)] = m_news;
    SetNews(text.c_str());
    if (kind == EProblem::Settings) {
        NoteSight(QzGetTickCount64());
        // Saying a settings problem again restarts its 60000 ms, counted from this look.
        m_settingsProblemSeenMs = 0;
    }
    std::string& said = m_saidProblems[static_cast<size_t>(kind)];
    // The same text said again reaches neither the trace nor standard error. A new text of the
    // kind does.
    if (said == text)
        return;
    said = text;
    const std::string whole = detail.empty() ? text : text + " (" + detail + ")";
    m_host.AddToTrace(whole + "\r\n\r\n");
    if (m_host.IsHeadless())
        std::fprintf(stderr, "wembrel: %s\n", whole.c_str());
}

void CZelFaceStatus::OnRelay(uint32_t value)
{
    const std::string connecting = ZelFaceMessage(UIM_ConnectingLanthor);
    const std::string connected = ZelFaceMessage(UIM_ConnectedLanthor);
    if (value == 1)
        SetNews(connecting.c_str());
    else if (value == 2)
        SetNews(connected.c_str());
    else if (value == 0 && (connecting == m_news.GetString() || connected == m_news.GetString()))
        SetNews(CQzString());
    m_host.RedrawFace();
}

void CZelFaceStatus::OnAudioState(uint32_t state)
{
    const bool changed = state != m_audioState;
    m_audioState = state;
    // A failing state is said each time it is reported. A return to working is said once, from its
    // own key.
    if ((state != ZEL_AUDIO_WORKING || changed) && state < std::size(kAudioStateKeys)) {
        SetNewsFromSetting(kAudioStateKeys[state]);
        if (changed)
            m_host.AddToTrace(std::string(m_news.GetString()) + "\r\n\r\n");
        // A device that cannot be opened is said on standard error too, once each time it
        // starts failing (calls are silent meanwhile).
        if (changed && state != ZEL_AUDIO_WORKING && !m_news.IsEmpty())
            std::fprintf(stderr, "wembrel: %s\n", m_news.GetString());
    }
    m_host.RedrawFace();
}

void CZelFaceStatus::OnAccountNotUsed(uint32_t id, const std::string& label, const char* why)
{
    m_unusedAccount = {true, id, label};
    SetNews((label + " not used: " + why).c_str());
}

bool CZelFaceStatus::IsSaidProblem(const CQzString& text) const
{
    // Empty entries are skipped, so empty news never counts as a said problem.
    for (const std::string& said : m_saidProblems)
        if (!said.empty() && said == text.GetString())
            return true;
    return false;
}

void CZelFaceStatus::ProblemEnded(EProblem kind)
{
    std::string& said = m_saidProblems[static_cast<size_t>(kind)];
    CQzString& before = m_newsBeforeProblems[static_cast<size_t>(kind)];
    // The news said before the problem comes back only if the status still shows that problem.
    if (!said.empty() && said == m_news.GetString()) {
        m_news = before;
        m_host.RedrawFace();
    }
    said.clear();
    before = CQzString();
}
