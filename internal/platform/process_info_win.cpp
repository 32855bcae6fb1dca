/*
 * Answers questions about processes from snapshots the system hands out: the process list gives
 * names, and the UDP and TCP tables give the pid that owns a port or connection. Either way the
 * pid goes through sessionOf to become a session. Nothing is kept between calls, so a process that
 * ends between two steps can come back with an empty name or no session.
 */
#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>
#include <iphlpapi.h>
#include <tlhelp32.h>
#include <wtsapi32.h>

#include <algorithm>
#include <cwctype>

#include "internal/platform/process_info.hpp"
#include "internal/platform/win_text.hpp"

namespace lumitrove::platform {

namespace {

bool sameNameNoCase(const wchar_t* a, const std::wstring& b) {
    size_t i = 0;
    for (; a[i] && i < b.size(); ++i)
        if (std::towlower(a[i]) != std::towlower(b[i])) return false;
    // Both must end at the same place, so a name that is only the beginning of the other does not
    // match.
    return a[i] == 0 && i == b.size();
}

// ProcessIdToSessionId may be refused another user's process; the terminal services list shows
// every process's session to anyone.
std::optional<uint32_t> sessionOf(DWORD pid) {
    DWORD session = 0;
    if (ProcessIdToSessionId(pid, &session)) return session;
    WTS_PROCESS_INFOW* list = nullptr;
    DWORD count = 0;
    if (!WTSEnumerateProcessesW(WTS_CURRENT_SERVER_HANDLE, 0, 1, &list, &count)) return std::nullopt;
    std::optional<uint32_t> found;
    for (DWORD i = 0; i < count && !found; ++i)
        if (list[i].ProcessId == pid) found = list[i].SessionId;
    // The list is allocated by the call above and must be released this way; found holds a copy of
    // the number.
    WTSFreeMemory(list);
    return found;
}

template <class Visit>
void eachProcess(Visit visit) {
    win::Handle snap(CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0));
    if (!snap) return;
    PROCESSENTRY32W e{};
    // Process32FirstW fails unless the structure's size is filled in beforehand.
    e.dwSize = sizeof e;
    for (BOOL more = Process32FirstW(snap.get(), &e); more; more = Process32NextW(snap.get(), &e))
        if (!visit(e)) return;
}

// When the snapshot no longer lists the pid, the name stays empty and the pid is still reported.
ProcessInfo describe(DWORD pid) {
    ProcessInfo info;
    info.pid = static_cast<int>(pid);
    eachProcess([&](const PROCESSENTRY32W& e) {
        if (e.th32ProcessID != pid) return true;
        info.program = win::narrow(e.szExeFile);
        return false;
    });
    info.session = sessionOf(pid);
    return info;
}

// One of the system's connection tables, whole (it grows between the size query and the read).
template <class Fill>
std::vector<char> table(Fill fill) {
    std::vector<char> buf;
    DWORD size = 0;
    // The first call passes no buffer and only learns the size. If 3000 bytes are needed, the next
    // call offers 4024, leaving room for rows added meanwhile. Three reads are tried before giving
    // up. An empty result means failure, which callers must check before casting; the buffer may
    // be longer than the table, so dwNumEntries sets the end of the rows.
    for (int attempt = 0; attempt < 4; ++attempt) {
        DWORD rc = fill(buf.empty() ? nullptr : buf.data(), &size);
        if (rc == NO_ERROR) return buf;
        if (rc != ERROR_INSUFFICIENT_BUFFER) return {};
        buf.resize(size + 1024);
        size = static_cast<DWORD>(buf.size());
    }
    return {};
}

// The port sits in the low 16 bits in network order: 8080 (0x1F90) is stored as 0x901F, and ntohs
// turns it back.
uint16_t portOf(DWORD networkOrder) { return ntohs(static_cast<u_short>(networkOrder)); }

bool sameV6(const UCHAR (&a)[16], const boost::asio::ip::address_v6& b) {
    auto bytes = b.to_bytes();
    return std::equal(std::begin(a), std::end(a), bytes.begin());
}

// IPv4 peers of a dual-stack listener appear as mapped IPv6 addresses on our side.
boost::asio::ip::address plain(const boost::asio::ip::address& a) {
    if (a.is_v6() && a.to_v6().is_v4_mapped()) return boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, a.to_v6());
    return a;
}

}  // namespace

// Falls back to 0 when the lookup fails, so 0 does not prove that the session was found.
uint32_t currentSession() { return sessionOf(GetCurrentProcessId()).value_or(0); }

std::vector<ProcessInfo> processesNamed(std::string_view programName) {
    const std::wstring wanted = win::widen(programName);
    const DWORD self = GetCurrentProcessId();
    // The pids are gathered first and their sessions looked up after the walk, since sessionOf may
    // have to list all processes itself.
    std::vector<DWORD> pids;
    eachProcess([&](const PROCESSENTRY32W& e) {
        if (e.th32ProcessID != self && sameNameNoCase(e.szExeFile, wanted)) pids.push_back(e.th32ProcessID);
        return true;
    });
    std::vector<ProcessInfo> out;
    for (DWORD pid : pids) out.push_back({static_cast<int>(pid), std::string(programName), sessionOf(pid)});
    return out;
}

// The IPv4 table is searched first; if it cannot be read or has no such port, the IPv6 one still
// is. The local address is not compared, so the first row with the port wins.
std::optional<ProcessInfo> udpPortOwner(uint16_t port) {
    auto v4 = table([](void* b, DWORD* n) { return GetExtendedUdpTable(b, n, FALSE, AF_INET, UDP_TABLE_OWNER_PID, 0); });
    if (!v4.empty()) {
        // This layout goes with the table class and address family asked for above; changing one
        // requires changing the other.
        const auto* t = reinterpret_cast<const MIB_UDPTABLE_OWNER_PID*>(v4.data());
        for (DWORD i = 0; i < t->dwNumEntries; ++i)
            if (portOf(t->table[i].dwLocalPort) == port) return describe(t->table[i].dwOwningPid);
    }
    auto v6 = table([](void* b, DWORD* n) { return GetExtendedUdpTable(b, n, FALSE, AF_INET6, UDP_TABLE_OWNER_PID, 0); });
    if (!v6.empty()) {
        const auto* t = reinterpret_cast<const MIB_UDP6TABLE_OWNER_PID*>(v6.data());
        for (DWORD i = 0; i < t->dwNumEntries; ++i)
            if (portOf(t->table[i].dwLocalPort) == port) return describe(t->table[i].dwOwningPid);
    }
    return std::nullopt;
}

std::optional<uint32_t> tcpPeerSession(const boost::asio::ip::tcp::endpoint& local,
                                       const boost::asio::ip::tcp::endpoint& remote) {
    // The peer's own row of the connection: its local end is our remote one, and the reverse.
    const auto ours = plain(local.address()), theirs = plain(remote.address());
    // The peer of a dual-stack listener may itself use an IPv4 socket, whose row is only in the
    // IPv4 table. That is why the choice rests on the unmapped addresses.
    if (ours.is_v4() && theirs.is_v4()) {
        auto buf = table([](void* b, DWORD* n) {
            return GetExtendedTcpTable(b, n, FALSE, AF_INET, TCP_TABLE_OWNER_PID_CONNECTIONS, 0);
        });
        if (buf.empty()) return std::nullopt;
        const auto* t = reinterpret_cast<const MIB_TCPTABLE_OWNER_PID*>(buf.data());
        const ULONG theirAddr = htonl(theirs.to_v4().to_uint()), ourAddr = htonl(ours.to_v4().to_uint());
        for (DWORD i = 0; i < t->dwNumEntries; ++i) {
            const auto& r = t->table[i];
            // All four values must match, since a port alone may occur in many connections. The
            // swapped order also keeps our own row from being taken for the peer's.
            if (r.dwLocalAddr == theirAddr && portOf(r.dwLocalPort) == remote.port() && r.dwRemoteAddr == ourAddr &&
                portOf(r.dwRemotePort) == local.port())
                return sessionOf(r.dwOwningPid);
        }
        return std::nullopt;
    }
    if (ours.is_v6() && theirs.is_v6()) {
        auto buf = table([](void* b, DWORD* n) {
            return GetExtendedTcpTable(b, n, FALSE, AF_INET6, TCP_TABLE_OWNER_PID_CONNECTIONS, 0);
        });
        if (buf.empty()) return std::nullopt;
        const auto* t = reinterpret_cast<const MIB_TCP6TABLE_OWNER_PID*>(buf.data());
        for (DWORD i = 0; i < t->dwNumEntries; ++i) {
            const auto& r = t->table[i];
            if (sameV6(r.ucLocalAddr, theirs.to_v6()) && portOf(r.dwLocalPort) == remote.port() &&
                sameV6(r.ucRemoteAddr, ours.to_v6()) && portOf(r.dwRemotePort) == local.port())
                return sessionOf(r.dwOwningPid);
        }
    }
    // Reached when the two addresses are of different families or no IPv6 row matches, as for a
    // peer on another machine.
    return std::nullopt;
}

}  // namespace lumitrove::platform
