/*
 * Builds an element's font from its settings, a region cut from a bitmap by colour key, and a
 * bitmap from a PNG resource.
 */
#include "ui/skin/ZelSkinHelpers.h"

#include <string>

#include "app/ZelSettings.h"
#include "platform/resources/QzPlatformResources.h"

QzHFONT CreateElementFont(const char* section)
{
    // A null section reads keys with an empty prefix, such as ":FontSize".
    const std::string s = section != nullptr ? section : "";
    CQzString face;
    GetSettingString(&face, (s + ":FontFace").c_str(), "Arial");
    const auto size = static_cast<int32_t>(GetSettingInt((s + ":FontSize").c_str(), 16));
    const auto bold = static_cast<int32_t>(GetSettingInt((s + ":Bold").c_str(), 0));
    const uint32_t italic = GetSettingInt((s + ":Italic").c_str(), 0);
    // As font heights go, 0 asks for the default and a negative size for that many pixels.
    const int32_t height = size == 0 ? 16 : (size < 0 ? -size : size);
    // Example: FontSize -12 gives height 12; Bold 1 gives the bold weight.
    return QzCreateFont(face.GetString(), height, bold > 0 ? QZ_FW_BOLD : QZ_FW_NORMAL, italic != 0);
}

QzHRGN CreateRegionFromBitmap(QzHBITMAP bitmap, QzCOLORREF transparent)
{
    return QzCreateRegionFromColourKey(bitmap, transparent);
}

QzHBITMAP ZelLoadResourceBitmap(const char* type, uint32_t id)
{
    const uint8_t* data = nullptr;
    size_t size = 0;
    // Id 0 is refused before any lookup.
    if (id == 0 || !QzPlatformFindResource(type, id, &data, &size))
        return nullptr;
    return QzLoadBitmapPng(data, size);
}
