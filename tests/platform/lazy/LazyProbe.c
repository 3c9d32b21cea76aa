/* The functions the stubs' test calls that the program does not: naming them here gives
   this library stubs of them, as the program's own calls give the program's. */
#include <alsa/asoundlib.h>
#include <glib.h>
#include <zlib.h>

void (*const qz_lazy_probe_calls[])(void) = {
    (void (*)(void))g_strdup_printf,
    (void (*)(void))g_free,
    (void (*)(void))crc32,
    (void (*)(void))adler32,
    (void (*)(void))snd_asoundlib_version,
};
