#pragma once
// The settings part of a provider's account answer (provisioning, account download or
// custom login), shared by the dialogs that receive one.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

// An answer longer than this is no account answer: none of its settings is written.
inline constexpr size_t kZelAnswerMaxBytes = 64 * 1024;
// At most this many settings keys of an answer are looked at: ten accounts' fields and a
// few more. The keys after them are refused.
inline constexpr size_t kZelAnswerMaxKeys = 256;
// At most this many refusals are told one by one; the rest are counted in one line.
inline constexpr size_t kZelAnswerMaxRefusalLines = 16;

// How a key of the answer's table is written.
enum class EZelProviderValue {
    Text,     // "string": bounded text without control characters
    Number,   // "dword": a number within the key's range
    Tristate, // "dword": 0, 1 or 4294967295 (-1, the account's "Default")
    Secret,   // "password": kept enciphered
};

// One setting a provider may set from its answer.
struct ZelProviderSetting {
    const char* key; // "section:name"
    EZelProviderValue kind;
    uint32_t low, high; // Number: the accepted range
    size_t maxLength;   // Text and Secret: the longest value
    bool account;       // the name may carry an account number 1 to 9 after it
    bool httpsOnly;     // an address, a credential, a URL or a limit: only from https
};

// The table of everything an answer may write. Anything else (listen addresses, name
// servers, service hosts, login servers, the sound devices, skin geometry...) is refused.
const std::vector<ZelProviderSetting>& ZelProviderSettings();

// The table's row for a settings key ("general:Username3" finds "general:Username"), or
// null.
const ZelProviderSetting* ZelFindProviderSetting(const std::string& key);

// Whether value may be written to the row's key ("dword" values as typed).
bool ZelProviderValueAcceptable(const ZelProviderSetting& row, const std::string& value);

struct ZelProvisioningResult {
    uint32_t applied = 0;
    // One line per key that was refused, for the diagnostics ("\r\n" ended).
    std::vector<std::string> refused;
    // A key was refused because the answer came over plain http.
    bool refusedInsecure = false;
};

// Applies the keys of the answer (INI text) that stand in a section of their own and are
// written "type:name" or "memory:type:name": each sets "section:name" when the table
// holds that key, the type is the key's own and the value is acceptable. Types (any
// case): "dword", "string", "password" (enciphered), "delete". secure: the answer came
// over https; without it the table's https-only keys are refused.
//
// A "memory" write changes the in-memory defaults only and lasts for this run (a
// "memory" delete is therefore skipped, and a "memory" password is held unenciphered in
// memory only). Keys of "_no_section", other types and keys with a missing part are
// skipped without a word; they are the answer's own keys.
ZelProvisioningResult ZelApplyProvisioningSettings(const char* text, size_t length, bool secure);
