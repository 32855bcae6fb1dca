#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/post.hpp>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <thread>
#ifdef _WIN32
#include <fcntl.h>
#include <io.h>
#include <sys/stat.h>
#else
#include <fcntl.h>
#include <unistd.h>
#endif

#include "internal/core/connector/connector.hpp"
#include "internal/core/web/web_server.hpp"
#include "tests/support/env.hpp"
#include "tests/support/temp_dir.hpp"

using namespace lumitrove;
namespace fs = std::filesystem;

namespace {

struct Fixture {
    explicit Fixture(const std::string& registryText) {
        dir = fs::temp_directory_path() / ("lt-detect-" + std::to_string(::getpid()) + "-" + std::to_string(counter++));
        fs::create_directories(dir / "common");
        std::string text = registryText;
        for (auto pos = text.find("$DIR"); pos != std::string::npos; pos = text.find("$DIR"))
            text.replace(pos, 4, dir.string());
        std::ofstream(dir / "reg.ini") << text;
        logs.logger().setHandler(cap);
        Connector::Options o;
        o.settingsPath = dir / "settings.ini";
        o.registry = platform::fileRegistry(dir / "reg.ini");
        connector = std::make_unique<Connector>(logs, rt, std::move(o));
    }
    ~Fixture() { fs::remove_all(dir); }

    static inline int counter = 0;
    fs::path dir;
    LogSystem logs;
    Runtime rt{1, 1};
    std::shared_ptr<CaptureHandler> cap = std::make_shared<CaptureHandler>();
    std::unique_ptr<Connector> connector;
};

// Once started, the connector logs to standard error (its own handler replaces the test's), so the
// test points standard error at a file for a while and reads that.
class StderrToFile {
public:
    explicit StderrToFile(fs::path file) : path_(std::move(file)) {
        std::fflush(stderr);
        saved_ = ::dup(2);
#ifdef _WIN32
        // The wide name: the temporary folder may lie under a user name outside the ANSI code page.
        const int fd = ::_wopen(path_.c_str(), _O_WRONLY | _O_CREAT | _O_TRUNC | _O_BINARY, _S_IREAD | _S_IWRITE);
#else
        const int fd = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
#endif
        ::dup2(fd, 2);
        ::close(fd);
    }
    ~StderrToFile() {
        std::fflush(stderr);
        ::dup2(saved_, 2);
        ::close(saved_);
        std::fputs(text().c_str(), stderr);  // what was said stays in the test's output
    }
    StderrToFile(const StderrToFile&) = delete;
    StderrToFile& operator=(const StderrToFile&) = delete;

    std::string text() const { return lumitrove::testing::readFile(path_); }
    bool contains(std::string_view fragment) const { return text().find(fragment) != std::string::npos; }

private:
    fs::path path_;
    int saved_ = -1;
};

}  // namespace

TEST(DetectPlatform, ForcedValuesAndAutoDetection) {
    const std::string hkcu = "[HKCU\\Software\\Light-O-Rama\\Shared]\nCommonDataPath = $DIR/common\n";
    const std::string hklmOnly = "[HKLM\\Software\\Light-O-Rama\\Shared]\nCommonDataPath = $DIR/common\n";
    const std::string missingDir = "[HKCU\\Software\\Light-O-Rama\\Shared]\nCommonDataPath = $DIR/nowhere\n";
    struct Case {
        std::string force;
        std::string registry;
        bool ok;
        PlatformType want;
        const char* logged;  // a line fragment that must be logged, or nullptr
    } cases[] = {
        {"fpp", "", true, PlatformType::FPP, nullptr},
        {"FPP", "", true, PlatformType::FPP, nullptr},
        {"xSchedule", "", true, PlatformType::XSchedule, nullptr},
        {"Lor", "", true, PlatformType::LOR, nullptr},
        {"", hkcu, true, PlatformType::LOR, "INFO LOR installation validated commonDataPath="},
        {"auto", hklmOnly, true, PlatformType::LOR, "INFO LOR installation validated"},
        {" fpp", hkcu, true, PlatformType::LOR, "WARN Invalid ForcePlatform config, using auto-detection value= fpp "},
        {"", missingDir, false, PlatformType::FPP, "ERROR LOR installation validation failed error=LOR CommonDataPath does not exist: "},
        {"", "", false, PlatformType::FPP,
         "ERROR LOR installation validation failed error=LOR registry keys not found in HKCU or HKLM (is LOR installed?): "
         "failed to open registry key HKLM\\Software\\Light-O-Rama\\Shared: "},
    };
    for (const auto& c : cases) {
        Fixture f(c.registry);
        SettingsTable t;
        if (!c.force.empty()) t["ForcePlatform"] = c.force;
        f.connector->settings().install(t);
        auto got = f.connector->detectPlatform();
        EXPECT_EQ(got.ok(), c.ok) << c.force;
        if (got.ok()) {
            EXPECT_EQ(*got, c.want) << c.force;
        }
        if (c.logged) {
            EXPECT_TRUE(f.cap->contains(c.logged)) << c.force << "\n" << ::testing::PrintToString(f.cap->lines());
        }
        if (!got.ok()) {
            EXPECT_EQ(got.error().message().rfind("LOR installation validation failed: ", 0), 0u);
        }
    }
}

TEST(ConnectorStop, ShutsDownTheServerInTheWebSlot) {
    Fixture f("");
    auto deps = web::defaultWebDeps(f.connector->settings(), f.connector->log(), PlatformType::FPP);
    auto server = std::make_shared<web::WebServer>(f.rt.background(), f.rt.blocking().get_executor(),
                                                   std::make_shared<const web::WebApi>(std::move(deps)),
                                                   f.connector->log());
    web::ListenConfig cfg;
    cfg.port = 0;
    cfg.addresses = {boost::asio::ip::make_address("127.0.0.1")};
    ASSERT_FALSE(server->listen(cfg));
    auto endpoint = server->localEndpoints().at(0);
    server->start();
    f.connector->webServerSlot().set(server);

    EXPECT_FALSE(f.connector->Stop());
    EXPECT_TRUE(f.cap->contains("INFO Stopping web server..."));
    EXPECT_TRUE(f.cap->contains("INFO Web server stopped successfully"));
    EXPECT_FALSE(f.connector->webServerSlot().take());
    boost::asio::io_context client;
    boost::asio::ip::tcp::socket s(client);
    boost::system::error_code ec;
    s.connect(endpoint, ec);
    EXPECT_TRUE(ec) << "the server still accepts connections";
}

// The bridge stops on the blocking pool when the context ends. Stop() must not return while that
// stop is still queued behind other work there: the program ends its pools next, which would drop
// it and leave the bridge's listener and file-watch threads running into the end of the process.
TEST(ConnectorStop, ReturnsOnlyAfterTheLorBridgeHasStopped) {
    lumitrove::testing::ScopedEnv port("PORT", "0");  // the page on any free port, off the real one
    // The cloud and the time server (both read when the connector is made) on a closed loopback
    // port: nothing leaves the machine.
    lumitrove::testing::ScopedEnv cloud("LUMITROVE_CLOUD_URL", "wss://127.0.0.1:1/connector/");
    lumitrove::testing::ScopedEnv time("LUMITROVE_TIME_SERVER", "127.0.0.1:1");
    Fixture f("[HKCU\\Software\\Light-O-Rama\\Shared]\nCommonDataPath = $DIR/common\nAudioPath = $DIR/audio\n"
              "NonAudioPath = $DIR/sequences\n");
    fs::create_directories(f.dir / "audio");
    fs::create_directories(f.dir / "sequences");
    std::ofstream(f.dir / "common/ShowScheduleSettings.json") << R"({"Shows": []})";
    SettingsTable t;
    t["ForcePlatform"] = "lor";
    t["LOR_APIEndpoint"] = "127.0.0.1:1";
    f.connector->settings().install(t);

    StderrToFile err(f.dir / "stderr.txt");
    auto ctx = Context::background();
    std::thread run([&] { EXPECT_FALSE(f.connector->Start(ctx)); });
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!err.contains("LOR integration initialized successfully") && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    if (!err.contains("LOR integration initialized successfully")) {
        ctx->cancel();
        run.join();
        FAIL() << "the LOR bridge did not start";
    }

    // The one blocking thread is busy when the context ends, so the bridge's stop waits in line.
    std::atomic<bool> blocked{false};
    boost::asio::post(f.rt.blocking(), [&] {
        blocked = true;
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
    });
    while (!blocked) std::this_thread::yield();
    ctx->cancel();
    run.join();
    EXPECT_FALSE(f.connector->Stop());
    EXPECT_TRUE(err.contains("INFO LOR integration stopped successfully"));
    f.rt.stop();  // as the program does next: no task may outlive the connector
}
