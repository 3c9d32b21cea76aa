#include "app/ZelProvisioningSettings.h"

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <strings.h>

#include "QzUtils/CQzErrorStack.h"
#include "app/ZelIniText.h"
#include "app/ZelSettings.h"

namespace
{

const char kDeviceSection[] = "audio_devices";

bool Is(const std::string& text, const char* word)
{
    return strcasecmp(text.c_str(), word) == 0;
}

// A whole decimal number, "-1" and the like giving their 32-bit pattern.
bool ParseNumber(const std::string& text, uint32_t* value)
{
    if (text.empty())
        return false;
    errno = 0;
    char* end = nullptr;
    const long long n = std::strtoll(text.c_str(), &end, 10);
    if (errno != 0 || end == text.c_str() || *end != '\0' || n < INT32_MIN || n > UINT32_MAX)
        return false;
    *value = static_cast<uint32_t>(n);
    return true;
}

bool Apply(const std::string& entry, const std::string& value)
{
    // entry: section ":" [memory ":"] type ":" name
    const size_t first = entry.find(':');
    if (first == std::string::npos || first == 0)
        return false;
    const std::string section = entry.substr(0, first);
    if (Is(section, "_no_section"))
        return false;
    std::string rest = entry.substr(first + 1);
    bool memory = false;
    if (const size_t colon = rest.find(':');
        colon != std::string::npos && Is(rest.substr(0, colon), "memory")) {
        memory = true;
        rest.erase(0, colon + 1);
    }
    const size_t colon = rest.find(':');
    if (colon == std::string::npos || colon == 0 || colon + 1 == rest.size())
        return false;
    const std::string type = rest.substr(0, colon);
    const std::string key = section + ":" + rest.substr(colon + 1);
    // The sound device names are ours alone: a name can open any file or, through
    // ALSA, run a command.
    if (!ZelSettingsSectionKnown(section.c_str()) || Is(section, kDeviceSection))
        return false;
    if (Is(type, "dword")) {
        uint32_t number = 0;
        return ParseNumber(value, &number) && SetSettingInt(key.c_str(), number, memory);
    }
    if (Is(type, "string"))
        return SetSettingString(key.c_str(), value.c_str(), memory);
    if (Is(type, "password"))
        return memory ? SetSettingString(key.c_str(), value.c_str(), true)
                      : ZelRegistryWriteEncrypted(key.c_str(), value.c_str(), false);
    if (Is(type, "delete"))
        return !memory && DeleteSetting(key.c_str());
    return false;
}

} // namespace

uint32_t ZelApplyProvisioningSettings(const char* text, size_t length)
{
    uint32_t applied = 0;
    try {
        if (text == nullptr)
            return 0;
        ZelReadIniEntries(text, length, [&](const std::string& entry, const std::string& value) {
            if (Apply(entry, value))
                ++applied;
        });
    } catch (...) {
        QZ_REPORT_FATAL();
    }
    return applied;
}
