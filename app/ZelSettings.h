#pragma once
// The settings functions every component calls: values named "section:key", read from
// the registry over the local INI file over the built-in defaults. Each goes to the
// store the module attached and holds its lock; with none attached the defaults come
// back and writes fail.
#include <cstdint>
#include <optional>

#include "QzUtils/CQzString.h"
#include "app/CZelSettingsStore.h"
#include "app/ZelUIMessages.h"

// The module attaches its store for its life time; a detach of another store changes nothing.
void ZelAttachSettings(CZelSettingsStore* store);
void ZelDetachSettings(CZelSettingsStore* store);

void GetSettingString(CQzString* out, const char* key, const char* defaultText);
// The value's 32-bit pattern; cast to int32_t for settings where -1 means automatic.
uint32_t GetSettingInt(const char* key, uint32_t defaultValue);
// See CZelSettingsStore::GetCheckedInt.
int32_t GetSettingCheckedInt(const char* key, int32_t defaultValue);
// toDefaults: only the in-memory defaults change, for this run. False when the
// registry refused the write (the failure is also reported).
bool SetSettingString(const char* key, const char* value, bool toDefaults);
bool SetSettingInt(const char* key, uint32_t value, bool toDefaults);
bool DeleteSetting(const char* key);
// Whether the defaults (the INI resource and the local INI file, and what was set for
// this run) hold any key of the section, ignoring case.
bool ZelSettingsSectionKnown(const char* section);
// Secrets of the components (passwords) kept enciphered in the registry under the
// settings root; see CZelSettingsStore::WriteEncrypted.
bool ZelRegistryWriteEncrypted(const char* key, const char* text, bool keepPlain);
void ZelRegistryReadEncrypted(CQzString* out, const char* key, const char* defaultText);

void GetUIMessageText(CQzString* out, uint32_t id);
void GetWindowRectSetting(ZelWindowRect* out, const char* name);
void SetWindowRectSetting(const char* name, const ZelWindowRect& rect, bool toDefaults = false);
uint32_t GetColorSetting(const char* name);

// A burst of settings reads (see CZelSettingsReads) on the attached store; nothing when
// none is attached.
class CZelAttachedSettingsReads
{
  public:
    CZelAttachedSettingsReads();
    CZelAttachedSettingsReads(const CZelAttachedSettingsReads&) = delete;
    CZelAttachedSettingsReads& operator=(const CZelAttachedSettingsReads&) = delete;

  private:
    std::optional<CZelSettingsReads> m_reads;
};
