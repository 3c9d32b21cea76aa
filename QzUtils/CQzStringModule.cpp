// The texts a string loads from its module and from the platform.
#include <cstdint>
#include <cstring>

#include "QzUtils/CQzErrorStack.h"
#include "QzUtils/CQzModuleBase.h"
#include "QzUtils/CQzString.h"
#include "platform/errors/QzPlatformErrors.h"
#include "platform/resources/QzPlatformResources.h"

namespace
{

// String resources are files resources/STRING/ID.txt of the program; an editor's
// final line break is not part of the text.
bool FindStringResource(uint32_t id, CQzString& text)
{
    const uint8_t* data = nullptr;
    size_t size = 0;
    if (!QzPlatformFindResource("STRING", id, &data, &size) || data == nullptr)
        return false;
    const char* chars = reinterpret_cast<const char*>(data);
    size_t length = strnlen(chars, size);
    if (length > 0 && chars[length - 1] == '\n')
        --length;
    if (length > 0 && chars[length - 1] == '\r')
        --length;
    if (length == 0)
        return false;
    if (length > INT32_MAX)
        return false;
    char* buffer = text.GetBuffer(static_cast<int32_t>(length));
    if (buffer == nullptr)
        return false;
    std::memcpy(buffer, chars, length);
    text.ReleaseBuffer(static_cast<int32_t>(length));
    return !text.IsEmpty();
}

} // namespace

bool CQzString::LoadString(CQzModuleBase* module, void* instance, uint32_t id, bool* found)
{
    try {
        if (found != nullptr)
            *found = false;
        HINSTANCE handle = module != nullptr ? module->GetResourceInstance() : instance;
        CQzString text;
        bool hit = handle != QZ_INSTANCE_NONE && FindStringResource(id, text);
        if (!hit && module != nullptr) {
            const char* tableText = module->FindTableText(id);
            if (tableText != nullptr) {
                text = tableText;
                hit = true;
            }
        }
        *this = text;
        if (!hit)
            Empty();
        if (found != nullptr)
            *found = hit;
        return hit;
    } catch (...) {
        QZ_REPORT_FATAL();
        return false;
    }
}

bool CQzString::FormatSystemError(uint32_t code)
{
    try {
        const char* text = QzPlatformErrorText(code);
        if (text == nullptr) {
            Empty();
            return false;
        }
        *this = text;
        return true;
    } catch (...) {
        QZ_REPORT_FATAL();
        return false;
    }
}
