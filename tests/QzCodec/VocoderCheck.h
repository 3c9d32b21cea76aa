#pragma once
// What a vocoder must keep of speech: the energy contour, the voicing, the pitch and the
// spectral envelope, measured frame by frame (20 ms) on the input and the decoded output.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <vector>

#include <gtest/gtest.h>

#include "QzCodec/QzCodec.h"
#include "tests/QzCodec/CoderTestUtil.h"

namespace vocoder
{

constexpr size_t kFrame = 160;

inline double EnergyDb(const int16_t* x, size_t n)
{
    double sum = 0;
    for (size_t i = 0; i < n; ++i)
        sum += static_cast<double>(x[i]) * x[i];
    return 10 * std::log10(sum / static_cast<double>(n) + 1);
}

// Pitch period (20..160 samples) by normalised autocorrelation over 320 samples; 0 when
// the best correlation is weak (unvoiced).
inline int Pitch(const int16_t* x, size_t n)
{
    double best = 0;
    int lag = 0;
    for (int t = 20; t <= 160; ++t) {
        double xy = 0, xx = 0, yy = 0;
        for (size_t i = 0; i + static_cast<size_t>(t) < n; ++i) {
            xy += static_cast<double>(x[i]) * x[i + static_cast<size_t>(t)];
            xx += static_cast<double>(x[i]) * x[i];
            yy += static_cast<double>(x[i + static_cast<size_t>(t)]) * x[i + static_cast<size_t>(t)];
        }
        const double c = xy / std::sqrt(xx * yy + 1);
        if (c > best) {
            best = c;
            lag = t;
        }
    }
    return best > 0.5 ? lag : 0;
}

// Tenth-order LPC envelope in dB at 32 frequencies (autocorrelation method).
inline std::vector<double> EnvelopeDb(const int16_t* x, size_t n)
{
    constexpr int p = 10;
    std::vector<double> w(n);
    for (size_t i = 0; i < n; ++i)
        w[i] =
            x[i] * (0.54 - 0.46 * std::cos(2 * M_PI * static_cast<double>(i) / static_cast<double>(n - 1)));
    double r[p + 1];
    for (int j = 0; j <= p; ++j) {
        r[j] = 0;
        for (size_t i = 0; i + static_cast<size_t>(j) < n; ++i)
            r[j] += w[i] * w[i + static_cast<size_t>(j)];
    }
    r[0] = r[0] * 1.0001 + 1;
    double a[p + 1] = {1}, e = r[0];
    for (int i = 1; i <= p; ++i) {
        double acc = r[i];
        for (int j = 1; j < i; ++j)
            acc += a[j] * r[i - j];
        const double k = -acc / e;
        double old[p + 1];
        std::copy(a, a + p + 1, old);
        for (int j = 1; j < i; ++j)
            a[j] = old[j] + k * old[i - j];
        a[i] = k;
        e *= 1 - k * k;
    }
    std::vector<double> db;
    for (int f = 0; f < 32; ++f) {
        const double om = M_PI * (f + 0.5) / 32;
        double re = 0, im = 0;
        for (int j = 0; j <= p; ++j) {
            re += a[j] * std::cos(om * j);
            im -= a[j] * std::sin(om * j);
        }
        db.push_back(10 * std::log10(e / (re * re + im * im)));
    }
    return db;
}

struct Agreement {
    size_t delay = 0;      // samples the output lags the input
    double energyCorr = 0; // correlation of the frame energy contours (dB)
    double voicing = 0;    // share of loud frames with the same voicing decision
    double pitch = 0;      // share of frames voiced in both with periods within 15 %
    double envelopeDb = 0; // mean envelope distance (rms over frequency) in loud frames
};

inline Agreement Compare(const std::vector<int16_t>& in, const std::vector<int16_t>& out, size_t maxDelay)
{
    Agreement best;
    best.energyCorr = -2;
    const size_t frames = (std::min(in.size(), out.size()) - maxDelay) / kFrame - 2;
    for (size_t delay = 0; delay <= maxDelay; delay += 10) {
        std::vector<double> a, b;
        for (size_t f = 0; f < frames; ++f) {
            a.push_back(EnergyDb(in.data() + f * kFrame, kFrame));
            b.push_back(EnergyDb(out.data() + f * kFrame + delay, kFrame));
        }
        double ma = 0, mb = 0;
        for (size_t i = 0; i < a.size(); ++i) {
            ma += a[i];
            mb += b[i];
        }
        ma /= static_cast<double>(a.size());
        mb /= static_cast<double>(b.size());
        double sab = 0, saa = 0, sbb = 0;
        for (size_t i = 0; i < a.size(); ++i) {
            sab += (a[i] - ma) * (b[i] - mb);
            saa += (a[i] - ma) * (a[i] - ma);
            sbb += (b[i] - mb) * (b[i] - mb);
        }
        const double corr = sab / std::sqrt(saa * sbb + 1e-9);
        if (corr > best.energyCorr) {
            best.energyCorr = corr;
            best.delay = delay;
        }
    }
    double peak = 0;
    for (size_t f = 0; f < frames; ++f)
        peak = std::max(peak, EnergyDb(in.data() + f * kFrame, kFrame));
    size_t loud = 0, sameVoicing = 0, bothVoiced = 0, samePitch = 0;
    double envelope = 0;
    for (size_t f = 0; f < frames; ++f) {
        const int16_t* x = in.data() + f * kFrame;
        const int16_t* y = out.data() + f * kFrame + best.delay;
        if (EnergyDb(x, kFrame) < peak - 25)
            continue;
        ++loud;
        const int px = Pitch(x, 2 * kFrame);
        const int py = Pitch(y, 2 * kFrame);
        sameVoicing += (px > 0) == (py > 0) ? 1 : 0;
        if (px > 0 && py > 0) {
            ++bothVoiced;
            samePitch += std::abs(px - py) <= std::max(px, py) * 0.15 ? 1 : 0;
        }
        const std::vector<double> ex = EnvelopeDb(x, kFrame);
        const std::vector<double> ey = EnvelopeDb(y, kFrame);
        double gx = 0, gy = 0, d = 0;
        for (size_t i = 0; i < ex.size(); ++i) {
            gx += ex[i];
            gy += ey[i];
        }
        // Shape only: the mean level is the energy contour's business.
        for (size_t i = 0; i < ex.size(); ++i) {
            const double diff = (ex[i] - gx / 32) - (ey[i] - gy / 32);
            d += diff * diff;
        }
        envelope += std::sqrt(d / 32);
    }
    best.voicing = static_cast<double>(sameVoicing) / static_cast<double>(std::max<size_t>(loud, 1));
    best.pitch = static_cast<double>(samePitch) / static_cast<double>(std::max<size_t>(bothVoiced, 1));
    best.envelopeDb = envelope / static_cast<double>(std::max<size_t>(loud, 1));
    return best;
}

// A voice-like test signal: a pulse train at the period through two formant resonators.
inline std::vector<int16_t> Voiced(double period, size_t count, double amplitude)
{
    std::vector<double> x(count);
    double y1 = 0, y2 = 0, z1 = 0, z2 = 0;
    for (size_t n = 0; n < count; ++n) {
        const double pulse =
            std::floor(static_cast<double>(n) / period) != std::floor((static_cast<double>(n) - 1) / period)
                ? 1
                : 0;
        const double y = pulse + 2 * 0.95 * std::cos(2 * M_PI * 500 / 8000) * y1 - 0.95 * 0.95 * y2;
        y2 = y1;
        y1 = y;
        const double z = y + 2 * 0.9 * std::cos(2 * M_PI * 1500 / 8000) * z1 - 0.9 * 0.9 * z2;
        z2 = z1;
        z1 = z;
        x[n] = z;
    }
    double peak = 1e-9;
    for (double v : x)
        peak = std::max(peak, std::fabs(v));
    std::vector<int16_t> out(count);
    for (size_t n = 0; n < count; ++n)
        out[n] = static_cast<int16_t>(amplitude * x[n] / peak);
    return out;
}

// Samples coded frame by frame as header-less single packets of frameBytes each (the
// encoder given slack bytes of room more), and such frames decoded back.
inline std::vector<std::vector<uint8_t>> EncodeSingles(int32_t codecId, size_t frameSamples,
                                                       size_t frameBytes, const std::vector<int16_t>& samples,
                                                       size_t slack = 0)
{
    PvcStatePtr encoder = NewEncoder(codecId);
    std::vector<std::vector<uint8_t>> frames;
    for (size_t at = 0; at + frameSamples <= samples.size(); at += frameSamples) {
        std::vector<uint8_t> frame(frameBytes + slack);
        EXPECT_EQ(QzSinglePacketEncode(frame.data(), static_cast<int32_t>(frameSamples), samples.data() + at,
                                       static_cast<int32_t>(frame.size()), nullptr, encoder.get()),
                  static_cast<int32_t>(frameBytes));
        frame.resize(frameBytes);
        frames.push_back(frame);
    }
    return frames;
}

inline std::vector<int16_t> DecodeSingles(int32_t codecId, size_t frameSamples,
                                          std::vector<std::vector<uint8_t>> frames)
{
    PvcStatePtr decoder = NewDecoder();
    EXPECT_TRUE(pvcDecStateSetCodec(decoder.get(), codecId));
    std::vector<int16_t> out;
    for (std::vector<uint8_t>& frame : frames) {
        std::vector<int16_t> samples(frameSamples);
        const int32_t made =
            QzSinglePacketDecode(0, frame.data(), static_cast<int32_t>(frame.size()), samples.data(),
                                 static_cast<int32_t>(frameSamples), nullptr, decoder.get());
        EXPECT_EQ(made, static_cast<int32_t>(frameSamples));
        out.insert(out.end(), samples.begin(), samples.end());
    }
    return out;
}

// The sentence through one codec's packets with header (frames of the codec's size).
inline std::vector<int16_t> RoundTrip(int32_t codecId, const std::vector<int16_t>& speech)
{
    PvcStatePtr encoder = NewEncoder(codecId);
    PvcStatePtr decoder = NewDecoder();
    const int32_t frame = pvcEncStateSetCodec(encoder.get(), codecId);
    std::vector<int16_t> out;
    std::vector<uint8_t> packet(4096);
    std::vector<int16_t> samples(static_cast<size_t>(frame));
    for (size_t at = 0; at + static_cast<size_t>(frame) <= speech.size(); at += static_cast<size_t>(frame)) {
        const int32_t bytes = pvcPacketEncode(packet.data(), frame, speech.data() + at,
                                              static_cast<int32_t>(packet.size()), nullptr, encoder.get());
        if (bytes <= 0 ||
            pvcPacketDecode(packet.data(), bytes, samples.data(), frame, nullptr, decoder.get()) != frame)
            return {};
        out.insert(out.end(), samples.begin(), samples.end());
    }
    return out;
}

} // namespace vocoder
