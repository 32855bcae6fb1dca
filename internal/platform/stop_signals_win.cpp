#include "internal/platform/stop_signals.hpp"

#include <boost/asio/post.hpp>
#include <mutex>

#include <windows.h>

namespace lumitrove::platform {

std::string_view stopSignalName(StopSignal signal) {
    return signal == StopSignal::Interrupt ? "interrupt" : "terminated";
}

namespace {

// The console calls its handlers on a thread of its own and knows no context pointer, so the
// one subscription of the process lives here.
std::mutex gMu;
boost::asio::io_context* gIo = nullptr;
std::function<void(StopSignal)> gOnSignal;

BOOL WINAPI consoleHandler(DWORD event) {
    StopSignal signal;
    switch (event) {
        case CTRL_C_EVENT:
        case CTRL_BREAK_EVENT: signal = StopSignal::Interrupt; break;
        case CTRL_CLOSE_EVENT:
        case CTRL_LOGOFF_EVENT:
        case CTRL_SHUTDOWN_EVENT: signal = StopSignal::Terminate; break;
        default: return FALSE;
    }
    {
        std::lock_guard lock(gMu);
        if (!gIo) return FALSE;
        boost::asio::post(*gIo, [fn = gOnSignal, signal] { fn(signal); });
    }
    // Returning from these events ends the process at once; waiting here lets the program stop
    // in order and end the process itself (the system ends it anyway after its time limit).
    if (signal == StopSignal::Terminate) Sleep(INFINITE);
    return TRUE;
}

class ConsoleWatch final : public StopSignalWatch {
public:
    ConsoleWatch(boost::asio::io_context& io, std::function<void(StopSignal)> onSignal) {
        {
            std::lock_guard lock(gMu);
            gIo = &io;
            gOnSignal = std::move(onSignal);
        }
        // A process started in a new process group inherits Ctrl+C switched off; take it back.
        SetConsoleCtrlHandler(nullptr, FALSE);
        SetConsoleCtrlHandler(consoleHandler, TRUE);
    }
    ~ConsoleWatch() override {
        SetConsoleCtrlHandler(consoleHandler, FALSE);
        std::lock_guard lock(gMu);
        gIo = nullptr;
        gOnSignal = nullptr;
    }
};

}  // namespace

std::unique_ptr<StopSignalWatch> watchStopSignals(boost::asio::io_context& io,
                                                  std::function<void(StopSignal)> onSignal) {
    return std::make_unique<ConsoleWatch>(io, std::move(onSignal));
}

}  // namespace lumitrove::platform
