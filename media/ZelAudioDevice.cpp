#include "media/ZelAudioDevice.h"

#include <memory>
#include <new>

#include "QzUtils/QzOwnedBlock.h"
#include "QzUtils/QzUtilsHelpers.h"

namespace
{

// The output buffer's user field: the buffer holds a line's own audio.
constexpr uintptr_t kLineAudio = 1;

// A wave header owns its sample block: both go together.
struct THeaderFreer {
    void operator()(QzWaveHeader* h) const
    {
        TQzOwnedBlock<char> data(h->data);
        delete h;
    }
};
using TOwnedHeader = std::unique_ptr<QzWaveHeader, THeaderFreer>;

void FreeHeader(QzWaveHeader* h)
{
    THeaderFreer()(h);
}

} // namespace

uint32_t ZelAudioStatusOf(uint32_t r)
{
    switch (r) {
    case QZ_MMSYSERR_NOERROR:
        return ZEL_AUDIO_WORKING;
    case QZ_MMSYSERR_BADDEVICEID:
        return ZEL_AUDIO_BAD_DEVICE;
    case QZ_MMSYSERR_ALLOCATED:
        return ZEL_AUDIO_ALLOCATED;
    case QZ_MMSYSERR_NODRIVER:
        return ZEL_AUDIO_NO_DRIVER;
    case QZ_MMSYSERR_NOMEM:
        return ZEL_AUDIO_NO_MEMORY;
    case QZ_WAVERR_BADFORMAT:
        return ZEL_AUDIO_BAD_FORMAT;
    default:
        return ZEL_AUDIO_FAILED;
    }
}

QzWaveFormat ZelMonoFormat(uint32_t rate)
{
    QzWaveFormat f;
    f.formatTag = QZ_WAVE_FORMAT_PCM;
    f.channels = 1;
    f.samplesPerSec = rate;
    f.avgBytesPerSec = rate * 2;
    f.blockAlign = 2;
    f.bitsPerSample = 16;
    f.cbSize = 0;
    return f;
}

uint32_t ZelProbeRate(uint32_t deviceId, bool input)
{
    for (uint32_t rate : {8000u, 16000u, 44100u, 22050u, 48000u}) {
        QzWaveFormat f = ZelMonoFormat(rate);
        uint32_t r = input ? QzWaveInOpen(nullptr, deviceId, &f, QZ_WAVE_FORMAT_QUERY)
                           : QzWaveOutOpen(nullptr, deviceId, &f, QZ_WAVE_FORMAT_QUERY);
        if (r == QZ_MMSYSERR_NOERROR)
            return rate;
    }
    return 8000;
}

ZelAudioDeviceInfo::ZelAudioDeviceInfo(bool ring, const char* speaker, const char* speakerOverride,
                                       const char* microphone, const char* microphoneOverride)
    : speakerKey(speaker), speakerOverrideKey(speakerOverride), microphoneKey(microphone),
      microphoneOverrideKey(microphoneOverride), ringBlock(ring)
{
    speakerAgc = QzCreateAgc(0.8f);
    microphoneAgc = QzCreateAgc(0.8f);
}

ZelAudioDeviceInfo::~ZelAudioDeviceInfo()
{
    // The owner closes the devices first; what is left here is only memory.
    for (QzWaveHeader* h : outputQueue)
        FreeHeader(h);
    for (QzWaveHeader* h : inputQueue)
        FreeHeader(h);
    for (Retired& r : outputRetired)
        FreeHeader(r.header);
    for (Retired& r : inputRetired)
        FreeHeader(r.header);
    if (microphoneVox != nullptr)
        microphoneVox->Release();
    if (speakerAgc != nullptr)
        speakerAgc->Release();
    if (microphoneAgc != nullptr)
        microphoneAgc->Release();
}

void ZelAudioDeviceInfo::Reclaim(std::deque<QzWaveHeader*>* queue, std::deque<Retired>* retired,
                                 QzWaveDevice* device, bool input, uint64_t now, bool forced)
{
    for (auto it = queue->begin(); it != queue->end();) {
        if (forced || ((*it)->flags & QZ_WHDR_DONE) != 0) {
            retired->push_back({*it, now});
            it = queue->erase(it);
        } else {
            ++it;
        }
    }
    while (!retired->empty() && (forced || now - retired->front().returned >= 250)) {
        QzWaveHeader* h = retired->front().header;
        retired->pop_front();
        if (device != nullptr) {
            if (input)
                QzWaveInUnprepareHeader(device, h);
            else
                QzWaveOutUnprepareHeader(device, h);
        }
        FreeHeader(h);
    }
}

void ZelAudioDeviceInfo::ReclaimOutput(uint64_t now, bool forced)
{
    Reclaim(&outputQueue, &outputRetired, output, false, now, forced);
}

void ZelAudioDeviceInfo::ReclaimInput(uint64_t now, bool forced)
{
    Reclaim(&inputQueue, &inputRetired, input, true, now, forced);
}

uint32_t ZelAudioDeviceInfo::QueuedOutputSamples() const
{
    uint32_t n = 0;
    for (const QzWaveHeader* h : outputQueue)
        n += h->bufferLength / 2;
    return n;
}

bool ZelAudioDeviceInfo::HoldsLineAudio() const
{
    for (const QzWaveHeader* h : outputQueue)
        if (h->user == kLineAudio)
            return true;
    return false;
}

bool ZelAudioDeviceInfo::WriteOutput(TQzOwnedBlock<int16_t> samples, uint32_t count, bool lineAudio)
{
    if (output == nullptr)
        return false;
    TOwnedHeader h(new (std::nothrow) QzWaveHeader);
    if (h == nullptr)
        return false;
    h->data = reinterpret_cast<char*>(samples.release());
    h->bufferLength = count * 2;
    h->user = lineAudio ? kLineAudio : 0;
    if (QzWaveOutPrepareHeader(output, h.get()) != QZ_MMSYSERR_NOERROR)
        return false;
    // Queued before the write: once written, the device holds it.
    outputQueue.push_back(h.get());
    QzWaveHeader* written = h.release();
    if (QzWaveOutWrite(output, written) != QZ_MMSYSERR_NOERROR) {
        // Never handed to the device: it counts as returned.
        written->flags |= QZ_WHDR_DONE;
        return false;
    }
    return true;
}

bool ZelAudioDeviceInfo::AddInputBuffer()
{
    if (input == nullptr)
        return false;
    TOwnedHeader h(new (std::nothrow) QzWaveHeader);
    if (h == nullptr)
        return false;
    h->data = static_cast<char*>(QzAlloc(ZEL_FRAME_SAMPLES * 2));
    h->bufferLength = ZEL_FRAME_SAMPLES * 2;
    if (h->data == nullptr || QzWaveInPrepareHeader(input, h.get()) != QZ_MMSYSERR_NOERROR ||
        QzWaveInAddBuffer(input, h.get()) != QZ_MMSYSERR_NOERROR)
        return false;
    inputQueue.push_back(h.release());
    return true;
}
