#include "tools/lumitrove-lor-sim/sample_install.hpp"

#include <fstream>

#include "internal/platform/utf8_path.hpp"

namespace lumitrove::lorsim {

namespace fs = std::filesystem;

namespace {

// Equal-tempered pitches of the notes the tunes use.
constexpr double C4 = 261.63, D4 = 293.66, E4 = 329.63, F4 = 349.23, G4 = 392.00, A4 = 440.00;

Status writeFile(const fs::path& path, const std::string& content) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    if (!out) return Error("cannot write " + platform::pathToUtf8(path));
    out.write(content.data(), static_cast<std::streamsize>(content.size()));
    out.close();
    if (!out) return Error("cannot write " + platform::pathToUtf8(path));
    return ok();
}

}  // namespace

const std::vector<SampleSong>& sampleSongs() {
    static const std::vector<SampleSong> songs = {
        // 19.5 s rather than 20 s, so the two songs never share a frame on the timeline.
        {"JingleBells.loredit", "Jingle Bells", "Sample Band", "JingleBells.wav", 1950, "PT0S",
         {{E4, 0.25}, {E4, 0.25}, {E4, 0.5}, {E4, 0.25}, {E4, 0.25}, {E4, 0.5},
          {E4, 0.25}, {G4, 0.25}, {C4, 0.375}, {D4, 0.125}, {E4, 1.0}}},
        {"SilentNight.loredit", "Silent Night", "Sample Choir", "SilentNight.wav", 2000, "PT20S",
         {{G4, 0.75}, {A4, 0.25}, {G4, 0.5}, {E4, 1.5}, {G4, 0.75}, {A4, 0.25}, {G4, 0.5}, {E4, 1.5},
          {F4, 0.5}, {0, 0.25}}},
    };
    return songs;
}

InstallPaths installPaths(const fs::path& root) {
    const fs::path abs = fs::absolute(root).lexically_normal();
    return {abs, abs / u8"registry.ini", abs / u8"common", abs / u8"audio", abs / u8"sequences"};
}

std::string registryText(const InstallPaths& paths) {
    return std::string("[HKCU\\") + kLorRegistryKey + "]\n" + "CommonDataPath = " + platform::pathToUtf8(paths.commonData) +
           "\n" + "AudioPath = " + platform::pathToUtf8(paths.audio) + "\n" + "NonAudioPath = " + platform::pathToUtf8(paths.sequences) +
           "\n";
}

std::string scheduleText() {
    return std::string(R"({
  "Shows": [
    {
      "Id": "5b6f3c2a-1d4e-4a7b-9c0d-2e3f4a5b6c01",
      "IsActive": true,
      "Name": ")") + kSampleShowName + R"(",
      "Filepath": ")" + kSampleShowFile + R"(",
      "LastModified": "2026-12-01T18:00:00Z",
      "ScheduleEntries": [{"Day": "Everyday", "Start": "17:00", "End": "22:00"}],
      "LastOnDemandOptions": {"StartTime": null, "EndTime": null, "StartupType": 0}
    }
  ]
}
)";
}

std::string showFileText() {
    // One entry playing both sequence files, the j-th time constraint placing the j-th file.
    std::string files, constraints;
    for (const auto& s : sampleSongs()) {
        files += (files.empty() ? "" : ",") + s.sequenceFile;
        constraints += (constraints.empty() ? "" : ",") + s.constraint;
    }
    return "(1,(1,1,2,0,0,(" + files + "),T,T,F,(" + constraints + "),PT40S))\n";
}

std::string sequenceFileText(const SampleSong& song) {
    return "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n"
           "<sequence saveFileVersion=\"14\" author=\"Lumitrove sample\" musicArtist=\"" +
           song.artist + "\" musicFilename=\"" + song.audioFile + "\" musicTitle=\"" + song.title +
           "\" totalCentiseconds=\"" + std::to_string(song.centiseconds) +
           "\" AppVersion=\"6.3.10\" id=\"sample-" + song.audioFile +
           "\">\n"
           "  <TimingGrids>\n"
           "    <TimingGridFixed name=\"Fixed Grid: 0.10\" spacing=\"10\"/>\n"
           "  </TimingGrids>\n"
           "  <channels>\n"
           "    <channel name=\"Roof\" color=\"255\" centiseconds=\"" +
           std::to_string(song.centiseconds) +
           "\" deviceType=\"LOR\" unit=\"1\" circuit=\"1\"/>\n"
           "  </channels>\n"
           "</sequence>\n";
}

Result<std::vector<fs::path>> writeSampleInstallation(const fs::path& root) {
    const InstallPaths paths = installPaths(root);
    std::error_code ec;
    for (const auto& dir : {paths.commonData, paths.audio, paths.sequences}) {
        fs::create_directories(dir, ec);
        if (ec) return Error("cannot create " + platform::pathToUtf8(dir) + ": " + ec.message());
    }
    std::vector<std::pair<fs::path, std::string>> files = {
        {paths.registryFile, registryText(paths)},
        {paths.commonData / u8"ShowScheduleSettings.json", scheduleText()},
        {paths.sequences / platform::pathFromUtf8(kSampleShowFile), showFileText()},
    };
    for (const auto& song : sampleSongs())
        files.emplace_back(paths.sequences / platform::pathFromUtf8(song.sequenceFile), sequenceFileText(song));
    for (const auto& song : sampleSongs())
        files.emplace_back(paths.audio / platform::pathFromUtf8(song.audioFile), makeWav(song.tune, song.centiseconds / 100.0));

    std::vector<fs::path> written;
    for (const auto& [path, content] : files) {
        if (auto st = writeFile(path, content)) return *st;
        written.push_back(path);
    }
    return written;
}

}  // namespace lumitrove::lorsim
