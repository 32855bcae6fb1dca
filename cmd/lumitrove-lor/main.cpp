// lumitrove-lor: the connector program. Only wiring lives here.
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "internal/core/connector/connector.hpp"
#include "internal/core/runtime/logging_setup.hpp"
#include "internal/platform/process_memory.hpp"
#include "internal/platform/stop_signals.hpp"

#include <boost/asio/steady_timer.hpp>

namespace {

[[noreturn]] void endProcess(int status) {
    std::fflush(nullptr);
    std::_Exit(status);  // tasks still running end with the process
}

// Stops the runtime's threads before the process ends, waiting at most `limit` for one still busy.
// Threads cut off by the end of the process can be inside a system call: Windows then risks the
// loader lock, and Wine's server, waiting for such a process to go, kills it (status 137 instead
// of 0). A thread that outlives the wait still ends with the process.
void stopRuntimeWithin(lumitrove::Runtime& runtime, std::chrono::milliseconds limit) {
    std::promise<void> stopped;
    auto done = stopped.get_future();
    std::thread([&runtime, stopped = std::move(stopped)]() mutable {
        runtime.stop();
        stopped.set_value();
    }).detach();
    done.wait_for(limit);
}

}  // namespace

int main(int argc, char** argv) {
    lumitrove::platform::setUpProcessMemory();
    std::vector<std::string> args(argv, argv + argc);
    lumitrove::LogSystem logs;
    logs.setupAtLoad(args);

    lumitrove::printLine("Main function started");
    lumitrove::Runtime runtime(2, 2);
    lumitrove::Connector connector(logs, runtime, {});
    (void)connector.Initialize();

    // The show files are read and the cloud reached within the first seconds; what only that
    // start-up used is then let go, so the idle connector keeps what it goes on using.
    boost::asio::steady_timer trim(runtime.io(), std::chrono::seconds(3));
    trim.async_wait([](boost::system::error_code ec) {
        if (!ec) lumitrove::platform::trimStartupMemory();
    });

    auto ctx = lumitrove::Context::background();
    // Only the first interrupt or terminate stops the connector; later ones are absorbed.
    auto seen = std::make_shared<std::atomic<bool>>(false);
    auto signals = lumitrove::platform::watchStopSignals(runtime.io(), [ctx, seen](lumitrove::platform::StopSignal s) {
        if (seen->exchange(true)) return;
        lumitrove::printLine("\nReceived signal: " + std::string(lumitrove::platform::stopSignalName(s)));
        ctx->cancel();
    });

    if (auto err = connector.Start(ctx)) {
        lumitrove::printLine("Error during start: " + err->message());
        endProcess(1);
    }
    (void)connector.Stop();
    lumitrove::printLine("Executable: Exiting gracefully.");
    ctx->cancel();
    stopRuntimeWithin(runtime, std::chrono::seconds(3));
    endProcess(0);
}
