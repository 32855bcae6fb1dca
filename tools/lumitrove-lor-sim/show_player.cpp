#include "tools/lumitrove-lor-sim/show_player.hpp"

#include <algorithm>
#include <cstdio>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "internal/platform/utf8_path.hpp"

namespace lumitrove::lorsim {

namespace asio = boost::asio;
using udp = asio::ip::udp;
using Clock = std::chrono::steady_clock;

ShowPlayer::ShowPlayer(asio::io_context& io, PlayerState& state, PlayOptions options, std::ostream& out)
    : io_(io), state_(state), options_(options), out_(out), timer_(io) {}

void ShowPlayer::requestStop() {
    stopRequested_ = true;
    timer_.cancel();
}

asio::awaitable<bool> ShowPlayer::waitUntil(Clock::time_point when) {
    if (stopRequested_) co_return false;
    timer_.expires_at(when);
    co_await timer_.async_wait(asio::as_tuple(asio::use_awaitable));
    co_return !stopRequested_;
}

asio::awaitable<int> ShowPlayer::run() {
    const FrameRate& rate = options_.rate;
    const ShowTimeline& show = state_.show;
    udp::socket socket(io_);
    boost::system::error_code ec;
    socket.open(options_.target.address.is_v4() ? udp::v4() : udp::v6(), ec);
    if (ec) {
        out_ << "error: cannot open UDP socket: " << ec.message() << std::endl;
        co_return 1;
    }
    const udp::endpoint to(options_.target.address, options_.target.port);
    const auto interval = std::chrono::duration_cast<Clock::duration>(
        std::chrono::duration<double>(double(rate.den) / (double(rate.num) * options_.speed)));
    std::uint64_t sent = 0, sendErrors = 0;
    auto send = [&](const Timecode& tc) {
        const auto packet = encodeArtTimeCode(tc, rate.type);
        boost::system::error_code sec;
        socket.send_to(asio::buffer(packet), to, 0, sec);
        sec ? ++sendErrors : ++sent;
    };

    char speedText[32];
    std::snprintf(speedText, sizeof speedText, "%g", options_.speed);
    char lengthText[32];
    std::snprintf(lengthText, sizeof lengthText, "%.1f", show.length());
    out_ << "playing show \"" << show.name << "\" (" << show.songs.size() << " songs, " << lengthText
         << " s) to " << to << " at " << rate.name << " fps, speed " << speedText << std::endl;

    const std::uint64_t lastFrame = frameAtOrBefore(show.length(), rate);
    const Faults& faults = options_.faults;
    std::uint64_t packetIndex = 0;  // every packet of the run, for the drop share
    std::uint64_t dropped = 0;
    for (int loop = 1; options_.loops == 0 || loop <= options_.loops; ++loop) {
        if (options_.loops != 1) out_ << "loop " << loop << std::endl;
        const std::uint64_t first = loop == 1 ? frameAtOrBefore(options_.start, rate) : 0;
        state_.playing = true;
        state_.currentSong = -1;
        state_.position = frameSeconds(first, rate);
        auto due = Clock::now();
        bool stalled = false, jumped = false;
        std::uint64_t n = first;
        for (; n <= lastFrame; ++n, due += interval) {
            if (!co_await waitUntil(due)) break;
            double t = frameSeconds(n, rate);
            if (faults.stall && !stalled && t >= faults.stall->at) {
                // Silent for the stall's length, then on from the same frame, as a paused player.
                stalled = true;
                out_ << "stalling at " << timecodeAtFrame(n, rate).text() << " for " << faults.stall->seconds << " s"
                     << std::endl;
                due += std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(faults.stall->seconds));
                if (!co_await waitUntil(due)) break;
            }
            if (faults.jump && !jumped && t >= faults.jump->at) {
                jumped = true;
                const double to = std::max(0.0, std::min(t + faults.jump->by, show.length()));
                const std::uint64_t target = frameAtOrBefore(to, rate);
                out_ << "jumping from " << timecodeAtFrame(n, rate).text() << " to "
                     << timecodeAtFrame(target, rate).text() << std::endl;
                n = target;
                t = frameSeconds(n, rate);
            }
            const Timecode tc = timecodeAtFrame(n, rate);
            const int song = show.songAt(t);
            if (song >= 0 && song != state_.currentSong) {
                const TimelineSong& s = show.songs[song];
                char pos[32];
                std::snprintf(pos, sizeof pos, "%.1f", t - s.start);
                out_ << "song " << song + 1 << "/" << show.songs.size() << " \"" << s.title << "\" at "
                     << tc.text() << " (position " << pos << " s; " << s.sequenceFile << " -> "
                     << (s.audioFile.empty() ? std::string("no audio") : platform::pathToUtf8(s.audioFile)) << ")"
                     << std::endl;
            }
            state_.currentSong = song;
            state_.position = t;
            if (droppedPacket(packetIndex++, faults.dropShare)) {
                ++dropped;
            } else {
                send(tc);
            }
        }
        const std::uint64_t lastSent = n > first ? n - 1 : first;
        state_.playing = false;
        state_.currentSong = -1;
        state_.position = 0;
        out_ << (stopRequested_ ? "stopped" : "show ended") << " at " << timecodeAtFrame(lastSent, rate).text()
             << "; sending " << options_.zeroPackets << " x 00:00:00:00" << std::endl;
        // The closing zeros go out even after a stop request, so a listener sees the show end.
        const auto z0 = Clock::now();
        for (int z = 0; z < options_.zeroPackets; ++z) {
            if (z > 0) {
                timer_.expires_at(z0 + interval * z);
                co_await timer_.async_wait(asio::as_tuple(asio::use_awaitable));
            }
            send(Timecode{});
        }
        if (stopRequested_) break;
    }
    out_ << "done: " << sent << " timecode packets sent";
    if (dropped) out_ << ", " << dropped << " dropped on purpose";
    if (sendErrors) out_ << ", " << sendErrors << " failed to send";
    out_ << std::endl;
    co_return 0;
}

}  // namespace lumitrove::lorsim
