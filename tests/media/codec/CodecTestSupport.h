#pragma once
// What the codec tests share: sinks that record what the wrappers hand out (and free
// it, as the manager's peers do), a stand-in iLBC coder, and measures of speech quality.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <memory>
#include <speex/speex.h>
#include <string>
#include <vector>

#include "QzUtils/QzUtilsHelpers.h"
#include "media/IZelCodecWrapper.h"
#include "media/IZelIlbcCoder.h"

namespace codectest
{

// A wrapper released on scope exit.
template <class I> struct Held {
    explicit Held(I* p) : wrapper(p) {}
    ~Held() { wrapper->Release(); }
    I* operator->() const { return wrapper; }
    I* wrapper;
};

struct Packet {
    uint32_t line = 0;
    uint32_t timestamp = 0;
    uint32_t payloadType = 0;
    std::vector<uint8_t> bytes;
    bool marker = false;
};

class EncodeSink : public IZelEncodeCodecSink
{
  public:
    int32_t OnEncoded(uint32_t line, uint32_t timestamp, uint32_t payloadType, uint8_t* data, uint32_t length,
                      uint8_t marker) override
    {
        packets.push_back(
            {line, timestamp, payloadType, std::vector<uint8_t>(data, data + length), marker != 0});
        QzFree(data);
        return 0;
    }
    std::vector<uint32_t> Timestamps() const
    {
        std::vector<uint32_t> out;
        for (const Packet& p : packets)
            out.push_back(p.timestamp);
        return out;
    }
    std::vector<bool> Markers() const
    {
        std::vector<bool> out;
        for (const Packet& p : packets)
            out.push_back(p.marker);
        return out;
    }
    std::vector<Packet> packets;
};

// One OnDecoded call: samples, or a gap of `count` missing samples.
struct Decoded {
    uint32_t line = 0;
    bool gap = false;
    uint32_t count = 0;
    std::vector<int16_t> samples;
};

class DecodeSink : public IZelDecodeCodecSink
{
  public:
    int32_t OnDecoded(uint32_t line, int16_t* samples, uint32_t count) override
    {
        Decoded d{line, samples == nullptr, count, {}};
        if (samples != nullptr)
            d.samples.assign(samples, samples + count);
        calls.push_back(std::move(d));
        QzFree(samples);
        return 0;
    }
    // Every decoded sample in order, gaps left out.
    std::vector<int16_t> Samples() const
    {
        std::vector<int16_t> out;
        for (const Decoded& d : calls)
            out.insert(out.end(), d.samples.begin(), d.samples.end());
        return out;
    }
    // "G160" for a gap of 160, "S240" for 240 samples.
    std::vector<std::string> Shape() const
    {
        std::vector<std::string> out;
        for (const Decoded& d : calls)
            out.push_back((d.gap ? "G" : "S") + std::to_string(d.count));
        return out;
    }
    std::vector<Decoded> calls;
};

// Stand-in iLBC coder. A frame carries the encoder's frame number in byte 0 and the
// first sample of the frame in bytes 1-2 (big-endian); the decoder turns byte i % 50 of
// the frame, as a signed byte, times 300.25 into sample i, so that its output leaves
// the 16-bit range and needs rounding.
class StandInIlbcEncoder : public IZelIlbcEncoder
{
  public:
    void Encode(const float* samples, uint8_t* frame) override
    {
        std::fill(frame, frame + kZelIlbcFrameBytes, 0);
        frame[0] = static_cast<uint8_t>(++m_frames);
        const auto first = static_cast<uint16_t>(static_cast<int16_t>(samples[0]));
        frame[1] = static_cast<uint8_t>(first >> 8);
        frame[2] = static_cast<uint8_t>(first);
    }

  private:
    uint32_t m_frames = 0;
};

class StandInIlbcDecoder : public IZelIlbcDecoder
{
  public:
    void Decode(const uint8_t* frame, float* samples) override
    {
        for (uint32_t i = 0; i < kZelIlbcFrameSamples; ++i)
            samples[i] = static_cast<float>(static_cast<int8_t>(frame[i % kZelIlbcFrameBytes])) * 300.25f;
    }
};

// Frames of a sine tone running on across them, coded in turn by one libspeex encoder.
inline std::vector<std::vector<uint8_t>> SpeexToneFrames(double amplitude, double step, size_t count)
{
    void* state = speex_encoder_init(&speex_nb_mode);
    SpeexBits bits;
    speex_bits_init(&bits);
    std::vector<std::vector<uint8_t>> frames;
    for (size_t k = 0; k < count; ++k) {
        float frame[160];
        for (int i = 0; i < 160; ++i)
            frame[i] = static_cast<float>(amplitude * std::sin(static_cast<double>(k * 160 + i) * step));
        speex_bits_reset(&bits);
        speex_encode(state, frame, &bits);
        std::vector<uint8_t> out(200);
        out.resize(static_cast<size_t>(speex_bits_write(&bits, reinterpret_cast<char*>(out.data()), 200)));
        frames.push_back(std::move(out));
    }
    speex_bits_destroy(&bits);
    speex_encoder_destroy(state);
    return frames;
}

// One Speex frame of a sine tone, coded by libspeex itself.
inline std::vector<uint8_t> SpeexToneFrame(double amplitude, double step)
{
    return SpeexToneFrames(amplitude, step, 1).front();
}

inline const ZelIlbcCoders* StandInIlbc()
{
    static const ZelIlbcCoders coders{
        [] { return std::unique_ptr<IZelIlbcEncoder>(new StandInIlbcEncoder()); },
        [] { return std::unique_ptr<IZelIlbcDecoder>(new StandInIlbcDecoder()); }};
    return &coders;
}

// Segmental SNR in dB over 160-sample frames of the reference with some energy (each
// frame's SNR held to -10..35 dB).
inline double SegmentalSnr(const std::vector<int16_t>& reference, const std::vector<int16_t>& decoded,
                           size_t delay = 0)
{
    double sum = 0;
    size_t frames = 0;
    for (size_t at = 0; at + 160 <= reference.size() && at + delay + 160 <= decoded.size(); at += 160) {
        double signal = 0, noise = 0;
        for (size_t i = at; i < at + 160; ++i) {
            const double s = reference[i];
            const double e = s - decoded[i + delay];
            signal += s * s;
            noise += e * e;
        }
        if (signal < 160.0 * 100.0 * 100.0)
            continue; // near silence says nothing about the coder
        const double snr = noise == 0 ? 35.0 : 10.0 * std::log10(signal / noise);
        sum += std::clamp(snr, -10.0, 35.0);
        ++frames;
    }
    return frames == 0 ? 0.0 : sum / static_cast<double>(frames);
}

// Mean log-spectral distance in dB between two signals over 256-sample Hann windows of
// the reference with some energy (bins 1 to 127, up to 4 kHz), the decoded one read `delay` samples later.
inline double LogSpectralDistance(const std::vector<int16_t>& reference, const std::vector<int16_t>& decoded,
                                  size_t delay)
{
    constexpr size_t kWindow = 256;
    constexpr size_t kBins = 128;
    const double pi = std::acos(-1.0);
    auto spectrum = [&](const std::vector<int16_t>& x, size_t at) {
        std::vector<double> power(kBins);
        for (size_t k = 1; k < kBins; ++k) {
            double re = 0, im = 0;
            for (size_t n = 0; n < kWindow; ++n) {
                const double w = 0.5 - 0.5 * std::cos(2 * pi * static_cast<double>(n) / kWindow);
                const double v = w * x[at + n];
                re += v * std::cos(2 * pi * static_cast<double>(k * n) / kWindow);
                im -= v * std::sin(2 * pi * static_cast<double>(k * n) / kWindow);
            }
            power[k] = re * re + im * im;
        }
        // Bins more than 50 dB under the frame's peak are held there: noise that far
        // down is not heard, and its level says nothing about the coder.
        const double floor = *std::max_element(power.begin(), power.end()) * 1e-5 + 1.0;
        for (double& p : power)
            p = std::max(p, floor);
        return power;
    };
    double sum = 0;
    size_t frames = 0;
    for (size_t at = 0; at + kWindow <= reference.size() && at + delay + kWindow <= decoded.size();
         at += kWindow) {
        double energy = 0;
        for (size_t i = at; i < at + kWindow; ++i)
            energy += double(reference[i]) * reference[i];
        if (energy < kWindow * 300.0 * 300.0)
            continue;
        const std::vector<double> a = spectrum(reference, at);
        const std::vector<double> b = spectrum(decoded, at + delay);
        double d = 0;
        for (size_t k = 1; k < kBins; ++k) {
            const double diff = 10.0 * std::log10(a[k] / b[k]);
            d += diff * diff;
        }
        sum += std::sqrt(d / (kBins - 1));
        ++frames;
    }
    return frames == 0 ? 1e9 : sum / static_cast<double>(frames);
}

// The delay (0 to maxDelay samples) at which decoded best matches the reference.
inline size_t BestDelay(const std::vector<int16_t>& reference, const std::vector<int16_t>& decoded,
                        size_t maxDelay)
{
    size_t best = 0;
    double bestScore = -1e300;
    for (size_t delay = 0; delay <= maxDelay; ++delay) {
        double score = 0;
        for (size_t i = 0; i + delay < decoded.size() && i < reference.size(); ++i)
            score += double(reference[i]) * decoded[i + delay];
        if (score > bestScore) {
            bestScore = score;
            best = delay;
        }
    }
    return best;
}

} // namespace codectest
