#pragma once
// The sound card's mixer: ALSA's simple mixer over a control device ("hw:1", "default" or
// any control an ALSA configuration names). Levels are 0..65535 over each element's own
// range: a read averages the element's channels, a write sets them all. Changes made
// elsewhere (another program, the desktop's volume control) reach a watch that the GLib
// loop of the watching thread serves; the phone face watches on its GTK loop.
//
// A handle belongs to the thread that opened it.
#include <cstdint>
#include <string>
#include <vector>

enum class QzMixerDirection { Playback, Capture };

struct QzMixerDevice {
    std::string control; // what QzMixerOpen takes
    std::string name;    // what a person is shown
};

// The mixers: the default control device when it opens, then each card as "hw:N".
std::vector<QzMixerDevice> QzMixerGetDevices();
// The control device of the card a wave device name plays through ("alsa:hw:1,0" and
// "alsa:plughw:CARD=1" name card 1, another ALSA PCM name its own control device when
// one of that name opens); "default" for the file and null devices and all others.
std::string QzMixerControlForWaveDevice(const std::string& waveDevice);

struct QzMixer;
using QzHMIXER = QzMixer*;

// Null when the control device does not open or has no simple mixer.
QzHMIXER QzMixerOpen(const std::string& control);
void QzMixerClose(QzHMIXER mixer);

struct QzMixerElement {
    std::string name;
    uint32_t playbackChannels = 0; // 0: no playback volume
    uint32_t captureChannels = 0;  // 0: no capture volume
    bool playbackSwitch = false;
    bool captureSwitch = false;
    std::vector<std::string> captureSources; // items of an enumerated capture source
};
std::vector<QzMixerElement> QzMixerGetElements(QzHMIXER mixer);

// False for an element without that volume or switch.
bool QzMixerGetLevel(QzHMIXER mixer, const std::string& element, QzMixerDirection direction, uint32_t* level);
bool QzMixerSetLevel(QzHMIXER mixer, const std::string& element, QzMixerDirection direction, uint32_t level);
bool QzMixerSetSwitch(QzHMIXER mixer, const std::string& element, QzMixerDirection direction, bool on);
// Chooses the item in the element's enumerated capture source; false when it has none so named.
bool QzMixerSelectCaptureSource(QzHMIXER mixer, const std::string& element, const std::string& item);

// proc hears the element whose value changed, on the thread whose GLib main context
// (the thread-default one, else the global default) was current at the call; it may not
// close the mixer. One watch per handle; a later call replaces it, null ends it.
using QzMixerChangeProc = void (*)(void* context, const char* element);
bool QzMixerWatch(QzHMIXER mixer, QzMixerChangeProc proc, void* context);
