#include "internal/core/fpp/rf_follower.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <regex>

#include "internal/platform/system.hpp"

namespace lumitrove::fpp {

Result<std::string> extractSequenceName(std::string_view line) {
    static const std::regex re("Queuing (winning|requested) sequence (.+?) at index");
    std::match_results<std::string_view::const_iterator> m;
    if (!std::regex_search(line.begin(), line.end(), m, re)) return Error("no sequence name found in log line");
    return m[2].str();
}

std::filesystem::path defaultRFLogPath() {
    auto v = platform::getEnv("LUMITROVE_RF_LOG");
    return v && !v->empty() ? std::filesystem::path(*v)
                            : std::filesystem::path("/home/fpp/media/logs/remote-falcon-listener.log");
}

LineFollower::LineFollower(std::filesystem::path path) : path_(std::move(path)) {}

LineFollower::~LineFollower() { closeFile(); }

void LineFollower::closeFile() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    partial_.clear();
    discarding_ = false;
}

Status LineFollower::start() {
    if (path_.empty()) return Error("no file to follow");
    if (!path_.has_filename()) return Error("not a file: " + path_.string());
    int fd = ::open(path_.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return ok();  // waited for by poll()
    struct stat st{};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        return ok();
    }
    fd_ = fd;
    dev_ = st.st_dev;
    ino_ = st.st_ino;
    offset_ = st.st_size;
    return ok();
}

void LineFollower::readAvailable(Poll& out) {
    char buf[8192];
    for (;;) {
        ssize_t n = ::pread(fd_, buf, sizeof buf, offset_);
        if (n < 0) {
            if (errno == EINTR) continue;
            out.errors.push_back(errnoError(errno, "read", path_.string()));
            return;
        }
        if (n == 0) return;
        offset_ += n;
        std::string_view chunk(buf, static_cast<size_t>(n));
        while (!chunk.empty()) {
            auto nl = chunk.find('\n');
            auto piece = chunk.substr(0, nl);
            if (!discarding_) {
                if (partial_.size() + piece.size() > kMaxLine) {
                    out.errors.push_back(Error("line longer than " + std::to_string(kMaxLine) + " bytes skipped"));
                    partial_.clear();
                    discarding_ = true;
                } else {
                    partial_.append(piece);
                }
            }
            if (nl == std::string_view::npos) break;
            if (!discarding_) {
                if (!partial_.empty() && partial_.back() == '\r') partial_.pop_back();
                out.lines.push_back(std::move(partial_));
            }
            partial_.clear();
            discarding_ = false;
            chunk.remove_prefix(nl + 1);
        }
    }
}

LineFollower::Poll LineFollower::poll() {
    Poll out;
    if (fd_ >= 0) {
        struct stat cur{};
        if (::fstat(fd_, &cur) == 0 && cur.st_size < offset_) {
            // Truncated in place: start again from the top.
            offset_ = 0;
            partial_.clear();
            discarding_ = false;
        }
        readAvailable(out);
        struct stat now{};
        bool replaced = ::stat(path_.c_str(), &now) != 0 || now.st_dev != dev_ || now.st_ino != ino_;
        if (!replaced) return out;
        closeFile();
    }
    int fd = ::open(path_.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return out;
    struct stat st{};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        return out;
    }
    fd_ = fd;
    dev_ = st.st_dev;
    ino_ = st.st_ino;
    offset_ = 0;
    readAvailable(out);
    return out;
}

}  // namespace lumitrove::fpp
