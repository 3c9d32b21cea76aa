#pragma once
// Which parties of a call have engaged media keys, passed as a 32-bit value from the RTP
// manager to the audio manager (which plays a sound for it) and named to the user by a
// "ui_messages" key.
#include <cstdint>

enum EZelMediaKeyState : uint32_t {
    ZEL_MEDIA_KEY_NEITHER_ENGAGED = 0,
    ZEL_MEDIA_KEY_REMOTE_ENGAGED = 1,
    ZEL_MEDIA_KEY_REMOTE_DISENGAGED = 2,
    ZEL_MEDIA_KEY_BOTH_ENGAGED = 3,
    ZEL_MEDIA_KEY_STATE_COUNT = 4, // a value from here on names no state
};
