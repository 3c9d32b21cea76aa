#pragma once
// The test sentence: 8000 Hz, 16-bit mono speech.
#include <cstdint>
#include <fstream>
#include <iterator>
#include <vector>

inline const std::vector<int16_t>& TestSpeech()
{
    static const std::vector<int16_t> samples = [] {
        std::ifstream file(QZ_CODEC_SPEECH, std::ios::binary);
        std::vector<char> bytes((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
        std::vector<int16_t> made(bytes.size() / 2);
        for (size_t i = 0; i < made.size(); ++i)
            made[i] = static_cast<int16_t>(static_cast<uint8_t>(bytes[2 * i]) |
                                           (static_cast<uint8_t>(bytes[2 * i + 1]) << 8));
        return made;
    }();
    return samples;
}
