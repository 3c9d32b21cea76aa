#pragma once
// Small pieces the phone face's windows share: a skin element's font, the window shape
// cut from a bitmap, and a picture from the resources.
#include <cstdint>

#include "platform/gui/QzPlatformGdi.h"

// The font a skin section names: ":FontFace" ("Arial"), ":FontSize" (16), bold when
// ":Bold" is above 0, italic when ":Italic" is not 0.
QzHFONT CreateElementFont(const char* section);
// The bitmap's rectangle less every pixel of the colour (red in the low byte); null for
// a null bitmap.
QzHRGN CreateRegionFromBitmap(QzHBITMAP bitmap, QzCOLORREF transparent);
// The PNG resource of the type ("BITMAP", "ICON") and id as a bitmap; null for id 0, a
// missing resource or one that is no PNG.
QzHBITMAP ZelLoadResourceBitmap(const char* type, uint32_t id);
