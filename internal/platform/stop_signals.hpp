#pragma once
// The requests to stop that a console program receives: interrupt (SIGINT; Ctrl+C and Ctrl+Break
// on Windows) and terminate (SIGTERM; on Windows the console's close, log-off, shut-down and a
// polite end by image name, which asks the program's windows to close).
#include <functional>
#include <memory>
#include <string_view>

#include <boost/asio/io_context.hpp>

namespace lumitrove::platform {

enum class StopSignal { Interrupt, Terminate };

// "interrupt" or "terminated", as the connector prints them.
std::string_view stopSignalName(StopSignal signal);

// Holds the subscription; dropping it gives the signals back to their default handling.
class StopSignalWatch {
public:
    virtual ~StopSignalWatch() = default;
};

// Hands every interrupt and terminate the process receives to onSignal, on io's threads, until
// the watch is dropped. On Windows the watch owns a hidden top-level window for the messages that
// ask a program with windows to end; the console's close and the end of the session are held (up
// to the system's own limit) until the process ends or the watch is dropped, so the program can
// stop in order first.
std::unique_ptr<StopSignalWatch> watchStopSignals(boost::asio::io_context& io,
                                                  std::function<void(StopSignal)> onSignal);

}  // namespace lumitrove::platform
