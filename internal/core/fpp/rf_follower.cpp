#include "internal/core/fpp/rf_follower.hpp"

#include <regex>

#include "internal/platform/system.hpp"
#include "internal/platform/utf8_path.hpp"

namespace lumitrove::fpp {

Result<std::string> extractSequenceName(std::string_view line) {
    static const std::regex re("Queuing (winning|requested) sequence (.+?) at index");
    std::match_results<std::string_view::const_iterator> m;
    if (!std::regex_search(line.begin(), line.end(), m, re)) return Error("no sequence name found in log line");
    return m[2].str();
}

std::filesystem::path defaultRFLogPath() {
    auto v = platform::getEnv("LUMITROVE_RF_LOG");
    return v && !v->empty() ? platform::pathFromUtf8(*v)
                            : std::filesystem::path(u8"/home/fpp/media/logs/remote-falcon-listener.log");
}

LineFollower::LineFollower(std::filesystem::path path) : path_(std::move(path)) {}

LineFollower::~LineFollower() { closeFile(); }

void LineFollower::closeFile() {
    file_.reset();
    partial_.clear();
    discarding_ = false;
}

Status LineFollower::start() {
    if (path_.empty()) return Error("no file to follow");
    if (!path_.has_filename()) return Error("not a file: " + platform::pathToUtf8(path_));
    auto file = platform::openReadFile(path_);
    if (!file) return ok();  // waited for by poll()
    auto size = (*file)->size();
    if (!size) return ok();
    file_ = std::move(*file);
    offset_ = *size;
    return ok();
}

void LineFollower::readAvailable(Poll& out) {
    char buf[8192];
    for (;;) {
        auto n = file_->readAt(offset_, buf, sizeof buf);
        if (!n) {
            out.errors.push_back(n.error());
            return;
        }
        if (*n == 0) return;
        offset_ += *n;
        std::string_view chunk(buf, *n);
        while (!chunk.empty()) {
            auto nl = chunk.find('\n');
            auto piece = chunk.substr(0, nl);
            if (!discarding_) {
                if (partial_.size() + piece.size() > kMaxLine) {
                    out.errors.push_back(Error("line longer than " + std::to_string(kMaxLine) + " bytes skipped"));
                    partial_.clear();
                    discarding_ = true;
                } else {
                    partial_.append(piece);
                }
            }
            if (nl == std::string_view::npos) break;
            if (!discarding_) {
                if (!partial_.empty() && partial_.back() == '\r') partial_.pop_back();
                out.lines.push_back(std::move(partial_));
            }
            partial_.clear();
            discarding_ = false;
            chunk.remove_prefix(nl + 1);
        }
    }
}

LineFollower::Poll LineFollower::poll() {
    Poll out;
    if (file_) {
        if (auto size = file_->size(); size && *size < offset_) {
            // Truncated in place: start again from the top.
            offset_ = 0;
            partial_.clear();
            discarding_ = false;
        }
        readAvailable(out);
        auto now = platform::fileIdentity(path_);
        bool replaced = !now || *now != file_->identity();
        if (!replaced) return out;
        closeFile();
    }
    auto file = platform::openReadFile(path_);
    if (!file) return out;
    file_ = std::move(*file);
    offset_ = 0;
    readAvailable(out);
    return out;
}

}  // namespace lumitrove::fpp
