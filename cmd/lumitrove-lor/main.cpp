// lumitrove-lor: the connector program. Only wiring lives here.
#include <unistd.h>

#include <boost/asio/signal_set.hpp>
#include <csignal>
#include <cstdio>
#include <string>
#include <vector>

#include "internal/core/connector/connector.hpp"
#include "internal/core/runtime/logging_setup.hpp"

namespace {

// Waits for interrupt or terminate; only the first one stops the connector, later ones are absorbed.
void waitForSignals(boost::asio::signal_set& signals, lumitrove::ContextPtr ctx) {
    signals.async_wait([&signals, ctx](const boost::system::error_code& ec, int signo) {
        if (ec) return;
        if (!ctx->cancelled()) {
            lumitrove::printLine(std::string("\nReceived signal: ") + (signo == SIGINT ? "interrupt" : "terminated"));
            ctx->cancel();
        }
        waitForSignals(signals, ctx);
    });
}

[[noreturn]] void endProcess(int status) {
    std::fflush(nullptr);
    ::_exit(status);  // tasks still running end with the process
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<std::string> args(argv, argv + argc);
    lumitrove::LogSystem logs;
    logs.setupAtLoad(args);

    lumitrove::printLine("Main function started");
    lumitrove::Runtime runtime(2, 2);
    lumitrove::Connector connector(logs, runtime, {});
    (void)connector.Initialize();

    auto ctx = lumitrove::Context::background();
    boost::asio::signal_set signals(runtime.io(), SIGINT, SIGTERM);
    waitForSignals(signals, ctx);

    if (auto err = connector.Start(ctx)) {
        lumitrove::printLine("Error during start: " + err->message());
        endProcess(1);
    }
    (void)connector.Stop();
    lumitrove::printLine("Executable: Exiting gracefully.");
    ctx->cancel();
    endProcess(0);
}
