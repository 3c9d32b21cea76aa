#include "platform/audio/QzPlatformMixer.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <new>

#include <alsa/asoundlib.h>
#include <glib.h>

#include "platform/audio/QzPlatformAlsaLog.h"

struct QzMixer {
    snd_mixer_t* handle = nullptr;
    QzMixerChangeProc proc = nullptr;
    void* context = nullptr;
    GSource* source = nullptr;
};

namespace
{

bool StartsWith(const std::string& text, const char* prefix)
{
    return text.rfind(prefix, 0) == 0;
}

snd_mixer_elem_t* Find(QzHMIXER mixer, const std::string& element)
{
    if (mixer == nullptr || mixer->handle == nullptr)
        return nullptr;
    snd_mixer_selem_id_t* id = nullptr;
    snd_mixer_selem_id_alloca(&id);
    snd_mixer_selem_id_set_index(id, 0);
    snd_mixer_selem_id_set_name(id, element.c_str());
    return snd_mixer_find_selem(mixer->handle, id);
}

bool HasVolume(snd_mixer_elem_t* e, QzMixerDirection d)
{
    return d == QzMixerDirection::Playback ? snd_mixer_selem_has_playback_volume(e) != 0
                                           : snd_mixer_selem_has_capture_volume(e) != 0;
}

bool HasChannel(snd_mixer_elem_t* e, QzMixerDirection d, snd_mixer_selem_channel_id_t c)
{
    return d == QzMixerDirection::Playback ? snd_mixer_selem_has_playback_channel(e, c) != 0
                                           : snd_mixer_selem_has_capture_channel(e, c) != 0;
}

uint32_t Channels(snd_mixer_elem_t* e, QzMixerDirection d)
{
    if (!HasVolume(e, d))
        return 0;
    uint32_t n = 0;
    for (int c = 0; c <= SND_MIXER_SCHN_LAST; ++c)
        if (HasChannel(e, d, static_cast<snd_mixer_selem_channel_id_t>(c)))
            ++n;
    return n;
}

bool Range(snd_mixer_elem_t* e, QzMixerDirection d, long* low, long* high)
{
    const int err = d == QzMixerDirection::Playback ? snd_mixer_selem_get_playback_volume_range(e, low, high)
                                                    : snd_mixer_selem_get_capture_volume_range(e, low, high);
    return err == 0 && *high > *low;
}

int OnElement(snd_mixer_elem_t* e, unsigned int mask)
{
    auto* mixer = static_cast<QzMixer*>(snd_mixer_elem_get_callback_private(e));
    if (mixer != nullptr && mixer->proc != nullptr && mask != SND_CTL_EVENT_MASK_REMOVE &&
        (mask & SND_CTL_EVENT_MASK_VALUE) != 0)
        mixer->proc(mixer->context, snd_mixer_selem_get_name(e));
    return 0;
}

// The mixer's poll descriptors as one GLib source; a wake-up hands the events to the
// elements' callbacks.
struct MixerSource {
    GSource base;
    QzMixer* mixer;
};

gboolean Dispatch(GSource* source, GSourceFunc, gpointer)
{
    QzMixer* mixer = reinterpret_cast<MixerSource*>(source)->mixer;
    if (mixer->handle != nullptr)
        snd_mixer_handle_events(mixer->handle);
    return G_SOURCE_CONTINUE;
}

GSourceFuncs g_sourceFuncs = {nullptr, nullptr, Dispatch, nullptr, nullptr, nullptr};

void StopWatch(QzMixer* mixer)
{
    if (mixer->source != nullptr) {
        g_source_destroy(mixer->source);
        g_source_unref(mixer->source);
        mixer->source = nullptr;
    }
    mixer->proc = nullptr;
    mixer->context = nullptr;
}

// "hw:1", "plughw:1,0", "hw:CARD=1,DEV=0": the card's number, -1 for another name.
int CardOf(const std::string& pcm)
{
    std::string rest;
    for (const char* prefix : {"hw:", "plughw:"})
        if (StartsWith(pcm, prefix))
            rest = pcm.substr(std::string(prefix).size());
    if (rest.empty())
        return -1;
    if (StartsWith(rest, "CARD="))
        rest = rest.substr(5);
    rest = rest.substr(0, rest.find(','));
    if (!rest.empty() &&
        std::all_of(rest.begin(), rest.end(), [](unsigned char c) { return std::isdigit(c); }))
        return rest.size() < 4 ? std::atoi(rest.c_str()) : -1;
    return rest.empty() ? -1 : snd_card_get_index(rest.c_str());
}

bool ControlOpens(const std::string& name)
{
    snd_ctl_t* ctl = nullptr;
    if (snd_ctl_open(&ctl, name.c_str(), SND_CTL_NONBLOCK) < 0)
        return false;
    snd_ctl_close(ctl);
    return true;
}

} // namespace

std::vector<QzMixerDevice> QzMixerGetDevices()
{
    QzAlsaCatchErrors();
    std::vector<QzMixerDevice> out;
    if (ControlOpens("default"))
        out.push_back({"default", "Default"});
    int card = -1;
    while (snd_card_next(&card) == 0 && card >= 0) {
        char* name = nullptr;
        const std::string control = "hw:" + std::to_string(card);
        if (snd_card_get_name(card, &name) == 0 && name != nullptr) {
            out.push_back({control, name});
            std::free(name);
        } else {
            out.push_back({control, control});
        }
    }
    return out;
}

std::string QzMixerControlForWaveDevice(const std::string& waveDevice)
{
    if (!StartsWith(waveDevice, "alsa:"))
        return "default";
    QzAlsaCatchErrors();
    const std::string pcm = waveDevice.substr(5);
    const int card = CardOf(pcm);
    if (card >= 0)
        return "hw:" + std::to_string(card);
    if (!pcm.empty() && pcm != "default" && pcm.find_first_of(":,") == std::string::npos && ControlOpens(pcm))
        return pcm;
    return "default";
}

QzHMIXER QzMixerOpen(const std::string& control)
{
    QzAlsaCatchErrors();
    snd_mixer_t* handle = nullptr;
    if (snd_mixer_open(&handle, 0) < 0)
        return nullptr;
    // Events are read until none is left: the control device must not block.
    snd_hctl_t* hctl = nullptr;
    if (snd_hctl_open(&hctl, control.c_str(), SND_CTL_NONBLOCK) < 0) {
        snd_mixer_close(handle);
        return nullptr;
    }
    if (snd_mixer_attach_hctl(handle, hctl) < 0 || snd_mixer_selem_register(handle, nullptr, nullptr) < 0 ||
        snd_mixer_load(handle) < 0) {
        snd_mixer_close(handle);
        return nullptr;
    }
    auto* mixer = new (std::nothrow) QzMixer;
    if (mixer == nullptr) {
        snd_mixer_close(handle);
        return nullptr;
    }
    mixer->handle = handle;
    for (snd_mixer_elem_t* e = snd_mixer_first_elem(handle); e != nullptr; e = snd_mixer_elem_next(e)) {
        snd_mixer_elem_set_callback_private(e, mixer);
        snd_mixer_elem_set_callback(e, OnElement);
    }
    return mixer;
}

void QzMixerClose(QzHMIXER mixer)
{
    if (mixer == nullptr)
        return;
    StopWatch(mixer);
    snd_mixer_close(mixer->handle);
    delete mixer;
}

std::vector<QzMixerElement> QzMixerGetElements(QzHMIXER mixer)
{
    std::vector<QzMixerElement> out;
    if (mixer == nullptr)
        return out;
    for (snd_mixer_elem_t* e = snd_mixer_first_elem(mixer->handle); e != nullptr;
         e = snd_mixer_elem_next(e)) {
        if (!snd_mixer_selem_is_active(e))
            continue;
        QzMixerElement info;
        info.name = snd_mixer_selem_get_name(e);
        info.playbackChannels = Channels(e, QzMixerDirection::Playback);
        info.captureChannels = Channels(e, QzMixerDirection::Capture);
        info.playbackSwitch = snd_mixer_selem_has_playback_switch(e) != 0;
        info.captureSwitch = snd_mixer_selem_has_capture_switch(e) != 0;
        if (snd_mixer_selem_is_enum_capture(e)) {
            const int items = snd_mixer_selem_get_enum_items(e);
            for (int i = 0; i < items && i < 64; ++i) {
                char name[64] = {};
                if (snd_mixer_selem_get_enum_item_name(e, static_cast<unsigned>(i), sizeof name - 1, name) ==
                    0)
                    info.captureSources.emplace_back(name);
            }
        }
        out.push_back(std::move(info));
    }
    return out;
}

bool QzMixerGetLevel(QzHMIXER mixer, const std::string& element, QzMixerDirection direction, uint32_t* level)
{
    snd_mixer_elem_t* e = Find(mixer, element);
    long low = 0, high = 0;
    if (e == nullptr || level == nullptr || !HasVolume(e, direction) || !Range(e, direction, &low, &high))
        return false;
    uint64_t sum = 0;
    uint32_t n = 0;
    for (int c = 0; c <= SND_MIXER_SCHN_LAST; ++c) {
        const auto channel = static_cast<snd_mixer_selem_channel_id_t>(c);
        long value = 0;
        if (!HasChannel(e, direction, channel))
            continue;
        const int err = direction == QzMixerDirection::Playback
                            ? snd_mixer_selem_get_playback_volume(e, channel, &value)
                            : snd_mixer_selem_get_capture_volume(e, channel, &value);
        if (err < 0)
            continue;
        value = std::clamp(value, low, high);
        sum += static_cast<uint64_t>(value - low) * 65535u / static_cast<uint64_t>(high - low);
        ++n;
    }
    if (n == 0)
        return false;
    *level = static_cast<uint32_t>(sum / n);
    return true;
}

bool QzMixerSetLevel(QzHMIXER mixer, const std::string& element, QzMixerDirection direction, uint32_t level)
{
    snd_mixer_elem_t* e = Find(mixer, element);
    long low = 0, high = 0;
    if (e == nullptr || !HasVolume(e, direction) || !Range(e, direction, &low, &high))
        return false;
    const uint64_t span = static_cast<uint64_t>(high - low);
    // Rounded to the nearest step, so a level written reads back as itself where the range allows.
    const long value = low + static_cast<long>((std::min<uint32_t>(level, 65535u) * span + 32767u) / 65535u);
    const int err = direction == QzMixerDirection::Playback
                        ? snd_mixer_selem_set_playback_volume_all(e, value)
                        : snd_mixer_selem_set_capture_volume_all(e, value);
    return err == 0;
}

bool QzMixerSetSwitch(QzHMIXER mixer, const std::string& element, QzMixerDirection direction, bool on)
{
    snd_mixer_elem_t* e = Find(mixer, element);
    if (e == nullptr)
        return false;
    if (direction == QzMixerDirection::Playback)
        return snd_mixer_selem_has_playback_switch(e) &&
               snd_mixer_selem_set_playback_switch_all(e, on ? 1 : 0) == 0;
    return snd_mixer_selem_has_capture_switch(e) &&
           snd_mixer_selem_set_capture_switch_all(e, on ? 1 : 0) == 0;
}

bool QzMixerSelectCaptureSource(QzHMIXER mixer, const std::string& element, const std::string& item)
{
    snd_mixer_elem_t* e = Find(mixer, element);
    if (e == nullptr || !snd_mixer_selem_is_enum_capture(e))
        return false;
    const int items = snd_mixer_selem_get_enum_items(e);
    for (int i = 0; i < items; ++i) {
        char name[64] = {};
        if (snd_mixer_selem_get_enum_item_name(e, static_cast<unsigned>(i), sizeof name - 1, name) == 0 &&
            item == name) {
            bool all = true;
            for (int c = 0; c <= SND_MIXER_SCHN_LAST; ++c) {
                const auto channel = static_cast<snd_mixer_selem_channel_id_t>(c);
                unsigned current = 0;
                if (snd_mixer_selem_get_enum_item(e, channel, &current) == 0)
                    all = snd_mixer_selem_set_enum_item(e, channel, static_cast<unsigned>(i)) == 0 && all;
            }
            return all;
        }
    }
    return false;
}

bool QzMixerWatch(QzHMIXER mixer, QzMixerChangeProc proc, void* context)
{
    if (mixer == nullptr)
        return false;
    StopWatch(mixer);
    if (proc == nullptr)
        return true;
    const int count = snd_mixer_poll_descriptors_count(mixer->handle);
    if (count <= 0 || count > 16)
        return false;
    struct pollfd fds[16];
    const int filled = snd_mixer_poll_descriptors(mixer->handle, fds, static_cast<unsigned>(count));
    if (filled <= 0)
        return false;
    GSource* source = g_source_new(&g_sourceFuncs, sizeof(MixerSource));
    reinterpret_cast<MixerSource*>(source)->mixer = mixer;
    for (int i = 0; i < filled; ++i)
        g_source_add_unix_fd(source, fds[i].fd, static_cast<GIOCondition>(fds[i].events));
    GMainContext* loop = g_main_context_get_thread_default();
    g_source_attach(source, loop != nullptr ? loop : g_main_context_default());
    mixer->source = source;
    mixer->proc = proc;
    mixer->context = context;
    return true;
}
