#include <cstdlib>
#include <cstring>

#include "QzCodec/IQzCodecObjects.h"
#include "QzUtils/CQzReference.h"
#include "QzUtils/QzUtilsHelpers.h"

namespace
{

// A match this close to the last played sample ends the search.
constexpr int32_t kGoodEnough = 10;

class CQzConcealmentImpl : public IQzConcealment, public IObjectControl, public CQzReference
{
  public:
    explicit CQzConcealmentImpl(uint32_t capacity) : m_capacity(capacity)
    {
        m_ring = static_cast<int16_t*>(QzAllocArray(capacity, sizeof(int16_t)));
    }
    ~CQzConcealmentImpl() override { Deactivate(); }

    QZ_FORWARD_REFERENCE()

    uint32_t Activate() override { return m_ring != nullptr && m_capacity != 0 ? 0 : 255; }
    void Deactivate() override
    {
        QzFreeAndNull(&m_ring);
        m_start = 0;
        m_held = 0;
    }

    void AddGood(const int16_t* samples, uint32_t count) override
    {
        if (samples == nullptr || count == 0 || m_ring == nullptr)
            return;
        if (count > m_capacity) {
            samples += count - m_capacity;
            count = m_capacity;
        }
        uint32_t write = m_start + m_held;
        if (write >= m_capacity)
            write -= m_capacity;
        const uint32_t first = count < m_capacity - write ? count : m_capacity - write;
        std::memcpy(m_ring + write, samples, first * sizeof(int16_t));
        std::memcpy(m_ring, samples + first, (count - first) * sizeof(int16_t));
        m_held += count;
        if (m_held > m_capacity) {
            m_start += m_held - m_capacity;
            if (m_start >= m_capacity)
                m_start -= m_capacity;
            m_held = m_capacity;
        }
    }

    void Conceal(int16_t* out, uint32_t count) override
    {
        if (out == nullptr || count == 0)
            return;
        int32_t rampStart = 0;
        if (m_ring == nullptr || m_held == 0) {
            std::memset(out, 0, count * sizeof(int16_t));
        } else {
            int16_t* cursor = out;
            uint32_t remaining = count;
            while (remaining > 0 && m_held <= remaining) {
                CopyFromRing(m_start, cursor, m_held);
                cursor += m_held;
                remaining -= m_held;
            }
            if (remaining > 0)
                rampStart = ReplayMatch(cursor, remaining, count);
        }
        Smooth(out, count, rampStart);
    }

  private:
    uint32_t Wrap(uint32_t index) const { return index >= m_capacity ? index - m_capacity : index; }

    void CopyFromRing(uint32_t from, int16_t* out, uint32_t count) const
    {
        const uint32_t first = count < m_capacity - from ? count : m_capacity - from;
        std::memcpy(out, m_ring + from, first * sizeof(int16_t));
        std::memcpy(out + first, m_ring, (count - first) * sizeof(int16_t));
    }

    // Replays what followed the earlier point that best matches the last sample played;
    // returns that last sample (where the ramp starts). held > remaining here.
    int32_t ReplayMatch(int16_t* out, uint32_t remaining, uint32_t requested) const
    {
        const uint32_t last = Wrap(m_start + m_held - 1);
        const int32_t target = m_ring[last];
        uint32_t candidate = last >= remaining ? last - remaining : last + m_capacity - remaining;
        uint32_t best = candidate;
        int32_t bestDistance = std::abs(target - m_ring[candidate]);
        uint32_t further = m_held - remaining - 1;
        if (further > requested)
            further = requested;
        if (further != 0)
            --further;
        further /= 2;
        for (uint32_t step = 0; step < further && bestDistance >= kGoodEnough; ++step) {
            candidate = candidate == 0 ? m_capacity - 1 : candidate - 1;
            const int32_t distance = std::abs(target - m_ring[candidate]);
            if (distance < bestDistance) {
                bestDistance = distance;
                best = candidate;
            }
        }
        CopyFromRing(best, out, remaining);
        return target;
    }

    // Ramps from the last played value to the first turning point of the output, so the
    // joint does not click.
    static void Smooth(int16_t* out, uint32_t count, int32_t rampStart)
    {
        uint32_t turn = count - 1;
        int32_t lastSlope = 0;
        for (uint32_t i = 1; i < count; ++i) {
            const int32_t slope = int32_t{out[i]} - out[i - 1];
            if ((lastSlope > 0 && slope < 0) || (lastSlope < 0 && slope >= 0)) {
                turn = i - 1;
                break;
            }
            lastSlope = slope;
        }
        if (turn == 0)
            turn = 1;
        if (turn >= count)
            return; // a single sample: nothing to ramp
        const int32_t step = (int32_t{out[turn]} - rampStart) / static_cast<int32_t>(turn);
        for (uint32_t k = 0; k < turn; ++k)
            out[k] = static_cast<int16_t>(rampStart + static_cast<int32_t>(k + 1) * step);
    }

    uint32_t m_capacity;
    uint32_t m_start = 0;
    uint32_t m_held = 0;
    int16_t* m_ring = nullptr;

    QZ_REFERENCE_HELPER(CQzConcealmentImpl, IQzConcealment);
};

} // namespace

IQzConcealment* QzCreateConcealment(uint32_t historySamples)
{
    auto* concealment = new CQzConcealmentImpl(historySamples);
    if (concealment == nullptr)
        return nullptr;
    if (concealment->Activate() != 0) {
        concealment->Deactivate();
        concealment->Release();
        return nullptr;
    }
    return concealment;
}
