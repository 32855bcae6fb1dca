#include "tools/lumitrove-lor-sim/show_player.hpp"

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
    for (int loop = 1; options_.loops == 0 || loop <= options_.loops; ++loop) {
        if (options_.loops != 1) out_ << "loop " << loop << std::endl;
        const std::uint64_t first = loop == 1 ? frameAtOrBefore(options_.start, rate) : 0;
        state_.playing = true;
        state_.currentSong = -1;
        state_.position = frameSeconds(first, rate);
        const auto t0 = Clock::now();
        std::uint64_t n = first;
        for (; n <= lastFrame; ++n) {
            if (!co_await waitUntil(t0 + interval * static_cast<Clock::rep>(n - first))) break;
            const double t = frameSeconds(n, rate);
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
            send(tc);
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
    if (sendErrors) out_ << ", " << sendErrors << " failed to send";
    out_ << std::endl;
    co_return 0;
}

}  // namespace lumitrove::lorsim
