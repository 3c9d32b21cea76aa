// Stand-ins for window calls the platform layer is adding; the platform's own definitions
// replace them at link time.
#include <cstdint>

#include "platform/gui/QzPlatformDesktop.h"

__attribute__((weak)) bool QzGuiAsyncKeyDown(uint32_t)
{
    return false;
}
__attribute__((weak)) bool QzGuiTrayIconEmbedded(QzHTRAYICON icon)
{
    return icon != nullptr;
}
__attribute__((weak)) void QzGuiIconifyWindow(QzHGUIWND window)
{
    QzGuiShowWindow(window, false);
}
