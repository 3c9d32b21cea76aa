#pragma once
// Taking time out of the line's queued audio without a click: a stretch is left out where
// the sound after it best continues the sound before it (a whole number of a voice's or a
// tone's periods, as near as the samples allow), and the two are cross-faded over a few
// milliseconds, so neither the wave's shape nor its level jumps. Noise matches nowhere;
// there the cross-fade alone keeps the join smooth.
#include <cstdint>

struct ZelCutPoint {
    uint32_t lag = 0;   // samples to leave out
    double match = 0.0; // normalised correlation of the faded stretches, -1 to 1
};

class ZelPlayoutCut
{
  public:
    // Samples faded over (8 ms): at least a period of a low voice's pitch.
    static constexpr uint32_t kWindow = 64;
    // The shortest stretch left out (2.5 ms): a period of the highest voice's pitch.
    static constexpr uint32_t kLeastLag = 20;
    // The longest (12 ms), so that a stretch and its fade fit in one 20 ms frame.
    static constexpr uint32_t kMostLag = 96;
    // The fade of a quiet frame left out whole into the frame after it (5 ms).
    static constexpr uint32_t kQuietWindow = 40;

    // The stretch of kLeastLag to most samples whose leaving out joins best, in count
    // samples; lag 0 when they are too few. Of stretches that join about as well the
    // longest is taken, so that a steady sound gives back as much as it can at once.
    static ZelCutPoint Find(const int16_t* samples, uint32_t count, uint32_t most);
    // Leaves out samples [0, lag) in place: the first window samples become a fade from
    // the sound at 0 to the sound at lag. Needs lag + window <= count; returns the count
    // that remains (count - lag).
    static uint32_t Cut(int16_t* samples, uint32_t count, uint32_t lag, uint32_t window);
    // Fades the last window samples of count (all of them when fewer) out to silence.
    static void FadeOut(int16_t* samples, uint32_t count, uint32_t window);
};
