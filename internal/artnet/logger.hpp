#pragma once
// The node's logging interface. The node depends on nothing of its host program, so the host
// hands in a Logger; NewLogger adapts any line sink, newQuietArtNetLogger writes plain lines.
#include <chrono>
#include <cstdio>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace lumitrove::artnet {

enum class LogLevel : int { Debug = 0, Info = 1, Warn = 2, Error = 3 };

std::string_view levelText(LogLevel level);  // "debug", "info", "warning", "error"

// Named values bound to a log line; printed sorted by key.
using Fields = std::map<std::string, std::string>;

class Logger {
public:
    virtual ~Logger() = default;

    // A child logger that adds fields to every line (the child's win over the parent's).
    virtual std::shared_ptr<const Logger> With(Fields fields) const = 0;
    // Whether a line of this level would be written; callers skip building fields when not.
    virtual bool Enabled(LogLevel level) const = 0;
    // Writes one line with the bound fields plus extra.
    virtual void Log(LogLevel level, std::string_view message, const Fields& extra) const = 0;

    void Debug(std::string_view m, const Fields& f = {}) const { write(LogLevel::Debug, m, f); }
    void Info(std::string_view m, const Fields& f = {}) const { write(LogLevel::Info, m, f); }
    void Warn(std::string_view m, const Fields& f = {}) const { write(LogLevel::Warn, m, f); }
    void Error(std::string_view m, const Fields& f = {}) const { write(LogLevel::Error, m, f); }

    // A printf-formatted line at info level.
    template <class... A>
    void Printf(const char* format, A... args) const {
        if (!Enabled(LogLevel::Info)) return;
        int n = std::snprintf(nullptr, 0, format, args...);
        if (n < 0) return;
        std::string text(size_t(n) + 1, '\0');
        std::snprintf(text.data(), text.size(), format, args...);
        text.resize(size_t(n));
        Log(LogLevel::Info, text, {});
    }

private:
    void write(LogLevel level, std::string_view m, const Fields& f) const {
        if (Enabled(level)) Log(level, m, f);
    }
};

using LoggerPtr = std::shared_ptr<const Logger>;

// Receives every line that passes the level: its level, message and all its fields.
using LogSink = std::function<void(LogLevel level, std::string_view message, const Fields& fields)>;

// A Logger that hands lines of at least `min` to sink.
LoggerPtr NewLogger(LogSink sink, LogLevel min = LogLevel::Debug);

// One plain line: time="2025-01-31 18:04:05.1234" level=error msg="..." key=value ... (local time).
std::string formatQuietLine(std::chrono::system_clock::time_point t, LogLevel level, std::string_view message,
                            const Fields& fields);

// The logger the connector hands its node: plain lines, no colours, error level and above only,
// each line written whole to standard output and flushed at once.
LoggerPtr newQuietArtNetLogger();
// The same on a given stream, for tests.
LoggerPtr newQuietArtNetLogger(std::FILE* out);

}  // namespace lumitrove::artnet
