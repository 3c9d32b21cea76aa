#pragma once
// ALSA's own error lines. ALSA writes them to standard error by itself (eight lines for
// each device that a machine without a sound card cannot open); here its error handler
// keeps them instead, for whoever shows the program's trace. The program says what it
// could not open in a line of its own.
#include <string>
#include <vector>

// Puts the handler in place (once); every use of ALSA here calls it first.
void QzAlsaCatchErrors();

// The lines kept since the last call, oldest first, each "ALSA lib FILE:LINE:(FUNCTION)
// TEXT" as ALSA would have written it. At most kQzAlsaKeptLines wait: later ones are
// counted, and the count closes the next answer.
std::vector<std::string> QzAudioTakeLibraryMessages();
inline constexpr size_t kQzAlsaKeptLines = 64;
