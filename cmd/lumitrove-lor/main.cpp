// lumitrove-lor: the connector program. Only wiring lives here.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "internal/core/connector/connector.hpp"
#include "internal/core/runtime/logging_setup.hpp"
#include "internal/platform/machine_lock.hpp"
#include "internal/platform/process.hpp"
#include "internal/platform/process_memory.hpp"
#include "internal/platform/program_args.hpp"
#include "internal/platform/stop_signals.hpp"
#include "internal/platform/system.hpp"
#include "internal/platform/thread_priority.hpp"
#include "internal/platform/utf8_path.hpp"

#include <boost/asio/steady_timer.hpp>

namespace {

[[noreturn]] void endProcess(int status) {
    std::fflush(nullptr);
    std::_Exit(status);  // tasks still running end with the process
}

// Stops the runtime's threads before the process ends. Threads cut off by the end of the process
// can be inside a system call: Windows then risks the loader lock, and under Wine a thread still
// running while the process tears itself down was seen to crash it (status 139 after Ctrl+C). So
// the pools are joined here on the main thread; only when one of them is still busy after `limit`
// does a watchdog end the process, saying so.
void stopRuntimeWithin(lumitrove::Runtime& runtime, const lumitrove::Logger& log, std::chrono::milliseconds limit) {
    std::mutex mu;
    std::condition_variable cv;
    bool stopped = false;
    const auto start = std::chrono::steady_clock::now();
    std::thread watchdog([&] {
        std::unique_lock lock(mu);
        if (cv.wait_for(lock, limit, [&] { return stopped; })) return;
        log.error("Threads still running at exit", "limit_ms", static_cast<int64_t>(limit.count()));
        endProcess(0);
    });
    runtime.stop();
    {
        std::lock_guard lock(mu);
        stopped = true;
    }
    cv.notify_one();
    watchdog.join();
    log.debug("Threads stopped", "ms",
              static_cast<int64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                       std::chrono::steady_clock::now() - start).count()));
}

// The machine's connector lock, or none when another connector holds it (said in the log). A lock
// that cannot even be tried does not keep the connector from starting.
std::unique_ptr<lumitrove::platform::MachineLock> claimConnectorInstance(lumitrove::LogSystem& logs) {
    lumitrove::Logger log(std::make_shared<lumitrove::CustomHandler>(logs.level(), lumitrove::fdWriter(2)));
    const auto sharedDir = lumitrove::logDirectory().parent_path();
    auto claim = lumitrove::platform::claimMachineLock("Lumitrove-LOR-Connector", sharedDir);
    // A connector being restarted may still be ending when its successor starts: the successor
    // waits a little for it rather than leaving the machine with none.
    if (claim.heldElsewhere) {
        log.info("Waiting for another connector to stop");
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (claim.heldElsewhere && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(250));
            claim = lumitrove::platform::claimMachineLock("Lumitrove-LOR-Connector", sharedDir);
        }
    }
    if (claim.heldElsewhere) {
        log.error("another connector is running in session " +
                  (claim.holderSession ? std::to_string(*claim.holderSession) : std::string("unknown")));
        return nullptr;
    }
    if (claim.error) {
        log.warn("Could not check for another connector", "error", *claim.error);
        return std::make_unique<lumitrove::platform::MachineLock>();
    }
    return std::move(claim.held);
}

// Starts the installed program in this one's place, once this one has let go of the machine's
// connector lock; the successor waits for the lock should this process not have ended yet.
void startSuccessor(const std::filesystem::path& program, std::vector<std::string> args,
                    std::unique_ptr<lumitrove::platform::MachineLock> instance, const std::string& version,
                    const lumitrove::Logger& log) {
    instance.reset();
    if (!args.empty()) args.erase(args.begin());  // the program's own name
    std::error_code ec;
    auto workDir = std::filesystem::current_path(ec);
    if (ec) workDir = program.parent_path();
    auto pid = lumitrove::platform::startDetached(program, args, workDir);
    if (!pid) {
        log.error("Could not start the updated connector", "error", pid.error(), "program",
                  lumitrove::platform::pathToUtf8(program));
        return;
    }
    log.info("Started the updated connector", "version", version, "pid", static_cast<int64_t>(*pid));
}

}  // namespace

int main(int argc, char** argv) {
    lumitrove::platform::setUpProcessMemory();
    std::vector<std::string> args = lumitrove::platform::programArgs(argc, argv);
    lumitrove::LogSystem logs;
    logs.setupAtLoad(args);

    lumitrove::printLine("Main function started");
    // One connector per machine: the log-on Run entry starts one in every user's session, and a
    // second would fight the first for ports 8089 and 6454 and serve the first user's page. It
    // ends before it touches anything, and ends well, so nothing restarts it.
    auto instance = claimConnectorInstance(logs);
    if (!instance) endProcess(0);
    if (auto refused = lumitrove::platform::keepFullSpeedInBackground()) {
        logs.logger().info("Windows may slow the connector down while it runs in the background", "error", *refused);
    }
    // Taken now: once an update has replaced the program, Linux names the running one "(deleted)".
    const std::filesystem::path program = lumitrove::platform::executablePath();
    lumitrove::Runtime runtime(2, 2);
    lumitrove::Connector::Options options;
    options.programDir = program.parent_path();
    lumitrove::Connector connector(logs, runtime, std::move(options));
    (void)connector.Initialize();

    // The show files are read and the cloud reached within the first seconds; the heap that only
    // start-up used is then given back, so the idle connector keeps what it goes on using.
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
    stopRuntimeWithin(runtime, logs.logger(), std::chrono::seconds(10));
    if (auto version = connector.restartFor()) startSuccessor(program, args, std::move(instance), *version, logs.logger());
    endProcess(0);
}
