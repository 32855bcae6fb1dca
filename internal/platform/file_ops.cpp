// The parts of the file facilities that are the same on every host, built on the primitives.
#include "internal/platform/file_ops.hpp"

#include <vector>

#include "internal/platform/utf8_path.hpp"

namespace lumitrove::platform {

namespace fs = std::filesystem;

namespace {

template <class Protection>
Status copyToNew(const fs::path& source, const fs::path& dest, const Protection& protection,
                 const std::function<void(std::string_view)>& onData) {
    auto in = openForReading(source);
    if (!in) return in.error();
    auto out = createExclusive(dest, protection);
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

// One entry of an SDDL access list, without its parentheses, is inherited when its flags (the
// second field, two letters a flag) include "ID".
bool isInheritedEntry(std::string_view ace) {
    size_t first = ace.find(';');
    if (first == std::string_view::npos) return false;
    size_t second = ace.find(';', first + 1);
    std::string_view flags = ace.substr(first + 1, second == std::string_view::npos ? std::string_view::npos : second - first - 1);
    for (size_t i = 0; i + 1 < flags.size(); i += 2) {
        if (flags.substr(i, 2) == "ID") return true;
    }
    return false;
}

}  // namespace

Status copyToNewFile(const fs::path& source, const fs::path& dest, FileMode mode,
                     const std::function<void(std::string_view)>& onData) {
    return copyToNew(source, dest, mode, onData);
}

Status copyToNewFile(const fs::path& source, const fs::path& dest, const FileSecurity& security,
                     const std::function<void(std::string_view)>& onData) {
    return copyToNew(source, dest, security, onData);
}

bool isInside(const fs::path& root, const fs::path& path) {
    fs::path rel = path.lexically_normal().lexically_relative(root.lexically_normal());
    return !rel.empty() && *rel.begin() != "..";
}

Status checkTrustedFolders(const fs::path& root, const fs::path& dir) {
    if (!isInside(root, dir)) return Error(dir.string() + " is not inside " + root.string());
    fs::path rel = dir.lexically_normal().lexically_relative(root.lexically_normal());
    fs::path folder = root;
    auto check = [](const fs::path& f) -> Status {
        auto info = fileInfo(f);
        if (!info) return info.error();
        if (!info->exists) return Error(f.string() + " does not exist");
        if (info->isLink) return Error(f.string() + " is a link");
        if (!info->isDirectory) return Error(f.string() + " is not a folder");
        if (!info->ownedByUs) return Error(f.string() + " belongs to another user");
        if (info->othersMayWrite) return Error(f.string() + " may be written by other users");
        return ok();
    };
    if (auto err = check(folder)) return err;
    for (const auto& part : rel) {
        if (part == ".") continue;
        folder /= part;
        if (auto err = check(folder)) return err;
    }
    return ok();
}

bool isInUse(const Error& err) { return err.kind() == kInUseKind; }

std::string ownPartOfAcl(std::string_view sddl) {
    if (sddl.substr(0, 2) != "D:") return {};
    size_t pos = 2;
    bool isProtected = false, noAcl = false;
    // The list's flags: P (protected), AI and AR (automatic inheritance, set again by the system),
    // NO_ACCESS_CONTROL (a null list).
    while (pos < sddl.size() && sddl[pos] != '(') {
        std::string_view rest = sddl.substr(pos);
        if (rest.substr(0, 17) == "NO_ACCESS_CONTROL") {
            noAcl = true;
            pos += 17;
        } else if (rest.substr(0, 2) == "AI" || rest.substr(0, 2) == "AR") {
            pos += 2;
        } else if (rest[0] == 'P') {
            isProtected = true;
            ++pos;
        } else {
            return {};  // not an access list this function understands: the folder's own then
        }
    }
    std::string out = "D:";
    if (isProtected) out += "P";
    if (noAcl) out += "NO_ACCESS_CONTROL";
    // Entries, each in parentheses; a conditional entry nests more of them.
    while (pos < sddl.size() && sddl[pos] == '(') {
        size_t end = pos;
        int depth = 0;
        for (; end < sddl.size(); ++end) {
            if (sddl[end] == '(') ++depth;
            else if (sddl[end] == ')' && --depth == 0) break;
        }
        if (end >= sddl.size()) return {};
        std::string_view ace = sddl.substr(pos + 1, end - pos - 1);
        if (isProtected || !isInheritedEntry(ace)) out += "(" + std::string(ace) + ")";
        pos = end + 1;
    }
    return out;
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
