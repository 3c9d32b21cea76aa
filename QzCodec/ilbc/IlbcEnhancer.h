// The decoder's enhancer: pitch-synchronous smoothing of the decoded residual,
// 80 samples at a time, looking one block ahead (hence 80 samples of delay).
#pragma once

namespace QzIlbc
{

class IlbcEnhancer
{
  public:
    static constexpr int kBlock = 80;
    static constexpr int kBlocks = 8;
    static constexpr int kHistory = kBlock * kBlocks;

    IlbcEnhancer();
    void Reset();
    // 240 new residual samples in; the enhanced residual of the 240 samples that
    // end 80 samples before the newest one out.
    void Process(const float* residual, float* out);

  private:
    void EstimatePeriod(int block);
    float PeriodAt(float position) const;
    // sum += weight times the 80 samples starting at fractional position `start`; and
    // the start near `estimate` (within two samples, in quarter samples) that best
    // matches `centre`.
    void AddSegment(float start, float weight, float* sum) const;
    float Refine(float estimate, const float* centre) const;
    void EnhanceBlock(int block, float* out) const;

    float m_buffer[kHistory];
    float m_period[kBlocks];
};

} // namespace QzIlbc
