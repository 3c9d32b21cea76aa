#include "ui/face/ZelFaceText.h"

#include "app/ZelSettings.h"

std::string ZelFaceMessage(uint32_t id)
{
    CQzString text;
    GetUIMessageText(&text, id);
    return text.GetString();
}

CQzString ZelFacePrintable(const char* text)
{
    CQzString shown(text);
    for (uint32_t i = 0; i < shown.GetLength(); ++i) {
        const unsigned char c = static_cast<unsigned char>(shown[i]);
        if (c < 0x20 || c == 0x7F)
            shown[i] = '?';
    }
    return shown;
}
