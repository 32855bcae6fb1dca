#pragma once
// A streaming tar writer (POSIX ustar entries, with a pax extended header for what ustar cannot
// hold) inside a gzip stream, written on zlib: the support bundle needs nothing more, and a
// general archive library maps a dozen libraries into every idle connector.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "internal/core/runtime/error.hpp"

namespace lumitrove::web {

struct TarEntry {
    std::string name;  // UTF-8, no directories
    uint32_t mode = 0600;
    uint64_t size = 0;
    int64_t mtime = 0;  // seconds since 1970
};

// The header blocks of one regular-file entry: one 512-byte ustar block, preceded by a pax
// extended header when the name is longer than 100 bytes or not ASCII, or the size or time does
// not fit ustar's octal fields.
std::string tarHeader(const TarEntry& e);

class TarGzWriter {
public:
    // out receives the compressed bytes as they are produced; returning false fails the write.
    explicit TarGzWriter(std::function<bool(std::string_view)> out);
    ~TarGzWriter();
    TarGzWriter(const TarGzWriter&) = delete;
    TarGzWriter& operator=(const TarGzWriter&) = delete;

    // Starts an entry; the previous one must have received exactly its size.
    Status writeHeader(const TarEntry& e);
    // Content of the current entry, at most what its header announced.
    Status writeData(std::string_view data);
    // The tar end-of-archive marker and the gzip trailer. Later calls do nothing.
    Status close();

private:
    Status deflateSome(std::string_view in, int flush);
    Status finishEntry();

    struct Zlib;
    std::unique_ptr<Zlib> z_;
    std::function<bool(std::string_view)> out_;
    uint64_t left_ = 0;     // content still owed to the current entry
    uint64_t written_ = 0;  // content of the current entry so far, for its padding
    bool inEntry_ = false, closed_ = false;
    Status failed_;
};

}  // namespace lumitrove::web
