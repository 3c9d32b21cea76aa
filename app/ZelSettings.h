#pragma once
// The settings functions every component calls: values named "section:key", read from
// the registry over the local INI file over the built-in defaults. Each goes through
// the module and holds its settings lock; without a module the defaults come back and
// writes fail.
#include <cstdint>

#include "QzUtils/CQzString.h"
#include "app/CZelSettingsStore.h"
#include "app/ZelUIMessages.h"

void GetSettingString(CQzString* out, const char* key, const char* defaultText);
// The value's 32-bit pattern; cast to int32_t for settings where -1 means automatic.
uint32_t GetSettingInt(const char* key, uint32_t defaultValue);
// toDefaults: only the in-memory defaults change, for this run. False when the
// registry refused the write (the failure is also reported).
bool SetSettingString(const char* key, const char* value, bool toDefaults);
bool SetSettingInt(const char* key, uint32_t value, bool toDefaults);
bool DeleteSetting(const char* key);

void GetUIMessageText(CQzString* out, uint32_t id);
void GetWindowRectSetting(ZelWindowRect* out, const char* name);
void SetWindowRectSetting(const char* name, const ZelWindowRect& rect, bool toDefaults = false);
uint32_t GetColorSetting(const char* name);
