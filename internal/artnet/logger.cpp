#include "internal/artnet/logger.hpp"

#include <cctype>
#include <cstdio>
#include <ctime>
#include <mutex>

namespace lumitrove::artnet {

namespace {

class SinkLogger final : public Logger {
public:
    SinkLogger(std::shared_ptr<const LogSink> sink, LogLevel min, Fields fields)
        : sink_(std::move(sink)), min_(min), fields_(std::move(fields)) {}

    LoggerPtr With(Fields fields) const override {
        for (auto& [k, v] : fields_) fields.emplace(k, v);  // emplace keeps the child's value
        return std::make_shared<SinkLogger>(sink_, min_, std::move(fields));
    }
    bool Enabled(LogLevel level) const override { return level >= min_; }
    void Log(LogLevel level, std::string_view message, const Fields& extra) const override {
        if (!Enabled(level)) return;
        if (extra.empty()) {
            (*sink_)(level, message, fields_);
            return;
        }
        Fields all = extra;
        for (auto& [k, v] : fields_) all.emplace(k, v);
        (*sink_)(level, message, all);
    }

private:
    std::shared_ptr<const LogSink> sink_;
    LogLevel min_;
    Fields fields_;
};

bool needsQuotes(std::string_view s) {
    if (s.empty()) return true;
    for (unsigned char c : s)
        if (!(std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '/' || c == '@' || c == '^' || c == '+' ||
              c == ':'))
            return true;
    return false;
}

void appendValue(std::string& out, std::string_view s) {
    if (!needsQuotes(s)) {
        out += s;
        return;
    }
    out += '"';
    for (unsigned char c : s) {
        if (c == '"' || c == '\\') {
            out += '\\';
            out += char(c);
        } else if (c == '\n') {
            out += "\\n";
        } else if (c < 0x20) {
            char buf[8];
            std::snprintf(buf, sizeof buf, "\\x%02x", c);
            out += buf;
        } else {
            out += char(c);
        }
    }
    out += '"';
}

// One line, one write to the stream, flushed at once so it keeps its place among lines written
// to the same file by other means; a line that cannot be written is dropped.
void writeLine(std::FILE* out, const std::string& line) {
    if (std::fwrite(line.data(), 1, line.size(), out) == line.size()) std::fflush(out);
}

}  // namespace

std::string_view levelText(LogLevel level) {
    switch (level) {
        case LogLevel::Debug: return "debug";
        case LogLevel::Info: return "info";
        case LogLevel::Warn: return "warning";
        case LogLevel::Error: return "error";
    }
    return "unknown";
}

LoggerPtr NewLogger(LogSink sink, LogLevel min) {
    return std::make_shared<SinkLogger>(std::make_shared<const LogSink>(std::move(sink)), min, Fields{});
}

std::string formatQuietLine(std::chrono::system_clock::time_point t, LogLevel level, std::string_view message,
                            const Fields& fields) {
    using namespace std::chrono;
    const auto secs = time_point_cast<seconds>(t);
    auto frac = duration_cast<microseconds>(t - secs).count() / 100;  // four decimals, truncated
    if (frac < 0) frac = 0;
    std::time_t tt = system_clock::to_time_t(secs);
    std::tm tm{};
    {
        // std::localtime's result is shared; nothing else in the process calls it.
        static std::mutex mu;
        std::lock_guard lock(mu);
        tm = *std::localtime(&tt);
    }
    char stamp[48];
    std::snprintf(stamp, sizeof stamp, "%04d-%02d-%02d %02d:%02d:%02d.%04lld", tm.tm_year + 1900, tm.tm_mon + 1,
                  tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, static_cast<long long>(frac));
    std::string out = "time=\"";
    out += stamp;
    out += "\" level=";
    out += levelText(level);
    out += " msg=";
    appendValue(out, message);
    for (const auto& [k, v] : fields) {
        out += ' ';
        out += k;
        out += '=';
        appendValue(out, v);
    }
    out += '\n';
    return out;
}

LoggerPtr newQuietArtNetLogger(std::FILE* out) {
    return NewLogger(
        [out](LogLevel level, std::string_view message, const Fields& fields) {
            writeLine(out, formatQuietLine(std::chrono::system_clock::now(), level, message, fields));
        },
        LogLevel::Error);
}

LoggerPtr newQuietArtNetLogger() { return newQuietArtNetLogger(stdout); }

}  // namespace lumitrove::artnet
