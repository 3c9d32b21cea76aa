/*
 * Exercises the platform wave audio layer: per-direction device tables, the null device's pacing
 * against a test-driven clock, header prepare and queue rules, WAV file devices checked against
 * sox, ALSA's null PCM, refusal of ALSA names that define their own PCMs, and capture of ALSA's
 * own error lines. Device ids index the list last given to QzWaveSetDevices, so each test sets its
 * list before opening anything. In the fixture tests, polls see time move only through
 * QzPlatformClockAdvance. The ALSA tests run on real time and poll with short sleeps.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <chrono>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include <unistd.h>

#include "platform/audio/QzPlatformAlsaLog.h"
#include "platform/audio/QzPlatformAudio.h"
#include "platform/time/QzPlatformTime.h"
#include "tests/support/QzCommandOutput.h"

namespace
{

// One 20 ms buffer of 8 kHz mono samples.
struct Buffer {
    // 160 samples of two bytes fill the 320-byte bufferLength: 20 ms at 8 kHz, but only 10 ms at
    // 16 kHz.
    std::vector<int16_t> samples = std::vector<int16_t>(160);
    QzWaveHeader header;
    Buffer()
    {
        // The header points into the vector's storage, which is never resized, so recorded data
        // lands in samples and written data is read from it.
        header.data = reinterpret_cast<char*>(samples.data());
        header.bufferLength = 320;
    }
    // The device sets QZ_WHDR_DONE when it finishes a buffer or hands it back on reset.
    bool Done() const { return (header.flags & QZ_WHDR_DONE) != 0; }
};

// Only the rate is set, with two bytes per second per sample; the other fields keep their
// defaults, which these tests open as mono 16-bit PCM.
QzWaveFormat Format(uint32_t rate)
{
    QzWaveFormat f;
    f.samplesPerSec = rate;
    f.avgBytesPerSec = rate * 2;
    return f;
}

// The process id keeps test runs that share a temp directory from using the same files.
std::string TempPath(const char* name)
{
    return std::string(testing::TempDir()) + "/" + std::to_string(getpid()) + "_" + name;
}

bool HaveSox()
{
    // command -v exits with zero only when sox is on the PATH; its output is discarded.
    return std::system("command -v sox >/dev/null 2>&1") == 0;
}

class WaveDevices : public testing::Test
{
  protected:
    void SetUp() override { QzPlatformClockDrive(5000); }
    void TearDown() override { QzPlatformClockRelease(); }
};

} // namespace

TEST_F(WaveDevices, TableNamesDefaultAndRefusesUnknownIds)
{
    // Two output entries and an empty input table.
    QzWaveSetDevices(QzWaveDirection::Output, {"null", "wav:/tmp/x/out.wav"});
    QzWaveSetDevices(QzWaveDirection::Input, {});
    EXPECT_EQ(QzWaveOutGetNumDevs(), 2u);
    EXPECT_EQ(QzWaveInGetNumDevs(), 0u);
    // The mapper id resolves to entry 0.
    EXPECT_EQ(QzWaveOutGetName(0), "Silence (null device)");
    EXPECT_EQ(QzWaveOutGetName(QZ_WAVE_MAPPER), "Silence (null device)");
    // A WAV device is named by the file's base name, not its full path.
    EXPECT_EQ(QzWaveOutGetName(1), "WAV file out.wav");
    // An id past the end of the table has an empty name.
    EXPECT_EQ(QzWaveOutGetName(2), "");

    QzWaveFormat f = Format(8000);
    QzHWaveOut out = nullptr;
    // Id 2 is one past the two entries; QZ_WAVE_NO_DEVICE is refused too, and with no input
    // entries even the mapper is.
    EXPECT_EQ(QzWaveOutOpen(&out, 2, &f, 0), QZ_MMSYSERR_BADDEVICEID);
    EXPECT_EQ(QzWaveOutOpen(&out, QZ_WAVE_NO_DEVICE, &f, 0), QZ_MMSYSERR_BADDEVICEID);
    QzHWaveIn in = nullptr;
    EXPECT_EQ(QzWaveInOpen(&in, QZ_WAVE_MAPPER, &f, 0), QZ_MMSYSERR_BADDEVICEID);

    // Only mono 16-bit PCM is spoken.
    QzWaveFormat stereo = f;
    stereo.channels = 2;
    EXPECT_EQ(QzWaveOutOpen(&out, 0, &stereo, 0), QZ_WAVERR_BADFORMAT);
    // A format query with a null handle only checks the format and opens nothing.
    EXPECT_EQ(QzWaveOutOpen(nullptr, 0, &f, QZ_WAVE_FORMAT_QUERY), QZ_MMSYSERR_NOERROR);
}

// The null device plays at the pace of the clock: a buffer is done when its 20 ms have
// passed, and time spent with nothing queued is not owed afterwards.
TEST_F(WaveDevices, NullOutputFinishesBuffersAtThePaceOfTheClock)
{
    QzWaveSetDevices(QzWaveDirection::Output, {"null"});
    QzWaveFormat f = Format(8000);
    QzHWaveOut out = nullptr;
    ASSERT_EQ(QzWaveOutOpen(&out, QZ_WAVE_MAPPER, &f, 0), QZ_MMSYSERR_NOERROR);
    // All three buffers are queued before any time passes, so they finish one after another.
    Buffer b[3];
    for (Buffer& x : b) {
        ASSERT_EQ(QzWaveOutPrepareHeader(out, &x.header), QZ_MMSYSERR_NOERROR);
        ASSERT_EQ(QzWaveOutWrite(out, &x.header), QZ_MMSYSERR_NOERROR);
    }
    EXPECT_EQ(QzWaveOutPoll(out), QZ_MMSYSERR_NOERROR);
    EXPECT_FALSE(b[0].Done());
    // 19 ms is one short of the first buffer's 20 ms.
    QzPlatformClockAdvance(19);
    QzWaveOutPoll(out);
    EXPECT_FALSE(b[0].Done());
    QzPlatformClockAdvance(1);
    QzWaveOutPoll(out);
    EXPECT_TRUE(b[0].Done());
    EXPECT_FALSE(b[1].Done());
    // A queued buffer cannot be unprepared until it is done.
    EXPECT_EQ(QzWaveOutUnprepareHeader(out, &b[1].header), QZ_WAVERR_STILLPLAYING);

    // Paused, nothing moves.
    QzWaveOutPause(out);
    QzPlatformClockAdvance(100);
    QzWaveOutPoll(out);
    EXPECT_FALSE(b[1].Done());
    QzWaveOutRestart(out);
    // 40 ms covers b[1] and b[2] at 20 ms each; the 100 ms spent paused counted for nothing.
    QzPlatformClockAdvance(40);
    QzWaveOutPoll(out);
    EXPECT_TRUE(b[1].Done());
    EXPECT_TRUE(b[2].Done());

    // Half a second of underrun, then one buffer: it takes its own 20 ms.
    QzPlatformClockAdvance(500);
    QzWaveOutPoll(out);
    Buffer late;
    QzWaveOutPrepareHeader(out, &late.header);
    QzWaveOutWrite(out, &late.header);
    QzWaveOutPoll(out);
    EXPECT_FALSE(late.Done());
    // Closing is refused while a buffer is still queued.
    EXPECT_EQ(QzWaveOutClose(out), QZ_WAVERR_STILLPLAYING);
    QzPlatformClockAdvance(20);
    QzWaveOutPoll(out);
    EXPECT_TRUE(late.Done());

    for (Buffer* x : {&b[0], &b[1], &b[2], &late})
        EXPECT_EQ(QzWaveOutUnprepareHeader(out, &x->header), QZ_MMSYSERR_NOERROR);
    EXPECT_EQ(QzWaveOutClose(out), QZ_MMSYSERR_NOERROR);
}

TEST_F(WaveDevices, HeaderRulesAndResetReturnsEveryBuffer)
{
    QzWaveSetDevices(QzWaveDirection::Input, {"null"});
    QzWaveFormat f = Format(16000);
    QzHWaveIn in = nullptr;
    ASSERT_EQ(QzWaveInOpen(&in, 0, &f, 0), QZ_MMSYSERR_NOERROR);
    Buffer a, b;
    // Adding an unprepared header fails; adding one that is already queued fails with
    // STILLPLAYING.
    EXPECT_EQ(QzWaveInAddBuffer(in, &a.header), QZ_WAVERR_UNPREPARED);
    QzWaveInPrepareHeader(in, &a.header);
    QzWaveInPrepareHeader(in, &b.header);
    EXPECT_EQ(QzWaveInAddBuffer(in, &a.header), QZ_MMSYSERR_NOERROR);
    EXPECT_EQ(QzWaveInAddBuffer(in, &a.header), QZ_WAVERR_STILLPLAYING);
    EXPECT_EQ(QzWaveInAddBuffer(in, &b.header), QZ_MMSYSERR_NOERROR);

    // Not started: time passes, nothing is recorded.
    QzPlatformClockAdvance(100);
    QzWaveInPoll(in);
    EXPECT_FALSE(a.Done());
    QzWaveInStart(in);
    // At 16 kHz the 160 samples take 10 ms, so a fills exactly: 320 bytes.
    QzPlatformClockAdvance(10); // 160 samples at 16 kHz
    QzWaveInPoll(in);
    EXPECT_TRUE(a.Done());
    EXPECT_EQ(a.header.bytesRecorded, 320u);
    EXPECT_FALSE(b.Done());

    // Reset returns the unfilled buffer as done with zero bytes recorded, so it can be unprepared
    // at once.
    EXPECT_EQ(QzWaveInReset(in), QZ_MMSYSERR_NOERROR);
    EXPECT_TRUE(b.Done());
    EXPECT_EQ(b.header.bytesRecorded, 0u);
    EXPECT_EQ(QzWaveInUnprepareHeader(in, &b.header), QZ_MMSYSERR_NOERROR);
    EXPECT_EQ(QzWaveInClose(in), QZ_MMSYSERR_NOERROR);
    EXPECT_EQ(QzWaveInPoll(nullptr), QZ_MMSYSERR_INVALHANDLE);
}

// sox makes the input file and judges the output file.
TEST_F(WaveDevices, WavFilesAreReadAndWrittenSampleForSample)
{
    if (!HaveSox())
        GTEST_SKIP() << "sox is not installed";
    const std::string in = TempPath("tone.wav"), raw = TempPath("tone.raw"), out = TempPath("out.wav");
    // 0.1 s at 8 kHz is 800 samples, which is 1600 raw bytes.
    ASSERT_EQ(
        std::system(("sox -n -r 8000 -c 1 -b 16 -e signed " + in + " synth 0.1 sine 1000 vol 0.5").c_str()),
        0);
    // The raw copy has no header, so its bytes compare directly with the captured samples.
    ASSERT_EQ(std::system(("sox " + in + " -t raw " + raw).c_str()), 0);
    std::ifstream rawFile(raw, std::ios::binary);
    std::vector<char> bytes((std::istreambuf_iterator<char>(rawFile)), std::istreambuf_iterator<char>());
    ASSERT_EQ(bytes.size(), 1600u);

    QzWaveSetDevices(QzWaveDirection::Input, {"wav:" + in});
    QzWaveSetDevices(QzWaveDirection::Output, {"wav:" + out});
    QzWaveFormat f8 = Format(8000), f16 = Format(16000);
    // An input file takes only its own rate, so the caller resamples.
    EXPECT_EQ(QzWaveInOpen(nullptr, 0, &f16, QZ_WAVE_FORMAT_QUERY), QZ_WAVERR_BADFORMAT);
    EXPECT_EQ(QzWaveInOpen(nullptr, 0, &f8, QZ_WAVE_FORMAT_QUERY), QZ_MMSYSERR_NOERROR);

    QzHWaveIn wi = nullptr;
    QzHWaveOut wo = nullptr;
    ASSERT_EQ(QzWaveInOpen(&wi, 0, &f8, 0), QZ_MMSYSERR_NOERROR);
    ASSERT_EQ(QzWaveOutOpen(&wo, 0, &f8, 0), QZ_MMSYSERR_NOERROR);
    QzWaveInStart(wi);
    std::vector<int16_t> captured;
    Buffer buf;
    // One buffer is prepared on both devices and passed back and forth, so what is recorded goes
    // out unchanged.
    QzWaveInPrepareHeader(wi, &buf.header);
    QzWaveOutPrepareHeader(wo, &buf.header);
    // Six frames: five from the file, then silence past its end; each goes out again.
    for (int frame = 0; frame < 6; ++frame) {
        QzWaveInAddBuffer(wi, &buf.header);
        QzPlatformClockAdvance(20);
        QzWaveInPoll(wi);
        ASSERT_TRUE(buf.Done());
        captured.insert(captured.end(), buf.samples.begin(), buf.samples.end());
        QzWaveOutWrite(wo, &buf.header);
        QzWaveOutPoll(wo);
        // The write completes only after its own 20 ms.
        QzPlatformClockAdvance(20);
        QzWaveOutPoll(wo);
        ASSERT_TRUE(buf.Done());
    }
    ASSERT_EQ(captured.size(), 960u);
    EXPECT_EQ(std::memcmp(captured.data(), bytes.data(), 1600), 0);
    for (size_t i = 800; i < 960; ++i)
        ASSERT_EQ(captured[i], 0);
    QzWaveInClose(wi);
    QzWaveOutClose(wo);

    // The output file has the input rate and every one of the 960 samples written.
    EXPECT_EQ(QzCommandOutput("soxi -r " + out), "8000\n");
    EXPECT_EQ(QzCommandOutput("soxi -s " + out), "960\n");
    // The written file holds the tone, then silence: sox compares it with the input.
    std::string diff = QzCommandOutput("sox -m -v 1 " + in + " -v -1 " + out +
                                       " -n trim 0 0.1 stat 2>&1 | grep 'Maximum amplitude'");
    EXPECT_NE(diff.find("0.000000"), std::string::npos) << diff;
    std::remove(in.c_str());
    std::remove(raw.c_str());
    std::remove(out.c_str());
}

// ALSA's own null PCM stands in for a sound card on machines without one.
TEST(WaveDevicesAlsa, NullPcmPlaysAndRecords)
{
    // Entry 1 names a PCM that does not exist, so querying it yields NODRIVER.
    QzWaveSetDevices(QzWaveDirection::Output, {"alsa:null", "alsa:no-such-pcm"});
    QzWaveSetDevices(QzWaveDirection::Input, {"alsa:null"});
    QzWaveFormat f = Format(8000);
    QzHWaveOut out = nullptr;
    // NODRIVER on entry 0 means this ALSA has no null PCM, so the test skips.
    uint32_t r = QzWaveOutOpen(&out, 0, &f, 0);
    if (r == QZ_MMSYSERR_NODRIVER)
        GTEST_SKIP() << "ALSA has no null PCM here";
    ASSERT_EQ(r, QZ_MMSYSERR_NOERROR);
    EXPECT_EQ(QzWaveOutOpen(nullptr, 1, &f, QZ_WAVE_FORMAT_QUERY), QZ_MMSYSERR_NODRIVER);
    // An ALSA device is named after its PCM name without the prefix.
    EXPECT_EQ(QzWaveOutGetName(0), "ALSA null");

    Buffer b;
    // A nonzero sine, so the written buffer is not silence.
    for (int i = 0; i < 160; ++i)
        b.samples[i] = static_cast<int16_t>(1000 * std::sin(i * 0.3));
    QzWaveOutPrepareHeader(out, &b.header);
    QzWaveOutWrite(out, &b.header);
    // Up to 200 polls 10 ms apart, about two seconds, for real time to finish the buffer.
    for (int i = 0; i < 200 && !b.Done(); ++i) {
        QzWaveOutPoll(out);
        if (!b.Done())
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_TRUE(b.Done());
    QzWaveOutUnprepareHeader(out, &b.header);
    EXPECT_EQ(QzWaveOutClose(out), QZ_MMSYSERR_NOERROR);

    QzHWaveIn in = nullptr;
    ASSERT_EQ(QzWaveInOpen(&in, 0, &f, 0), QZ_MMSYSERR_NOERROR);
    Buffer c;
    QzWaveInPrepareHeader(in, &c.header);
    QzWaveInAddBuffer(in, &c.header);
    QzWaveInStart(in);
    for (int i = 0; i < 200 && !c.Done(); ++i) {
        QzWaveInPoll(in);
        if (!c.Done())
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_TRUE(c.Done());
    // The null PCM's capture still fills the whole 320 bytes.
    EXPECT_EQ(c.header.bytesRecorded, 320u);
    QzWaveInReset(in);
    QzWaveInUnprepareHeader(in, &c.header);
    EXPECT_EQ(QzWaveInClose(in), QZ_MMSYSERR_NOERROR);
}

// A device name that reaches ALSA can define a PCM of its own: the "file" type writes any
// file or feeds a command, and so does "tee". Only plain PCM names are opened, so none of
// these leaves a trace, while plain names still reach ALSA.
TEST(WaveDevicesAlsa, NamesThatWriteFilesOrRunCommandsAreRefused)
{
    const std::string dir = TempPath("alsa_names");
    // A fresh directory, so any trace found can only come from this test.
    ASSERT_EQ(std::system(("rm -rf " + dir + " && mkdir -p " + dir).c_str()), 0);
    struct Case {
        std::string name;
        std::string trace; // what the name would create
    };
    // Each name, if ALSA parsed it, would leave its trace: a file PCM piping to a command, a file
    // PCM writing, tee, an inline definition, and one nested as a plug slave.
    const Case cases[] = {
        {"alsa:file:'|touch " + dir + "/ran',raw", dir + "/ran"},
        {"alsa:file:'" + dir + "/written',raw", dir + "/written"},
        {"alsa:tee:null,'" + dir + "/teed',raw", dir + "/teed"},
        {"alsa:{type file slave.pcm null file '" + dir + "/defined'}", dir + "/defined"},
        {"alsa:plug:{slave.pcm {type file slave.pcm null file '" + dir + "/nested'}}", dir + "/nested"},
    };
    QzWaveFormat f = Format(8000);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        QzWaveSetDevices(QzWaveDirection::Output, {c.name});
        QzHWaveOut out = nullptr;
        const uint32_t r = QzWaveOutOpen(&out, 0, &f, 0);
        // A name opened by mistake is closed so the later cases still run.
        if (r == QZ_MMSYSERR_NOERROR)
            QzWaveOutClose(out);
        EXPECT_EQ(r, QZ_MMSYSERR_BADDEVICEID);
        // The trace file's absence shows ALSA neither wrote nor ran anything.
        EXPECT_NE(access(c.trace.c_str(), F_OK), 0);
    }
    // Plain names with arguments still go to ALSA (which knows no such card here).
    for (const char* name : {"alsa:hw:CARD=NoSuchCard,DEV=0", "alsa:plughw:97,0"}) {
        QzWaveSetDevices(QzWaveDirection::Output, {name});
        EXPECT_NE(QzWaveOutOpen(nullptr, 0, &f, QZ_WAVE_FORMAT_QUERY), QZ_MMSYSERR_BADDEVICEID) << name;
    }
    // An empty table leaves no ALSA name for later tests.
    QzWaveSetDevices(QzWaveDirection::Output, {});
    std::system(("rm -rf " + dir).c_str());
}

// ALSA's own error lines reach the trace through its error handler, never standard error;
// a flood of them is kept to a bounded number and counted.
TEST(WaveDevicesAlsa, AlsasOwnErrorLinesAreKeptForTheTraceNotWrittenToStandardError)
{
    // Drains lines left by earlier tests so only this query's lines are seen.
    QzAudioTakeLibraryMessages();
    QzWaveFormat f = Format(8000);
    testing::internal::CaptureStderr();
    QzWaveSetDevices(QzWaveDirection::Output, {"alsa:wembrelnosuchpcm"});
    EXPECT_NE(QzWaveOutOpen(nullptr, 0, &f, QZ_WAVE_FORMAT_QUERY), QZ_MMSYSERR_NOERROR);
    const std::string written = testing::internal::GetCapturedStderr();
    EXPECT_EQ(written, "");
    std::vector<std::string> lines = QzAudioTakeLibraryMessages();
    bool named = false;
    for (const std::string& line : lines) {
        // Every kept line starts with the "ALSA lib " prefix.
        EXPECT_EQ(line.rfind("ALSA lib ", 0), 0u) << line;
        named = named || line.find("wembrelnosuchpcm") != std::string::npos;
    }
    EXPECT_TRUE(named) << (lines.empty() ? "(none)" : lines.front());
    // Taking the lines empties the store.
    EXPECT_TRUE(QzAudioTakeLibraryMessages().empty()) << "taken once";

    // At least a line each.
    for (size_t i = 0; i < kQzAlsaKeptLines + 5; ++i)
        QzWaveOutOpen(nullptr, 0, &f, QZ_WAVE_FORMAT_QUERY);
    lines = QzAudioTakeLibraryMessages();
    ASSERT_EQ(lines.size(), kQzAlsaKeptLines + 1);
    EXPECT_NE(lines.back().find("more lines"), std::string::npos) << lines.back();
    QzWaveSetDevices(QzWaveDirection::Output, {});
}
