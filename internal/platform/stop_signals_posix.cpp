#include <csignal>

#include <boost/asio/signal_set.hpp>

#include "internal/platform/stop_signals.hpp"

namespace lumitrove::platform {

std::string_view stopSignalName(StopSignal signal) {
    return signal == StopSignal::Interrupt ? "interrupt" : "terminated";
}

namespace {

class SignalSetWatch final : public StopSignalWatch {
public:
    SignalSetWatch(boost::asio::io_context& io, std::function<void(StopSignal)> onSignal)
        : state_(std::make_shared<State>(io, std::move(onSignal))) {
        wait(state_);
    }
    ~SignalSetWatch() override {
        boost::system::error_code ignored;
        state_->signals.cancel(ignored);
    }

private:
    struct State {
        State(boost::asio::io_context& io, std::function<void(StopSignal)> fn)
            : signals(io, SIGINT, SIGTERM), onSignal(std::move(fn)) {}
        boost::asio::signal_set signals;
        std::function<void(StopSignal)> onSignal;
    };

    // The subscription stays in place after each signal, so later ones are received too.
    static void wait(std::shared_ptr<State> state) {
        state->signals.async_wait([state](const boost::system::error_code& ec, int signo) {
            if (ec) return;
            state->onSignal(signo == SIGINT ? StopSignal::Interrupt : StopSignal::Terminate);
            wait(state);
        });
    }

    std::shared_ptr<State> state_;
};

}  // namespace

std::unique_ptr<StopSignalWatch> watchStopSignals(boost::asio::io_context& io,
                                                  std::function<void(StopSignal)> onSignal) {
    return std::make_unique<SignalSetWatch>(io, std::move(onSignal));
}

}  // namespace lumitrove::platform
