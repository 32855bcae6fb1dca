#include <system_error>

#include "internal/platform/local_datagram.hpp"

namespace lumitrove::platform {

Result<std::unique_ptr<LocalDatagramSocket>> bindLocalDatagram(const boost::asio::any_io_executor&,
                                                               const std::filesystem::path& path) {
    return Error("cannot bind " + path.string() +
                 ": Unix datagram sockets are not available on Windows (the FPP event socket needs one)");
}

Status removeTreeNoFollow(const std::filesystem::path& path) {
    // remove_all removes links and junctions themselves, never what they point to.
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
    if (ec) return Error("remove " + path.string() + ": " + ec.message(), "system_error");
    return ok();
}

}  // namespace lumitrove::platform
