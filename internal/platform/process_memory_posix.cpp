#include "internal/platform/process_memory.hpp"

#include <malloc.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cctype>
#include <cstdint>
#include <fstream>
#include <sstream>
#include <string>

namespace lumitrove::platform {

namespace {

struct Mapping {
    uintptr_t begin = 0, end = 0;
    std::string perms, path;
};

// A /proc/self/maps or smaps range line: "begin-end perms offset dev inode [path]".
bool parseRange(const std::string& line, Mapping& m) {
    std::istringstream in(line);
    std::string range, offset, dev, inode;
    if (!(in >> range >> m.perms >> offset >> dev >> inode)) return false;
    auto dash = range.find('-');
    if (dash == std::string::npos || m.perms.size() != 4) return false;
    m.begin = std::stoull(range.substr(0, dash), nullptr, 16);
    m.end = std::stoull(range.substr(dash + 1), nullptr, 16);
    std::getline(in >> std::ws, m.path);
    return true;
}

bool fileBacked(const Mapping& m) { return m.path.starts_with('/') && !m.path.ends_with(" (deleted)"); }

void advise(const Mapping& m, int advice) {
    (void)::madvise(reinterpret_cast<void*>(m.begin), m.end - m.begin, advice);
}

}  // namespace

void setUpProcessMemory() {
    // Two heaps are plenty for a program whose threads mostly wait.
    (void)mallopt(M_ARENA_MAX, 2);
    // Fixed at glibc's starting value so that it cannot slide. By default, freeing one large block
    // (the 1 MiB read buffer of an oversized cloud message) raises the mmap threshold to its size
    // and the trim threshold to twice that: the next such block comes from the heap, and after it
    // is freed megabytes stay resident for good.
    (void)mallopt(M_MMAP_THRESHOLD, 128 * 1024);
    // Without this the kernel maps up to 64 KiB of cached neighbours around each page of code that
    // faults in, and the idle connector holds most of its libraries' text.
    std::ifstream maps("/proc/self/maps");
    for (std::string line; std::getline(maps, line);) {
        Mapping m;
        if (parseRange(line, m) && fileBacked(m)) advise(m, MADV_RANDOM);
    }
}

void trimStartupMemory() {
    (void)malloc_trim(0);
    // Only mappings that are read-only here and hold no private copy of any page: dropping their
    // pages loses nothing, the next use reads them back from the file. Relocated read-only data
    // has private copies and stays.
    std::ifstream smaps("/proc/self/smaps");
    Mapping current;
    bool candidate = false;
    for (std::string line; std::getline(smaps, line);) {
        Mapping m;
        if (!line.empty() && std::isxdigit(static_cast<unsigned char>(line[0])) && line.find('-') < 17 &&
            parseRange(line, m)) {
            current = m;
            candidate = fileBacked(m) && m.perms[1] == '-' && m.perms[3] == 'p';
        } else if (candidate && line.starts_with("Anonymous:")) {
            std::istringstream in(line.substr(10));
            long kb = -1;
            if (in >> kb && kb == 0) advise(current, MADV_DONTNEED);
            candidate = false;
        }
    }
}

}  // namespace lumitrove::platform

namespace lumitrove::platform {

std::optional<uint64_t> residentBytes() {
    // statm's second field is the resident set in pages; one small read, no parsing of smaps.
    std::ifstream in("/proc/self/statm");
    uint64_t size = 0, resident = 0;
    if (!(in >> size >> resident)) return std::nullopt;
    const long page = sysconf(_SC_PAGESIZE);
    if (page <= 0) return std::nullopt;
    return resident * static_cast<uint64_t>(page);
}

}  // namespace lumitrove::platform
