// The speaker gives the time back: a stall of the phone's threads (or of the network)
// makes the fill grow, and once the line's frames come evenly again the delay returns to
// its level before the stall within 3 s, by leaving out pauses and the quiet dips between
// syllables, never a frame of speech, and where the far end's sound never dips (a tone,
// music, steady noise) by time-scale steps; steady arrival never runs the speaker dry, and
// no step clicks.
//
// In the first tests every frame of the line is one constant value that names it and tells
// its kind (speech, a dip between syllables, silence), so the speaker's file shows which
// frames were heard, when, and what was left out or made up between them. The sounds of
// the later tests are real waves: there the fill is measured, and the speaker's file is
// searched for clicks.
#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <random>
#include <vector>

#include <cmath>

#include "tests/media/audio/AudioManagerFixture.h"

namespace
{

enum class Kind { Speech, Dip, Silence };

// Syllables of seven loud frames and a dip of three; with pauses, 1.2 s of them and then
// 0.4 s of near silence (short enough that the line's silence detection still passes it).
Kind Talk(size_t k)
{
    if (k % 80 >= 60)
        return Kind::Silence;
    return k % 10 < 7 ? Kind::Speech : Kind::Dip;
}

Kind TalkWithoutPauses(size_t k)
{
    return k % 10 < 7 ? Kind::Speech : Kind::Dip;
}

int16_t ValueOf(Kind kind, size_t k)
{
    switch (kind) {
    case Kind::Speech:
        return static_cast<int16_t>(6000 + k % 2000);
    case Kind::Dip:
        return static_cast<int16_t>(300 + k % 200);
    case Kind::Silence:
        break;
    }
    return static_cast<int16_t>(k % 50);
}

struct Stall {
    uint64_t atMs;
    uint64_t forMs;
    bool threads; // the phone's threads held (no tick, nothing handled); else only the network
};

struct Case {
    const char* name;
    Kind (*kind)(size_t);
    std::vector<Stall> stalls;
    uint32_t jitterMs; // each frame late by a random 0 to this, in order
};

// What the speaker's file shows of one run.
struct Heard {
    std::vector<int64_t> delayMs; // per frame, from its even sending time; -1 when left out
    size_t speechLeftOut = 0;
    size_t madeUpAfterMs = 0; // made-up frames between the line's frames, after the warm-up
    std::vector<uint64_t> madeUpAt;
};

class PlayoutRecoveryTest : public AudioManagerTest
{
  protected:
    static constexpr uint64_t kCallMs = 13000;
    static constexpr uint64_t kWarmUpMs = 2000;

    // Starts a call on line 1 and delivers frame(k), sent at k x 20 ms, as it reaches the
    // phone: late by a random 0 to jitterMs or a stall of the network, never before the one
    // ahead of it; a stall of the threads holds the clock still meanwhile. After each step
    // of the driven clock onStep(ms since the start) runs. Returns the start's time.
    uint64_t Drive(const std::function<AudioFrame(size_t)>& frame, size_t frames,
                   const std::vector<Stall>& stalls, uint32_t jitterMs,
                   const std::function<void(uint64_t)>& onStep)
    {
        SetInt("settings:UseConcealment", 0);
        SetInt("settings:PlayIdealBufferSamplesFill", 400);
        SetInt("settings:PlayPanicFillWhenBufferSamplesBelow", 250);
        SetInt("settings:PlayPanicShortenWhenAudioOkayFor", 15000);
        StartManager();
        CallOn(1, LineConnected);
        Tick(10);
        const uint64_t start = QzGetTickCount64();
        std::vector<uint64_t> arrival(frames);
        std::mt19937 random(59);
        std::uniform_int_distribution<uint32_t> late(0, jitterMs);
        for (size_t k = 0; k < frames; ++k) {
            uint64_t t = k * 20 + late(random);
            for (const Stall& s : stalls)
                if (!s.threads && t >= s.atMs && t < s.atMs + s.forMs)
                    t = s.atMs + s.forMs;
            arrival[k] = k == 0 ? t : std::max(t, arrival[k - 1]);
        }
        size_t next = 0;
        uint64_t t = 0;
        while (t < frames * 20 + 500) {
            uint64_t step = 1;
            for (const Stall& s : stalls)
                if (s.threads && s.atMs == t)
                    step = s.forMs; // nothing runs meanwhile; then the tick, then the frames
            QzPlatformClockAdvance(step);
            t += step;
            QzGetTimer()->Check();
            Pump();
            for (; next < frames && arrival[next] <= t; ++next)
                PlayFrame(1, frame(next));
            onStep(t);
        }
        am->Stop(1);
        StopManager();
        return start;
    }

    Heard Run(const Case& c)
    {
        const size_t frames = kCallMs / 20;
        // The device writes what it played when it is polled, and leaves out the time it ran
        // dry: each sample is placed by when the file grew past it.
        std::vector<std::pair<uint64_t, size_t>> growth; // (time, samples in the file)
        auto noteGrowth = [&](uint64_t) {
            std::error_code error;
            const auto bytes = std::filesystem::file_size(speakerWav, error);
            const size_t samples = error || bytes < 44 ? 0 : static_cast<size_t>((bytes - 44) / 2);
            if (growth.empty() || samples > growth.back().second)
                growth.emplace_back(QzGetTickCount64(), samples);
        };
        const uint64_t start = Drive([&](size_t k) { return Constant(ValueOf(c.kind(k), k)); }, frames,
                                     c.stalls, c.jitterMs, noteGrowth);
        // The speaker's file in frames (every write is one), each placed by the device's pace.
        std::vector<int16_t> out = Speaker();
        Heard h;
        h.delayMs.assign(frames, -1);
        size_t expected = 0;
        for (size_t at = 0; at + 160 <= out.size() && expected < frames; at += 160) {
            // A frame after one left out starts with a fade from it: each frame is known
            // by its last 120 samples.
            const size_t tail = at + 40;
            const bool constant =
                std::all_of(out.begin() + static_cast<long>(tail), out.begin() + static_cast<long>(at + 160),
                            [&](int16_t v) { return v == out[tail]; });
            size_t found = frames;
            for (size_t j = expected; constant && j < std::min(frames, expected + 30); ++j)
                if (ValueOf(c.kind(j), j) == out[tail]) {
                    found = j;
                    break;
                }
            auto grown =
                std::find_if(growth.begin(), growth.end(), [&](const auto& g) { return g.second > at; });
            if (grown == growth.end())
                break;
            const uint64_t playedAt = grown->first - (grown->second - 1 - at) / 8;
            if (found == frames) {
                if (expected != 0 && playedAt - start > kWarmUpMs) {
                    ++h.madeUpAfterMs;
                    h.madeUpAt.push_back(playedAt - start);
                }
                continue;
            }
            for (size_t j = expected; j < found; ++j)
                if (c.kind(j) == Kind::Speech)
                    ++h.speechLeftOut;
            h.delayMs[found] = static_cast<int64_t>(playedAt) - static_cast<int64_t>(start + found * 20);
            expected = found + 1;
        }
        EXPECT_GT(expected, frames - 10) << "the line's frames stopped being heard";
        return h;
    }

    // The median delay of the frames sent in [fromMs, toMs) that were heard.
    static int64_t MedianDelay(const Heard& h, uint64_t fromMs, uint64_t toMs)
    {
        std::vector<int64_t> d;
        for (size_t k = fromMs / 20; k < toMs / 20 && k < h.delayMs.size(); ++k)
            if (h.delayMs[k] >= 0)
                d.push_back(h.delayMs[k]);
        if (d.empty())
            return -1;
        std::nth_element(d.begin(), d.begin() + static_cast<long>(d.size() / 2), d.end());
        return d[d.size() / 2];
    }

    static int64_t LongestDelay(const Heard& h, uint64_t fromMs, uint64_t toMs)
    {
        int64_t most = -1;
        for (size_t k = fromMs / 20; k < toMs / 20 && k < h.delayMs.size(); ++k)
            most = std::max(most, h.delayMs[k]);
        return most;
    }
};

TEST_F(PlayoutRecoveryTest, TheDelayReturnsWithinThreeSecondsOfAStallWithoutCuttingSpeech)
{
    const Case cases[] = {
        {"steady", Talk, {}, 0},
        {"one 150 ms stall of the threads", Talk, {{4000, 150, true}}, 0},
        {"two stalls of the threads", Talk, {{3000, 150, true}, {8000, 160, true}}, 0},
        {"a 150 ms hold of the network", Talk, {{4000, 150, false}}, 0},
        {"steady jitter of 40 ms", Talk, {}, 40},
        {"speech without pauses, one stall", TalkWithoutPauses, {{4000, 150, true}}, 0},
        // A wait longer than the fill ever was, soon after the time was given back: the
        // time given back would not have carried it, so the calm spell stays as it was.
        {"a stall, then a longer hold of the network", Talk, {{4000, 150, true}, {6000, 300, false}}, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Heard h = Run(c);
        EXPECT_EQ(h.speechLeftOut, 0u) << "a frame of speech was left out";
        // The level before the first stall (or over the call's start), and after the last
        // stall's 3 s (or at the call's end).
        const uint64_t first = c.stalls.empty() ? 4000 : c.stalls.front().atMs;
        const uint64_t last = c.stalls.empty() ? 4000 : c.stalls.back().atMs + c.stalls.back().forMs;
        const int64_t before = MedianDelay(h, first - 1500, first);
        ASSERT_GE(before, 0);
        const int64_t after = LongestDelay(h, last + 3000, kCallMs - 500);
        EXPECT_LE(after, before + 20) << "before " << before << " ms";
        if (c.stalls.empty()) {
            EXPECT_EQ(h.madeUpAfterMs, 0u) << "the speaker ran dry under steady arrival, first at "
                                           << (h.madeUpAt.empty() ? 0 : h.madeUpAt.front()) << " ms";
        }
        std::remove(speakerWav.c_str());
    }
}

} // namespace

// A wait that comes back soon after the fill gave the time back shows the time was
// needed: the calm spell before the next give-back doubles, so a third such wait is
// carried without a hole.
TEST_F(PlayoutRecoveryTest, AStallThatRecursSoonAfterTheTimeWasGivenBackIsCarried)
{
    const Case c{
        "network holds 2 s apart", Talk, {{2000, 150, false}, {4500, 150, false}, {6500, 150, false}}, 0};
    Heard h = Run(c);
    EXPECT_EQ(h.speechLeftOut, 0u);
    const uint64_t third = c.stalls.back().atMs;
    for (uint64_t at : h.madeUpAt)
        EXPECT_FALSE(at >= third && at < third + 1000) << "made-up audio at " << at << " ms";
    // The second hold did make a hole: the fill had given the time back before it.
    EXPECT_TRUE(std::any_of(h.madeUpAt.begin(), h.madeUpAt.end(), [&](uint64_t at) {
        return at >= c.stalls[1].atMs && at < c.stalls[1].atMs + 1000;
    }));
}

namespace
{

constexpr double kTwoPi = 6.283185307179586;

// The far end's sound as a wave, sample by sample at 8000 Hz.
struct Sound {
    const char* name;
    std::function<std::vector<int16_t>(size_t samples)> make;
};

std::vector<int16_t> Tone(size_t n)
{
    std::vector<int16_t> s(n);
    for (size_t i = 0; i < n; ++i)
        s[i] =
            static_cast<int16_t>(std::lround(8000 * std::sin(kTwoPi * 440 * static_cast<double>(i) / 8000)));
    return s;
}

// A held chord of three notes with their overtones, and a melody over it whose notes glide
// into each other: it never dips, as hold music does not.
std::vector<int16_t> Music(size_t n)
{
    const double chord[] = {220.0, 277.18, 329.63};
    const double melody[] = {440.0, 493.88, 554.37, 659.25, 739.99, 659.25, 554.37, 493.88};
    std::vector<int16_t> s(n);
    double phase = 0;
    for (size_t i = 0; i < n; ++i) {
        const double t = static_cast<double>(i) / 8000;
        double v = 0;
        for (double f : chord)
            v += 1500 * std::sin(kTwoPi * f * t) + 500 * std::sin(kTwoPi * 2 * f * t);
        // Each note 300 ms, gliding over its last 30 ms to the next.
        const double notes = t / 0.3;
        const size_t k = static_cast<size_t>(notes);
        const double into = std::clamp((notes - static_cast<double>(k) - 0.9) / 0.1, 0.0, 1.0);
        const double f = melody[k % 8] * (1 - into) + melody[(k + 1) % 8] * into;
        phase += kTwoPi * f / 8000;
        v += 2500 * std::sin(phase);
        s[i] = static_cast<int16_t>(std::lround(v));
    }
    return s;
}

std::vector<int16_t> Noise(size_t n)
{
    std::mt19937 random(7);
    std::normal_distribution<double> gauss(0, 3000);
    std::vector<int16_t> s(n);
    for (int16_t& v : s)
        v = static_cast<int16_t>(std::lround(std::clamp(gauss(random), -32000.0, 32000.0)));
    return s;
}

// Syllables of a low voice: 140 ms loud, then a dip to a tenth for 60 ms, the level
// gliding between them over 10 ms.
std::vector<int16_t> Syllables(size_t n)
{
    std::vector<int16_t> s(n);
    for (size_t i = 0; i < n; ++i) {
        const size_t at = i % 1600; // 200 ms
        double level = at < 1120 ? 1.0 : 0.1;
        if (at < 80)
            level = 0.1 + 0.9 * (0.5 - 0.5 * std::cos(kTwoPi / 2 * static_cast<double>(at) / 80));
        else if (at >= 1040 && at < 1120)
            level = 0.1 + 0.9 * (0.5 + 0.5 * std::cos(kTwoPi / 2 * static_cast<double>(at - 1040) / 80));
        s[i] = static_cast<int16_t>(
            std::lround(8000 * level * std::sin(kTwoPi * 230 * static_cast<double>(i) / 8000)));
    }
    return s;
}

// The sharpest bend (second difference) of a wave: a click is a bend no tone of the
// sound's own makes.
int32_t SharpestBend(const std::vector<int16_t>& s, const std::vector<bool>& skip)
{
    int32_t most = 0;
    for (size_t i = 1; i + 1 < s.size(); ++i) {
        if (!skip.empty() && (skip[i - 1] || skip[i] || skip[i + 1]))
            continue;
        most = std::max(most, std::abs(int32_t{s[i + 1]} - 2 * int32_t{s[i]} + int32_t{s[i - 1]}));
    }
    return most;
}

} // namespace

// Whatever the far end sends, a stall's time is given back within 3 s, to within 20 ms of
// the delay before it, and never stays: a sound without pauses or dips (a steady tone,
// music, steady noise) gives it back by time-scale steps, speech by its quiet dips. No
// step clicks: the speaker never bends the wave more sharply than the sound itself does,
// apart from the hole the stall made (the audio made up for it).
TEST_F(PlayoutRecoveryTest, EverySoundGivesTheStallsTimeBackWithoutAClick)
{
    const Sound sounds[] = {
        {"a steady tone", Tone},
        {"music", Music},
        {"steady noise", Noise},
        {"syllables of a voice", Syllables},
    };
    // Two stalls of the threads: a second one must not start from the first one's delay.
    const std::vector<Stall> stalls = {{3000, 150, true}, {8000, 150, true}};
    constexpr uint64_t kSoundCallMs = 13000;
    const size_t frames = kSoundCallMs / 20;
    for (const Sound& sound : sounds) {
        SCOPED_TRACE(sound.name);
        const std::vector<int16_t> said = sound.make(frames * 160);
        std::vector<std::pair<uint64_t, uint32_t>> ahead; // (ms, what the speaker holds ahead)
        Drive(
            [&](size_t k) {
                AudioFrame f;
                std::copy_n(said.begin() + static_cast<long>(k * 160), 160, f.begin());
                return f;
            },
            frames, stalls, 0,
            [&](uint64_t t) {
                if (am != nullptr)
                    ahead.emplace_back(t, am->GetQueuedSamples(1) / 8 + am->GetVoiceQueuedMs());
            });
        auto level = [&](uint64_t from, uint64_t to, bool median) {
            std::vector<uint32_t> v;
            for (const auto& [t, ms] : ahead)
                if (t >= from && t < to)
                    v.push_back(ms);
            if (v.empty())
                return int64_t{-1};
            std::sort(v.begin(), v.end());
            return int64_t{median ? v[v.size() / 2] : v.back()};
        };
        const int64_t before = level(1500, 3000, true);
        ASSERT_GE(before, 0);
        for (const Stall& s : stalls) {
            const uint64_t back = s.atMs + s.forMs + 3000;
            const uint64_t until = &s == &stalls.back() ? kSoundCallMs - 500 : stalls.back().atMs;
            EXPECT_LE(level(back, until, false), before + 20)
                << "after the stall at " << s.atMs << " ms; before " << before << " ms";
        }

        // The speaker's file: what was made up for a hole (comfort noise, or the silence
        // after the last of the line's audio faded out into it; 5 ms or more of samples
        // within +-8, which none of these sounds holds) is passed over, with the bends out
        // of it and the 5 ms before it, where the line's audio fades out into the hole
        // (over less when less of it was left).
        const std::vector<int16_t> out = Speaker();
        std::vector<bool> madeUp(out.size(), false);
        for (size_t at = 0; at < out.size();) {
            size_t end = at;
            while (end < out.size() && std::abs(out[end]) <= 8)
                ++end;
            if (end - at >= 40)
                std::fill(madeUp.begin() + static_cast<long>(at - std::min<size_t>(at, 40)),
                          madeUp.begin() + static_cast<long>(end), true);
            at = end == at ? at + 1 : end;
        }
        const int32_t own = SharpestBend(said, {});
        EXPECT_LE(SharpestBend(out, madeUp), own + own / 5 + 8) << "its own sharpest bend " << own;
        std::remove(speakerWav.c_str());
    }
}
