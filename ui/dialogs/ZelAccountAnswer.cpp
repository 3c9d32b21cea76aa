/*
 * Turns a provisioning server's INI-style answer into a ZelAccountAnswer, chooses which of ten
 * account slots it updates, and writes it into the settings store. ZelParseAccountAnswer keeps
 * only entries under the "_no_section:" prefix, and Take routes each key, case-insensitively, to a
 * text field, a tristate number or a flag, dropping values that fail their checks.
 * ZelFindAnswerAccount picks slot 0 when the default is forced, else the slot already holding the
 * answer's account id, else the first empty slot. ZelWriteAnswerAccount then writes under the
 * store's lock, touching the server-steering fields and the password only when the answer is
 * marked secure.
 */
#include "ui/dialogs/ZelAccountAnswer.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <strings.h>

#include "app/CZelSettingsStore.h"
#include "app/ZelIniText.h"

namespace
{

// Slots 0 to 9; ZelAccountKey leaves slot 0 unnumbered.
constexpr uint32_t kAccounts = 10;
constexpr char kNoSection[] = "_no_section:";

// Every text the account record keeps: an account whose texts are all empty is free.
const char* const kAccountTexts[] = {
    "ServerAssignedGloballyUniqueAccountID",
    "UpdateUserSettingsURL",
    "ProviderWebURL",
    "Username",
    "AuthorizationUsername",
    "DisplayName",
    "Domain",
    "ProxyServer",
    "OutboundSIPProxy",
    "DialPrefix",
    "VoiceMailServer",
    "ForwardTo",
};

// What a server may put in a value: no control character (a line break would end a
// header the value goes into), and a bounded length.
bool Acceptable(const std::string& value)
{
    // Tab and every other character below 0x20, as well as DEL, make the whole value unacceptable.
    if (value.size() > kZelAnswerMaxValue)
        return false;
    for (const unsigned char c : value)
        if (c < 0x20 || c == 0x7F)
            return false;
    return true;
}

// A whole decimal number that fits 32 bits signed; nothing else.
std::optional<int32_t> Number(const std::string& text)
{
    // Eleven characters is enough for "-2147483648"; strtoll still skips leading spaces and takes
    // a plus sign, but trailing text such as "12abc", an overflow or no digits at all give
    // nothing.
    if (text.empty() || text.size() > 11)
        return std::nullopt;
    errno = 0;
    char* end = nullptr;
    const long long n = std::strtoll(text.c_str(), &end, 10);
    if (errno != 0 || end == text.c_str() || *end != '\0' || n < INT32_MIN || n > INT32_MAX)
        return std::nullopt;
    return static_cast<int32_t>(n);
}

// Pairs an answer key with the string member it fills, through a member pointer.
struct Field {
    const char* key;
    std::string ZelAccountAnswer::*text;
};

const Field kTexts[] = {
    {"Failure", &ZelAccountAnswer::failure},
    {"ServerAssignedGloballyUniqueAccountID", &ZelAccountAnswer::accountId},
    {"UpdateUserSettingsURL", &ZelAccountAnswer::updateUrl},
    {"ProviderWebURL", &ZelAccountAnswer::providerWebUrl},
    {"DisplayName", &ZelAccountAnswer::displayName},
    {"Username", &ZelAccountAnswer::username},
    {"Password", &ZelAccountAnswer::password},
    {"AuthorizationUsername", &ZelAccountAnswer::authorizationUsername},
    {"Domain", &ZelAccountAnswer::domain},
    {"ProxyServer", &ZelAccountAnswer::proxyServer},
    {"OutboundProxyServer", &ZelAccountAnswer::outboundProxy},
    {"VoiceMailServer", &ZelAccountAnswer::voiceMail},
    {"OverrideHelpURL", &ZelAccountAnswer::overrideHelpUrl},
    {"OverrideLogoURL", &ZelAccountAnswer::overrideLogoUrl},
    {"ObtainSessionIDURL", &ZelAccountAnswer::sessionIdUrl},
    {"BalanceURL", &ZelAccountAnswer::balanceUrl},
    {"WelcomeWebURL", &ZelAccountAnswer::welcomeUrl},
};

// Pairs an answer key with an int member where -1 means absent or unreadable.
struct Tristate {
    const char* key;
    int32_t ZelAccountAnswer::*value;
};

const Tristate kNumbers[] = {
    {"SendInternalIP", &ZelAccountAnswer::sendInternalIP},
    {"ShouldRegister", &ZelAccountAnswer::shouldRegister},
    {"ShouldUseOutboundSIPProxy", &ZelAccountAnswer::useOutboundProxy},
};

// Keys match case-insensitively and the first match wins; a rejected text becomes empty, a bad
// tristate -1, a bad flag false, USBOffHookPopToTop stays unset, and unknown keys are ignored.
void Take(ZelAccountAnswer& answer, const char* key, const std::string& value)
{
    for (const Field& field : kTexts)
        if (strcasecmp(key, field.key) == 0) {
            answer.*field.text = Acceptable(value) ? value : std::string();
            return;
        }
    for (const Tristate& field : kNumbers)
        if (strcasecmp(key, field.key) == 0) {
            answer.*field.value = Number(value).value_or(-1);
            return;
        }
    const std::optional<int32_t> n = Number(value);
    if (strcasecmp(key, "Success") == 0)
        answer.success = n.value_or(0) != 0;
    else if (strcasecmp(key, "ForceUseDefaultProxy") == 0)
        answer.forceDefault = n.value_or(0) != 0;
    else if (strcasecmp(key, "DirectDialIP") == 0)
        answer.directDialIP = n.value_or(0) != 0;
    else if (strcasecmp(key, "USBOffHookPopToTop") == 0)
        answer.usbPopToTop = n.has_value() ? std::optional<bool>(*n != 0) : std::nullopt;
}

std::string Text(CZelSettingsStore& store, const std::string& key)
{
    CQzString value;
    store.GetString(&value, key.c_str(), "");
    return value.GetString();
}

// A slot is free when every listed text is empty or only spaces and tabs, and it has no enciphered
// password.
bool HoldsNothing(CZelSettingsStore& store, uint32_t index)
{
    for (const char* name : kAccountTexts) {
        std::string value = Text(store, ZelAccountKey(name, index));
        if (value.find_first_not_of(" \t") != std::string::npos)
            return false;
    }
    CQzString password;
    store.ReadEncrypted(&password, ZelAccountKey("Password", index).c_str(), "");
    return password.IsEmpty();
}

} // namespace

// ("Username", 0) gives "general:Username"; ("Username", 3) gives "general:Username3".
std::string ZelAccountKey(const char* name, uint32_t index)
{
    std::string key = std::string("general:") + name;
    if (index != 0)
        key += std::to_string(index);
    return key;
}

ZelAccountAnswer ZelParseAccountAnswer(const char* text, size_t length)
{
    ZelAccountAnswer answer;
    if (text == nullptr)
        return answer;
    const size_t prefix = std::strlen(kNoSection);
    // Entries not starting with the prefix (case-insensitive), or made of the prefix alone, are
    // dropped; the remainder after the prefix is the key.
    ZelReadIniEntries(text, length, [&](const std::string& entry, const std::string& value) {
        if (entry.size() > prefix && strncasecmp(entry.c_str(), kNoSection, prefix) == 0)
            Take(answer, entry.c_str() + prefix, value);
    });
    return answer;
}

bool ZelAnswerWritesAccount(const ZelAccountAnswer& answer)
{
    // Without a forced default or an account id there is no slot to write to.
    return answer.forceDefault || !answer.accountId.empty();
}

int32_t ZelFindAnswerAccount(CZelSettingsStore& store, const ZelAccountAnswer& answer, bool* fresh)
{
    if (fresh != nullptr)
        *fresh = false;
    // A forced default always takes slot 0, whatever it holds, and never counts as fresh.
    if (answer.forceDefault)
        return 0;
    if (!answer.accountId.empty())
        for (uint32_t index = 0; index < kAccounts; ++index) {
            const std::string id = Text(store, ZelAccountKey("ServerAssignedGloballyUniqueAccountID", index));
            if (strcasecmp(id.c_str(), answer.accountId.c_str()) == 0)
                return static_cast<int32_t>(index);
        }
    // fresh is set only here, when no slot matched and an empty one is taken; -1 when all ten are
    // in use.
    for (uint32_t index = 0; index < kAccounts; ++index)
        if (HoldsNothing(store, index)) {
            if (fresh != nullptr)
                *fresh = true;
            return static_cast<int32_t>(index);
        }
    return -1;
}

std::vector<std::string> ZelAnswerSteeringKeys(const ZelAccountAnswer& answer)
{
    std::vector<std::string> keys;
    // Lists, in this fixed order, the steering fields the answer carries; the tristate counts as
    // present when it is not -1.
    const std::pair<const char*, bool> fields[] = {
        {"Domain", !answer.domain.empty()},
        {"ProxyServer", !answer.proxyServer.empty()},
        {"OutboundProxyServer", !answer.outboundProxy.empty()},
        {"ShouldUseOutboundSIPProxy", answer.useOutboundProxy != -1},
        {"VoiceMailServer", !answer.voiceMail.empty()},
        {"Password", !answer.password.empty()},
    };
    for (const auto& [key, present] : fields)
        if (present)
            keys.emplace_back(key);
    return keys;
}

bool ZelWriteAnswerAccount(CZelSettingsStore& store, uint32_t index, const ZelAccountAnswer& answer,
                           const std::string& typedPassword, bool secure)
{
    if (index >= kAccounts)
        return false;
    // The lock spans every write, so readers never see a slot half updated.
    CQzSafeLock lock(store.GetLock());
    bool ok = true;
    auto text = [&](const char* name, const std::string& value) {
        // The call comes before "&& ok" so every write still runs after an earlier one fails.
        ok = store.SetString(ZelAccountKey(name, index).c_str(), value.c_str(), false) && ok;
    };
    auto number = [&](const char* name, int32_t value) {
        ok = store.SetInt(ZelAccountKey(name, index).c_str(), static_cast<uint32_t>(value), false) && ok;
    };
    text("ServerAssignedGloballyUniqueAccountID", answer.accountId);
    text("UpdateUserSettingsURL", answer.updateUrl);
    text("ProviderWebURL", answer.providerWebUrl);
    text("DisplayName", answer.displayName);
    text("Username", answer.username);
    text("AuthorizationUsername", answer.authorizationUsername);
    // Secure answers overwrite these even with empty values, except voice mail, which is only
    // written when given.
    if (secure) {
        text("Domain", answer.domain);
        text("ProxyServer", answer.proxyServer);
        text("OutboundSIPProxy", answer.outboundProxy);
        number("ShouldUseOutboundSIPProxy", answer.useOutboundProxy);
        if (!answer.voiceMail.empty())
            text("VoiceMailServer", answer.voiceMail);
    }
    // Written whether or not secure; a missing tristate stores -1 as 0xFFFFFFFF.
    number("SendInternalIP", answer.sendInternalIP);
    number("ShouldRegister", answer.shouldRegister);
    number("DirectDialIP", answer.directDialIP ? 1 : 0);

    // The password as every account keeps it: enciphered, never as plain text. An answer
    // anyone on the way could have written neither sets one nor chooses the account that
    // gets the one typed here.
    const std::string passwordKey = ZelAccountKey("Password", index);
    // A password from the server wins over the typed one.
    const std::string& password = !answer.password.empty() ? answer.password : typedPassword;
    // A secure answer with no usable password clears the stored secret; when not secure the
    // password is left untouched.
    if (secure && (password.empty() || !Acceptable(password))) {
        ok = store.ClearSecret(passwordKey.c_str()) && ok;
    } else if (secure) {
        CQzString stored;
        store.ReadEncrypted(&stored, passwordKey.c_str(), "");
        const bool plainStored = !Text(store, passwordKey).empty();
        // A plain value of the same name is replaced by the enciphered one.
        if (plainStored || stored.Compare(password.c_str()) != 0)
            ok = store.WriteEncrypted(passwordKey.c_str(), password.c_str(), false) && ok;
        stored.Empty();
    }

    // Usable as the SIP component judges it: a name to show and somewhere to call from.
    const std::string users = Text(store, ZelAccountKey("Username", index));
    // Only the first comma-separated user name counts: "  ,bob" gives "  ", which is blank, so the
    // account is not usable.
    const std::string firstUser = users.substr(0, users.find(','));
    // Read back from the store, so values kept from before count together with those just written.
    const bool usable = !Text(store, ZelAccountKey("DisplayName", index)).empty() &&
                        (answer.directDialIP || (!Text(store, ZelAccountKey("Domain", index)).empty() &&
                                                 firstUser.find_first_not_of(" \t") != std::string::npos));
    // Only ever sets the flag to 1; an unusable account keeps whatever value it had.
    if (usable)
        number("ProxyServerEnabled", 1);
    return ok;
}
