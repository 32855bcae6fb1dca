#pragma once
// What the host can tell about other running processes: the session each runs in, which one holds
// a local UDP port, and in which session the far end of a local TCP connection runs.
//
// "Session" is the Windows log-on session (fast user switching and remote desktop give each user
// one). POSIX hosts have no such thing; where a holder must be named the user id stands in for it.
#include <boost/asio/ip/tcp.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace lumitrove::platform {

struct ProcessInfo {
    int pid = 0;
    std::string program;  // the program's file name ("lumitrove-lor.exe"); empty when unknown
    std::optional<uint32_t> session;
};

// The session of this process.
uint32_t currentSession();

// Every running process of the named program but this one (letter case ignored on Windows).
std::vector<ProcessInfo> processesNamed(std::string_view programName);

// The process that has UDP `port` bound on a local address, where the host can tell.
std::optional<ProcessInfo> udpPortOwner(uint16_t port);

// The session of the process at the far end of a TCP connection on this machine, given the
// connection's endpoints as this side sees them (`local` ours, `remote` the peer's), where the host
// can tell. POSIX hosts have no log-on sessions to tell callers apart by: none there.
std::optional<uint32_t> tcpPeerSession(const boost::asio::ip::tcp::endpoint& local,
                                       const boost::asio::ip::tcp::endpoint& remote);

}  // namespace lumitrove::platform
