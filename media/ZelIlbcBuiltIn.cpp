#include "media/IZelIlbcCoder.h"

const ZelIlbcCoders* ZelBuiltInIlbcCoders()
{
    return nullptr;
}
