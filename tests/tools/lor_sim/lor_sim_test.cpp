// The LOR simulator as its users meet it: the built program, its files, its API and its packets.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <optional>
#include <regex>

#include <nlohmann/json.hpp>

#include "internal/core/runtime/ini.hpp"
#include "internal/platform/registry.hpp"
#include "internal/core/lor/player_api.hpp"
#include "tests/support/process.hpp"
#include "tools/lumitrove-lor-sim/art_timecode.hpp"
#include "tools/lumitrove-lor-sim/faults.hpp"
#include "tools/lumitrove-lor-sim/player_status.hpp"
#include "tools/lumitrove-lor-sim/show_timeline.hpp"

namespace {

namespace fs = std::filesystem;
using namespace lumitrove;
using namespace lumitrove::testing;
using lumitrove::lorsim::parseLoopbackTarget;
using ::testing::HasSubstr;

fs::path simBinary() { return binDir() / "lumitrove-lor-sim"; }

// The simulator with its standard output and error captured in files of `dir`.
struct Sim {
    fs::path out, err;
    std::unique_ptr<Process> proc;

    Sim(const fs::path& dir, const std::string& name, const std::vector<std::string>& args)
        : out(dir / (name + ".out")), err(dir / (name + ".err")) {
        std::vector<std::string> shArgs{"-c", "exec \"$0\" \"$@\" >'" + out.string() + "' 2>'" + err.string() + "'",
                                        simBinary().string()};
        shArgs.insert(shArgs.end(), args.begin(), args.end());
        proc = std::make_unique<Process>("/bin/sh", shArgs, std::map<std::string, std::string>{});
    }
    int wait() { return proc->wait(std::chrono::seconds(30)); }
    std::string stdoutText() const { return readFile(out); }
    std::string stderrText() const { return readFile(err); }

    // The port from the "player status API on http://127.0.0.1:PORT/..." line.
    std::uint16_t apiPort() const {
        const std::string marker = "player status API on http://127.0.0.1:";
        if (!waitForText(out, marker)) return 0;
        std::smatch m;
        const std::string text = stdoutText();
        static const std::regex re("http://127\\.0\\.0\\.1:([0-9]+)/");
        return std::regex_search(text, m, re) ? static_cast<std::uint16_t>(std::stoi(m[1])) : 0;
    }
};

struct HttpResult {
    int status = 0;
    std::string body;
};

// A plain HTTP/1.1 GET over loopback, read until the server closes.
HttpResult httpGet(std::uint16_t port, const std::string& path) {
    HttpResult r;
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        ::close(fd);
        return r;
    }
    const std::string req = "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
    (void)::send(fd, req.data(), req.size(), 0);
    std::string all;
    char buf[4096];
    for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) all.append(buf, static_cast<std::size_t>(n));
    ::close(fd);
    if (all.size() > 12) r.status = std::stoi(all.substr(9, 3));
    if (auto at = all.find("\r\n\r\n"); at != std::string::npos) r.body = all.substr(at + 4);
    return r;
}

// A UDP socket on a free loopback port that collects datagrams.
class UdpSink {
public:
    UdpSink() {
        fd_ = ::socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
        int size = 4 << 20;
        ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
        socklen_t len = sizeof a;
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
        port_ = ntohs(a.sin_port);
    }
    ~UdpSink() { ::close(fd_); }
    std::string target() const { return "127.0.0.1:" + std::to_string(port_); }

    // Everything that arrives until nothing has come for `quiet`.
    std::vector<std::string> collect(std::chrono::milliseconds quiet, std::chrono::milliseconds firstWait) {
        std::vector<std::string> packets;
        char buf[2048];
        while (true) {
            pollfd p{fd_, POLLIN, 0};
            const auto wait = packets.empty() ? firstWait : quiet;
            if (::poll(&p, 1, static_cast<int>(wait.count())) <= 0) return packets;
            const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
            if (n >= 0) packets.emplace_back(buf, static_cast<std::size_t>(n));
        }
    }

    // One pass of a show: everything up to the five 00:00:00:00 packets that follow running
    // timecode, and whatever else arrives shortly after them.
    std::vector<std::string> collectPass() {
        std::vector<std::string> packets;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        int zerosInARow = 0;
        bool running = false;
        while (std::chrono::steady_clock::now() < deadline && !(running && zerosInARow >= 5)) {
            auto more = collect(std::chrono::milliseconds(0), std::chrono::milliseconds(100));
            for (auto& p : more) {
                const bool zero = p.size() == 19 && p.compare(14, 4, std::string(4, '\0')) == 0;
                running = running || !zero;
                zerosInARow = zero ? zerosInARow + 1 : 0;
                packets.push_back(std::move(p));
            }
        }
        for (auto& p : collect(std::chrono::milliseconds(0), std::chrono::milliseconds(200))) packets.push_back(std::move(p));
        return packets;
    }

private:
    int fd_ = -1;
    std::uint16_t port_ = 0;
};

struct Reading {
    int hours, minutes, seconds, frames, type;
    bool zero() const { return hours == 0 && minutes == 0 && seconds == 0 && frames == 0; }
};

// Checks the ArtTimeCode layout field by field and returns the reading.
std::optional<Reading> decodeArtTimeCode(const std::string& p) {
    static const std::string id("Art-Net\0", 8);
    if (p.size() != 19 || p.compare(0, 8, id) != 0) return std::nullopt;
    auto b = [&](int i) { return static_cast<unsigned char>(p[i]); };
    if (b(8) != 0x00 || b(9) != 0x97) return std::nullopt;  // OpCode 0x9700, low byte first
    if (b(10) != 0 || b(11) != 14) return std::nullopt;     // ProtVer 14
    return Reading{b(17), b(16), b(15), b(14), b(18)};
}

class LorSimInstalled : public ::testing::Test {
protected:
    void SetUp() override {
        Sim sim(tmp.path(), "install", {"install", "--root", root.string()});
        ASSERT_EQ(sim.wait(), 0) << sim.stderrText();
        installOut = sim.stdoutText();
    }
    TempDir tmp;
    fs::path root = tmp / "lor";
    std::string installOut;
};

// ---- install ----

TEST_F(LorSimInstalled, PrintsEveryFileWrittenAndTheRegistryValue) {
    std::vector<std::string> lines;
    std::istringstream in(installOut);
    for (std::string l; std::getline(in, l);) lines.push_back(l);
    ASSERT_GE(lines.size(), 8u);
    for (std::size_t i = 0; i + 1 < lines.size(); ++i) {
        ASSERT_TRUE(lines[i].starts_with("wrote /")) << lines[i];
        EXPECT_TRUE(fs::is_regular_file(lines[i].substr(6))) << lines[i];
    }
    EXPECT_EQ(lines.back(), "LUMITROVE_REGISTRY=" + (fs::absolute(root) / "registry.ini").string());
}

TEST_F(LorSimInstalled, RegistryStandInNamesTheThreeFolders) {
    const std::string text = readFile(root / "registry.ini");
    auto doc = parseIni(text);
    ASSERT_TRUE(doc) << doc.error().message();
    ASSERT_NE(doc->findSection("HKCU\\Software\\Light-O-Rama\\Shared"), nullptr) << text;

    // Read it the way the connector does, through the registry layer.
    auto key = platform::fileRegistry(root / "registry.ini")
                   ->openKey(platform::Hive::CurrentUser, "Software\\Light-O-Rama\\Shared");
    ASSERT_TRUE(key) << key.error().message();
    for (const auto& [name, folder] : {std::pair{"CommonDataPath", "common"}, std::pair{"AudioPath", "audio"},
                                       std::pair{"NonAudioPath", "sequences"}}) {
        auto v = (*key)->getString(name);
        ASSERT_TRUE(v) << name;
        EXPECT_EQ(fs::path(*v), fs::absolute(root) / folder) << name;
        EXPECT_TRUE(fs::is_directory(*v)) << name;
    }
}

TEST_F(LorSimInstalled, ScheduleNamesTheShowFileWhichPlacesBothSequences) {
    const auto schedule = nlohmann::json::parse(readFile(root / "common" / "ShowScheduleSettings.json"));
    ASSERT_EQ(schedule.at("Shows").size(), 1u);
    const auto& show = schedule["Shows"][0];
    EXPECT_EQ(show.at("Name"), "Christmas");
    EXPECT_EQ(show.at("IsActive"), true);
    EXPECT_TRUE(std::regex_match(show.at("LastModified").get<std::string>(),
                                 std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d+)?(Z|[+-]\d\d:\d\d))")));
    const fs::path showFile = root / "sequences" / show.at("Filepath").get<std::string>();
    EXPECT_EQ(readFile(showFile),
              "(1,(1,1,2,0,0,(JingleBells.loredit,SilentNight.loredit),T,T,F,(PT0S,PT20S),PT40S))\n");
}

TEST_F(LorSimInstalled, SequencesNameRealWavFilesOfTheirOwnLength) {
    std::vector<std::string> contents;
    for (const char* seq : {"JingleBells.loredit", "SilentNight.loredit"}) {
        SCOPED_TRACE(seq);
        const std::string xml = readFile(root / "sequences" / seq);
        EXPECT_TRUE(xml.starts_with("<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<sequence "));
        EXPECT_THAT(xml, HasSubstr("</sequence>"));
        const auto attrs = lorsim::elementAttributes(xml, "sequence");
        ASSERT_TRUE(attrs.count("musicFilename") && attrs.count("totalCentiseconds"));
        const long cs = std::stol(attrs.at("totalCentiseconds"));
        EXPECT_GT(cs, 1500);

        const std::string wav = readFile(root / "audio" / attrs.at("musicFilename"));
        ASSERT_GE(wav.size(), 44u);
        auto u16 = [&](std::size_t at) { return std::uint32_t(std::uint8_t(wav[at])) | std::uint32_t(std::uint8_t(wav[at + 1])) << 8; };
        auto u32 = [&](std::size_t at) { return u16(at) | u16(at + 2) << 16; };
        EXPECT_EQ(wav.substr(0, 4), "RIFF");
        EXPECT_EQ(u32(4), wav.size() - 8);
        EXPECT_EQ(wav.substr(8, 8), "WAVEfmt ");
        EXPECT_EQ(u32(16), 16u);    // fmt chunk size
        EXPECT_EQ(u16(20), 1u);     // PCM
        EXPECT_EQ(u16(22), 1u);     // mono
        EXPECT_EQ(u32(24), 8000u);  // sample rate
        EXPECT_EQ(u32(28), 16000u); // bytes per second
        EXPECT_EQ(u16(32), 2u);     // block align
        EXPECT_EQ(u16(34), 16u);    // bits per sample
        EXPECT_EQ(wav.substr(36, 4), "data");
        EXPECT_EQ(u32(40), wav.size() - 44);
        EXPECT_EQ(u32(40), static_cast<std::uint32_t>(cs * 160));  // the song lasts as long as its sequence
        int loudest = 0;
        for (std::size_t i = 44; i + 1 < wav.size(); i += 2)
            loudest = std::max(loudest, std::abs(static_cast<int>(static_cast<std::int16_t>(u16(i)))));
        EXPECT_GT(loudest, 5000) << "audible, not silence";
        EXPECT_LT(loudest, 32767) << "not clipped";
        contents.push_back(wav);
    }
    EXPECT_NE(contents[0], contents[1]) << "each song needs its own media hash";
}

TEST_F(LorSimInstalled, InstallingAgainGivesTheSameBytes) {
    // The cloud names songs by the hash of the audio bytes, so a fresh install must not change them.
    const std::string before = readFile(root / "audio" / "JingleBells.wav");
    Sim again(tmp.path(), "install2", {"install", "--root", root.string()});
    ASSERT_EQ(again.wait(), 0);
    EXPECT_EQ(readFile(root / "audio" / "JingleBells.wav"), before);
}

// The status the simulator's API answers, or nothing when it does not answer 200 with JSON.
std::optional<nlohmann::json> statusOf(const Sim& sim) {
    const auto port = sim.apiPort();
    if (port == 0) return std::nullopt;
    const auto r = httpGet(port, "/v1/player/status");
    auto j = nlohmann::json::parse(r.body, nullptr, false);
    if (r.status != 200 || j.is_discarded()) return std::nullopt;
    return j;
}

// ---- serve ----

TEST_F(LorSimInstalled, ServeAnswersShowModeWithTheActiveShow) {
    Sim sim(tmp.path(), "serve", {"serve", "--port", "0", "--root", root.string()});
    const auto status = statusOf(sim);
    ASSERT_TRUE(status) << sim.stderrText();
    const auto& j = *status;
    EXPECT_EQ(j.at("playerMode"), "show");
    EXPECT_EQ(j.at("activeShow").at("name"), "Christmas.lss");
    EXPECT_EQ(fs::path(j["activeShow"].at("filepath").get<std::string>()), fs::absolute(root) / "sequences/Christmas.lss");
    EXPECT_EQ(j.at("isPlaying"), true);
    EXPECT_FALSE(j.contains("cueList"));
    EXPECT_EQ(httpGet(sim.apiPort(), "/v1/player/other").status, 404);
    EXPECT_EQ(httpGet(sim.apiPort(), "/").status, 404);
    sim.proc->signal(SIGTERM);
    EXPECT_EQ(sim.wait(), 0);
}

TEST_F(LorSimInstalled, ServeAnswersLiveModeWithTheCueList) {
    Sim sim(tmp.path(), "serve", {"serve", "--port", "0", "--mode", "live", "--root", root.string()});
    const auto status = statusOf(sim);
    ASSERT_TRUE(status) << sim.stderrText();
    const auto& j = *status;
    EXPECT_EQ(j.at("playerMode"), "live");
    EXPECT_FALSE(j.contains("activeShow"));
    const auto& cues = j.at("cueList");
    ASSERT_EQ(cues.size(), 2u);
    const std::pair<const char*, const char*> expected[] = {{"0:00:00", "0:00:19.5"}, {"0:00:20", "0:00:20"}};
    for (std::size_t i = 0; i < 2; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(cues[i].at("cue").at("timeCode"), expected[i].first);
        EXPECT_EQ(cues[i].at("duration"), expected[i].second);
        EXPECT_EQ(cues[i].at("isPlaying"), i == 0);
        EXPECT_TRUE(fs::is_regular_file(cues[i].at("mediaFilepath").get<std::string>()));
        EXPECT_FALSE(cues[i].at("title").get<std::string>().empty());
    }
}

TEST_F(LorSimInstalled, ServeCanAnswerWithAFailureStatus) {
    Sim sim(tmp.path(), "serve", {"serve", "--port", "0", "--status-code", "500"});
    const auto port = sim.apiPort();
    ASSERT_NE(port, 0) << sim.stderrText();
    EXPECT_EQ(httpGet(port, "/v1/player/status").status, 500);
}

// ---- play ----

std::int64_t frameIndex(const Reading& r, int fps) {
    return ((std::int64_t(r.hours) * 60 + r.minutes) * 60 + r.seconds) * fps + r.frames;
}

TEST_F(LorSimInstalled, PlaySendsRisingTimecodeThenZeros) {
    UdpSink sink;
    Sim sim(tmp.path(), "play",
            {"play", "--root", root.string(), "--target", sink.target(), "--api-port", "0", "--speed", "10",
             "--start", "17"});
    const auto packets = sink.collectPass();
    ASSERT_EQ(sim.wait(), 0) << sim.stderrText();

    std::vector<Reading> readings;
    for (const auto& p : packets) {
        auto r = decodeArtTimeCode(p);
        ASSERT_TRUE(r) << "malformed packet of " << p.size() << " bytes";
        EXPECT_EQ(r->type, 3);
        EXPECT_LT(r->frames, 30);
        readings.push_back(*r);
    }
    ASSERT_GT(readings.size(), 5u);
    for (std::size_t i = readings.size() - 5; i < readings.size(); ++i) EXPECT_TRUE(readings[i].zero()) << i;
    const std::vector<Reading> running(readings.begin(), readings.end() - 5);
    ASSERT_FALSE(running.empty());
    EXPECT_EQ(frameIndex(running.front(), 30), 17 * 30);
    EXPECT_EQ(frameIndex(running.back(), 30), 40 * 30);
    for (std::size_t i = 1; i < running.size(); ++i)
        ASSERT_EQ(frameIndex(running[i], 30), frameIndex(running[i - 1], 30) + 1) << "at packet " << i;

    const std::string out = sim.stdoutText();
    EXPECT_THAT(out, HasSubstr("song 1/2 \"Jingle Bells\" at 00:00:17:00 (position 17.0 s;"));
    EXPECT_THAT(out, HasSubstr("song 2/2 \"Silent Night\" at 00:00:20:00 (position 0.0 s;"));
    EXPECT_THAT(out, HasSubstr("show ended at 00:00:40:00"));
}

TEST_F(LorSimInstalled, PlayCarriesAStallAJumpBackAndDrops) {
    UdpSink sink;
    Sim sim(tmp.path(), "play",
            {"play", "--root", root.string(), "--target", sink.target(), "--api-port", "0", "--speed", "10",
             "--start", "30", "--stall", "32:0.3", "--jump", "35:-2", "--drop", "0.1"});
    const auto packets = sink.collectPass();
    ASSERT_EQ(sim.wait(), 0) << sim.stderrText();

    std::vector<std::int64_t> frames;
    for (const auto& p : packets) {
        auto r = decodeArtTimeCode(p);
        ASSERT_TRUE(r);
        if (!r->zero()) frames.push_back(frameIndex(*r, 30));
    }
    ASSERT_GT(frames.size(), 100u);
    int back = 0, skipped = 0;
    for (std::size_t i = 1; i < frames.size(); ++i) {
        const auto step = frames[i] - frames[i - 1];
        if (step < 0) {
            ++back;
            EXPECT_NEAR(static_cast<double>(step), -59, 2) << "at packet " << i;
            continue;
        }
        // A stall goes on from the frame it stopped at, so forward steps are one frame, or two
        // where a packet was dropped.
        ASSERT_TRUE(step == 1 || step == 2) << "step of " << step << " frames at packet " << i;
        skipped += step == 2;
    }
    EXPECT_EQ(back, 1);
    const std::string out = sim.stdoutText();
    EXPECT_THAT(out, HasSubstr("stalling at 00:00:32:00 for 0.3 s"));
    EXPECT_THAT(out, HasSubstr("jumping from 00:00:35:00 to 00:00:33:00"));
    std::smatch m;
    ASSERT_TRUE(std::regex_search(out, m, std::regex("done: ([0-9]+) timecode packets sent, ([0-9]+) dropped on purpose")))
        << out;
    const int dropped = std::stoi(m[2]);
    // 10 s of show plus the 2 s played again, at 30 frames a second, less a tenth.
    EXPECT_EQ(frames.size() + 5, static_cast<std::size_t>(std::stoi(m[1])));
    EXPECT_NEAR(dropped, 12 * 30 / 10, 2);
    EXPECT_GE(skipped, dropped - 2);  // a drop right at the jump hides in the jump's step
}

TEST_F(LorSimInstalled, PlayUsesTheTypeAndFrameCountOfEachRate) {
    struct Case {
        const char* fps;
        int type;
        int framesPerSecond;
        std::size_t frames;  // from 38 s to 40 s inclusive
    };
    const Case cases[] = {{"24", 0, 24, 49}, {"25", 1, 25, 51}, {"29.97", 2, 30, 61}, {"30", 3, 30, 61}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.fps);
        UdpSink sink;
        Sim sim(tmp.path(), std::string("play") + c.fps,
                {"play", "--root", root.string(), "--target", sink.target(), "--api-port", "0", "--fps", c.fps,
                 "--speed", "10", "--start", "38"});
        const auto packets = sink.collectPass();
        ASSERT_EQ(sim.wait(), 0) << sim.stderrText();
        ASSERT_EQ(packets.size(), c.frames + 5);
        std::optional<Reading> previous;
        for (std::size_t i = 0; i < c.frames; ++i) {
            auto r = decodeArtTimeCode(packets[i]);
            ASSERT_TRUE(r);
            EXPECT_EQ(r->type, c.type);
            EXPECT_LT(r->frames, c.framesPerSecond);
            if (previous) {
                EXPECT_GT(frameIndex(*r, c.framesPerSecond), frameIndex(*previous, c.framesPerSecond));
            }
            previous = r;
        }
    }
}

TEST_F(LorSimInstalled, StatusFollowsThePlayer) {
    for (const char* mode : {"show", "live"}) {
        SCOPED_TRACE(mode);
        UdpSink sink;
        Sim sim(tmp.path(), std::string("play-") + mode,
                {"play", "--root", root.string(), "--target", sink.target(), "--api-port", "0", "--mode", mode,
                 "--start", "37"});
        ASSERT_TRUE(waitForText(sim.out, "song 2/2")) << sim.stderrText();
        const auto status = statusOf(sim);
        ASSERT_TRUE(status);
        const auto& j = *status;
        EXPECT_EQ(j.at("playerMode"), mode);
        EXPECT_EQ(j.at("isPlaying"), true);
        EXPECT_GE(j.at("position").get<double>(), 37.0);
        if (std::string(mode) == "show") {
            EXPECT_EQ(j.at("activeShow").at("name"), "Christmas.lss");
        } else {
            EXPECT_EQ(j.at("cueList").at(0).at("isPlaying"), false);
            EXPECT_EQ(j.at("cueList").at(1).at("isPlaying"), true);
        }
        EXPECT_EQ(sim.wait(), 0);
    }
}

TEST_F(LorSimInstalled, InterruptEndsWithZeros) {
    UdpSink sink;
    Sim sim(tmp.path(), "play", {"play", "--root", root.string(), "--target", sink.target(), "--api-port", "0",
                                 "--loops", "0"});
    ASSERT_TRUE(waitForText(sim.out, "song 1/2"));
    sim.proc->signal(SIGINT);
    EXPECT_EQ(sim.wait(), 0);
    const auto packets = sink.collect(std::chrono::milliseconds(300), std::chrono::seconds(5));
    ASSERT_GE(packets.size(), 6u);
    for (std::size_t i = packets.size() - 5; i < packets.size(); ++i) {
        auto r = decodeArtTimeCode(packets[i]);
        ASSERT_TRUE(r);
        EXPECT_TRUE(r->zero());
    }
    EXPECT_THAT(sim.stdoutText(), HasSubstr("stopped at"));
}

TEST_F(LorSimInstalled, PlayRefusesTargetsBeyondLoopback) {
    struct Case {
        const char* target;
        const char* message;
    };
    const Case cases[] = {
        {"192.168.1.10:6454", "only loopback targets (127.0.0.0/8, ::1) are allowed"},
        {"8.8.8.8", "only loopback targets"},
        {"2.255.255.255:6454", "only loopback targets"},
        {"255.255.255.255:6454", "only loopback targets"},
        {"0.0.0.0:6454", "only loopback targets"},
        {"[2001:db8::1]:6454", "only loopback targets"},
        {"[::ffff:10.0.0.1]:6454", "only loopback targets"},
        {"lights.example.com:6454", "not a numeric IP address"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.target);
        Sim sim(tmp.path(), "refused", {"play", "--root", root.string(), "--target", c.target});
        EXPECT_EQ(sim.wait(), 2);
        EXPECT_THAT(sim.stderrText(), HasSubstr(c.message));
        EXPECT_EQ(sim.stdoutText(), "") << "nothing started";
    }
}

TEST(LoopbackTarget, AcceptsLoopbackForms) {
    struct Case {
        const char* text;
        const char* address;
        std::uint16_t port;
    };
    const Case cases[] = {
        {"127.0.0.1:6454", "127.0.0.1", 6454}, {"127.1.2.3:9", "127.1.2.3", 9},
        {"127.0.0.1", "127.0.0.1", 6454},      {"localhost:7000", "127.0.0.1", 7000},
        {"[::1]:6455", "::1", 6455},           {"::1", "::1", 6454},
        {"[::ffff:127.0.0.1]:5", "::ffff:127.0.0.1", 5},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        auto t = parseLoopbackTarget(c.text);
        ASSERT_TRUE(t) << t.error().message();
        EXPECT_EQ(t->address.to_string(), c.address);
        EXPECT_EQ(t->port, c.port);
    }
    for (const char* bad : {"127.0.0.1:0", "127.0.0.1:65536", "127.0.0.1:", "127.0.0.1:x", "[::1", "[::1]x", ""}) {
        SCOPED_TRACE(bad);
        auto t = parseLoopbackTarget(bad);
        ASSERT_FALSE(t);
        EXPECT_EQ(t.error().kind(), "usage");
    }
}

TEST(Faults, ParsedStrictly) {
    EXPECT_EQ(lorsim::parseStall("12.5:4")->at, 12.5);
    EXPECT_EQ(lorsim::parseStall("12.5:4")->seconds, 4);
    EXPECT_EQ(lorsim::parseJump("30:-12")->by, -12);
    EXPECT_EQ(lorsim::parseDropShare("0.25"), 0.25);
    for (const char* bad : {"", "12", ":4", "12:", "-1:4", "12:0", "12:-1", "12:4x", "12:3601", "nan:4"})
        EXPECT_FALSE(lorsim::parseStall(bad)) << bad;
    for (const char* bad : {"30", "30:0", "-2:5", "30:inf"}) EXPECT_FALSE(lorsim::parseJump(bad)) << bad;
    for (const char* bad : {"1", "-0.1", "1.5", "x", ""}) EXPECT_FALSE(lorsim::parseDropShare(bad)) << bad;
}

TEST(Faults, DropsAreSpreadEvenly) {
    for (double share : {0.0, 0.1, 0.25, 0.5, 0.9}) {
        int dropped = 0, longestRun = 0, run = 0;
        for (std::uint64_t i = 0; i < 1000; ++i) {
            const bool d = lorsim::droppedPacket(i, share);
            dropped += d;
            run = d ? run + 1 : 0;
            longestRun = std::max(longestRun, run);
        }
        EXPECT_EQ(dropped, static_cast<int>(share * 1000 + 0.5)) << share;
        // Below one half, no two packets in a row are lost, so the gaps stay short.
        if (share <= 0.5) {
            EXPECT_LE(longestRun, 1) << share;
        }
    }
}

TEST(Timecode, DropFrameRateRestartsFramesEverySecond) {
    const auto rate = *lorsim::parseFrameRate("29.97");
    struct Case {
        std::uint64_t frame;
        const char* text;
    };
    const Case cases[] = {{0, "00:00:00:00"},  {29, "00:00:00:29"},   {30, "00:00:01:00"},
                          {59, "00:00:01:29"}, {1798, "00:00:59:29"}, {1799, "00:01:00:00"}};
    for (const auto& c : cases) EXPECT_EQ(lorsim::timecodeAtFrame(c.frame, rate).text(), c.text) << c.frame;
    EXPECT_EQ(lorsim::frameAtOrBefore(20.0, *lorsim::parseFrameRate("30")), 600u);
}

TEST(Cli, HelpAndUsageErrors) {
    TempDir tmp;
    struct Case {
        std::vector<std::string> args;
        int status;
        const char* text;
    };
    const Case cases[] = {
        {{"--help"}, 0, "usage: lumitrove-lor-sim <command>"},
        {{"install", "--help"}, 0, "usage: lumitrove-lor-sim install --root DIR"},
        {{"serve", "--help"}, 0, "usage: lumitrove-lor-sim serve"},
        {{"play", "--help"}, 0, "usage: lumitrove-lor-sim play --root DIR"},
        {{}, 2, "missing command"},
        {{"dance"}, 2, "unknown command: dance"},
        {{"install"}, 2, "install needs --root DIR"},
        {{"play", "--root", "/nonexistent", "--fps", "60"}, 2, "--fps must be 24, 25, 29.97 or 30"},
        {{"play", "--root", "/nonexistent", "--speed", "0"}, 2, "--speed must be"},
        {{"play", "--root", "/nonexistent", "--stall", "12"}, 2, "--stall must be AT:SECONDS"},
        {{"play", "--root", "/nonexistent", "--jump", "12:0"}, 2, "--jump must be AT:BY"},
        {{"play", "--root", "/nonexistent", "--drop", "1"}, 2, "--drop must be a share"},
        {{"serve", "--mode", "party"}, 2, "--mode must be show or live"},
        {{"serve", "--port"}, 2, "option --port needs a value"},
        {{"play", "--root", tmp.path().string()}, 1, "registry.ini"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.args));
        Sim sim(tmp.path(), "cli", c.args);
        EXPECT_EQ(sim.wait(), c.status);
        EXPECT_THAT(sim.stdoutText() + sim.stderrText(), HasSubstr(c.text));
    }
}

}  // namespace

namespace {

// The connector's own decoder must read every status the simulator can answer.
TEST(StatusContract, ConnectorDecodesEveryState) {
    using lumitrove::lorsim::PlayerMode;
    lumitrove::lorsim::PlayerState state;
    state.show = lumitrove::lorsim::builtInTimeline();
    struct Case {
        PlayerMode mode;
        bool playing;
        int song;
    };
    for (const Case c : {Case{PlayerMode::Show, true, 0}, Case{PlayerMode::Show, false, -1},
                         Case{PlayerMode::Live, true, 1}, Case{PlayerMode::Live, false, -1}}) {
        SCOPED_TRACE(std::to_string(int(c.mode)) + (c.playing ? " playing" : " idle"));
        state.mode = c.mode;
        state.playing = c.playing;
        state.currentSong = c.song;
        state.position = c.playing ? 25.5 : 0;
        const auto reply = lumitrove::lorsim::answerRequest("GET", "/v1/player/status", state);
        ASSERT_EQ(reply.status, 200u);
        auto decoded = lumitrove::lor::decodePlayerStatus(reply.body);
        ASSERT_TRUE(decoded) << decoded.error().message() << "\n" << reply.body;
        EXPECT_EQ(decoded->IsPlaying, c.playing);
        if (c.mode == PlayerMode::Show) {
            EXPECT_EQ(decoded->PlayerMode, "show");
            EXPECT_EQ(decoded->ActiveShow.has_value(), c.playing);
            if (c.playing) {
                EXPECT_EQ(decoded->ActiveShow->Name, "Christmas.lss");
            }
            continue;
        }
        EXPECT_EQ(decoded->PlayerMode, "live");
        ASSERT_EQ(decoded->CueList.size(), 2u);
        for (std::size_t i = 0; i < 2; ++i) {
            const auto& cue = decoded->CueList[i];
            EXPECT_EQ(cue.IsPlaying, c.playing && int(i) == c.song);
            ASSERT_TRUE(cue.Cue);
            EXPECT_EQ(cue.Cue->TimeCode, i == 0 ? "0:00:00" : "0:00:20");
            EXPECT_FALSE(cue.MediaFilepath.empty());
        }
    }
}

}  // namespace
