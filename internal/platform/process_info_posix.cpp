/*
 * Answers questions about processes by reading the text files under /proc, with nothing cached
 * between calls. A port lookup takes two steps: findRow picks the socket's inode and user id from
 * a kernel table, then socketOwner walks the processes through eachPid until one has a descriptor
 * on that inode. A process may end between two reads, so a missing file yields an empty name or no
 * session rather than an error.
 */
#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <charconv>
#include <cstring>
#include <fstream>
#include <sstream>

#include "internal/platform/process_info.hpp"

namespace lumitrove::platform {

namespace {

namespace ip = boost::asio::ip;

// Gives an empty string when the file cannot be opened. The newline is dropped, so a comm file's
// text compares directly with a program name.
std::string readLine(const std::string& path) {
    std::ifstream in(path);
    std::string line;
    std::getline(in, line);
    return line;
}

std::optional<uint32_t> ownerOf(int pid) {
    struct stat st {};
    if (::stat(("/proc/" + std::to_string(pid)).c_str(), &st) != 0) return std::nullopt;
    return static_cast<uint32_t>(st.st_uid);
}

// The visitor returns true to go on and false to stop; both ways lead to closedir.
template <class Visit>
void eachPid(Visit visit) {
    DIR* d = ::opendir("/proc");
    if (!d) return;
    while (dirent* e = ::readdir(d)) {
        int pid = 0;
        const char* end = e->d_name + std::char_traits<char>::length(e->d_name);
        auto [p, ec] = std::from_chars(e->d_name, end, pid);
        // The whole name must be a number: "self" does not parse, and "12ab" is refused because
        // parsing stops before its end.
        if (ec != std::errc() || p != end) continue;
        if (!visit(pid)) break;
    }
    ::closedir(d);
}

ProcessInfo describe(int pid) { return {pid, readLine("/proc/" + std::to_string(pid) + "/comm"), ownerOf(pid)}; }

// The process with a descriptor on the socket; the table names its user even where the process
// itself belongs to another user and stays hidden from us (pid 0, no name).
ProcessInfo socketOwner(unsigned long inode, uint32_t uid) {
    const std::string wanted = "socket:[" + std::to_string(inode) + "]";
    std::optional<int> found;
    eachPid([&](int pid) {
        const std::string fdDir = "/proc/" + std::to_string(pid) + "/fd";
        DIR* d = ::opendir(fdDir.c_str());
        // A process that has ended or may not be inspected is passed over, and the search goes on.
        if (!d) return true;
        char target[64];
        while (dirent* e = ::readdir(d)) {
            // readlinkat adds no terminating zero, so n sets the length. A longer target is cut to
            // 63 bytes, which cannot match by mistake because wanted is far shorter.
            ssize_t n = ::readlinkat(::dirfd(d), e->d_name, target, sizeof target - 1);
            if (n > 0 && std::string_view(target, size_t(n)) == wanted) {
                found = pid;
                break;
            }
        }
        ::closedir(d);
        return !found;
    });
    if (!found) return ProcessInfo{0, {}, uid};
    auto info = describe(*found);
    // The table's user id replaces the one describe read, so both returns report the socket's
    // user.
    info.session = uid;
    return info;
}

// An address of /proc/net/{udp,tcp}{,6}: hex words in host order, then ":" and the hex port.
struct Endpoint {
    ip::address address;
    uint16_t port = 0;
};
std::optional<Endpoint> parseEndpoint(const std::string& text) {
    auto colon = text.find(':');
    if (colon == std::string::npos) return std::nullopt;
    const std::string hex = text.substr(0, colon);
    Endpoint ep;
    ep.port = static_cast<uint16_t>(std::stoul(text.substr(colon + 1), nullptr, 16));
    auto word = [&](size_t i) { return static_cast<uint32_t>(std::stoul(hex.substr(i * 8, 8), nullptr, 16)); };
    auto put = [](uint8_t* out, uint32_t w) { std::memcpy(out, &w, 4); };  // the kernel wrote them in host order
    if (hex.size() == 8) {
        ip::address_v4::bytes_type b;
        put(b.data(), word(0));
        ep.address = ip::address_v4(b);
    } else if (hex.size() == 32) {
        ip::address_v6::bytes_type b;
        for (size_t i = 0; i < 4; ++i) put(b.data() + 4 * i, word(i));
        ep.address = ip::address_v6(b);
    } else {
        return std::nullopt;
    }
    return ep;
}

struct SocketRow {
    unsigned long inode = 0;
    uint32_t uid = 0;
};

// The first row of a connection table that `match` accepts as (local, remote).
template <class Match>
std::optional<SocketRow> findRow(const char* file, Match match) {
    std::ifstream in(file);
    std::string line;
    std::getline(in, line);  // the heading
    while (std::getline(in, line)) {
        std::istringstream row(line);
        // The queue and timer pairs are each joined by colons and read as one word, which makes
        // the inode the tenth field.
        std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout;
        unsigned long inode = 0;
        if (!(row >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >> inode))
            continue;
        try {
            auto l = parseEndpoint(local), r = parseEndpoint(remote);
            // Inode 0 belongs to a socket no descriptor refers to any more, so there would be no
            // process to search for.
            if (l && r && inode != 0 && match(*l, *r)) return SocketRow{inode, static_cast<uint32_t>(std::stoul(uid))};
        } catch (const std::exception&) {
            continue;  // a row we cannot read names nothing
        }
    }
    return std::nullopt;
}

}  // namespace

uint32_t currentSession() { return static_cast<uint32_t>(::getuid()); }

// A name of 20 bytes is compared by its first 15, while the entries returned carry the full name
// asked for.
std::vector<ProcessInfo> processesNamed(std::string_view programName) {
    // The kernel keeps the first 15 bytes of a program's name.
    const std::string wanted(programName.substr(0, 15));
    const int self = ::getpid();
    std::vector<ProcessInfo> out;
    eachPid([&](int pid) {
        if (pid != self && readLine("/proc/" + std::to_string(pid) + "/comm") == wanted)
            out.push_back({pid, std::string(programName), ownerOf(pid)});
        return true;
    });
    return out;
}

// Only the port is compared, so a bind to one address counts as well as a bind to all. A result
// with pid 0 still means the port is taken.
std::optional<ProcessInfo> udpPortOwner(uint16_t port) {
    for (const char* file : {"/proc/net/udp", "/proc/net/udp6"}) {
        auto row = findRow(file, [&](const Endpoint& l, const Endpoint&) { return l.port == port; });
        if (row) return socketOwner(row->inode, row->uid);
    }
    return std::nullopt;
}

std::optional<uint32_t> tcpPeerSession(const ip::tcp::endpoint&, const ip::tcp::endpoint&) { return std::nullopt; }

}  // namespace lumitrove::platform
