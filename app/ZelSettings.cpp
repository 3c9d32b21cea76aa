/*
 * Forwards every settings call to the store the module attached, which is held in one atomic
 * pointer. Each function loads that pointer once and uses the same store for the whole call. With
 * no store attached, reads give back their defaults and writes return false. Attaching overwrites
 * the current pointer; detaching clears it only when it still points at the given store.
 */
#include "app/ZelSettings.h"

#include <atomic>

namespace
{

// Set by ZelAttachSettings and cleared by ZelDetachSettings; read without a lock by every
// accessor.
std::atomic<CZelSettingsStore*> g_settings{nullptr};

} // namespace

void ZelAttachSettings(CZelSettingsStore* store)
{
    g_settings = store;
}

void ZelDetachSettings(CZelSettingsStore* store)
{
    // compare_exchange_strong clears the pointer only when it still equals store. Example: attach
    // A, attach B, detach A leaves B attached.
    g_settings.compare_exchange_strong(store, nullptr);
}

void GetSettingString(CQzString* out, const char* key, const char* defaultText)
{
    CZelSettingsStore* store = g_settings.load();
    if (store != nullptr) {
        store->GetString(out, key, defaultText);
        return;
    }
    *out = defaultText != nullptr ? defaultText : "";
    if (defaultText == nullptr || defaultText[0] == '\0')
        out->Empty();
}

uint32_t GetSettingInt(const char* key, uint32_t defaultValue)
{
    CZelSettingsStore* store = g_settings.load();
    return store != nullptr ? store->GetInt(key, defaultValue) : defaultValue;
}

int32_t GetSettingCheckedInt(const char* key, int32_t defaultValue)
{
    CZelSettingsStore* store = g_settings.load();
    return store != nullptr ? store->GetCheckedInt(key, defaultValue) : defaultValue;
}

CZelAttachedSettingsReads::CZelAttachedSettingsReads()
{
    // The reads object exists only when a store was attached at construction; one attached later
    // does not affect this object.
    if (CZelSettingsStore* store = g_settings.load())
        m_reads.emplace(*store);
}

bool SetSettingString(const char* key, const char* value, bool toDefaults)
{
    CZelSettingsStore* store = g_settings.load();
    // The && returns false before touching the store when none is attached, so a write with no
    // store changes nothing.
    return store != nullptr && store->SetString(key, value, toDefaults);
}

bool SetSettingInt(const char* key, uint32_t value, bool toDefaults)
{
    CZelSettingsStore* store = g_settings.load();
    return store != nullptr && store->SetInt(key, value, toDefaults);
}

bool DeleteSetting(const char* key)
{
    CZelSettingsStore* store = g_settings.load();
    return store != nullptr && store->Delete(key);
}

bool ZelSettingsSectionKnown(const char* section)
{
    CZelSettingsStore* store = g_settings.load();
    return store != nullptr && store->DefaultsHaveSection(section);
}

bool ZelRegistryWriteEncrypted(const char* key, const char* text, bool keepPlain)
{
    CZelSettingsStore* store = g_settings.load();
    return store != nullptr && store->WriteEncrypted(key, text, keepPlain);
}

void ZelRegistryReadEncrypted(CQzString* out, const char* key, const char* defaultText)
{
    CZelSettingsStore* store = g_settings.load();
    if (store != nullptr) {
        store->ReadEncrypted(out, key, defaultText);
        return;
    }
    *out = CQzString(defaultText != nullptr ? defaultText : "");
}

void GetUIMessageText(CQzString* out, uint32_t id)
{
    CZelSettingsStore* store = g_settings.load();
    if (store != nullptr)
        store->GetUIMessageText(out, id);
    else
        out->Empty();
}

void GetWindowRectSetting(ZelWindowRect* out, const char* name)
{
    CZelSettingsStore* store = g_settings.load();
    *out = store != nullptr ? store->GetWindowRect(name) : ZelWindowRect{};
}

void SetWindowRectSetting(const char* name, const ZelWindowRect& rect, bool toDefaults)
{
    CZelSettingsStore* store = g_settings.load();
    if (store != nullptr)
        store->SetWindowRect(name, rect, toDefaults);
}

uint32_t GetColorSetting(const char* name)
{
    CZelSettingsStore* store = g_settings.load();
    return store != nullptr ? store->GetColor(name) : 0xFFFFFFu;
}
