// The INI reader takes local files and provisioning answers: any bytes must be safe.
#include <cstddef>
#include <cstdint>
#include <string>

#include "app/ZelIniText.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    volatile size_t total = 0;
    ZelReadIniEntries(
        reinterpret_cast<const char*>(data), size,
        [&](const std::string& key, const std::string& value) { total = total + key.size() + value.size(); });
    return 0;
}
