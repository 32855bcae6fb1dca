#pragma once
// A Unix datagram socket bound at a path in the file system (the FPP plug-in's event socket).
// Windows has no such sockets: there binding fails with an error that says so.
#include <cstddef>
#include <filesystem>
#include <memory>
#include <tuple>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/system/error_code.hpp>

#include "internal/core/runtime/error.hpp"

namespace lumitrove::platform {

class LocalDatagramSocket {
public:
    virtual ~LocalDatagramSocket() = default;
    // Receives one datagram; a longer one is cut to the buffer's size.
    virtual boost::asio::awaitable<std::tuple<boost::system::error_code, size_t>> receive(
        boost::asio::mutable_buffer buf) = 0;
    // Ends a pending receive with operation_aborted; safe from any thread.
    virtual void cancel() = 0;
};

// Binds a datagram socket at path (which must not exist).
Result<std::unique_ptr<LocalDatagramSocket>> bindLocalDatagram(const boost::asio::any_io_executor& ex,
                                                               const std::filesystem::path& path);

// Removes whatever is at path (socket, file, link or whole folder tree) without ever following
// a symbolic link: a link is removed itself, never what it points to. Nothing there is success.
Status removeTreeNoFollow(const std::filesystem::path& path);

}  // namespace lumitrove::platform
