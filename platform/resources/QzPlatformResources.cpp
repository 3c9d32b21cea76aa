#include "platform/resources/QzPlatformResources.h"

#include <strings.h>

namespace
{

bool Find(const char* type, uint32_t id, const char* name, const uint8_t** data, size_t* size)
{
    if (data != nullptr)
        *data = nullptr;
    if (size != nullptr)
        *size = 0;
    if (type == nullptr)
        return false;
    for (const QzResourceEntry* e = g_QzResourceTable; e->type != nullptr; ++e) {
        if (strcasecmp(e->type, type) != 0)
            continue;
        bool match = name != nullptr ? strcasecmp(e->name, name) == 0 : (e->id != 0 && e->id == id);
        if (!match)
            continue;
        if (data != nullptr)
            *data = e->data;
        if (size != nullptr)
            *size = static_cast<size_t>(e->end - e->data);
        return true;
    }
    return false;
}

} // namespace

bool QzPlatformFindResource(const char* type, uint32_t id, const uint8_t** data, size_t* size)
{
    return Find(type, id, nullptr, data, size);
}

bool QzPlatformFindResourceByName(const char* type, const char* name, const uint8_t** data, size_t* size)
{
    if (name == nullptr)
        return false;
    return Find(type, 0, name, data, size);
}
