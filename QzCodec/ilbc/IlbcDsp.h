// Signal-processing pieces shared by the iLBC encoder and decoder.
#pragma once

namespace QzIlbc
{

constexpr int kOrder = 10;
constexpr int kPolyLength = kOrder + 1;

// Inner product, summed in eight interleaved partial sums (a fixed order, so the
// result is the same on every run and build).
float Dot(const float* a, const float* b, int length);
// Dot(a, b + i, length) into out[i] for i from 0 to count - 1 and, when energy is not
// null, Dot(b + i, b + i, length) into energy[i]: Dot's sums in Dot's order (so the
// same results), several at a time.
void DotsAlong(const float* a, const float* b, int length, int count, float* out, float* energy);

// Second-order section, direct form I; state holds x[n-1], x[n-2], y[n-1], y[n-2].
void Biquad(float* io, int length, const float* zeros, const float* poles, float* state);

// 1/A(z) in place; mem holds the last kOrder outputs, oldest first.
void AllPole(float* io, int length, const float* a, float* mem);

// AllPole then Biquad, the same results as the two in turn.
void AllPoleBiquad(float* io, int length, const float* a, float* mem, const float* zeros, const float* poles,
                   float* state);

// A(z) from in to out; mem holds the last kOrder inputs, oldest first.
void AllZero(const float* in, float* out, int length, const float* a, float* mem);

// Autocorrelation lags 0..kOrder of x.
void Autocorrelation(const float* x, int length, float* r);

// Levinson-Durbin recursion; a flat predictor when r[0] is (near) zero.
void LevinsonDurbin(const float* r, float* a);

// a[i] *= chirp^i.
void Bandwidth(const float* in, float* out, float chirp);

// Line spectral frequencies (radians, ascending) of a; false when they cannot all be found.
bool PolyToLsf(const float* a, float* lsf);
void LsfToPoly(const float* lsf, float* a);

// Keeps quantised frequencies apart and inside (0, pi), so the filter stays stable.
void StabiliseLsf(float* lsf);

// The six sub-block filters of a frame from the previous frame's last LSF and this
// frame's two LSF sets; chirp < 1 widens the bandwidths (1 leaves them).
void InterpolateFilters(const float* lsfOld, const float* lsf1, const float* lsf2, float chirp,
                        float* filters);

// Codebook of the adaptive excitation: its size, and vector `index` built from mem.
int CodebookSize(int memLength, int vectorLength);
void CodebookVector(const float* mem, int memLength, int vectorLength, int index, float* out);
// The expansion-filtered copy of mem, from which the upper half of the codebook is cut.
void CodebookFilteredMemory(const float* mem, int memLength, float* out);
// Vector `index` of one half (base or filtered), cut from src.
void CodebookCut(const float* src, int memLength, int vectorLength, int index, float* out);
int CodebookHalf(int memLength, int vectorLength);

// Stage gains from their indices; each stage scales by the magnitude of the one before.
void DecodeGains(const int* indices, float* gains);
// Index of the nearest gain of `stage` for a wanted gain, given the previous stage's gain.
int QuantiseGain(int stage, float wanted, float previous, float* quantised);

// First coded 40-sample block: stages two and three carry 7 of the 8 index bits.
int WideIndexFromNarrow(int narrow);
int NarrowIndexFromWide(int wide); // -1 when the wide index has no 7-bit form
bool HasNarrowForm(int wide);

// The scalar start state: its all-pass inverse (from indices to residual).
void StateDecode(int scaleIndex, const int* indices, const float* a, float* residual);
// Forward: residual to indices (the scale index returned). The samples are quantised
// with noise feedback through 1/Aw(z): weights holds the weighting filters of the two
// start blocks, the second taking over after `switchAt` samples.
int StateEncode(const float* residual, const float* a, const float* weights, int switchAt, int* indices);

} // namespace QzIlbc
