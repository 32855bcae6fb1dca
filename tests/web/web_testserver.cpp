// The configuration server with stand-in status sources, for the browser tests: the settings file
// and the log folder come from LOCALAPPDATA and ProgramData, the port from PORT. It reports
// "connected" whenever a token is saved, so the page's badge can be followed, and its health model
// hears a song's timecode at 30 frames a second.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/use_future.hpp>
#include <csignal>
#include <cstdio>
#include <atomic>
#include <future>
#include <iostream>
#include <thread>

#include "internal/core/health/health.hpp"
#include "internal/core/runtime/context.hpp"
#include "internal/core/runtime/executor.hpp"
#include "internal/core/runtime/log.hpp"
#include "internal/core/runtime/settings.hpp"
#include "internal/core/web/web_server.hpp"

int main() {
    using namespace lumitrove;
    std::signal(SIGPIPE, SIG_IGN);
    auto level = std::make_shared<LevelVar>(Level::Debug);
    Logger log(std::make_shared<CustomHandler>(level, fdWriter(2)));
    Settings settings(getConfigFilePath(), log);
    settings.loadInitial();

    Runtime rt;
    auto deps = web::defaultWebDeps(settings, log, PlatformType::LOR);
    deps.plain = [](std::string_view line) {
        std::cout << line << std::endl;
    };
    deps.status.connected = [&settings] { return !settings.get("Token").empty(); };
    deps.status.queuedFiles = [] { return 3; };
    deps.status.totalFiles = [] { return 10; };
    deps.status.logLevel = [&settings] {
        auto l = settings.get("LogLevel");
        return l.empty() ? std::string("INFO") : l;
    };
    deps.status.lorCurrentSequence = [] { return std::string("Carol of the Bells.loredit"); };

    health::Health model(SystemClock::instance());
    health::Health::Sources src;
    src.platform = [] { return std::string("LOR"); };
    src.show = [] { return std::string("Christmas"); };
    src.sequence = [] { return std::string("Carol of the Bells.loredit"); };
    src.connected = deps.status.connected;
    src.queueDepth = [] { return uint64_t{3}; };
    src.catalogue = [] {
        health::CatalogueStats c;
        c.known = true;
        c.currentShowOnly = true;
        c.songs = 12;
        c.missingAudio = {"C:\\Shows\\Audio\\Silent Night.mp3", "C:\\Shows\\Audio\\Feliz Navidad.mp3"};
        return c;
    };
    src.machine = [] {
        health::MachineStats m;
        m.volumes = {{"C:\\ProgramData\\Lumitrove\\LOR\\logs", "C:", 300ull << 20}};
        m.logFolderBytes = 12ull << 20;
        m.residentBytes = 7ull << 20;
        m.uptimeSeconds = 3 * 3600 + 25 * 60;
        return m;
    };
    model.setSources(std::move(src));
    model.setSource("Art-Net timecode");
    model.link().connected(SystemClock::instance().now());
    model.link().timeServerSample(18.4, -3.0, 0.6);
    model.songStarted("C:\\Shows\\Audio\\Carol of the Bells.mp3", "3f2a9c0d1e4b5a6978877665", 183);
    deps.health = [&model] { return health::toJson(model.snapshot()).dump(); };
    // One song's timecode, from 61 s into it, as LOR would send it.
    std::atomic<bool> playing{true};
    std::thread player([&model, &playing] {
        const auto start = std::chrono::steady_clock::now();
        for (int frame = 0; playing.load(); ++frame) {
            const auto at = start + std::chrono::microseconds(33'333) * frame;
            std::this_thread::sleep_until(at);
            const double position = 61.0 + frame / 30.0;
            model.timecode().record(at, position, 1.0 / 30, 3);
            model.position(position, at);
        }
    });

    auto ctx = Context::background();
    boost::asio::signal_set signals(rt.io(), SIGINT, SIGTERM);
    signals.async_wait([ctx](boost::system::error_code ec, int) {
        if (!ec) ctx->cancel();
    });
    auto done = boost::asio::co_spawn(rt.executor(),
                                      web::startWebConfig(std::move(deps), rt.blocking().get_executor(), ctx),
                                      boost::asio::use_future);
    done.get();
    signals.cancel();
    rt.stop();
    playing = false;
    player.join();
    return 0;
}
