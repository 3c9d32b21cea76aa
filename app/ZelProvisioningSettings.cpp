#include "app/ZelProvisioningSettings.h"

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <strings.h>

#include "QzUtils/CQzErrorStack.h"
#include "app/ZelIniText.h"
#include "app/ZelSettings.h"

namespace
{

constexpr size_t kName = 255; // names, hosts and account texts
constexpr size_t kUrl = 1023; // the account's own web addresses
constexpr uint32_t kUnset = 0xFFFFFFFFu;

using Kind = EZelProviderValue;

// The account's fields, as the answer's account keys name them, and the one limit an
// answer may set. Ranges and lengths follow the menu's own for the same settings. What
// decides where signalling, calls, credentials or forwarding go is taken from an https
// answer only: over plain http anyone on the way could keep the account for good.
const std::vector<ZelProviderSetting> kTable = {
    {"general:ServerAssignedGloballyUniqueAccountID", Kind::Text, 0, 0, kName, true, false},
    {"general:DisplayName", Kind::Text, 0, 0, kName, true, false},
    {"general:Username", Kind::Text, 0, 0, kName, true, false},
    {"general:AuthorizationUsername", Kind::Text, 0, 0, kName, true, false},
    {"general:Password", Kind::Secret, 0, 0, kName, true, true},
    {"general:Domain", Kind::Text, 0, 0, kName, true, true},
    {"general:ProxyServer", Kind::Text, 0, 0, kName, true, true},
    {"general:OutboundSIPProxy", Kind::Text, 0, 0, kName, true, true},
    {"general:VoiceMailServer", Kind::Text, 0, 0, kName, true, true},
    {"general:ForwardTo", Kind::Text, 0, 0, kName, true, true},
    {"general:DialPrefix", Kind::Text, 0, 0, 32, true, true},
    {"general:ProxyServerEnabled", Kind::Number, 0, 1, 0, true, false},
    {"general:UseVoiceMail", Kind::Number, 0, 1, 0, true, false},
    {"general:DirectDialIP", Kind::Number, 0, 1, 0, true, false},
    {"general:SendInternalIP", Kind::Tristate, 0, 1, 0, true, false},
    {"general:ShouldRegister", Kind::Tristate, 0, 1, 0, true, false},
    {"general:ShouldUseOutboundSIPProxy", Kind::Tristate, 0, 1, 0, true, true},
    // Fetched by the settings update and opened by the menu.
    {"general:UpdateUserSettingsURL", Kind::Text, 0, 0, kUrl, true, true},
    {"general:ProviderWebURL", Kind::Text, 0, 0, kUrl, true, true},
    // The face shows at most six lines.
    {"settings:TotalLines", Kind::Number, 1, 6, 0, false, true},
};

bool Is(const std::string& text, const char* word)
{
    return strcasecmp(text.c_str(), word) == 0;
}

// A whole decimal number, "-1" and the like giving their 32-bit pattern.
bool ParseNumber(const std::string& text, uint32_t* value)
{
    if (text.empty() || text.size() > 11)
        return false;
    errno = 0;
    char* end = nullptr;
    const long long n = std::strtoll(text.c_str(), &end, 10);
    if (errno != 0 || end == text.c_str() || *end != '\0' || n < INT32_MIN || n > UINT32_MAX)
        return false;
    *value = static_cast<uint32_t>(n);
    return true;
}

bool HasControl(const std::string& text)
{
    for (const unsigned char c : text)
        if (c < 0x20 || c == 0x7F)
            return true;
    return false;
}

// The key as the diagnostics may show it: bounded, control characters as '?'.
std::string Shown(const std::string& key)
{
    std::string out = key.substr(0, 64);
    for (char& c : out)
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F)
            c = '?';
    return key.size() > 64 ? out + "..." : out;
}

class CApplier
{
  public:
    explicit CApplier(bool secure) : m_secure(secure) {}

    void Entry(const std::string& entry, const std::string& value)
    {
        // entry: section ":" [memory ":"] type ":" name
        const size_t first = entry.find(':');
        if (first == std::string::npos || first == 0)
            return;
        const std::string section = entry.substr(0, first);
        if (Is(section, "_no_section"))
            return;
        if (++m_seen > kZelAnswerMaxKeys) {
            ++m_overCount;
            return;
        }
        std::string rest = entry.substr(first + 1);
        bool memory = false;
        if (const size_t colon = rest.find(':');
            colon != std::string::npos && Is(rest.substr(0, colon), "memory")) {
            memory = true;
            rest.erase(0, colon + 1);
        }
        const size_t colon = rest.find(':');
        if (colon == std::string::npos || colon == 0 || colon + 1 == rest.size())
            return;
        const std::string type = rest.substr(0, colon);
        const std::string key = section + ":" + rest.substr(colon + 1);
        const ZelProviderSetting* row = ZelFindProviderSetting(key);
        if (row == nullptr)
            return Refuse(key, "not a setting a provider may set");
        if (row->httpsOnly && !m_secure) {
            m_result.refusedInsecure = true;
            return Refuse(key, "only taken from an https answer");
        }
        if (Is(type, "delete")) {
            if (!memory && DeleteSetting(key.c_str()))
                ++m_result.applied;
            return;
        }
        const bool text = row->kind == Kind::Text;
        const bool number = row->kind == Kind::Number || row->kind == Kind::Tristate;
        const bool secret = row->kind == Kind::Secret;
        if (!(text && Is(type, "string")) && !(number && Is(type, "dword")) &&
            !(secret && Is(type, "password")))
            return Refuse(key, "of another type");
        if (number && value.empty())
            return;
        if (!ZelProviderValueAcceptable(*row, value))
            return Refuse(key, number ? "value out of range" : "value too long or with control characters");
        bool written = false;
        if (number) {
            uint32_t n = 0;
            written = ParseNumber(value, &n) && SetSettingInt(key.c_str(), n, memory);
        } else if (text) {
            written = SetSettingString(key.c_str(), value.c_str(), memory);
        } else {
            written = memory ? SetSettingString(key.c_str(), value.c_str(), true)
                             : ZelRegistryWriteEncrypted(key.c_str(), value.c_str(), false);
        }
        if (written)
            ++m_result.applied;
    }

    ZelProvisioningResult Finish()
    {
        if (m_overCount != 0)
            m_result.refused.push_back("Provider answer: " + std::to_string(m_overCount) +
                                       " keys past the first " + std::to_string(kZelAnswerMaxKeys) +
                                       " refused\r\n");
        if (m_quiet != 0)
            m_result.refused.push_back("Provider answer: " + std::to_string(m_quiet) +
                                       " more keys refused\r\n");
        return std::move(m_result);
    }

  private:
    void Refuse(const std::string& key, const char* why)
    {
        if (m_told >= kZelAnswerMaxRefusalLines) {
            ++m_quiet;
            return;
        }
        ++m_told;
        m_result.refused.push_back("Provider answer: \"" + Shown(key) + "\" refused: " + why + "\r\n");
    }

    bool m_secure;
    size_t m_seen = 0;
    size_t m_overCount = 0;
    size_t m_told = 0;
    size_t m_quiet = 0;
    ZelProvisioningResult m_result;
};

} // namespace

const std::vector<ZelProviderSetting>& ZelProviderSettings()
{
    return kTable;
}

const ZelProviderSetting* ZelFindProviderSetting(const std::string& key)
{
    for (const ZelProviderSetting& row : kTable) {
        const size_t n = std::strlen(row.key);
        if (key.size() < n || strncasecmp(key.c_str(), row.key, n) != 0)
            continue;
        const std::string suffix = key.substr(n);
        if (suffix.empty() || (row.account && suffix.size() == 1 && suffix[0] >= '1' && suffix[0] <= '9'))
            return &row;
    }
    return nullptr;
}

bool ZelProviderValueAcceptable(const ZelProviderSetting& row, const std::string& value)
{
    switch (row.kind) {
    case Kind::Number:
    case Kind::Tristate: {
        uint32_t n = 0;
        if (!ParseNumber(value, &n))
            return false;
        return (n >= row.low && n <= row.high) || (row.kind == Kind::Tristate && n == kUnset);
    }
    case Kind::Text:
    case Kind::Secret:
        return value.size() <= row.maxLength && !HasControl(value);
    }
    return false;
}

ZelProvisioningResult ZelApplyProvisioningSettings(const char* text, size_t length, bool secure)
{
    CApplier applier(secure);
    try {
        if (text == nullptr)
            return {};
        if (length > kZelAnswerMaxBytes) {
            ZelProvisioningResult result;
            result.refused.push_back("Provider answer of " + std::to_string(length) +
                                     " bytes is longer than " + std::to_string(kZelAnswerMaxBytes) +
                                     ": no setting taken from it\r\n");
            return result;
        }
        ZelReadIniEntries(text, length, [&](const std::string& entry, const std::string& value) {
            applier.Entry(entry, value);
        });
    } catch (...) {
        QZ_REPORT_FATAL();
    }
    return applier.Finish();
}
