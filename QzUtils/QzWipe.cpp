#include "QzUtils/QzWipe.h"

#include <cstring>

void QzWipe(void* data, size_t length)
{
    if (data != nullptr && length != 0)
        explicit_bzero(data, length);
}
