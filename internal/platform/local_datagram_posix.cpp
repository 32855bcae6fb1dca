#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/local/datagram_protocol.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cerrno>

#include "internal/platform/local_datagram.hpp"

namespace lumitrove::platform {

namespace asio = boost::asio;
using DatagramProtocol = asio::local::datagram_protocol;

namespace {

class UnixDatagramSocket final : public LocalDatagramSocket {
public:
    explicit UnixDatagramSocket(DatagramProtocol::socket sock)
        : sock_(std::make_shared<DatagramProtocol::socket>(std::move(sock))) {}

    asio::awaitable<std::tuple<boost::system::error_code, size_t>> receive(asio::mutable_buffer buf) override {
        co_return co_await sock_->async_receive(buf, asio::as_tuple(asio::use_awaitable));
    }
    // Runs on the socket's executor, which may be after this object is gone: the socket is shared.
    void cancel() override {
        asio::post(sock_->get_executor(), [sock = sock_] {
            boost::system::error_code ignored;
            sock->cancel(ignored);
        });
    }

private:
    std::shared_ptr<DatagramProtocol::socket> sock_;
};

}  // namespace

Result<std::unique_ptr<LocalDatagramSocket>> bindLocalDatagram(const asio::any_io_executor& ex,
                                                               const std::filesystem::path& path) {
    DatagramProtocol::socket sock(ex);
    boost::system::error_code ec;
    try {
        DatagramProtocol::endpoint ep(path.string());
        sock.open(DatagramProtocol(), ec);
        if (!ec) sock.bind(ep, ec);
    } catch (const boost::system::system_error& e) {
        ec = e.code();  // a path too long for the socket address
    }
    if (ec) return Error(ec.message());
    return std::unique_ptr<LocalDatagramSocket>(std::make_unique<UnixDatagramSocket>(std::move(sock)));
}

namespace {

// Empties the directory open at dirFd, descending only through real directories opened with
// O_NOFOLLOW, so a link swapped in at any moment is unlinked rather than followed.
Status removeContents(int dirFd, const std::string& shown, int depth) {
    if (depth > 256) return Error("directory tree too deep: " + shown);
    int dupFd = ::dup(dirFd);
    if (dupFd < 0) return errnoError(errno, "dup", shown);
    DIR* dir = ::fdopendir(dupFd);
    if (!dir) {
        int e = errno;
        ::close(dupFd);
        return errnoError(e, "opendir", shown);
    }
    Status result;
    while (struct dirent* ent = ::readdir(dir)) {
        std::string name = ent->d_name;
        if (name == "." || name == "..") continue;
        if (::unlinkat(dirFd, name.c_str(), 0) == 0) continue;
        if (errno != EISDIR && errno != EPERM) {
            result = errnoError(errno, "unlinkat", shown + "/" + name);
            break;
        }
        int sub = ::openat(dirFd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (sub < 0) {
            result = errnoError(errno, "openat", shown + "/" + name);
            break;
        }
        result = removeContents(sub, shown + "/" + name, depth + 1);
        ::close(sub);
        if (result) break;
        if (::unlinkat(dirFd, name.c_str(), AT_REMOVEDIR) != 0) {
            result = errnoError(errno, "rmdir", shown + "/" + name);
            break;
        }
    }
    ::closedir(dir);
    return result;
}

}  // namespace

Status removeTreeNoFollow(const std::filesystem::path& path) {
    struct stat st{};
    if (::lstat(path.c_str(), &st) != 0) {
        if (errno == ENOENT) return ok();
        return errnoError(errno, "lstat", path.string());
    }
    if (!S_ISDIR(st.st_mode)) {
        if (::unlink(path.c_str()) != 0 && errno != ENOENT) return errnoError(errno, "unlink", path.string());
        return ok();
    }
    int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return errnoError(errno, "open", path.string());
    auto st2 = removeContents(fd, path.string(), 0);
    ::close(fd);
    if (st2) return st2;
    if (::rmdir(path.c_str()) != 0) return errnoError(errno, "rmdir", path.string());
    return ok();
}

}  // namespace lumitrove::platform
