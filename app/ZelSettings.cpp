#include "app/ZelSettings.h"

#include "app/CZelWembrelModule.h"

void GetSettingString(CQzString* out, const char* key, const char* defaultText)
{
    CZelWembrelModule* module = GetAppModule();
    if (module != nullptr) {
        module->GetSettings().GetString(out, key, defaultText);
        return;
    }
    *out = defaultText != nullptr ? defaultText : "";
    if (defaultText == nullptr || defaultText[0] == '\0')
        out->Empty();
}

uint32_t GetSettingInt(const char* key, uint32_t defaultValue)
{
    CZelWembrelModule* module = GetAppModule();
    return module != nullptr ? module->GetSettings().GetInt(key, defaultValue) : defaultValue;
}

bool SetSettingString(const char* key, const char* value, bool toDefaults)
{
    CZelWembrelModule* module = GetAppModule();
    return module != nullptr && module->GetSettings().SetString(key, value, toDefaults);
}

bool SetSettingInt(const char* key, uint32_t value, bool toDefaults)
{
    CZelWembrelModule* module = GetAppModule();
    return module != nullptr && module->GetSettings().SetInt(key, value, toDefaults);
}

bool DeleteSetting(const char* key)
{
    CZelWembrelModule* module = GetAppModule();
    return module != nullptr && module->GetSettings().Delete(key);
}

void GetUIMessageText(CQzString* out, uint32_t id)
{
    CZelWembrelModule* module = GetAppModule();
    if (module != nullptr)
        module->GetSettings().GetUIMessageText(out, id);
    else
        out->Empty();
}

void GetWindowRectSetting(ZelWindowRect* out, const char* name)
{
    CZelWembrelModule* module = GetAppModule();
    *out = module != nullptr ? module->GetSettings().GetWindowRect(name) : ZelWindowRect{};
}

void SetWindowRectSetting(const char* name, const ZelWindowRect& rect, bool toDefaults)
{
    CZelWembrelModule* module = GetAppModule();
    if (module != nullptr)
        module->GetSettings().SetWindowRect(name, rect, toDefaults);
}

uint32_t GetColorSetting(const char* name)
{
    CZelWembrelModule* module = GetAppModule();
    return module != nullptr ? module->GetSettings().GetColor(name) : 0xFFFFFFu;
}
