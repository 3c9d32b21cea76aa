#include "QzCodec/ilbc/IlbcEnhancer.h"

#include <cstring>

namespace QzIlbc
{

IlbcEnhancer::IlbcEnhancer()
{
    Reset();
}

void IlbcEnhancer::Reset()
{
    std::memset(m_buffer, 0, sizeof(m_buffer));
    for (float& p : m_period)
        p = 50.0f;
    m_lastLag = 50;
}

void IlbcEnhancer::EstimatePeriods(int) {}

void IlbcEnhancer::EnhanceBlock(int block, float* out) const
{
    std::memcpy(out, m_buffer + block * kBlock, kBlock * sizeof(float));
}

void IlbcEnhancer::Process(const float* residual, float* out)
{
    std::memmove(m_buffer, m_buffer + 3 * kBlock, (kHistory - 3 * kBlock) * sizeof(float));
    std::memcpy(m_buffer + kHistory - 3 * kBlock, residual, 3 * kBlock * sizeof(float));
    EstimatePeriods(3);
    for (int b = 0; b < 3; ++b)
        EnhanceBlock(kBlocks - 4 + b, out + b * kBlock);
}

} // namespace QzIlbc
