#pragma once
// Wave devices: 16-bit PCM capture and playback through queued buffers that the
// caller polls, never called back. Three kinds of device stand behind one numbering:
// ALSA PCMs (which also reach PulseAudio and PipeWire through their plug-ins), a WAV
// file (input reads one, output writes one) and a silent null device. The file and
// null devices move at the pace of the tick clock, so with a driven clock a test
// decides exactly which buffers are done.
//
// Nothing here runs on a thread of its own: QzWaveOutPoll and QzWaveInPoll move the
// data and set QZ_WHDR_DONE, and the owner calls them on its own thread (the audio
// manager does, at every 20 ms tick) before it looks at its buffers.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

// Device ids: 0..n-1 index the devices of one direction; these two are the
// configured meanings the settings keep in 32 bits.
constexpr uint32_t QZ_WAVE_MAPPER = 0xFFFFFFFFu;    // the default device
constexpr uint32_t QZ_WAVE_NO_DEVICE = 0xFFFFFFFEu; // "no ring device"

// Results, with the numbers the settings and status tables rely on.
constexpr uint32_t QZ_MMSYSERR_NOERROR = 0;
constexpr uint32_t QZ_MMSYSERR_ERROR = 1;
constexpr uint32_t QZ_MMSYSERR_BADDEVICEID = 2;
constexpr uint32_t QZ_MMSYSERR_ALLOCATED = 4;
constexpr uint32_t QZ_MMSYSERR_INVALHANDLE = 5;
constexpr uint32_t QZ_MMSYSERR_NODRIVER = 6;
constexpr uint32_t QZ_MMSYSERR_NOMEM = 7;
constexpr uint32_t QZ_MMSYSERR_INVALPARAM = 11;
constexpr uint32_t QZ_WAVERR_BADFORMAT = 32;
constexpr uint32_t QZ_WAVERR_STILLPLAYING = 33;
constexpr uint32_t QZ_WAVERR_UNPREPARED = 34;

constexpr uint16_t QZ_WAVE_FORMAT_PCM = 1;
constexpr uint32_t QZ_WAVE_FORMAT_QUERY = 0x0001; // open flag: only ask whether the format is taken

constexpr uint32_t QZ_WHDR_DONE = 0x00000001;
constexpr uint32_t QZ_WHDR_PREPARED = 0x00000002;
constexpr uint32_t QZ_WHDR_INQUEUE = 0x00000010;

struct QzWaveFormat {
    uint16_t formatTag = QZ_WAVE_FORMAT_PCM;
    uint16_t channels = 1;
    uint32_t samplesPerSec = 8000;
    uint32_t avgBytesPerSec = 16000;
    uint16_t blockAlign = 2;
    uint16_t bitsPerSample = 16;
    uint16_t cbSize = 0;
};

// One buffer. The caller owns it and its data; between write (or add) and done the
// device owns the bytes.
struct QzWaveHeader {
    char* data = nullptr;
    uint32_t bufferLength = 0;  // bytes
    uint32_t bytesRecorded = 0; // input: bytes filled when done
    uintptr_t user = 0;
    uint32_t flags = 0;
    uint32_t devicePos = 0; // bytes the device has moved so far (not for the caller)
};

struct QzWaveDevice;
using QzHWaveOut = QzWaveDevice*;
using QzHWaveIn = QzWaveDevice*;

// The device table. Names are "alsa:PCM" (an ALSA PCM name such as "default",
// "null" or "hw:1"), "null", "wav:PATH". Without a configured table the outputs and
// inputs are ALSA's "default" PCM when it opens, then "null".
enum class QzWaveDirection { Output, Input };
void QzWaveSetDevices(QzWaveDirection direction, const std::vector<std::string>& names);
std::vector<std::string> QzWaveGetDevices(QzWaveDirection direction);
// The system's device that the table without configuration tried and left out, with
// ALSA's reason ("ALSA PCM \"default\" (No such file or directory)"); empty when it opened,
// or the table was configured.
std::string QzWaveDefaultDeviceProblem(QzWaveDirection direction);
// The first such problem of either direction, once per process: the first caller says it.
bool QzWaveTakeDefaultDeviceProblem(std::string* problem);

uint32_t QzWaveOutGetNumDevs();
uint32_t QzWaveInGetNumDevs();
// The product name shown to the user; empty for an id out of range.
std::string QzWaveOutGetName(uint32_t deviceId);
std::string QzWaveInGetName(uint32_t deviceId);

uint32_t QzWaveOutOpen(QzHWaveOut* handle, uint32_t deviceId, const QzWaveFormat* format, uint32_t flags);
uint32_t QzWaveOutPause(QzHWaveOut handle);
uint32_t QzWaveOutRestart(QzHWaveOut handle);
uint32_t QzWaveOutPrepareHeader(QzHWaveOut handle, QzWaveHeader* header);
uint32_t QzWaveOutWrite(QzHWaveOut handle, QzWaveHeader* header);
uint32_t QzWaveOutUnprepareHeader(QzHWaveOut handle, QzWaveHeader* header);
uint32_t QzWaveOutReset(QzHWaveOut handle); // every queued buffer is done at once
uint32_t QzWaveOutClose(QzHWaveOut handle); // refused while buffers are queued
// QZ_MMSYSERR_NODRIVER once the device is gone (unplugged, its file removed or replaced):
// it moves nothing more, and only closing it is left.
uint32_t QzWaveOutPoll(QzHWaveOut handle);

uint32_t QzWaveInOpen(QzHWaveIn* handle, uint32_t deviceId, const QzWaveFormat* format, uint32_t flags);
uint32_t QzWaveInStart(QzHWaveIn handle);
uint32_t QzWaveInPrepareHeader(QzHWaveIn handle, QzWaveHeader* header);
uint32_t QzWaveInAddBuffer(QzHWaveIn handle, QzWaveHeader* header);
uint32_t QzWaveInUnprepareHeader(QzHWaveIn handle, QzWaveHeader* header);
uint32_t QzWaveInReset(QzHWaveIn handle);
uint32_t QzWaveInClose(QzHWaveIn handle);
uint32_t QzWaveInPoll(QzHWaveIn handle); // as QzWaveOutPoll
