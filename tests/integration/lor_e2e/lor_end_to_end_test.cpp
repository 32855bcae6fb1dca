// A LOR show playing on one side, the cloud on the other: the simulator plays a two-song show over
// loopback Art-Net, the connector maps it, and the cloud stand-in records what arrives.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <sstream>

#include "tests/support/loopback_rig.hpp"

using namespace lumitrove::testing;
using json = nlohmann::json;
namespace fs = std::filesystem;

namespace {

std::vector<json> events(const fs::path& file) {
    std::vector<json> out;
    std::istringstream in(readFile(file));
    for (std::string line; std::getline(in, line);) {
        auto j = json::parse(line, nullptr, false);
        if (!j.is_discarded()) out.push_back(j);
    }
    return out;
}

}  // namespace

TEST(LorEndToEnd, ShowToCloudStartPositionsNextSongStopAndFile) {
    TempDir tmp;
    const int cloudPort = freePort(), apiPort = freePort(), webPort = freePort();
    auto env = loopbackEnv(tmp, cloudPort, webPort);
    {
        Process install(binDir() / "lumitrove-lor-sim", {"install", "--root", (tmp / "lor").string()}, env, {},
                        {tmp / "install.txt"});
        ASSERT_EQ(install.wait(), 0) << readFile(tmp / "install.txt");
    }
    Process cloud(binDir() / "lumitrove-cloud-standin",
                  {"--state", (tmp / "cloud").string(), "--port", std::to_string(cloudPort), "--token", "e2e-token"},
                  env, {}, {tmp / "cloud.jsonl", true});
    ASSERT_TRUE(waitForText(tmp / "cloud.jsonl", "\"listening\"")) << readFile(tmp / "cloud.jsonl");

    std::ofstream(tmp / "la/lumitrove/plugin.fpp-lumitrove")
        << "Token = e2e-token\nLogLevel = DEBUG\nLOR_APIEndpoint = 127.0.0.1:" << apiPort << "\n";
    const fs::path log = tmp / "pd/Lumitrove/LOR/logs/connector.log";
    Process connector(binDir() / "lumitrove-lor", {}, env, tmp.path());
    ASSERT_TRUE(waitForText(log, "LOR integration initialized successfully")) << readFile(log);
    ASSERT_TRUE(waitForText(tmp / "cloud.jsonl", "\"cch\"")) << readFile(tmp / "cloud.jsonl") << readFile(log);

    // From 8 s into the first song: 11.5 s of it (long enough for the next-song announcement), then the second.
    Process play(binDir() / "lumitrove-lor-sim",
                 {"play", "--root", (tmp / "lor").string(), "--api-port", std::to_string(apiPort), "--start", "8"}, env,
                 {}, {tmp / "play.txt"});
    ASSERT_EQ(play.wait(std::chrono::seconds(60)), 0) << readFile(tmp / "play.txt");
    ASSERT_TRUE(waitForText(tmp / "cloud.jsonl", "\"Stop\"", std::chrono::seconds(5))) << readFile(log);

    const std::string first = mediaHash(tmp / "lor/audio/JingleBells.wav");
    const std::string second = mediaHash(tmp / "lor/audio/SilentNight.wav");
    cloud.writeLine("req " + first);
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
    std::vector<std::string> order;
    std::vector<double> firstPositions;
    for (size_t i = 1; i < msgs.size(); ++i) {
        const auto& m = msgs[i];
        std::string t = m.value("event", "") == "file" ? "file" : m.value("t", "");
        std::string sha = m.value("sha", "");
        if (t == "pos") {
            if (sha == first) firstPositions.push_back(m.value("p", 0.0));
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

    // Positions about every half second, starting near the 8 s the show began at.
    ASSERT_GE(firstPositions.size(), 10u);
    EXPECT_NEAR(firstPositions.front(), 8.0, 0.2);
    for (size_t i = 1; i < firstPositions.size(); ++i) {
        double step = firstPositions[i] - firstPositions[i - 1];
        EXPECT_GT(step, 0.4);
        EXPECT_LT(step, 0.75);
    }

    connector.signal(SIGTERM);
    EXPECT_EQ(connector.wait(), 0);
    EXPECT_NE(readFile(log).find("Executable: Exiting gracefully."), std::string::npos);
    cloud.writeLine("quit");
}
