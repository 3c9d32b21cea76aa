/*
 * Carries out the module's HTTP calls. Each public call returns at once after stopping; otherwise
 * it builds a URL or a form body from its arguments and from settings, runs one blocking exchange
 * through Fetch, and hands the reply (or null when the exchange failed or came back empty) to the
 * UI peer. Init looks up that peer in the find-peers phase and Done releases it in the stop phase,
 * after setting the stop flag that every call checks first. An exception in any call is reported
 * as fatal and the call still returns 0. m_wait and m_opener, when set, stand in for the platform
 * sleep and the platform URL opener.
 */
#include "services/CZelHTTPCalls.h"

#include "platform/http/QzPlatformHttp.h"

#include <cstring>
#include <strings.h>

#include "QzUtils/CQzErrorStack.h"
#include "QzUtils/QzOwnedBlock.h"
#include "QzUtils/QzUtilsHelpers.h"
#include "app/ZelIniText.h"
#include "app/ZelProvisioningSettings.h"
#include "app/ZelSettings.h"
#include "app/ZelShellHelpers.h"
#include "app/ZelURIEscape.h"
#include "platform/gui/QzPlatformOpenUrl.h"
#include "platform/time/QzPlatformTime.h"
#include "services/CJpegDecoder.h"

namespace
{

// The pause after an image that did not come, so a dialog asking again cannot spin.
constexpr uint32_t kImageFailurePauseMs = 500;

// The characters Trim strips from both ends: space, newline and tab; a carriage return is kept.
const char kTrimmed[] = " \n\t";

// A null argument becomes an empty string, so the callers treat a missing URL or name like an
// empty one.
std::string Text(const char* text)
{
    return text != nullptr ? std::string(text) : std::string();
}

// For example " a b\n" gives "a b". Text made only of trimmed characters gives an empty string;
// otherwise find_last_not_of cannot fail, because a kept character exists.
std::string Trim(const std::string& text)
{
    const size_t first = text.find_first_not_of(kTrimmed);
    if (first == std::string::npos)
        return std::string();
    return text.substr(first, text.find_last_not_of(kTrimmed) - first + 1);
}

// Every "  " becomes " ", left to right in one pass (three spaces leave two).
std::string SingleSpaces(const std::string& text)
{
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
        out.push_back(text[i]);
        // The skip works on the input, so the second of two spaces is never looked at again;
        // SplitFullName runs this again on each part after splitting.
        if (text[i] == ' ' && i + 1 < text.size() && text[i + 1] == ' ')
            ++i;
    }
    return out;
}

// A form value: what URI parameters may not hold becomes "%hh".
std::string Escaped(const char* text)
{
    // A null value gives an empty string, so the form still carries the key with nothing after
    // "=".
    std::string out;
    if (text != nullptr)
        ZelAppendEscaped(out, text, std::strlen(text), ZelURIPartParameters);
    return out;
}

// Both values are escaped, and the body starts with "&" like the account form; callers append
// further "&" fields to it.
std::string LoginBody(const char* user, const char* password)
{
    return "&Username=" + Escaped(user) + "&" + "Password=" + Escaped(password);
}

// An empty default, so a setting that is not there reads as an empty string; callers treat that as
// "not configured".
std::string Setting(const char* key)
{
    CQzString value;
    GetSettingString(&value, key, "");
    return value.GetString();
}

} // namespace

// Only the module face is kept; the peers are found later, in Init.
CZelHTTPCalls::CZelHTTPCalls(IZelAppModule& app) : m_app(app) {}

CZelHTTPCalls::~CZelHTTPCalls() = default;

// The UI peer is looked up only in the find-peers phase; the base class's Init runs for every
// phase, and also after a caught exception.
int32_t CZelHTTPCalls::Init(uint32_t phase)
{
    try {
        if (phase == QZ_PHASE_FIND_PEERS)
            m_ui = QzFindPeer<IZelSIPUI>(ZEL_REGISTRATION_SIP_UI);
    } catch (...) {
        QZ_REPORT_FATAL();
    }
    return CQzLifeTime::Init(phase);
}

// The stop flag is set first, so any call arriving afterwards returns before it touches the UI
// peer that is released here.
int32_t CZelHTTPCalls::Done(uint32_t phase)
{
    try {
        if (phase == QZ_PHASE_STOP) {
            m_stop.BeginStopping();
            if (m_timer != 0)
                QzGetTimer()->KillTimer(m_timer);
            m_timer = 0;
            QzReleasePeer(m_ui);
        }
    } catch (...) {
        QZ_REPORT_FATAL();
    }
    return CQzLifeTime::Done(phase);
}

bool CZelHTTPCalls::Fetch(const std::string& url, const std::string* body, uint32_t timeoutMs,
                          std::string* reply, size_t maxBytes)
{
    // Cleared first, so the reply is empty on every path where nothing is copied into it.
    reply->clear();
    uint8_t* data = nullptr;
    uint32_t length = 0;
    // Only a 2xx answer counts; redirects are followed at most five times.
    const bool ok = ZelHTTPFetch(CQzString(url.c_str()), body != nullptr ? body->data() : nullptr,
                                 body != nullptr ? static_cast<uint32_t>(body->size()) : 0, &data, &length,
                                 timeoutMs, body != nullptr, nullptr, nullptr, maxBytes);
    // Takes ownership of the fetched block, so it is freed when Fetch returns, on failure as well
    // as on success.
    const TQzOwnedBlock<uint8_t> page(data);
    // A success that brought no data leaves the reply empty; most callers then test !reply.empty()
    // as well as the result.
    if (ok && page != nullptr)
        reply->assign(reinterpret_cast<const char*>(page.get()), length);
    return ok;
}

// Does nothing without a UI peer or without the messages URL setting. An empty but successful
// reply is still passed on; the second argument is 0.
int32_t CZelHTTPCalls::CheckForMessages()
{
    try {
        if (m_stop.IsStopping() || m_ui == nullptr)
            return 0;
        const std::string url = Setting("message_window_settings:CheckForMessagesURL");
        if (url.empty())
            return 0;
        std::string reply;
        if (Fetch(url, nullptr, 0, &reply) && m_ui != nullptr)
            m_ui->NotifyMessagesAvailable(reply.c_str(), 0);
    } catch (...) {
        QZ_REPORT_FATAL();
    }
    return 0;
}

// A null or empty URL falls back to the provisioning URL setting. The UI hears null when the
// exchange failed or the answer was empty.
int32_t CZelHTTPCalls::GetProvisioningIniData(const char* url)
{
    try {
        if (m_stop.IsStopping())
            return 0;
        std::string target = Text(url);
        if (target.empty())
            target = Setting("provisioning:ProvisioningURL");
        std::string reply;
        // An account answer longer than the answer's bound would be refused whole: its
        // transfer ends there.
        const bool ok = Fetch(target, nullptr, 0, &reply, kZelAnswerMaxBytes) && !reply.empty();
        if (m_ui != nullptr)
            m_ui->NotifyProvisioningIniData(ok ? reply.c_str() : nullptr);
    } catch (...) {
        QZ_REPORT_FATAL();
    }
    return 0;
}

// On success the decoded bitmap goes to the UI, or it is deleted here when there is no UI. When
// the fetch fails, the answer is empty or the decoding yields no bitmap, the UI hears two nulls
// and the thread pauses, even without a UI.
int32_t CZelHTTPCalls::GetProvisioningSecurityJPG(const char* url)
{
    try {
        if (m_stop.IsStopping())
            return 0;
        std::string reply;
        if (Fetch(Text(url), nullptr, 0, &reply) && !reply.empty()) {
            CJpegDecoder decoder(reinterpret_cast<const uint8_t*>(reply.data()), reply.size());
            QzHBITMAP bitmap = decoder.DetachBitmap();
            if (bitmap != nullptr) {
                if (m_ui == nullptr) {
                    QzDeleteBitmap(bitmap);
                    return 0;
                }
                // The bitmap holds the decoded pixels themselves; the face reads them
                // there, so no second whole-picture block goes along.
                m_ui->NotifyProvisioningSecurityJPG(bitmap, nullptr);
                return 0;
            }
            // The decoder's message is not passed on: the image is simply missing.
        }
        if (m_ui != nullptr)
            m_ui->NotifyProvisioningSecurityJPG(nullptr, nullptr);
        if (m_wait)
            m_wait(kImageFailurePauseMs);
        else
            QzPlatformSleepMs(kImageFailurePauseMs);
    } catch (...) {
        QZ_REPORT_FATAL();
    }
    return 0;
}

// Same pattern as the provisioning data: a failed exchange or an empty answer is reported as null.
int32_t CZelHTTPCalls::GetProvisioningCountries(const char* url)
{
    try {
        if (m_stop.IsStopping())
            return 0;
        std::string reply;
        const bool ok = Fetch(Text(url), nullptr, 0, &reply) && !reply.empty();
        if (m_ui != nullptr)
            m_ui->NotifyProvisioningCountries(ok ? reply.c_str() : nullptr);
    } catch (...) {
        QZ_REPORT_FATAL();
    }
    return 0;
}

// Examples: "  Smith,  John " trims to "Smith,  John", becomes "Smith, John", splits at the comma
// into last "Smith" and first " John", and the first is trimmed to "John". "Mary Ann Lee" splits
// at its last space into first "Mary Ann" and last "Lee". "Cher" gives only a first name. Only the
// first comma counts: "a,b,c" gives last "a" and first "b,c".
void CZelHTTPCalls::SplitFullName(const char* fullName, std::string* first, std::string* last)
{
    const std::string name = SingleSpaces(Trim(Text(fullName)));
    first->clear();
    last->clear();
    if (const size_t comma = name.find(','); comma != std::string::npos) {
        *last = name.substr(0, comma);
        *first = name.substr(comma + 1);
    } else if (const size_t space = name.rfind(' '); space != std::string::npos) {
        *first = name.substr(0, space);
        *last = name.substr(space + 1);
    } else {
        *first = name;
    }
    *first = Trim(SingleSpaces(*first));
    *last = Trim(SingleSpaces(*last));
}

int32_t CZelHTTPCalls::CreateProvisioningAccount(const char* url, const char* fullName, const char* email,
                                                 const char* countryId, const char* password,
                                                 uint32_t natType)
{
    try {
        if (m_stop.IsStopping())
            return 0;
        std::string first, last;
        SplitFullName(fullName, &first, &last);
        // POST unless the setting is present and 0.
        const bool post = GetSettingInt("provisioning:ProvisioningPOST", 1) != 0;
        // The Address field is sent empty; the NAT type is sent as a decimal number.
        const std::string form = "&FirstName=" + Escaped(first.c_str()) +
                                 "&LastName=" + Escaped(last.c_str()) + "&Email=" + Escaped(email) +
                                 "&Address=" + "&CountryID=" + Escaped(countryId) +
                                 "&Password=" + Escaped(password) + "&NAT=" + std::to_string(natType);
        std::string target = Text(url), reply;
        bool ok = false;
        if (post) {
            std::string body = form;
            if (const size_t query = target.find('?'); query != std::string::npos) {
                body = "&" + target.substr(query + 1) + form;
                target.erase(query);
            }
            ok = Fetch(target, &body, 0, &reply, kZelAnswerMaxBytes);
        } else {
            // For GET the form is appended to the URL unchanged.
            ok = Fetch(target + form, nullptr, 0, &reply, kZelAnswerMaxBytes);
        }
        ok = ok && !reply.empty();
        if (m_ui != nullptr)
            m_ui->NotifyProvisioningAccountCreated(ok ? reply.c_str() : nullptr, 1);
    } catch (...) {
        QZ_REPORT_FATAL();
    }
    return 0;
}

// The URL is fetched as is; the answer is reported like a created account.
int32_t CZelHTTPCalls::CreateProvisioningAccountFromURL(const char* url)
{
    try {
        if (m_stop.IsStopping())
            return 0;
        std::string reply;
        const bool ok = Fetch(Text(url), nullptr, 0, &reply, kZelAnswerMaxBytes) && !reply.empty();
        if (m_ui != nullptr)
            m_ui->NotifyProvisioningAccountCreated(ok ? reply.c_str() : nullptr, 1);
    } catch (...) {
        QZ_REPORT_FATAL();
    }
    return 0;
}

int32_t CZelHTTPCalls::LoadCustomLoginSettings(uint32_t serverIndex, const char* user, const char* password,
                                               uint32_t natType)
{
    try {
        if (m_stop.IsStopping())
            return 0;
        // Index 1 reads "custom_login:Server"; any other index adds its number, so 2 reads
        // "custom_login:Server2".
        const std::string key = serverIndex == 1 ? std::string("custom_login:Server")
                                                 : "custom_login:Server" + std::to_string(serverIndex);
        const std::string url = Setting(key.c_str());
        // The time-out setting (0 when it is absent) goes to the fetch unchanged.
        const uint32_t timeout = GetSettingInt("custom_login:ConnectionTimeoutMilliseconds", 0);
        const std::string body = LoginBody(user, password) + "&" + "NAT=" + std::to_string(natType);
        std::string reply;
        const bool ok = Fetch(url, &body, timeout, &reply, kZelAnswerMaxBytes) && !reply.empty();
        // Without a UI nobody is told, neither of success nor of failure.
        if (m_ui == nullptr)
            return 0;
        // The answer is account settings, applied like provisioning data.
        if (ok)
            m_ui->NotifyProvisioningAccountCreated(reply.c_str(), 1);
        else
            m_ui->NotifyCustomLoginFailed(serverIndex);
    } catch (...) {
        QZ_REPORT_FATAL();
    }
    return 0;
}

// A URL that is not https returns without any notification; a failed exchange is also not
// reported.
int32_t CZelHTTPCalls::UpdateBalance(const char* url, const char* user, const char* password)
{
    try {
        if (m_stop.IsStopping())
            return 0;
        // The user's name and password go only over https.
        if (QzHttpsUrlHost(Text(url)).empty())
            return 0;
        const std::string body = LoginBody(user, password);
        std::string reply;
        if (Fetch(Text(url), &body, 0, &reply) && !reply.empty() && m_ui != nullptr)
            m_ui->NotifyBalanceUpdated(reply.c_str());
    } catch (...) {
        QZ_REPORT_FATAL();
    }
    return 0;
}

int32_t CZelHTTPCalls::OpenURLWithSessionKey(const char* loginUrl, const char* user, const char* password,
                                             const char* targetUrl)
{
    try {
        if (m_stop.IsStopping())
            return 0;
        if (QzHttpsUrlHost(Text(loginUrl)).empty())
            return 0;
        const std::string body = LoginBody(user, password);
        std::string reply;
        if (!Fetch(Text(loginUrl), &body, 0, &reply) || reply.empty())
            return 0;
        std::string session;
        // Entries are matched case-insensitively; when SessionID appears more than once, the last
        // one wins. Without a match the session stays empty and the placeholder is replaced by
        // nothing.
        ZelReadIniEntries(reply.data(), reply.size(), [&](const std::string& key, const std::string& value) {
            if (strcasecmp(key.c_str(), "_no_section:SessionID") == 0)
                session = value;
        });
        // The server's text goes into the address escaped: it can add a value, never
        // change where the address leads.
        std::string escaped;
        ZelAppendEscaped(escaped, session.data(), session.size(), ZelURIPartHost);
        std::string target = Text(targetUrl);
        static const std::string kPlaceholder = "$sessionID$";
        // The search resumes after the inserted text, so a value that itself contains the
        // placeholder is not replaced again; every occurrence in the target is replaced.
        for (size_t at = target.find(kPlaceholder); at != std::string::npos;
             at = target.find(kPlaceholder, at + escaped.size()))
            target.replace(at, kPlaceholder.size(), escaped);
        // Nothing is opened for an empty target. The opener's result is not looked at.
        if (target.empty())
            return 0;
        // Only web pages are opened, and only as an argument of the opener.
        if (m_opener)
            m_opener(target.c_str());
        else
            QzPlatformOpenUrl(target.c_str());
    } catch (...) {
        QZ_REPORT_FATAL();
    }
    return 0;
}

// No timer is ever set, so a timer event has nothing to do.
int32_t CZelHTTPCalls::NotifyTimeEvent(uint32_t /*timerId*/, uint32_t /*reason*/)
{
    return 0;
}
