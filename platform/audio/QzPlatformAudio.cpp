#include "platform/audio/QzPlatformAudio.h"

#include "platform/audio/QzPlatformAlsaLog.h"
#include "platform/time/QzPlatformTime.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <new>
#include <strings.h>
#include <sys/stat.h>

#include <alsa/asoundlib.h>
#include <sndfile.h>

namespace
{

// What one kind of device does; the queue handling above it is shared.
class Backend
{
  public:
    virtual ~Backend() = default;
    // Frames taken (output) or delivered (input) now, at most `frames`.
    virtual size_t Move(int16_t* samples, size_t frames) = 0;
    // The queue ran dry: time passes without data.
    virtual void Idle() {}
    virtual void Start() {}
    virtual void Stop() {}
    virtual void Drop() {}
    // The device is gone (unplugged, its file removed): it moves nothing any more.
    virtual bool Lost() { return false; }
};

// ---- devices paced by the tick clock ---------------------------------------------

class PacedBackend : public Backend
{
  public:
    explicit PacedBackend(uint32_t rate) : m_rate(rate) {}

    void Start() override
    {
        if (m_running)
            return;
        m_running = true;
        m_start = QzPlatformTickCountMs();
        m_base = m_moved;
    }
    void Stop() override { m_running = false; }
    void Idle() override { m_moved = std::max(m_moved, Due()); }

    size_t Move(int16_t* samples, size_t frames) override
    {
        uint64_t due = Due();
        size_t n = due > m_moved ? static_cast<size_t>(std::min<uint64_t>(due - m_moved, frames)) : 0;
        if (n == 0)
            return 0;
        n = Transfer(samples, n);
        m_moved += n;
        return n;
    }

  protected:
    virtual size_t Transfer(int16_t* samples, size_t frames) = 0;

  private:
    uint64_t Due() const
    {
        if (!m_running)
            return m_moved;
        return m_base + (QzPlatformTickCountMs() - m_start) * m_rate / 1000;
    }

    uint32_t m_rate;
    bool m_running = false;
    uint64_t m_start = 0;
    uint64_t m_base = 0;
    uint64_t m_moved = 0;
};

class NullBackend : public PacedBackend
{
  public:
    NullBackend(uint32_t rate, bool input) : PacedBackend(rate), m_input(input) {}

  protected:
    size_t Transfer(int16_t* samples, size_t frames) override
    {
        if (m_input)
            std::memset(samples, 0, frames * sizeof(int16_t));
        return frames;
    }

  private:
    bool m_input;
};

class WavBackend : public PacedBackend
{
  public:
    WavBackend(uint32_t rate, bool input, SNDFILE* file, std::string path)
        : PacedBackend(rate), m_input(input), m_file(file), m_path(std::move(path))
    {
        m_known = Identify(&m_device, &m_inode);
    }
    ~WavBackend() override { sf_close(m_file); }

    // A file device is gone once its path no longer names the file it opened, as a card
    // that was unplugged: removed, or another file put in its place.
    bool Lost() override
    {
        dev_t device = 0;
        ino_t inode = 0;
        return m_known && (!Identify(&device, &inode) || device != m_device || inode != m_inode);
    }

  protected:
    // Input past the end of the file is silence.
    size_t Transfer(int16_t* samples, size_t frames) override
    {
        if (m_input) {
            sf_count_t got = sf_readf_short(m_file, samples, static_cast<sf_count_t>(frames));
            size_t have = got > 0 ? static_cast<size_t>(got) : 0;
            std::memset(samples + have, 0, (frames - have) * sizeof(int16_t));
        } else {
            sf_writef_short(m_file, samples, static_cast<sf_count_t>(frames));
        }
        return frames;
    }

  private:
    bool Identify(dev_t* device, ino_t* inode) const
    {
        struct stat st {
        };
        if (stat(m_path.c_str(), &st) != 0)
            return false;
        *device = st.st_dev;
        *inode = st.st_ino;
        return true;
    }

    bool m_input;
    SNDFILE* m_file;
    std::string m_path;
    bool m_known = false;
    dev_t m_device = 0;
    ino_t m_inode = 0;
};

// ---- ALSA ----------------------------------------------------------------------

class AlsaBackend : public Backend
{
  public:
    AlsaBackend(snd_pcm_t* pcm, bool input) : m_pcm(pcm), m_input(input) {}
    ~AlsaBackend() override { snd_pcm_close(m_pcm); }

    size_t Move(int16_t* samples, size_t frames) override
    {
        for (int attempt = 0; attempt < 2; ++attempt) {
            snd_pcm_sframes_t n =
                m_input ? snd_pcm_readi(m_pcm, samples, frames) : snd_pcm_writei(m_pcm, samples, frames);
            if (n >= 0)
                return static_cast<size_t>(n);
            if (n == -EAGAIN)
                return 0;
            // An overrun or underrun: start the stream again and go on. What cannot be
            // recovered (the card was unplugged) is a device lost.
            if (snd_pcm_recover(m_pcm, static_cast<int>(n), 1) < 0) {
                m_lost = true;
                return 0;
            }
            if (m_input && m_started)
                snd_pcm_start(m_pcm);
        }
        return 0;
    }
    void Start() override
    {
        m_started = true;
        if (m_input)
            snd_pcm_start(m_pcm);
    }
    void Stop() override { m_started = false; }
    bool Lost() override { return m_lost; }
    void Drop() override
    {
        snd_pcm_drop(m_pcm);
        snd_pcm_prepare(m_pcm);
        if (m_input && m_started)
            snd_pcm_start(m_pcm);
    }

  private:
    snd_pcm_t* m_pcm;
    bool m_input;
    bool m_started = false;
    bool m_lost = false;
};

uint32_t AlsaError(int err)
{
    switch (-err) {
    case EBUSY:
        return QZ_MMSYSERR_ALLOCATED;
    case ENOMEM:
        return QZ_MMSYSERR_NOMEM;
    case ENOENT:
    case ENODEV:
    case ENXIO:
        return QZ_MMSYSERR_NODRIVER;
    default:
        return QZ_MMSYSERR_ERROR;
    }
}

// A plain PCM name: a name, then optionally ':' and simple arguments ("default",
// "hw:1,0", "plughw:CARD=PCH,DEV=0"). ALSA would also take a definition in braces,
// quoted or nested arguments and the types that write a file or feed a command
// ("file", "tee"), so a name from anywhere could run a program or overwrite a file.
bool IsPlainPcmName(const std::string& name)
{
    constexpr size_t kLongest = 64;
    if (name.empty() || name.size() > kLongest || std::isalpha(static_cast<unsigned char>(name[0])) == 0)
        return false;
    size_t colons = 0;
    std::string word;
    auto refused = [&word] {
        return strcasecmp(word.c_str(), "file") == 0 || strcasecmp(word.c_str(), "tee") == 0;
    };
    for (char c : name) {
        if (std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '_' || c == '-') {
            word.push_back(c);
            continue;
        }
        if ((c != ':' && c != ',' && c != '=') || (c == ':' && ++colons > 1) || refused())
            return false;
        word.clear();
    }
    return !refused();
}

// Mono 16-bit at exactly the rate, about 20 ms periods in a 200 ms buffer.
// ALSA's own error for a PCM that does not open goes to openError when given.
uint32_t OpenAlsa(const std::string& name, bool input, uint32_t rate, snd_pcm_t** out,
                  int* openError = nullptr)
{
    if (!IsPlainPcmName(name))
        return QZ_MMSYSERR_BADDEVICEID;
    QzAlsaCatchErrors();
    snd_pcm_t* pcm = nullptr;
    int err = snd_pcm_open(&pcm, name.c_str(), input ? SND_PCM_STREAM_CAPTURE : SND_PCM_STREAM_PLAYBACK,
                           SND_PCM_NONBLOCK);
    if (err < 0) {
        if (openError != nullptr)
            *openError = err;
        return AlsaError(err);
    }
    snd_pcm_hw_params_t* hw = nullptr;
    snd_pcm_hw_params_malloc(&hw);
    uint32_t result = QZ_MMSYSERR_NOERROR;
    unsigned int bufferUs = 200000, periodUs = 20000;
    if (hw == nullptr)
        result = QZ_MMSYSERR_NOMEM;
    else if (snd_pcm_hw_params_any(pcm, hw) < 0 ||
             snd_pcm_hw_params_set_access(pcm, hw, SND_PCM_ACCESS_RW_INTERLEAVED) < 0 ||
             snd_pcm_hw_params_set_format(pcm, hw, SND_PCM_FORMAT_S16) < 0 ||
             snd_pcm_hw_params_set_channels(pcm, hw, 1) < 0 ||
             snd_pcm_hw_params_set_rate(pcm, hw, rate, 0) < 0)
        result = QZ_WAVERR_BADFORMAT;
    else {
        snd_pcm_hw_params_set_buffer_time_near(pcm, hw, &bufferUs, nullptr);
        snd_pcm_hw_params_set_period_time_near(pcm, hw, &periodUs, nullptr);
        if (snd_pcm_hw_params(pcm, hw) < 0 || snd_pcm_prepare(pcm) < 0)
            result = QZ_WAVERR_BADFORMAT;
    }
    snd_pcm_hw_params_free(hw);
    if (result != QZ_MMSYSERR_NOERROR || out == nullptr) {
        snd_pcm_close(pcm);
        return result;
    }
    *out = pcm;
    return QZ_MMSYSERR_NOERROR;
}

// ---- the device table ------------------------------------------------------------

struct Table {
    std::mutex mutex;
    bool configured[2] = {false, false};
    std::vector<std::string> names[2];
    std::string missingDefault[2]; // the system's device left out of the table, and why
    bool missingTaken = false;
};

Table& Devices()
{
    static Table* table = new Table; // used until the process ends
    return *table;
}

int Index(QzWaveDirection d)
{
    return d == QzWaveDirection::Output ? 0 : 1;
}

std::vector<std::string> DefaultDevices(QzWaveDirection d, std::string* missing)
{
    std::vector<std::string> names;
    int err = 0;
    if (OpenAlsa("default", d == QzWaveDirection::Input, 8000, nullptr, &err) != QZ_MMSYSERR_NODRIVER)
        names.push_back("alsa:default");
    else
        *missing = std::string("ALSA PCM \"default\" (") + (err != 0 ? snd_strerror(err) : "no device") + ")";
    names.push_back("null");
    return names;
}

bool DeviceName(QzWaveDirection d, uint32_t id, std::string* name)
{
    std::vector<std::string> names = QzWaveGetDevices(d);
    if (names.empty())
        return false;
    if (id == QZ_WAVE_MAPPER)
        id = 0;
    if (id >= names.size())
        return false;
    *name = names[id];
    return true;
}

bool StartsWith(const std::string& s, const char* prefix)
{
    return s.compare(0, std::strlen(prefix), prefix) == 0;
}

std::string ProductName(const std::string& name)
{
    if (name == "null")
        return "Silence (null device)";
    if (StartsWith(name, "wav:")) {
        std::string path = name.substr(4);
        size_t slash = path.rfind('/');
        return "WAV file " + (slash == std::string::npos ? path : path.substr(slash + 1));
    }
    if (StartsWith(name, "alsa:"))
        return name.substr(5) == "default" ? "Default sound device" : "ALSA " + name.substr(5);
    return name;
}

bool FormatIsPcm16Mono(const QzWaveFormat* f)
{
    return f != nullptr && f->formatTag == QZ_WAVE_FORMAT_PCM && f->channels == 1 && f->bitsPerSample == 16 &&
           f->blockAlign == 2 && f->samplesPerSec >= 1000 && f->samplesPerSec <= 192000;
}

uint32_t MakeBackend(const std::string& name, bool input, uint32_t rate, bool query,
                     std::unique_ptr<Backend>* out)
{
    if (name == "null") {
        if (!query)
            *out = std::make_unique<NullBackend>(rate, input);
        return QZ_MMSYSERR_NOERROR;
    }
    if (StartsWith(name, "wav:")) {
        std::string path = name.substr(4);
        SF_INFO info{};
        if (!input) {
            info.samplerate = static_cast<int>(rate);
            info.channels = 1;
            info.format = SF_FORMAT_WAV | SF_FORMAT_PCM_16;
            if (query)
                return QZ_MMSYSERR_NOERROR;
        }
        SNDFILE* file = sf_open(path.c_str(), input ? SFM_READ : SFM_WRITE, &info);
        if (file == nullptr)
            return QZ_MMSYSERR_NODRIVER;
        // An input file has one rate; resampling is the caller's business.
        if (input && (info.channels != 1 || static_cast<uint32_t>(info.samplerate) != rate)) {
            sf_close(file);
            return QZ_WAVERR_BADFORMAT;
        }
        if (query) {
            sf_close(file);
            return QZ_MMSYSERR_NOERROR;
        }
        // A file being written stays readable as it grows (its header follows each write).
        if (!input)
            sf_command(file, SFC_SET_UPDATE_HEADER_AUTO, nullptr, SF_TRUE);
        *out = std::make_unique<WavBackend>(rate, input, file, path);
        return QZ_MMSYSERR_NOERROR;
    }
    if (StartsWith(name, "alsa:")) {
        snd_pcm_t* pcm = nullptr;
        uint32_t r = OpenAlsa(name.substr(5), input, rate, query ? nullptr : &pcm);
        if (r == QZ_MMSYSERR_NOERROR && !query)
            *out = std::make_unique<AlsaBackend>(pcm, input);
        return r;
    }
    return QZ_MMSYSERR_NODRIVER;
}

} // namespace

// One open device with its queue of buffers, used on its owner's thread only.
struct QzWaveDevice {
    bool input = false;
    bool paused = false;
    bool started = false;
    std::unique_ptr<Backend> backend;
    std::deque<QzWaveHeader*> queue;
};

namespace
{

uint32_t Open(QzWaveDevice** handle, bool input, uint32_t id, const QzWaveFormat* format, uint32_t flags)
{
    const bool query = (flags & QZ_WAVE_FORMAT_QUERY) != 0;
    if (!query && handle == nullptr)
        return QZ_MMSYSERR_INVALPARAM;
    if (format == nullptr)
        return QZ_MMSYSERR_INVALPARAM;
    if (!FormatIsPcm16Mono(format))
        return QZ_WAVERR_BADFORMAT;
    std::string name;
    if (!DeviceName(input ? QzWaveDirection::Input : QzWaveDirection::Output, id, &name))
        return QZ_MMSYSERR_BADDEVICEID;
    std::unique_ptr<Backend> backend;
    uint32_t r = MakeBackend(name, input, format->samplesPerSec, query, &backend);
    if (r != QZ_MMSYSERR_NOERROR || query)
        return r;
    auto* device = new (std::nothrow) QzWaveDevice;
    if (device == nullptr)
        return QZ_MMSYSERR_NOMEM;
    device->input = input;
    device->backend = std::move(backend);
    // Output plays as soon as it is opened; input waits for its start.
    if (!input) {
        device->backend->Start();
        device->started = true;
    }
    *handle = device;
    return QZ_MMSYSERR_NOERROR;
}

uint32_t Prepare(QzWaveDevice* d, QzWaveHeader* h)
{
    if (d == nullptr)
        return QZ_MMSYSERR_INVALHANDLE;
    if (h == nullptr || h->data == nullptr || h->bufferLength % 2 != 0)
        return QZ_MMSYSERR_INVALPARAM;
    h->flags = (h->flags & ~QZ_WHDR_DONE) | QZ_WHDR_PREPARED;
    return QZ_MMSYSERR_NOERROR;
}

uint32_t Unprepare(QzWaveDevice* d, QzWaveHeader* h)
{
    if (d == nullptr)
        return QZ_MMSYSERR_INVALHANDLE;
    if (h == nullptr)
        return QZ_MMSYSERR_INVALPARAM;
    if (h->flags & QZ_WHDR_INQUEUE)
        return QZ_WAVERR_STILLPLAYING;
    h->flags &= ~QZ_WHDR_PREPARED;
    return QZ_MMSYSERR_NOERROR;
}

uint32_t Enqueue(QzWaveDevice* d, QzWaveHeader* h)
{
    if (d == nullptr)
        return QZ_MMSYSERR_INVALHANDLE;
    if (h == nullptr)
        return QZ_MMSYSERR_INVALPARAM;
    if (!(h->flags & QZ_WHDR_PREPARED))
        return QZ_WAVERR_UNPREPARED;
    if (h->flags & QZ_WHDR_INQUEUE)
        return QZ_WAVERR_STILLPLAYING;
    h->flags = (h->flags & ~QZ_WHDR_DONE) | QZ_WHDR_INQUEUE;
    h->devicePos = 0;
    h->bytesRecorded = 0;
    d->queue.push_back(h);
    return QZ_MMSYSERR_NOERROR;
}

void Finish(QzWaveHeader* h)
{
    h->flags = (h->flags & ~QZ_WHDR_INQUEUE) | QZ_WHDR_DONE;
}

uint32_t Poll(QzWaveDevice* d)
{
    if (d == nullptr)
        return QZ_MMSYSERR_INVALHANDLE;
    if (d->backend->Lost())
        return QZ_MMSYSERR_NODRIVER;
    if (!d->started || d->paused)
        return QZ_MMSYSERR_NOERROR;
    while (!d->queue.empty()) {
        QzWaveHeader* h = d->queue.front();
        size_t left = (h->bufferLength - h->devicePos) / 2;
        size_t moved =
            left == 0 ? 0 : d->backend->Move(reinterpret_cast<int16_t*>(h->data + h->devicePos), left);
        h->devicePos += static_cast<uint32_t>(moved * 2);
        if (d->input)
            h->bytesRecorded = h->devicePos;
        if (h->devicePos < h->bufferLength)
            return QZ_MMSYSERR_NOERROR;
        Finish(h);
        d->queue.pop_front();
    }
    d->backend->Idle();
    return QZ_MMSYSERR_NOERROR;
}

uint32_t Reset(QzWaveDevice* d)
{
    if (d == nullptr)
        return QZ_MMSYSERR_INVALHANDLE;
    for (QzWaveHeader* h : d->queue)
        Finish(h);
    d->queue.clear();
    d->backend->Drop();
    return QZ_MMSYSERR_NOERROR;
}

uint32_t Close(QzWaveDevice* d)
{
    if (d == nullptr)
        return QZ_MMSYSERR_INVALHANDLE;
    if (!d->queue.empty())
        return QZ_WAVERR_STILLPLAYING;
    delete d;
    return QZ_MMSYSERR_NOERROR;
}

} // namespace

void QzWaveSetDevices(QzWaveDirection direction, const std::vector<std::string>& names)
{
    Table& t = Devices();
    std::lock_guard<std::mutex> lock(t.mutex);
    t.names[Index(direction)] = names;
    t.configured[Index(direction)] = true;
    t.missingDefault[Index(direction)].clear();
}

std::vector<std::string> QzWaveGetDevices(QzWaveDirection direction)
{
    Table& t = Devices();
    std::lock_guard<std::mutex> lock(t.mutex);
    int i = Index(direction);
    if (!t.configured[i]) {
        t.missingDefault[i].clear();
        t.names[i] = DefaultDevices(direction, &t.missingDefault[i]);
        t.configured[i] = true;
    }
    return t.names[i];
}

std::string QzWaveDefaultDeviceProblem(QzWaveDirection direction)
{
    Table& t = Devices();
    std::lock_guard<std::mutex> lock(t.mutex);
    return t.missingDefault[Index(direction)];
}

bool QzWaveTakeDefaultDeviceProblem(std::string* problem)
{
    Table& t = Devices();
    std::lock_guard<std::mutex> lock(t.mutex);
    if (t.missingTaken)
        return false;
    for (const std::string& missing : t.missingDefault) {
        if (missing.empty())
            continue;
        t.missingTaken = true;
        *problem = missing;
        return true;
    }
    return false;
}

uint32_t QzWaveOutGetNumDevs()
{
    return static_cast<uint32_t>(QzWaveGetDevices(QzWaveDirection::Output).size());
}

uint32_t QzWaveInGetNumDevs()
{
    return static_cast<uint32_t>(QzWaveGetDevices(QzWaveDirection::Input).size());
}

std::string QzWaveOutGetName(uint32_t deviceId)
{
    std::string name;
    return DeviceName(QzWaveDirection::Output, deviceId, &name) ? ProductName(name) : std::string();
}

std::string QzWaveInGetName(uint32_t deviceId)
{
    std::string name;
    return DeviceName(QzWaveDirection::Input, deviceId, &name) ? ProductName(name) : std::string();
}

uint32_t QzWaveOutOpen(QzHWaveOut* handle, uint32_t deviceId, const QzWaveFormat* format, uint32_t flags)
{
    return Open(handle, false, deviceId, format, flags);
}

uint32_t QzWaveOutPause(QzHWaveOut handle)
{
    if (handle == nullptr)
        return QZ_MMSYSERR_INVALHANDLE;
    handle->paused = true;
    handle->backend->Stop();
    return QZ_MMSYSERR_NOERROR;
}

uint32_t QzWaveOutRestart(QzHWaveOut handle)
{
    if (handle == nullptr)
        return QZ_MMSYSERR_INVALHANDLE;
    handle->paused = false;
    handle->backend->Start();
    return QZ_MMSYSERR_NOERROR;
}

uint32_t QzWaveOutPrepareHeader(QzHWaveOut handle, QzWaveHeader* header)
{
    return Prepare(handle, header);
}

uint32_t QzWaveOutWrite(QzHWaveOut handle, QzWaveHeader* header)
{
    return Enqueue(handle, header);
}

uint32_t QzWaveOutUnprepareHeader(QzHWaveOut handle, QzWaveHeader* header)
{
    return Unprepare(handle, header);
}

uint32_t QzWaveOutReset(QzHWaveOut handle)
{
    return Reset(handle);
}

uint32_t QzWaveOutClose(QzHWaveOut handle)
{
    return Close(handle);
}

uint32_t QzWaveOutPoll(QzHWaveOut handle)
{
    return Poll(handle);
}

uint32_t QzWaveInOpen(QzHWaveIn* handle, uint32_t deviceId, const QzWaveFormat* format, uint32_t flags)
{
    return Open(handle, true, deviceId, format, flags);
}

uint32_t QzWaveInStart(QzHWaveIn handle)
{
    if (handle == nullptr)
        return QZ_MMSYSERR_INVALHANDLE;
    handle->started = true;
    handle->backend->Start();
    return QZ_MMSYSERR_NOERROR;
}

uint32_t QzWaveInPrepareHeader(QzHWaveIn handle, QzWaveHeader* header)
{
    return Prepare(handle, header);
}

uint32_t QzWaveInAddBuffer(QzHWaveIn handle, QzWaveHeader* header)
{
    return Enqueue(handle, header);
}

uint32_t QzWaveInUnprepareHeader(QzHWaveIn handle, QzWaveHeader* header)
{
    return Unprepare(handle, header);
}

uint32_t QzWaveInReset(QzHWaveIn handle)
{
    if (handle == nullptr)
        return QZ_MMSYSERR_INVALHANDLE;
    handle->started = false;
    handle->backend->Stop();
    return Reset(handle);
}

uint32_t QzWaveInClose(QzHWaveIn handle)
{
    return Close(handle);
}

uint32_t QzWaveInPoll(QzHWaveIn handle)
{
    return Poll(handle);
}
