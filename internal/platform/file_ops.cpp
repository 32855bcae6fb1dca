// The parts of the file facilities that are the same on every host, built on the primitives.
#include "internal/platform/file_ops.hpp"

#include <vector>

#include "internal/platform/utf8_path.hpp"

namespace lumitrove::platform {

namespace fs = std::filesystem;

Status copyToNewFile(const fs::path& source, const fs::path& dest, FileMode mode,
                     const std::function<void(std::string_view)>& onData) {
    auto in = openForReading(source);
    if (!in) return in.error();
    auto out = createExclusive(dest, mode);
    if (!out) return out.error();
    std::vector<char> buf(256 * 1024);
    for (;;) {
        auto n = in->read(buf.data(), buf.size());
        if (!n) return n.error();
        if (*n == 0) break;
        std::string_view chunk(buf.data(), *n);
        if (onData) onData(chunk);
        if (auto err = out->writeAll(chunk)) return err;
    }
    if (auto err = out->sync()) return err;
    return out->close();
}

Status writeFileAtomic(const fs::path& target, std::string_view data, FileMode mode) {
    fs::path temp = target;
    temp += u8".tmp";
    // A leftover of an interrupted write is ours to replace; removing never follows a link.
    if (auto err = removeFile(temp)) return err;
    auto out = createExclusive(temp, mode);
    if (!out) return out.error();
    Status err = out->writeAll(data);
    if (!err) err = out->sync();
    if (!err) err = out->close();
    if (!err) err = replaceFile(temp, target);
    if (err) removeFile(temp);
    return err;
}

Result<std::string> readFileNoFollow(const fs::path& path, uint64_t maxBytes) {
    auto in = openForReading(path);
    if (!in) return in.error();
    std::string text;
    std::vector<char> buf(64 * 1024);
    for (;;) {
        auto n = in->read(buf.data(), buf.size());
        if (!n) return n.error();
        if (*n == 0) break;
        if (text.size() + *n > maxBytes) {
            return Error("read " + pathToUtf8(path) + ": larger than " + std::to_string(maxBytes) + " bytes");
        }
        text.append(buf.data(), *n);
    }
    return text;
}

}  // namespace lumitrove::platform
