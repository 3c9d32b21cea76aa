#pragma once
// A provider's account answer (provisioning, account download or custom login): an INI
// text without sections that says whether the account was made and what it is. This is
// the part of its handling that needs no window: reading the answer with every value
// checked, choosing the account it fills, and writing that account's settings.
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "app/interfaces/IZelSIPUI.h"

class CZelSettingsStore;

// The reload types a successful answer fans out, in this order: general, accounts,
// network, announcements, then the face's own lists last, once the rest has its settings.
constexpr std::array<uint32_t, 5> kZelAnswerReloadOrder = {
    ZEL_RELOAD_GENERAL, ZEL_RELOAD_ACCOUNTS, ZEL_RELOAD_NETWORK, ZEL_RELOAD_ANNOUNCEMENTS, ZEL_RELOAD_FACE};

// The longest value taken from an answer; a longer one counts as missing. Enciphered
// secrets hold at most 1023 characters, and no account text comes near that.
constexpr size_t kZelAnswerMaxValue = 1023;

struct ZelAccountAnswer {
    bool success = false;      // "Success" a number other than 0
    std::string failure;       // "Failure": the provider's reason, shown as text
    bool forceDefault = false; // "ForceUseDefaultProxy": always account 0
    std::string accountId;     // "ServerAssignedGloballyUniqueAccountID"

    // The account's fields; a text that is missing, too long or holds a control
    // character reads as empty, a number that is missing or no number as -1.
    std::string updateUrl, providerWebUrl, displayName, username, password, authorizationUsername;
    std::string domain, proxyServer, outboundProxy, voiceMail;
    int32_t sendInternalIP = -1;
    int32_t shouldRegister = -1;
    int32_t useOutboundProxy = -1;
    bool directDialIP = false;

    // Kept by the face: its help and logo links, the page opened with a session key, the
    // balance; and the page shown once the account is made.
    std::string overrideHelpUrl, overrideLogoUrl, sessionIdUrl, balanceUrl, welcomeUrl;
    std::optional<bool> usbPopToTop; // absent: unchanged
};

// Reads the keys before any section; everything else in the text is for
// ZelApplyProvisioningSettings. A null text is an answer without success.
ZelAccountAnswer ZelParseAccountAnswer(const char* text, size_t length);

// The account (0..9) the answer fills: 0 when it forces the default account, else the
// one with the answer's id (ignoring case), else the first that holds nothing; -1 when
// every one holds another account. fresh: the chosen account holds nothing yet.
int32_t ZelFindAnswerAccount(CZelSettingsStore& store, const ZelAccountAnswer& answer, bool* fresh);

// Whether the answer writes an account at all: it names one, or forces the default.
bool ZelAnswerWritesAccount(const ZelAccountAnswer& answer);

// The answer's keys that decide where signalling, calls and credentials go ("Domain",
// "ProxyServer", "OutboundProxyServer", "ShouldUseOutboundSIPProxy", "VoiceMailServer",
// "Password") that it holds. They are taken from an https answer only.
std::vector<std::string> ZelAnswerSteeringKeys(const ZelAccountAnswer& answer);

// Writes the answer's fields into account `index` ("general:<name>" with the index after
// every name but account 0's). The password is the answer's, else typedPassword; it is
// stored enciphered, as every account password is. Without secure (the answer came over
// plain http) the account's domain, proxies, voice mail server and password stay as they
// are. The account is enabled when it can now be used. False when a write failed.
bool ZelWriteAnswerAccount(CZelSettingsStore& store, uint32_t index, const ZelAccountAnswer& answer,
                           const std::string& typedPassword, bool secure);

// "general:<name>" for account 0, "general:<name><index>" for the others.
std::string ZelAccountKey(const char* name, uint32_t index);
