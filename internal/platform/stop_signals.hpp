#pragma once
// The requests to stop that a console program receives: interrupt (SIGINT; Ctrl+C and Ctrl+Break
// on Windows) and terminate (SIGTERM; the console's close, log-off and shut-down on Windows).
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
// the watch is dropped. On Windows the console's close, log-off and shut-down events wait (up to
// the system's own limit) for the process to end, so the program can stop in order first.
std::unique_ptr<StopSignalWatch> watchStopSignals(boost::asio::io_context& io,
                                                  std::function<void(StopSignal)> onSignal);

}  // namespace lumitrove::platform
