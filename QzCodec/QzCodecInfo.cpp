#include "QzCodec/QzCodec.h"

namespace
{

// Indexed by codec id; row 0 is the terminator every unknown id gets.
const QzCodecInfo g_codecInfo[] = {
    {"Unknown", 0, "Unknown", 0},
    {"lpc-10", 1, "LPC-10 2.4 Kbps codec", 1},
    {"lpc", 2, "LPC 4.8 Kbps codec", 1},
    {"Gsm", 3, "GSM 13.2 Kbps codec", 1},
    {"adpcm", 4, "Intel/DVI ADPCM 32 Kbps codec", 1},
    {"u-law", 5, "G.711 u-law 64 Kbps codec", 1},
    {"OpenLPC 1.4", 6, "OpenLPC 1.4 Kbps codec", 1},
    {"OpenLPC 1.8", 7, "OpenLPC 1.8 Kbps codec", 1},
    {"CELP 4.5", 8, "CELP 4.5 Kbps codec", 1},
    {"CELP 3.0", 9, "CELP 3.0 Kbps codec", 1},
    {"CELP 2.3", 10, "CELP 2.3 Kbps codec", 1},
    {"a-law", 11, "G.711 a-law 64 Kbps codec", 1},
};

} // namespace

extern "C" const QzCodecInfo* QzGetCodecInfo(int32_t codecId)
{
    if (codecId < 1 || codecId > 11)
        return &g_codecInfo[0];
    return &g_codecInfo[codecId];
}
