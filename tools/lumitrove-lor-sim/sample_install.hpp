#pragma once
// The sample LOR installation the simulator writes: a registry stand-in, the show schedule, one
// show file, its sequence files and generated audio. Everything comes from templates here, so the
// simulator needs nothing from the source tree at run time.
#include <filesystem>
#include <string>
#include <vector>

#include "internal/core/runtime/error.hpp"
#include "tools/lumitrove-lor-sim/wav.hpp"

namespace lumitrove::lorsim {

inline constexpr const char* kSampleShowName = "Christmas";
inline constexpr const char* kSampleShowFile = "Christmas.lss";
inline constexpr const char* kLorRegistryKey = "Software\\Light-O-Rama\\Shared";

struct SampleSong {
    std::string sequenceFile;  // as the show file names it
    std::string title;
    std::string artist;
    std::string audioFile;  // relative to the audio folder
    long centiseconds = 0;
    std::string constraint;  // start on the show's timeline, ISO 8601 duration
    std::vector<Note> tune;
};

// The songs of the sample show, in show order.
const std::vector<SampleSong>& sampleSongs();

// The folders of an installation under `root`.
struct InstallPaths {
    std::filesystem::path root, registryFile, commonData, audio, sequences;
};
InstallPaths installPaths(const std::filesystem::path& root);

// File texts, as written (pure).
std::string registryText(const InstallPaths& paths);
std::string scheduleText();
std::string showFileText();
std::string sequenceFileText(const SampleSong& song);

// Writes (or overwrites) every file of the sample installation and returns their paths in the
// order written; the registry stand-in comes first.
Result<std::vector<std::filesystem::path>> writeSampleInstallation(const std::filesystem::path& root);

}  // namespace lumitrove::lorsim
