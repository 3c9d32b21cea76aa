#pragma once
// The settings part of a provider's account answer (provisioning, account download or
// custom login), shared by the dialogs that receive one.
#include <cstddef>
#include <cstdint>

// Applies every key of the answer (INI text) that stands in a section of its own and
// is written "type:name" or "memory:type:name": it sets "section:name". Types (any
// case): "dword" an unsigned number (skipped when empty or not a number), "string"
// text, "password" enciphered, "delete" removes the setting. Keys of "_no_section",
// other types and keys with a missing part are skipped.
//
// Only sections that the defaults know are written: the answer comes from the
// network and must not plant settings the program never reads, nor touch the sound
// device names ("audio_devices:*"), which name files and ALSA PCMs. A "memory" write
// changes the in-memory defaults only and lasts for this run (a "memory" delete is
// therefore skipped, and a "memory" password is held unenciphered in memory only).
// Returns how many keys were applied.
uint32_t ZelApplyProvisioningSettings(const char* text, size_t length);
