#pragma once
// Plays a show: one ArtTimeCode packet per frame along the show's timeline, then a few
// 00:00:00:00 packets, keeping the player state (read by the status API) in step.
#include <cstdint>
#include <ostream>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>

#include "tools/lumitrove-lor-sim/art_timecode.hpp"
#include "tools/lumitrove-lor-sim/faults.hpp"
#include "tools/lumitrove-lor-sim/player_status.hpp"

namespace lumitrove::lorsim {

struct PlayOptions {
    Target target;  // loopback only, checked by parseLoopbackTarget
    FrameRate rate;
    int loops = 1;       // 0: until stopped
    double speed = 1;    // timeline seconds per wall-clock second
    double start = 0;    // timeline position of the first frame of the first loop
    int zeroPackets = 5;  // sent after every pass, one frame apart
    Faults faults;        // played into every pass
};

class ShowPlayer {
public:
    // `state` and `out` must outlive the player; both are used on the io_context's thread only.
    ShowPlayer(boost::asio::io_context& io, PlayerState& state, PlayOptions options, std::ostream& out);

    // Plays every loop; returns the process exit status (0, or 1 when the socket cannot be opened).
    boost::asio::awaitable<int> run();
    // Ends the current pass at the next frame; the closing zeros are still sent.
    void requestStop();

private:
    boost::asio::awaitable<bool> waitUntil(std::chrono::steady_clock::time_point when);

    boost::asio::io_context& io_;
    PlayerState& state_;
    PlayOptions options_;
    std::ostream& out_;
    boost::asio::steady_timer timer_;
    bool stopRequested_ = false;
};

}  // namespace lumitrove::lorsim
