/*
 * Finds the sound card mixer controls that set the level for playback or the microphone. Open
 * tries the chosen mixer first and then each mixer in turn. It keeps the first that opens and lets
 * FindControls pick the elements by name, turning their switches on and selecting a microphone
 * capture source. Level, SetLevel, Controls and Watch then work on the stored mixer and m_controls
 * until Close or the next Open clears them.
 */
#include "ui/dialogs/ZelTuningMixer.h"

#include <algorithm>

namespace
{

// The pointer points into elements and is valid only while that vector lives.
const QzMixerElement* Named(const std::vector<QzMixerElement>& elements, const char* name)
{
    for (const QzMixerElement& e : elements)
        if (e.name == name)
            return &e;
    return nullptr;
}

} // namespace

bool CZelTuningMixer::Open(const std::vector<QzMixerDevice>& mixers, int32_t chosen, bool microphone)
{
    // Each Open starts from a cleared state, so controls from an earlier mixer never remain.
    Close();
    std::vector<size_t> order;
    // A negative chosen index falls back to 0; an index beyond the list adds nothing first. The
    // loop below still tries every mixer, the chosen one included.
    const size_t first = chosen >= 0 ? static_cast<size_t>(chosen) : 0;
    if (first < mixers.size())
        order.push_back(first);
    for (size_t i = 0; i < mixers.size(); ++i)
        order.push_back(i);
    for (const size_t i : order) {
        m_mixer = QzMixerOpen(mixers[i].control);
        if (m_mixer != nullptr) {
            m_control = mixers[i].control;
            FindControls(microphone);
            return true;
        }
    }
    return false;
}

void CZelTuningMixer::FindControls(bool microphone)
{
    const std::vector<QzMixerElement> elements = QzMixerGetElements(m_mixer);
    if (!microphone) {
        // For playback, Master and PCM are each turned on where they have a switch, and each
        // becomes a level control where it has playback channels.
        for (const char* name : {"Master", "PCM"}) {
            const QzMixerElement* e = Named(elements, name);
            if (e == nullptr)
                continue;
            if (e->playbackSwitch)
                QzMixerSetSwitch(m_mixer, name, QzMixerDirection::Playback, true);
            if (e->playbackChannels > 0)
                m_controls.emplace_back(name, QzMixerDirection::Playback);
        }
        return;
    }
    // For capture, Mic is preferred; Capture is used only when Mic is missing or has no capture
    // channels.
    const QzMixerElement* mic = Named(elements, "Mic");
    if (mic != nullptr && mic->captureChannels > 0)
        m_controls.emplace_back("Mic", QzMixerDirection::Capture);
    else if (const QzMixerElement* capture = Named(elements, "Capture");
             capture != nullptr && capture->captureChannels > 0)
        m_controls.emplace_back("Capture", QzMixerDirection::Capture);
    // The microphone becomes the source: a switch of its own in an exclusive group, or an
    // item of an enumerated source.
    if (mic != nullptr && mic->captureSwitch)
        QzMixerSetSwitch(m_mixer, "Mic", QzMixerDirection::Capture, true);
    // In each element the first capture source item whose name starts with "Mic" is selected.
    for (const QzMixerElement& e : elements)
        for (const std::string& item : e.captureSources)
            if (item.rfind("Mic", 0) == 0) {
                QzMixerSelectCaptureSource(m_mixer, e.name, item);
                break;
            }
}

void CZelTuningMixer::Close()
{
    QzMixerClose(m_mixer);
    m_mixer = nullptr;
    m_control.clear();
    m_controls.clear();
}

bool CZelTuningMixer::Level(uint32_t* level) const
{
    uint64_t sum = 0;
    uint32_t n = 0;
    for (const auto& [name, direction] : m_controls) {
        uint32_t value = 0;
        if (QzMixerGetLevel(m_mixer, name, direction, &value)) {
            sum += value;
            ++n;
        }
    }
    // Controls that fail to read are left out of the average. Example: Master 40000 and PCM 20000
    // give 30000; when none reads, or level is null, the result is false.
    if (n == 0 || level == nullptr)
        return false;
    *level = static_cast<uint32_t>(sum / n);
    return true;
}

void CZelTuningMixer::SetLevel(uint32_t level)
{
    // Every control gets the same level, capped at 65535.
    for (const auto& [name, direction] : m_controls)
        QzMixerSetLevel(m_mixer, name, direction, std::min<uint32_t>(level, 65535));
}

// True when the named element is one of the controls in use, for example to tell whether a change
// reported by Watch concerns them.
bool CZelTuningMixer::Controls(const char* element) const
{
    if (element == nullptr)
        return false;
    return std::any_of(m_controls.begin(), m_controls.end(),
                       [&](const auto& c) { return c.first == element; });
}

bool CZelTuningMixer::Watch(QzMixerChangeProc proc, void* context)
{
    return QzMixerWatch(m_mixer, proc, context);
}
