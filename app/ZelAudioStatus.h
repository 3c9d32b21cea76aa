#pragma once
// Status of the voice devices as reported by the audio manager to the SIP component and
// the phone face, passed between them as a 32-bit value.
#include <cstdint>

enum EZelAudioStatus : uint32_t {
    ZEL_AUDIO_WORKING = 0,
    ZEL_AUDIO_ALLOCATED = 1,
    ZEL_AUDIO_BAD_DEVICE = 2,
    ZEL_AUDIO_NO_DRIVER = 3,
    ZEL_AUDIO_NO_MEMORY = 4,
    ZEL_AUDIO_BAD_FORMAT = 5,
    ZEL_AUDIO_FAILED = 6,
    // No sound card: the devices opened are the silent null device, so calls are silent.
    ZEL_AUDIO_NO_SOUND_CARD = 7,
    ZEL_AUDIO_STATUS_COUNT = 8, // a value from here on names no status
};
