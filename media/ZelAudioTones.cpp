#include "media/ZelAudioTones.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "QzUtils/QzUtilsHelpers.h"

namespace
{

constexpr double kPi = 3.14159;
constexpr double kSampleTime = 0.000125;

// A value from low to high, both included.
int32_t RandomIn(int32_t low, int32_t high)
{
    return static_cast<int32_t>(QzRandomRange(static_cast<uint32_t>(high + 1), static_cast<uint32_t>(low)));
}

int16_t ToSample(double v)
{
    v = std::clamp(v, -1.0, 1.0);
    return static_cast<int16_t>(static_cast<int32_t>(v * 32767.0));
}

// sin(n w) for n = 0, 1, 2...: a unit vector turned by w each sample, two products a
// sample instead of a sine (the tables hold some 400,000 samples; their sines were most
// of the start's time). Over a table's length the drift stays far below a sample's step.
class CSine
{
  public:
    explicit CSine(double w) : m_turnCos(std::cos(w)), m_turnSin(std::sin(w)) {}
    double Next()
    {
        const double value = m_sin;
        const double sin = m_sin * m_turnCos + m_cos * m_turnSin;
        m_cos = m_cos * m_turnCos - m_sin * m_turnSin;
        m_sin = sin;
        return value;
    }

  private:
    double m_turnCos;
    double m_turnSin;
    double m_sin = 0;
    double m_cos = 1;
};

constexpr uint32_t kDtmfLow[12] = {697, 697, 697, 770, 770, 770, 852, 852, 852, 941, 941, 941};
constexpr uint32_t kDtmfHigh[12] = {1209, 1336, 1477, 1209, 1336, 1477, 1209, 1336, 1477, 1209, 1336, 1477};

} // namespace

const int16_t* CZelAudioTones::NoiseFrame(uint32_t frame) const
{
    if (m_noise.empty()) {
        m_noise.resize(kNoiseFrames * ZEL_FRAME_SAMPLES);
        for (int16_t& s : m_noise) {
            int32_t k = RandomIn(1, 5);
            int32_t a = k == 1 ? 1 : RandomIn(1, k - 1);
            s = static_cast<int16_t>(RandomIn(0, 2 * a - 1) - a);
        }
    }
    return m_noise.data() + (frame % kNoiseFrames) * ZEL_FRAME_SAMPLES;
}

const std::vector<int16_t>& CZelAudioTones::Table(ECadence table) const
{
    std::vector<int16_t>* t = &m_busy;
    double a = 960;
    double b = 1240;
    if (table == ECadence::Dial) {
        t = &m_dial;
        a = 880;
        b = 700;
    } else if (table == ECadence::Ringback || table == ECadence::Alert) {
        t = &m_ringback;
        b = 880;
    }
    if (!t->empty())
        return *t;
    // Two tones over noise; 600 ms hold whole periods of both, so the tables loop cleanly.
    t->resize(kTableFrames * ZEL_FRAME_SAMPLES);
    CSine sineA(kPi * a * kSampleTime);
    CSine sineB(kPi * b * kSampleTime);
    for (uint32_t f = 0; f < kTableFrames; ++f) {
        uint32_t noise = static_cast<uint32_t>(RandomIn(0, kNoiseFrames - 1));
        int16_t* frame = t->data() + f * ZEL_FRAME_SAMPLES;
        std::memcpy(frame, NoiseFrame(noise), ZEL_FRAME_SAMPLES * 2);
        for (uint32_t i = 0; i < ZEL_FRAME_SAMPLES; ++i) {
            double v = 0.25 * sineA.Next() + 0.198 * sineB.Next();
            int32_t add = ToSample(v);
            frame[i] = static_cast<int16_t>(static_cast<uint16_t>(frame[i] + add));
        }
    }
    return *t;
}

void CZelAudioTones::Noise(int16_t* out) const
{
    uint32_t n = static_cast<uint32_t>(RandomIn(0, kNoiseFrames - 1));
    std::memcpy(out, NoiseFrame(n), ZEL_FRAME_SAMPLES * 2);
}

const int16_t* CZelAudioTones::TableFrame(ECadence table, uint32_t frame) const
{
    return Table(table).data() + (frame % kTableFrames) * ZEL_FRAME_SAMPLES;
}

const int16_t* CZelAudioTones::DtmfFrame(uint32_t row, uint32_t frame) const
{
    std::vector<int16_t>& tone = m_dtmf[row % 12];
    if (tone.empty()) {
        tone.resize(kDtmfFrames * ZEL_FRAME_SAMPLES);
        CSine high(2 * kPi * kDtmfHigh[row % 12] * kSampleTime);
        CSine low(2 * kPi * kDtmfLow[row % 12] * kSampleTime);
        for (int16_t& s : tone)
            s = ToSample(0.25 * high.Next() + 0.198 * low.Next());
    }
    return tone.data() + (frame % kDtmfFrames) * ZEL_FRAME_SAMPLES;
}

void CZelAudioTones::Cadence(ECadence cadence, ZelToneCounters* c, int16_t* out) const
{
    uint32_t cycle = 1;
    bool on = true;
    switch (cadence) {
    case ECadence::Ringback:
        cycle = 300;
        on = c->frame % cycle < 100;
        break;
    case ECadence::Busy:
        cycle = 50;
        on = c->frame % cycle < 25;
        break;
    case ECadence::Reorder:
        cycle = 24;
        on = c->frame % cycle < 12;
        break;
    case ECadence::Alert: {
        cycle = 97;
        uint32_t f = c->frame % cycle;
        on = f <= 6 || (f >= 11 && f <= 17);
        break;
    }
    case ECadence::Dial:
        break;
    }
    c->frame = (c->frame % cycle + 1) % cycle;
    if (!on) {
        Noise(out);
        return;
    }
    c->table = (c->table + 1) % kTableFrames;
    std::memcpy(out, TableFrame(cadence, c->table), ZEL_FRAME_SAMPLES * 2);
}

uint32_t CZelAudioTones::DtmfRow(uint32_t code)
{
    if (code == 0)
        return 10;
    if (code >= 1 && code <= 9)
        return code - 1;
    if (code == 10)
        return 9;
    if (code == 11)
        return 11;
    return 0;
}

bool CZelAudioTones::Dtmf(uint32_t code, uint32_t toneLengthSamples, uint32_t* counter, int16_t* out) const
{
    uint32_t n = toneLengthSamples / 320;
    if (*counter < n)
        std::memcpy(out, DtmfFrame(DtmfRow(code), *counter), ZEL_FRAME_SAMPLES * 2);
    else
        Noise(out);
    if (++*counter >= n + 3) {
        *counter = 0;
        return true;
    }
    return false;
}

void CZelAudioTones::Sound(const uint8_t* wav, size_t length, uint32_t* counter, int16_t* out) const
{
    uint32_t whole =
        wav == nullptr || length < 44 ? 0 : static_cast<uint32_t>((length - 44) / 2 / ZEL_FRAME_SAMPLES);
    uint32_t k = *counter;
    *counter = (k + 1) % (whole + 75);
    if (k >= 1 && k + 1 <= whole) {
        // Little-endian samples, whatever the alignment of the buffer.
        const uint8_t* p = wav + 44 + 320 * static_cast<size_t>(k);
        for (uint32_t i = 0; i < ZEL_FRAME_SAMPLES; ++i)
            out[i] = static_cast<int16_t>(static_cast<uint16_t>(p[2 * i] | (p[2 * i + 1] << 8)));
        return;
    }
    Noise(out);
}
