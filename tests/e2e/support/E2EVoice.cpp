/*
 * Helpers for the voice tests. They set the sandboxed phone to play from and record to WAV files
 * with a single codec, generate tone audio as a WAV file or as μ-law RTP packets, and analyse
 * recordings for where a tone starts and how long it drops out. A recording comes back as one
 * channel of 16-bit samples plus its rate, read either through libsndfile or, for a file still
 * being written, straight from the raw header and data. The timing constants shared by the
 * settings and the playout helpers keep the tests' expectations in line with what the phone is
 * told.
 */
#include "tests/e2e/support/E2EVoice.h"

#include "app/ZelLineState.h"
#include "media/ZelPlayoutFill.h"
#include "QzCodec/QzCodec.h"

#include <sndfile.h>
#include <sys/stat.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <numbers>

namespace
{

// The shipped defaults, set here so that the tests know them: the speaker is kept at most
// this full, with audio made up only below the panic level, and the jitter buffer holds a
// packet at most this long. Both start lower and grow only with the gaps they see.
constexpr uint32_t kIdealFillMs = 400;
constexpr uint32_t kPanicFillMs = 250;
constexpr uint32_t kJitterHoldMs = 80;

} // namespace

void E2EVoiceSettings(E2EPhoneSandbox& phone, const std::string& codec, const std::string& input,
                      const std::string& output)
{
    phone.SetString("audio_devices:Input", ("wav:" + input).c_str());
    phone.SetString("audio_devices:Output", ("wav:" + output).c_str());
    // One codec offered: the others of the built-in list are turned off, as a user would.
    for (const char* name : {"g711u", "g711a", "gsm", "iLBC", "Speex"})
        phone.SetDword((std::string(name) + ":Enabled").c_str(), codec == name ? 1 : 0);
    // The same constants that E2EVoicePlayoutMs and E2EVoiceMarginMs compute with.
    phone.SetDword("settings:PlayIdealBufferSamplesFill", kIdealFillMs);
    phone.SetDword("settings:PlayPanicFillWhenBufferSamplesBelow", kPanicFillMs);
    phone.SetDword("settings:HoldInJitterBufferInMilliseconds", kJitterHoldMs);
    // Calls go straight to the address dialled: there is no proxy.
    phone.SetDword("general:DirectDialIP", 1);
    phone.SetDword("settings:MillisecondsUntilAutoAnswer", 0);
    phone.SetDword("audio_tuning_wizard:ShownAudioTuningWizardOnce", 1);
}

uint32_t E2EConnectedLine(const std::vector<std::string>& events)
{
    for (const std::string& event : events) {
        unsigned line = 0, account = 0, state = 0;
        // Parses lines in the form NotifyLineState records and returns the first line whose state
        // reached LineConnected; other events are skipped, and 0 is returned when none matched.
        if (std::sscanf(event.c_str(), "NotifyLineState %u %u %u", &line, &account, &state) == 3 &&
            state == LineConnected)
            return line;
    }
    return 0;
}

uint32_t E2EVoicePlayoutMs()
{
    // With the constants above: 400 + 80 = 480 ms.
    return kIdealFillMs + kJitterHoldMs;
}

uint32_t E2EVoiceMarginMs()
{
    // The fill starts at its least, with the least margin above the panic level.
    return std::min(kIdealFillMs, ZelPlayoutFill::kStartMs) -
           std::min(kPanicFillMs, ZelPlayoutFill::kLeastPanicMs);
}

bool E2EWriteTone(const std::string& path, double frequency, double seconds)
{
    SF_INFO info{};
    info.samplerate = 8000;
    info.channels = 1;
    info.format = SF_FORMAT_WAV | SF_FORMAT_PCM_16;
    // 8 kHz mono 16-bit PCM, the same rate E2EToneRtp assumes.
    SNDFILE* file = sf_open(path.c_str(), SFM_WRITE, &info);
    if (file == nullptr)
        return false;
    // The frame count truncates toward zero, so 1.5 s gives 12000; an amplitude of 8000 stays well
    // inside the 16-bit range.
    const auto frames = static_cast<size_t>(seconds * 8000);
    std::vector<int16_t> samples(frames);
    for (size_t i = 0; i < frames; ++i)
        samples[i] = static_cast<int16_t>(8000 * std::sin(2 * std::numbers::pi * frequency * i / 8000));
    const bool ok = sf_write_short(file, samples.data(), static_cast<sf_count_t>(frames)) ==
                    static_cast<sf_count_t>(frames);
    // True only if every frame was written and the file closed without error.
    return sf_close(file) == 0 && ok;
}

bool E2EReadWav(const std::string& path, E2ERecording* out)
{
    SF_INFO info{};
    SNDFILE* file = sf_open(path.c_str(), SFM_READ, &info);
    if (file == nullptr)
        return false;
    // Interleaved frames are read in one go; only the first channel of each frame is kept, at
    // index i * channels.
    std::vector<int16_t> all(static_cast<size_t>(info.frames) * info.channels);
    const sf_count_t read = sf_readf_short(file, all.data(), info.frames);
    sf_close(file);
    out->rate = static_cast<uint32_t>(info.samplerate);
    out->channels = static_cast<uint32_t>(info.channels);
    out->samples.clear();
    for (sf_count_t i = 0; i < read; ++i)
        out->samples.push_back(all[static_cast<size_t>(i) * info.channels]);
    // A short read still returns true, with only the frames that came back.
    return true;
}

uint64_t E2EWavFramesNow(const std::string& path, uint32_t channels)
{
    struct stat status {
    };
    // Frames are counted from the file size, assuming a 44-byte header and 16-bit samples, so this
    // works while the writer has not yet updated the header. For example, 16044 bytes of mono give
    // 8000 frames; a smaller file or a failed stat gives 0.
    if (stat(path.c_str(), &status) != 0 || status.st_size < 44)
        return 0;
    return static_cast<uint64_t>(status.st_size - 44) / (2 * channels);
}

E2EToneTrack E2EFindTone(const E2ERecording& recording, double frequency, uint64_t endFrame,
                         uint64_t gapsFrom)
{
    E2EToneTrack track;
    // Blocks are 10 ms long, which is 80 samples at 8 kHz; a rate below 100 returns an empty
    // track.
    const size_t block = recording.rate / 100;
    if (block == 0)
        return track;
    // Only whole blocks that end before endFrame are examined.
    const size_t blocks = std::min<size_t>(recording.samples.size(), endFrame) / block;
    // Goertzel at the tone's frequency against the block's whole energy: a clean tone
    // gives about 1, noise, silence and other tones little.
    const double w = 2 * std::numbers::pi * frequency / recording.rate;
    const double coefficient = 2 * std::cos(w);
    int64_t gap = 0;
    for (size_t b = 0; b < blocks; ++b) {
        double s1 = 0, s2 = 0, energy = 0;
        for (size_t i = 0; i < block; ++i) {
            const double x = recording.samples[b * block + i];
            const double s = x + coefficient * s1 - s2;
            s2 = s1;
            s1 = s;
            energy += x * x;
        }
        const double power = s1 * s1 + s2 * s2 - coefficient * s1 * s2;
        const double rms = std::sqrt(energy / block);
        // power is the squared Goertzel magnitude. For a sine of amplitude A over N samples it is
        // about (A·N/2)², so 2·power/N is about A²·N/2, which is the block's energy. A block
        // counts as tone when that ratio exceeds one half and its RMS exceeds 300, which also
        // rules out near-silence.
        const bool tone = rms > 300 && 2 * power / block > 0.5 * energy;
        // Blocks up to and including the first tone block are not counted; counting starts after
        // it.
        if (track.firstBlock < 0) {
            if (tone)
                track.firstBlock = static_cast<int64_t>(b);
            continue;
        }
        ++track.blocksChecked;
        track.toneBlocks += tone ? 1 : 0;
        // A gap is a run of non-tone blocks, and blocks starting before frame gapsFrom never
        // extend one. For example, five such blocks at 8 kHz make 50 ms.
        gap = tone || b * block < gapsFrom ? 0 : gap + 1;
        if (gap > track.longestGapBlocks) {
            // gapAtBlock is the block at which the longest run reached its length, which is that
            // run's last block so far.
            track.longestGapBlocks = gap;
            track.gapAtBlock = static_cast<int64_t>(b);
        }
    }
    return track;
}

std::vector<std::string> E2EToneRtp(double frequency, int packets, uint32_t ssrc, uint16_t firstSequence,
                                    uint32_t firstTimestamp, bool markFirst)
{
    std::vector<std::string> out;
    for (int p = 0; p < packets; ++p) {
        int16_t samples[160];
        for (int i = 0; i < 160; ++i)
            samples[i] = static_cast<int16_t>(
                12000 * std::sin(2 * std::numbers::pi * frequency * (p * 160 + i) / 8000.0));
        uint8_t payload[160];
        QzLinearToULaw(samples, payload, 160);
        // The sequence wraps at 65536, and the timestamp advances by 160 samples per packet, which
        // is 20 ms at 8 kHz.
        const uint16_t sequence = static_cast<uint16_t>(firstSequence + p);
        const uint32_t timestamp = firstTimestamp + static_cast<uint32_t>(p) * 160;
        // A 12-byte RTP header: 0x80 is version 2 with no padding, extension or CSRC; the second
        // byte holds the marker bit and payload type 0 (PCMU). All fields are big-endian.
        std::string packet = {char(0x80),
                              char(markFirst && p == 0 ? 0x80 : 0x00),
                              char(sequence >> 8),
                              char(sequence & 0xFF),
                              char(timestamp >> 24),
                              char(timestamp >> 16),
                              char(timestamp >> 8),
                              char(timestamp & 0xFF),
                              char(ssrc >> 24),
                              char(ssrc >> 16),
                              char(ssrc >> 8),
                              char(ssrc & 0xFF)};
        packet.append(reinterpret_cast<const char*>(payload), sizeof(payload));
        out.push_back(packet);
    }
    return out;
}

E2ERecording E2EReadGrowingWav(const std::string& path, double from)
{
    E2ERecording recording;
    std::ifstream in(path, std::ios::binary);
    std::vector<unsigned char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (bytes.size() < 44)
        return recording;
    // Channels and rate come from the canonical header's little-endian fields; the data-size
    // fields are ignored, since a file still being written may not have them filled in yet.
    const uint32_t channels = bytes[22] | (bytes[23] << 8);
    recording.rate = bytes[24] | (bytes[25] << 8) | (bytes[26] << 16) | (bytes[27] << 24);
    if (channels == 0 || recording.rate == 0)
        return recording;
    const size_t frame = 2 * channels;
    // Reading starts from seconds into the data. For example, from 2.0 at 8000 Hz mono starts at
    // byte 44 + 16000 * 2 = 32044. A trailing partial frame is left out, and only the first
    // channel of each frame is kept.
    for (size_t at = 44 + static_cast<size_t>(from * recording.rate) * frame; at + frame <= bytes.size();
         at += frame)
        recording.samples.push_back(static_cast<int16_t>(bytes[at] | (bytes[at + 1] << 8)));
    return recording;
}
