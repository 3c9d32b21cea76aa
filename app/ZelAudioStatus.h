#pragma once
// Status of the voice devices as reported by the audio manager to the SIP component and
// the phone face, passed between them as a 32-bit value.
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <string>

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

// The program's own line on standard error for a sound device it could not open (problem:
// what and why; empty: no sound card at all): calls will be silent.
inline std::string ZelNoSoundCardLine(const std::string& problem)
{
    return "wembrel: no sound card" + (problem.empty() ? std::string() : ": cannot open " + problem) +
           "; calls will be silent.";
}

// Whether the device tables ("|"-separated names, as the settings hold them) need no sound
// card: every name of both is the silent device ("null") or a WAV file ("wav:PATH"). An
// empty table is the system's, whose first device is the sound card's; an ALSA name
// ("alsa:default", "alsa:hw:1") is a sound card's too.
inline bool ZelDevicesNeedNoSoundCard(const std::string& outputs, const std::string& inputs)
{
    for (const std::string& table : {outputs, inputs}) {
        bool named = false;
        size_t start = 0;
        while (start <= table.size()) {
            const size_t bar = table.find('|', start);
            const std::string name =
                table.substr(start, bar == std::string::npos ? std::string::npos : bar - start);
            if (!name.empty()) {
                if (name != "null" && name.compare(0, 4, "wav:") != 0)
                    return false;
                named = true;
            }
            if (bar == std::string::npos)
                break;
            start = bar + 1;
        }
        if (!named)
            return false;
    }
    return true;
}
