#include "media/ZelAudioResampler.h"

#include <algorithm>
#include <cmath>
#include <utility>

#include "QzUtils/QzUtilsHelpers.h"

void CZelAudioResampler::Reset()
{
    m_output.reset();
    m_room = 0;
    m_outputCount = 0;
    m_rate = 8000;
    m_position = 0;
    m_step = 1.0;
    m_previous = m_current = 0;
}

void CZelAudioResampler::Setup(uint32_t inputRate, uint32_t outputRate)
{
    m_step = outputRate == 0 ? 0.0 : static_cast<double>(inputRate) / outputRate;
    if (!(m_step > 0))
        m_step = 1.0;
    m_position += m_step;
}

void CZelAudioResampler::Run(uint32_t room, const int16_t* input, uint32_t count, uint32_t* consumed)
{
    if (consumed != nullptr)
        *consumed = 0;
    if (room == 0 || input == nullptr || count == 0)
        return;
    uint32_t used = 0;
    while (m_outputCount < room && used < count) {
        if (m_position >= 1.0) {
            m_previous = m_current;
            m_current = static_cast<int64_t>(input[used++]) * 65536;
            m_position -= 1.0;
            continue;
        }
        if (m_output == nullptr || m_room < room) {
            auto* grown = static_cast<int16_t*>(QzAllocArray(room, sizeof(int16_t)));
            if (grown == nullptr)
                break;
            std::copy(m_output.get(), m_output.get() + m_outputCount, grown);
            m_output.reset(grown);
            m_room = room;
        }
        // The weight is the position before it advances, so it stays within 0..1 at
        // every step size.
        double w = m_position;
        double v = static_cast<double>(m_previous) * (1.0 - w) + static_cast<double>(m_current) * w;
        int64_t s = static_cast<int64_t>(std::floor(std::trunc(v) / 65536.0));
        m_output.get()[m_outputCount++] = static_cast<int16_t>(std::clamp<int64_t>(s, -32768, 32767));
        m_position += m_step;
    }
    if (consumed != nullptr)
        *consumed = used;
}

TQzOwnedBlock<int16_t> CZelAudioResampler::Take(uint32_t* count)
{
    if (count != nullptr)
        *count = m_outputCount;
    m_room = 0;
    m_outputCount = 0;
    return std::move(m_output);
}
