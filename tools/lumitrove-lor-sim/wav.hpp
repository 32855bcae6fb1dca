#pragma once
// Short generated songs as real, playable WAV files (PCM, 16-bit, mono).
#include <cstdint>
#include <string>
#include <vector>

namespace lumitrove::lorsim {

// One note of a tune; a frequency of 0 is a rest.
struct Note {
    double frequency = 0;
    double seconds = 0;
};

// The whole WAV file: the tune repeated until `totalSeconds` are filled. Every note fades in and
// out over a few milliseconds so that note changes do not click.
std::string makeWav(const std::vector<Note>& tune, double totalSeconds, std::uint32_t sampleRate = 8000);

}  // namespace lumitrove::lorsim
