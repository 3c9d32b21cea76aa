#pragma once
// Voice on the end-to-end calls: the phone's sound devices as WAV files, one codec
// offered, test tones written as WAV files and found again in what each side recorded.
#include <cstdint>
#include <string>
#include <vector>

#include "tests/e2e/support/E2EPhoneProgram.h"

// The phone plays input as its microphone, records its speaker into output, offers only
// codec (a name of the codec list: "g711u", "g711a", "gsm", "iLBC", "Speex"), and
// answers at once once its face turns auto-answer on.
void E2EVoiceSettings(E2EPhoneSandbox& phone, const std::string& codec, const std::string& input,
                      const std::string& output);

// The line the events of a test phone face tell is in call; 0 while none is.
uint32_t E2EConnectedLine(const std::vector<std::string>& events);

// The most playout the phone's settings above allow: the speaker's ideal fill and the
// jitter buffer's hold, in ms.
uint32_t E2EVoicePlayoutMs();
// How long the phone may surely wait for audio without making any up: the speaker's
// starting fill above its panic level, in ms (the fill grows from there with gaps).
uint32_t E2EVoiceMarginMs();

// Writes seconds of a sine of frequency Hz at 8000 Hz, 16-bit mono; false on failure.
bool E2EWriteTone(const std::string& path, double frequency, double seconds);

// A recording: its first channel and its rate.
struct E2ERecording {
    std::vector<int16_t> samples;
    uint32_t rate = 0;
    uint32_t channels = 1;
};
bool E2EReadWav(const std::string& path, E2ERecording* out);

// A WAV file still being written, read from its header's rate and channels and its
// 16-bit samples so far (after a 44-byte header): the first channel, from second from on.
E2ERecording E2EReadGrowingWav(const std::string& path, double from = 0);

// Frames a WAV file that is still being written holds now, from its size (a 44-byte
// header, 16-bit samples); 0 while it does not exist.
uint64_t E2EWavFramesNow(const std::string& path, uint32_t channels = 1);

// Where a tone of frequency Hz is heard in 10 ms blocks of a recording.
struct E2EToneTrack {
    int64_t firstBlock = -1; // the first block with the tone; -1: never
    // The longest run of blocks without it between firstBlock (or the block at gapsFrom,
    // when later) and the block at endFrame; gapAtBlock is its last block.
    int64_t longestGapBlocks = 0;
    int64_t gapAtBlock = -1;
    int64_t blocksChecked = 0;
    int64_t toneBlocks = 0; // of those, the blocks with the tone
};
E2EToneTrack E2EFindTone(const E2ERecording& recording, double frequency, uint64_t endFrame,
                         uint64_t gapsFrom = 0);

// RTP packets of 20 ms in u-law (payload type 0) saying a tone of frequency Hz, in order
// under one SSRC from the sequence number and timestamp given; the first carries the
// marker bit when marked.
std::vector<std::string> E2EToneRtp(double frequency, int packets, uint32_t ssrc, uint16_t firstSequence,
                                    uint32_t firstTimestamp, bool markFirst);
