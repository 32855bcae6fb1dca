// The configuration server with stand-in status sources, for the browser tests: the settings file
// and the log folder come from LOCALAPPDATA and ProgramData, the port from PORT. It reports
// "connected" whenever a token is saved, so the page's badge can be followed.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/use_future.hpp>
#include <csignal>
#include <cstdio>
#include <future>
#include <iostream>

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
    return 0;
}
