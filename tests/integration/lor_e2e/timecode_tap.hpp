#pragma once
// A relay between the LOR simulator and the connector's Art-Net port that notes when each timecode
// packet passed, so a test can set the positions the cloud receives against the timecode sent.
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <map>
#include <mutex>
#include <optional>
#include <span>
#include <stdexcept>
#include <thread>

namespace lumitrove::testing {

// The frame number on the show's timeline (hours to frames, at `fps` frames a second) of an
// ArtTimeCode packet; nothing for any other packet.
inline std::optional<int64_t> artTimecodeFrame(std::span<const uint8_t> p, int fps) {
    static const uint8_t id[8] = {'A', 'r', 't', '-', 'N', 'e', 't', 0};
    if (p.size() < 19 || std::memcmp(p.data(), id, 8) != 0 || p[8] != 0x00 || p[9] != 0x97) return std::nullopt;
    const int64_t frames = p[14], seconds = p[15], minutes = p[16], hours = p[17];
    return ((hours * 60 + minutes) * 60 + seconds) * fps + frames;
}

class TimecodeTap {
public:
    using Clock = std::chrono::steady_clock;

    // Listens on a free loopback port and forwards every datagram to 127.0.0.1:forwardPort.
    TimecodeTap(int forwardPort, int fps) : fps_(fps) {
        fd_ = ::socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0)
            throw std::runtime_error("timecode tap: cannot bind");
        socklen_t len = sizeof a;
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
        port_ = ntohs(a.sin_port);
        to_.sin_family = AF_INET;
        to_.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        to_.sin_port = htons(static_cast<uint16_t>(forwardPort));
        thread_ = std::thread([this] { loop(); });
    }
    ~TimecodeTap() {
        stop_ = true;
        thread_.join();
        ::close(fd_);
    }
    TimecodeTap(const TimecodeTap&) = delete;
    TimecodeTap& operator=(const TimecodeTap&) = delete;

    int port() const { return port_; }

    // When the first packet of each frame passed, by frame number; when the first non-zero one did.
    std::map<int64_t, Clock::time_point> frames() const {
        std::lock_guard lock(mutex_);
        return frames_;
    }
    std::optional<Clock::time_point> firstNonZero() const {
        std::lock_guard lock(mutex_);
        return first_;
    }

private:
    void loop() {
        uint8_t buf[1500];
        while (!stop_) {
            pollfd p{fd_, POLLIN, 0};
            if (::poll(&p, 1, 50) <= 0) continue;
            const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
            if (n <= 0) continue;
            const auto at = Clock::now();
            ::sendto(fd_, buf, static_cast<size_t>(n), 0, reinterpret_cast<const sockaddr*>(&to_), sizeof to_);
            if (auto f = artTimecodeFrame({buf, static_cast<size_t>(n)}, fps_); f && *f > 0) {
                std::lock_guard lock(mutex_);
                frames_.emplace(*f, at);
                if (!first_) first_ = at;
            }
        }
    }

    int fps_;
    int fd_ = -1;
    int port_ = 0;
    sockaddr_in to_{};
    std::atomic<bool> stop_{false};
    mutable std::mutex mutex_;
    std::map<int64_t, Clock::time_point> frames_;
    std::optional<Clock::time_point> first_;
    std::thread thread_;
};

}  // namespace lumitrove::testing
