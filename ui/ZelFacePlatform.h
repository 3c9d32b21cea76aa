#pragma once
// Window calls the face needs from the platform layer.
#include <cstdint>

#include "platform/gui/QzPlatformDesktop.h"

bool QzGuiAsyncKeyDown(uint32_t virtualKey);
bool QzGuiTrayIconEmbedded(QzHTRAYICON icon);
void QzGuiIconifyWindow(QzHGUIWND window);
