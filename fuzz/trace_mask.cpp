// The trace shows SIP messages from the network with their digest secrets masked: any
// bytes must be safe, and the masked text stays within twice the length of what came.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "app/ZelTraceMask.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string masked =
        ZelMaskTraceSecrets(std::string_view(reinterpret_cast<const char*>(data), size));
    if (masked.size() > 2 * size)
        std::abort();
    return 0;
}
