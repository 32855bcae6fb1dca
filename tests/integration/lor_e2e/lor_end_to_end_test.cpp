// A LOR show playing on one side, the cloud on the other: the simulator plays a two-song show over
// loopback Art-Net, the connector maps it, and the cloud stand-in records what arrives.
//
// The connector under test is the native program, or, when LUMITROVE_WINDOWS_CONNECTOR names
// lumitrove-lor.exe, the Windows program under Wine: then LOR's folders come from the Wine
// registry and the show files name each other by Windows paths. The simulator and the cloud
// stand-in are native programs either way.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <csignal>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <thread>

#include "tests/integration/lor_e2e/timecode_tap.hpp"
#include "tests/support/loopback_rig.hpp"
#include "tests/support/connector_host.hpp"

using namespace lumitrove::testing;
using json = nlohmann::json;
namespace fs = std::filesystem;

namespace {

constexpr int kFps = 30;  // the simulator's default frame rate
constexpr int kArtNetPort = 6454;

std::vector<json> events(const fs::path& file) {
    std::vector<json> out;
    std::istringstream in(readFile(file));
    for (std::string line; std::getline(in, line);) {
        auto j = json::parse(line, nullptr, false);
        if (!j.is_discarded()) out.push_back(j);
    }
    return out;
}

size_t count(const std::string& text, const std::string& what) {
    size_t n = 0;
    for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size())) ++n;
    return n;
}


// The sample installation, the cloud stand-in and the connector's settings, ready for a connector.
class LorShow : public ::testing::Test {
protected:
    void SetUp() override {
        if (const char* exe = std::getenv("LUMITROVE_WINDOWS_CONNECTOR"); exe && *exe && !fs::exists(exe))
            GTEST_SKIP() << "no Windows build: " << exe << " is missing (make windows)";
        host = connectorHost(tmp, names);
        auto base = loopbackEnv(tmp, cloudPort, webPort);
        simEnv = base;
        Process install(binDir() / "lumitrove-lor-sim", {"install", "--root", (tmp / "lor").string()}, simEnv, {},
                        {tmp / "install.txt"});
        ASSERT_EQ(install.wait(), 0) << readFile(tmp / "install.txt");
        cloud = std::make_unique<Process>(binDir() / "lumitrove-cloud-standin",
                                          std::vector<std::string>{"--state", (tmp / "cloud").string(), "--port",
                                                                   std::to_string(cloudPort), "--token", "e2e-token",
                                                                   "--stamp"},
                                          simEnv, fs::path{}, ProcessIO{tmp / "cloud.jsonl", true});
        ASSERT_TRUE(waitForText(tmp / "cloud.jsonl", "\"listening\"")) << readFile(tmp / "cloud.jsonl");
        connectorEnv = host->installLor(tmp, base);
        writeText(host->settingsFile(),
                  "Token = e2e-token\nLogLevel = DEBUG\nLOR_APIEndpoint = 127.0.0.1:" + std::to_string(apiPort) + "\n");
    }
    void TearDown() override {
        if (cloud) cloud->writeLine("quit");
    }

    std::unique_ptr<Process> startConnector(const std::string& console) {
        return host->start(connectorEnv, tmp.path(), tmp / console);
    }
    std::string log() const { return readFile(host->logFile()); }

    // Starts a connector, plays the show from 15 s into the first song to its end and checks what
    // reached the cloud: a catalogue with both songs, each song started with positions, the stop.
    // The shows whose names are the point play at twice the speed: their timing is the plain show's.
    void playShortShowToTheCloud(double speed = 1) {
        const fs::path log = host->logFile();
        auto connector = startConnector("connector.txt");
        ASSERT_TRUE(waitForText(log, "LOR integration initialized successfully", std::chrono::seconds(30)))
            << logDigest(log) << logDigest(tmp / "connector.txt");
        ASSERT_TRUE(waitForText(tmp / "cloud.jsonl", "\"cch\"")) << readFile(tmp / "cloud.jsonl") << logDigest(log);

        Process play(binDir() / "lumitrove-lor-sim",
                     {"play", "--root", (tmp / "lor").string(), "--api-port", std::to_string(apiPort), "--start",
                      "15", "--speed", std::to_string(speed), "--target", "127.0.0.1:" + std::to_string(kArtNetPort)},
                     simEnv, {}, {tmp / "play.txt"});
        ASSERT_EQ(play.wait(std::chrono::seconds(60)), 0) << readFile(tmp / "play.txt");
        ASSERT_TRUE(waitForText(tmp / "cloud.jsonl", "\"Stop\"", std::chrono::seconds(5))) << logDigest(log);

        const std::string first = mediaHash(tmp / "lor/audio/JingleBells.wav");
        const std::string second = mediaHash(tmp / "lor/audio/SilentNight.wav");
        std::vector<std::string> order;
        size_t positions = 0;
        for (auto& m : events(tmp / "cloud.jsonl")) {
            if (m.value("event", "") != "message") continue;
            const std::string t = m.value("t", ""), sha = m.value("sha", "");
            if (t == "cch") {
                auto shas = m.value("shas", std::vector<std::string>{});
                EXPECT_NE(std::find(shas.begin(), shas.end(), first), shas.end()) << "catalogue without " << first;
                EXPECT_NE(std::find(shas.begin(), shas.end(), second), shas.end()) << "catalogue without " << second;
            } else if (t == "cmd") {
                order.push_back(m.value("c", "") + ":" + sha);
            } else if (t == "pos") {
                ++positions;
                if (order.empty() || order.back() != "pos:" + sha) order.push_back("pos:" + sha);
            }
        }
        const std::vector<std::string> want = {"start:" + first, "pos:" + first, "start:" + second, "pos:" + second,
                                               "Stop:" + second};
        EXPECT_EQ(order, want) << readFile(tmp / "cloud.jsonl") << logDigest(log);
        EXPECT_GE(positions, 10u);

        host->stop(*connector);
        EXPECT_EQ(connector->wait(), 0) << readFile(tmp / "connector.txt");
        EXPECT_NE(readFile(log).find("Executable: Exiting gracefully."), std::string::npos) << logDigest(log);
    }

    ShowNames names;  // the simulator's own unless a test names its copy otherwise
    TempDir tmp;
    const int cloudPort = freePort(), apiPort = freePort(), webPort = freePort();
    std::unique_ptr<ConnectorHost> host;
    std::map<std::string, std::string> simEnv, connectorEnv;
    std::unique_ptr<Process> cloud;
};

// The same show where every folder and file has a name a LOR user may well give it: accents,
// Greek, CJK and an emoji, and a user name to match for the settings and the logs.
class NonAsciiLorShow : public LorShow {
protected:
    NonAsciiLorShow() {
        names.view = "Lichtshow – Noël";
        names.common = "Données Ελλάδα";
        names.shows = "Shows 日本語";
        names.sequences = "Séquences 🎄";
        names.audio = "Música für Weihnachten";
        names.files = {{"Christmas.lss", "Χριστούγεννα – Noël.lss"},
                       {"JingleBells.loredit", "Jingle Bells – José.loredit"},
                       {"SilentNight.loredit", "きよしこの夜 🎄.loredit"},
                       {"JingleBells.wav", "Jingle Bells – Noël 🔔.wav"},
                       {"SilentNight.wav", "Stille Nacht – 静夜.wav"}};
        names.user = "José Ελένη 山田 🎄";
    }
};

// The show's folders deeper than the 260 characters of Windows' classic path limit.
class LongPathLorShow : public LorShow {
protected:
    LongPathLorShow() {
        names.view = std::string(100, 'L') + "/" + std::string(100, 'o') + "/" + std::string(60, 'n');
        names.common = "common " + std::string(40, 'g');
        names.shows = "shows " + std::string(40, 'p');
        names.sequences = "sequences " + std::string(40, 'a');
        names.audio = "audio " + std::string(40, 't');
    }
};

double percentile(std::vector<double> v, double q) {
    std::sort(v.begin(), v.end());
    return v[std::min(v.size() - 1, static_cast<size_t>(q * static_cast<double>(v.size() - 1) + 0.5))];
}

// The body of a GET of path on 127.0.0.1:port, or "" when nothing answers.
std::string httpGetBody(int port, const std::string& path) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        ::close(fd);
        return {};
    }
    const std::string req = "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                            "\r\nConnection: close\r\n\r\n";
    (void)::send(fd, req.data(), req.size(), 0);
    std::string all;
    char buf[8192];
    for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) all.append(buf, static_cast<size_t>(n));
    ::close(fd);
    auto at = all.find("\r\n\r\n");
    return at == std::string::npos ? std::string() : all.substr(at + 4);
}

bool hasWarning(const json& health, const std::string& fragment) {
    for (const auto& w : health.value("warnings", json::array()))
        if (w.get<std::string>().find(fragment) != std::string::npos) return true;
    return false;
}

}  // namespace

TEST_F(LorShow, ShowToCloudStartPositionsNextSongStopAndFile) {
    const fs::path log = host->logFile();
    auto connector = startConnector("connector.txt");
    ASSERT_TRUE(waitForText(log, "LOR integration initialized successfully", std::chrono::seconds(30)))
        << readFile(log) << readFile(tmp / "connector.txt");
    ASSERT_TRUE(waitForText(tmp / "cloud.jsonl", "\"cch\"")) << readFile(tmp / "cloud.jsonl") << readFile(log);

    // From 8 s into the first song: 11.5 s of it (long enough for the next-song announcement), then
    // the second. The packets pass through a tap that notes when each frame went by.
    TimecodeTap tap(kArtNetPort, kFps);
    Process play(binDir() / "lumitrove-lor-sim",
                 {"play", "--root", (tmp / "lor").string(), "--api-port", std::to_string(apiPort), "--start", "8",
                  "--target", "127.0.0.1:" + std::to_string(tap.port())},
                 simEnv, {}, {tmp / "play.txt"});
    ASSERT_EQ(play.wait(std::chrono::seconds(60)), 0) << readFile(tmp / "play.txt");
    ASSERT_TRUE(waitForText(tmp / "cloud.jsonl", "\"Stop\"", std::chrono::seconds(5))) << readFile(log);

    const std::string first = mediaHash(tmp / "lor/audio/JingleBells.wav");
    const std::string second = mediaHash(tmp / "lor/audio/SilentNight.wav");
    cloud->writeLine("req " + first);
    ASSERT_TRUE(waitForText(tmp / "cloud.jsonl", "\"file\"")) << readFile(log);

    std::vector<json> msgs;
    for (auto& e : events(tmp / "cloud.jsonl"))
        if (e.value("event", "") == "message" || e.value("event", "") == "file") msgs.push_back(e);

    // The catalogue first, signed, naming both songs.
    ASSERT_FALSE(msgs.empty());
    EXPECT_EQ(msgs[0].value("t", ""), "cch");
    EXPECT_TRUE(msgs[0].value("signatureValid", false));
    auto shas = msgs[0].value("shas", std::vector<std::string>{});
    EXPECT_NE(std::find(shas.begin(), shas.end(), first), shas.end());
    EXPECT_NE(std::find(shas.begin(), shas.end(), second), shas.end());

    // Then: start(first), positions, nxt(second), start(second), positions, nxt(first) (the section
    // wraps around), Stop(second), file.
    const std::map<std::string, double> songStart = {{first, 0.0}, {second, 20.0}};
    const auto frames = tap.frames();
    std::vector<std::string> order;
    std::vector<double> firstPositions, firstStamps, lagsMs;
    // Per position: how far behind its timecode it reached the cloud, and the connector's own time
    // stamp against the moment the timecode passed (offset by an unknown constant).
    struct Late {
        double p, totalMs, stampMs;
        std::string sha;
    };
    std::vector<Late> late;
    std::optional<int64_t> firstPosRx;
    for (size_t i = 1; i < msgs.size(); ++i) {
        const auto& m = msgs[i];
        std::string t = m.value("event", "") == "file" ? "file" : m.value("t", "");
        std::string sha = m.value("sha", "");
        if (t == "pos") {
            const double p = m.value("p", 0.0);
            if (sha == first) {
                firstPositions.push_back(p);
                firstStamps.push_back(m.value("ts", 0.0));
            }
            if (!firstPosRx) firstPosRx = m.value("rx_ns", int64_t{0});
            // Every position is the song position of a frame the simulator sent, and arrives after it.
            const double frame = (p + songStart.at(sha)) * kFps;
            EXPECT_NEAR(frame, std::round(frame), 1e-6) << "position " << p << " is not on a frame";
            auto sent = frames.find(static_cast<int64_t>(std::llround(frame)));
            if (sent == frames.end()) {
                ADD_FAILURE() << "position " << p << " of " << sha << " matches no timecode sent";
            } else {
                const double lag = (m.value("rx_ns", int64_t{0}) - sent->second.time_since_epoch().count()) / 1e6;
                EXPECT_GE(lag, 0.0) << "position " << p << " arrived before its timecode was sent";
                lagsMs.push_back(lag);
                late.push_back({p, lag, m.value("ts", 0.0) - sent->second.time_since_epoch().count() / 1e6, sha});
            }
            if (!order.empty() && order.back() == "pos:" + sha) continue;
            order.push_back("pos:" + sha);
        } else if (t == "cmd") {
            order.push_back(m.value("c", "") + ":" + sha);
        } else if (t == "nxt") {
            order.push_back("nxt:" + m.value("shas", std::vector<std::string>{}).at(0));
        } else if (t == "file") {
            order.push_back("file:" + m.value("hash", ""));
            // The message is the type byte and then the whole file.
            EXPECT_EQ(m.value("bytes", 0), static_cast<int>(fs::file_size(tmp / "lor/audio/JingleBells.wav")) + 1);
        }
    }
    std::vector<std::string> want = {"start:" + first,  "pos:" + first,  "nxt:" + second, "pos:" + first,
                                     "start:" + second, "pos:" + second, "nxt:" + first,  "pos:" + second,
                                     "Stop:" + second,  "file:" + first};
    EXPECT_EQ(order, want) << readFile(tmp / "cloud.jsonl");

    // Positions at least half a second apart by the connector's clock, starting near the 8 s the
    // show began at. In song time a step may be shorter: a simulator held up by a busy machine
    // sends the frames it owes in a burst.
    ASSERT_GE(firstPositions.size(), 10u);
    EXPECT_NEAR(firstPositions.front(), 8.0, 0.2);
    for (size_t i = 1; i < firstPositions.size(); ++i) {
        const double step = firstPositions[i] - firstPositions[i - 1];
        EXPECT_GT(step, 0.0) << "at " << firstPositions[i];
        EXPECT_LT(step, host->maxPositionStep()) << "at " << firstPositions[i];
        EXPECT_GE(firstStamps[i] - firstStamps[i - 1], 450.0) << "at " << firstPositions[i];
    }

    // A position reaches the cloud while its frame is still the one playing, as a rule; a loaded
    // machine may delay a few, so the median is held to one frame and the tail only reported.
    ASSERT_FALSE(lagsMs.empty());
    ASSERT_TRUE(tap.firstNonZero() && firstPosRx);
    const double frameMs = 1000.0 / kFps;
    const double firstMs = (*firstPosRx - tap.firstNonZero()->time_since_epoch().count()) / 1e6;
    EXPECT_LE(percentile(lagsMs, 0.5), frameMs);
    std::printf("lor end-to-end figures (%s): first pos %.1f ms after the first timecode packet; "
                "pos behind its timecode: p50 %.2f ms, p99 %.2f ms, max %.2f ms over %zu positions\n",
                host->name().c_str(), firstMs, percentile(lagsMs, 0.5), percentile(lagsMs, 0.99),
                *std::max_element(lagsMs.begin(), lagsMs.end()), lagsMs.size());
    // Where the slowest ones lost their time: before the connector stamped the reading (the
    // timecode path) or after (queue, TLS, the cloud's side), taking the quickest stamp as zero.
    const double quickest = std::min_element(late.begin(), late.end(), [](auto& a, auto& b) {
                                return a.stampMs < b.stampMs;
                            })->stampMs;
    std::sort(late.begin(), late.end(), [](auto& a, auto& b) { return a.totalMs > b.totalMs; });
    for (size_t i = 0; i < std::min<size_t>(3, late.size()) && late[i].totalMs > frameMs; ++i)
        std::printf("  slow: position %.3f of %s %.1f ms behind, %.1f ms of it before the connector's stamp\n",
                    late[i].p, late[i].sha.c_str(), late[i].totalMs, late[i].stampMs - quickest);

    host->stop(*connector);
    EXPECT_EQ(connector->wait(), 0) << readFile(tmp / "connector.txt");
    EXPECT_NE(readFile(log).find("Executable: Exiting gracefully."), std::string::npos);
}

// A second connector on the same machine leaves everything to the first: after waiting a little
// (a restarted connector's predecessor may still be ending) it says who runs and exits 0 without
// touching the page's port, and the first keeps serving.
TEST_F(LorShow, SecondConnectorLeavesTheMachineToTheFirst) {
    const std::string serving = "Server is running on http://localhost:" + std::to_string(webPort);
    auto one = startConnector("one.txt");
    ASSERT_TRUE(waitForText(host->logFile(), serving, std::chrono::seconds(30)))
        << logDigest(host->logFile()) << logDigest(tmp / "one.txt");
    ASSERT_TRUE(waitForText(host->logFile(), "LOR integration initialized successfully")) << logDigest(host->logFile());

    auto two = startConnector("two.txt");
    EXPECT_EQ(two->wait(std::chrono::seconds(60)), 0) << readFile(tmp / "two.txt");
    const std::string both = readFile(host->logFile()) + readFile(tmp / "two.txt");
    EXPECT_NE(both.find("Waiting for another connector to stop"), std::string::npos) << both;
    EXPECT_NE(both.find("ERROR another connector is running in session "), std::string::npos) << both;
    EXPECT_EQ(log().find("Failed to start web server"), std::string::npos) << log();
    EXPECT_EQ(count(log(), serving), 1u) << log();

    EXPECT_TRUE(one->running());
    host->stop(*one);
    EXPECT_EQ(one->wait(), 0) << readFile(tmp / "one.txt");
}

// An update applied while the connector runs leaves the new program and its version file in the
// installation folder. With no song playing, the connector starts the installed program in its own
// place and ends well; the successor takes the machine over. (That the same file does not make
// the successor restart again is the watch's own test.)
TEST_F(LorShow, AnUpdateAppliedWhileRunningIsTakenIntoUseWithoutAPerson) {
    host->installProgram(tmp / "Program Files" / "Lumitrove");
    const fs::path versionFile = tmp / "Program Files" / "Lumitrove" / "lumitrove-lor.version";
    const std::string serving = "Server is running on http://localhost:" + std::to_string(webPort);
    auto old = startConnector("old.txt");
    ASSERT_TRUE(waitForText(host->logFile(), serving, std::chrono::seconds(30))) << logDigest(host->logFile());
    writeText(versionFile, "9.9.9\r\n");

    ASSERT_TRUE(waitForText(host->logFile(), "Started the updated connector", std::chrono::seconds(45)))
        << logDigest(host->logFile()) << logDigest(tmp / "old.txt");
    EXPECT_EQ(old->wait(std::chrono::seconds(30)), 0) << readFile(tmp / "old.txt");
    const std::string said = log();
    const auto pidAt = said.find("pid=", said.find("Started the updated connector"));
    ASSERT_NE(pidAt, std::string::npos) << said;
    const int successor = std::stoi(said.substr(pidAt + 4));
    // Ended whatever the checks below find: a successor left running would keep the Art-Net port.
    struct EndSuccessor {
        ConnectorHost& host;
        int pid;
        ~EndSuccessor() { host.end(pid); }
    } endSuccessor{*host, successor};
    EXPECT_NE(said.find("Restarting to take the installed version into use running="), std::string::npos) << said;

    // The successor takes the machine's lock and serves the page.
    const auto served = [&] { return count(log(), serving) == 2; };
    for (int i = 0; i < 300 && !served(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_TRUE(served()) << logDigest(host->logFile());
    EXPECT_EQ(log().find("another connector is running"), std::string::npos) << logDigest(host->logFile());
}

// The page's health view of a show with faults: a stalled timecode, a jump back and a cloud link
// that drops, each seen in /api/health within 2 s of happening.
TEST_F(LorShow, HealthFollowsAStallAJumpBackAndACloudDrop) {
    // An older release ran here last: this start is an update applied.
    const fs::path lastVersion = host->settingsFile().parent_path() / "last-version";
    writeText(lastVersion, "1.2.0\n");
    auto connector = startConnector("connector.txt");
    ASSERT_TRUE(waitForText(host->logFile(), "LOR integration initialized successfully", std::chrono::seconds(30)))
        << logDigest(host->logFile()) << logDigest(tmp / "connector.txt");
    ASSERT_TRUE(waitForText(tmp / "cloud.jsonl", "\"cch\"")) << logDigest(host->logFile());

    json last;
    // Polls /api/health until `ok` holds; the last answer stays in `last` for the failure message.
    auto waitHealth = [&](const std::function<bool(const json&)>& ok, std::chrono::milliseconds limit) {
        const auto end = std::chrono::steady_clock::now() + limit;
        do {
            auto j = json::parse(httpGetBody(webPort, "/api/health"), nullptr, false);
            if (!j.is_discarded()) {
                last = j;
                if (ok(j)) return true;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        } while (std::chrono::steady_clock::now() < end);
        return false;
    };

    ASSERT_TRUE(waitHealth([](const json& j) { return j["cloud"]["connected"] == true; }, std::chrono::seconds(10)))
        << last.dump(1);
    EXPECT_EQ(last["catalogue"]["songs"], 2);
    EXPECT_TRUE(last["catalogue"]["missingAudio"].empty());
    EXPECT_FALSE(last["timecode"]["heard"].get<bool>());
    EXPECT_EQ(last["nowPlaying"]["state"], "stopped");
    EXPECT_EQ(last["nowPlaying"]["source"], "Art-Net timecode");
    std::string update;
    for (const auto& e : last["events"]) {
        if (e["kind"] == "update") update = e["text"].get<std::string>();
    }
    EXPECT_EQ(update.rfind("Updated from 1.2.0 to ", 0), 0u) << last.dump(1);
    EXPECT_NE(readFile(lastVersion), "1.2.0\n") << "the running version is kept for the next start";

    Process play(binDir() / "lumitrove-lor-sim",
                 {"play", "--root", (tmp / "lor").string(), "--api-port", std::to_string(apiPort), "--start", "8",
                  "--stall", "10:3", "--jump", "14:-3", "--target", "127.0.0.1:" + std::to_string(kArtNetPort)},
                 simEnv, {}, {tmp / "play.txt"});

    ASSERT_TRUE(waitForText(tmp / "play.txt", "stalling at 00:00:10:00", std::chrono::seconds(30)))
        << readFile(tmp / "play.txt");
    EXPECT_TRUE(waitHealth(
        [](const json& j) {
            return j["timecode"]["stalled"] == true && hasWarning(j, "while JingleBells is playing");
        },
        std::chrono::seconds(2)))
        << last.dump(1) << logDigest(host->logFile());
    EXPECT_TRUE(hasWarning(last, "Timecode stopped ")) << last.dump(1);
    EXPECT_EQ(last["nowPlaying"]["title"], "JingleBells");
    EXPECT_EQ(last["nowPlaying"]["mediaHash"], mediaHash(tmp / "lor/audio/JingleBells.wav"));
    EXPECT_EQ(last["timecode"]["frameType"], "SMPTE 30");

    ASSERT_TRUE(waitForText(tmp / "play.txt", "jumping from 00:00:14:00 to 00:00:11:00", std::chrono::seconds(30)))
        << readFile(tmp / "play.txt");
    EXPECT_TRUE(waitHealth(
        [](const json& j) {
            return j["timecode"]["jumpsBackward"] == 1 && hasWarning(j, "Timecode jumped back 3.0 s");
        },
        std::chrono::seconds(2)))
        << last.dump(1);
    EXPECT_GE(last["timecode"]["stalls"].get<int>(), 1);
    EXPECT_EQ(last["nowPlaying"]["state"], "playing");

    cloud->writeLine("drop");
    EXPECT_TRUE(waitHealth([](const json& j) { return !j["cloud"]["lastClose"].is_null(); }, std::chrono::seconds(2)))
        << last.dump(1);
    // Back after the first back-off (1 s and up to 1 s of jitter).
    EXPECT_TRUE(waitHealth(
        [](const json& j) {
            return j["cloud"]["connected"] == true && j["cloud"]["reconnectsLastHour"] == 1 &&
                   hasWarning(j, "The cloud link dropped once in the last hour");
        },
        std::chrono::seconds(5)))
        << last.dump(1);
    EXPECT_EQ(last["cloud"]["lastClose"]["code"], 1006) << last.dump(1);

    bool reconnectionEvent = false;
    for (const auto& e : last["events"]) reconnectionEvent |= e["kind"] == "reconnection";
    EXPECT_TRUE(reconnectionEvent) << last.dump(1);

    play.signal(SIGINT);
    EXPECT_EQ(play.wait(std::chrono::seconds(20)), 0) << readFile(tmp / "play.txt");
    host->stop(*connector);
    EXPECT_EQ(connector->wait(), 0) << readFile(tmp / "connector.txt");
}

// Every name along the way is UTF-8 text that must reach the file system as such: the registry's
// folders, the schedule's show file, the show's sequence files, the sequences' audio files, the
// settings and log folders. A name read in another encoding leaves a song silent or stops the start.
TEST_F(NonAsciiLorShow, PlaysEndToEndWithPositionsReachingTheCloud) {
    playShortShowToTheCloud(2);
    // The settings file and the log are the ones in the user's folder, and the data folder is
    // logged as the registry holds it.
    EXPECT_NE(readFile(host->settingsFile()).find("Token = e2e-token"), std::string::npos);
    EXPECT_NE(log().find("LOR installation validated commonDataPath="), std::string::npos) << logDigest(host->logFile());
    EXPECT_NE(log().find(names.common), std::string::npos) << logDigest(host->logFile());
}

TEST_F(LongPathLorShow, PlaysEndToEndFromFoldersBeyond260Characters) {
    ASSERT_GT(windowsPath(tmp / names.view / names.sequences).size(), 260u);
    playShortShowToTheCloud(2);
}
