#include "services/ZelPellanMessages.h"

#include "QzUtils/QzUtilsHelpers.h"

bool ZelPellanIsServerMessage(uint32_t type)
{
    switch (type) {
    case ZEL_PELLAN_PING:
    case ZEL_PELLAN_VERSION:
    case ZEL_PELLAN_DISCONNECT:
    case ZEL_PELLAN_SERVER_READY:
    case ZEL_PELLAN_PLAY_LIST_BEGIN:
    case ZEL_PELLAN_PLAY_LIST_ENTRY:
    case ZEL_PELLAN_PLAY_LIST_END:
    case ZEL_PELLAN_VOX_FILE_DATA:
        return true;
    default:
        return false;
    }
}
