#include "tools/lumitrove-lor-sim/wav.hpp"

#include <algorithm>
#include <cmath>
#include <numbers>

namespace lumitrove::lorsim {

namespace {

void put16(std::string& out, std::uint16_t v) {
    out.push_back(static_cast<char>(v & 0xff));
    out.push_back(static_cast<char>(v >> 8));
}

void put32(std::string& out, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
}

}  // namespace

std::string makeWav(const std::vector<Note>& tune, double totalSeconds, std::uint32_t sampleRate) {
    const auto samples = static_cast<std::uint32_t>(std::llround(std::max(0.0, totalSeconds) * sampleRate));
    const std::uint32_t dataBytes = samples * 2;
    std::string out;
    out.reserve(44 + dataBytes);
    out += "RIFF";
    put32(out, 36 + dataBytes);
    out += "WAVEfmt ";
    put32(out, 16);
    put16(out, 1);  // PCM
    put16(out, 1);  // mono
    put32(out, sampleRate);
    put32(out, sampleRate * 2);  // bytes per second
    put16(out, 2);               // block align
    put16(out, 16);              // bits per sample
    out += "data";
    put32(out, dataBytes);

    double tuneSeconds = 0;
    for (const auto& n : tune) tuneSeconds += n.seconds;
    const double fade = 0.01;
    for (std::uint32_t i = 0; i < samples; ++i) {
        const double t = static_cast<double>(i) / sampleRate;
        double value = 0;
        if (tuneSeconds > 0) {
            double within = std::fmod(t, tuneSeconds);
            for (const auto& n : tune) {
                if (within < n.seconds) {
                    const double envelope = std::min({1.0, within / fade, (n.seconds - within) / fade});
                    value = 0.3 * envelope * std::sin(2 * std::numbers::pi * n.frequency * within);
                    break;
                }
                within -= n.seconds;
            }
        }
        put16(out, static_cast<std::uint16_t>(static_cast<std::int16_t>(std::lround(value * 32767))));
    }
    return out;
}

}  // namespace lumitrove::lorsim
