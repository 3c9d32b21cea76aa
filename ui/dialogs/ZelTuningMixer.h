#pragma once
// The tuning wizard's hold on the sound card's mixer for one page. The speaker page moves
// the card's master volume and its PCM (wave output) volume together and turns both on;
// the microphone page moves the microphone's capture volume, or else the card's capture
// volume, and makes the microphone the capture source. A card without such controls
// leaves the page on the phone's own levels.
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "platform/audio/QzPlatformMixer.h"

class CZelTuningMixer
{
  public:
    CZelTuningMixer() = default;
    CZelTuningMixer(const CZelTuningMixer&) = delete;
    CZelTuningMixer& operator=(const CZelTuningMixer&) = delete;
    ~CZelTuningMixer() { Close(); }

    // Tries the chosen mixer (its index in the list; 0 when none was chosen) first, then
    // each mixer of the list in turn; false when none opens.
    bool Open(const std::vector<QzMixerDevice>& mixers, int32_t chosen, bool microphone);
    void Close();
    bool IsOpen() const { return m_mixer != nullptr; }
    bool HasControls() const { return !m_controls.empty(); }
    // The average of the page's controls' levels (0..65535); false without controls.
    bool Level(uint32_t* level) const;
    // Every control of the page takes the level.
    void SetLevel(uint32_t level);
    // Whether the element is one of the page's controls.
    bool Controls(const char* element) const;
    // Changes of the mixer reach proc on this thread's GLib loop.
    bool Watch(QzMixerChangeProc proc, void* context);
    // The control device open now (empty for none).
    const std::string& Control() const { return m_control; }

  private:
    void FindControls(bool microphone);

    QzHMIXER m_mixer = nullptr;
    std::string m_control;
    std::vector<std::pair<std::string, QzMixerDirection>> m_controls;
};
