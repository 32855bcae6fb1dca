#pragma once
// Structured logging: records with ordered attributes, a swappable handler and an atomic level.
// Library code receives a Logger (a cheap shared handle) so tests can capture exact lines.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

#include "internal/core/runtime/clock.hpp"
#include "internal/core/runtime/error.hpp"
#include "internal/core/runtime/shared_slot.hpp"

namespace lumitrove {

enum class Level : int { Debug = -4, Info = 0, Warn = 4, Error = 8 };

std::string_view levelName(Level level);
// Parses "DEBUG", "INFO", "WARN", "ERROR" exactly.
std::optional<Level> parseLevel(std::string_view text);

// Go-style duration text: "1.5s", "250ms", "2m30s", "1h0m0s", "0s".
std::string formatGoDuration(std::chrono::nanoseconds d);
// Go's %v of a float64: shortest digits, exponent form below 1e-4 and from 1e6 (as 1e+06).
std::string formatGoFloat(double v);

// One attribute value, printed in its default text form.
class LogValue {
public:
    LogValue(const char* s) : text_(s ? s : ""), isString_(true) {}
    LogValue(std::string s) : text_(std::move(s)), isString_(true) {}
    LogValue(std::string_view s) : text_(s), isString_(true) {}
    LogValue(const std::filesystem::path& p) : text_(p.string()) {}
    LogValue(bool b) : text_(b ? "true" : "false") {}
    LogValue(double d) : text_(formatGoFloat(d)) {}
    LogValue(float d) : text_(formatGoFloat(d)) {}
    template <class I, std::enable_if_t<std::is_integral_v<I> && !std::is_same_v<I, bool>, int> = 0>
    LogValue(I i) : text_(std::to_string(i)) {}
    template <class Rep, class Period>
    LogValue(std::chrono::duration<Rep, Period> d)
        : text_(formatGoDuration(std::chrono::duration_cast<std::chrono::nanoseconds>(d))) {}
    LogValue(const Error& e) : text_(e.message()) {}
    LogValue(const Status& s) : text_(s ? s->message() : "<nil>") {}
    LogValue(const std::vector<std::string>& v);

    const std::string& text() const { return text_; }
    bool isString() const { return isString_; }

private:
    std::string text_;
    bool isString_ = false;
};

struct Attr {
    std::string key;  // empty with hasKey=false for an unpaired value
    bool hasKey = true;
    std::string value;
};

struct Record {
    WallTime time;
    Level level = Level::Info;
    std::string message;
    std::vector<Attr> attrs;
};

// Pairs alternating key/value arguments; a value with no key stays unpaired.
std::vector<Attr> pairAttrs(std::vector<LogValue> args);

class LevelVar {
public:
    explicit LevelVar(Level l = Level::Info) : v_(static_cast<int>(l)) {}
    Level get() const { return static_cast<Level>(v_.load(std::memory_order_relaxed)); }
    void set(Level l) { v_.store(static_cast<int>(l), std::memory_order_relaxed); }

private:
    std::atomic<int> v_;
};

class Handler {
public:
    virtual ~Handler() = default;
    virtual bool enabled(Level level) const = 0;
    virtual void handle(const Record& record) = 0;
};

// The connector's line form: "2025/01/31 18:04:05 INFO message key=value \n".
std::string formatCustomLine(const Record& record);
// The same without the time stamp ("INFO message key=value "), for tests.
std::string formatCustomLineNoTime(const Record& record);
// slog's key=value text form used before the custom handler is installed.
std::string formatTextLine(const Record& record);
// Local time as 2025/01/31 18:04:05.
std::string formatLogTime(WallTime t);
// Local time with zone offset as 2025-01-31T18:04:05-05:00.
std::string formatRFC3339Local(WallTime t);

using LineWriter = std::function<void(std::string_view line)>;
// Writes the whole line with one write() on a file descriptor, so concurrent lines never mix.
LineWriter fdWriter(int fd);

class CustomHandler final : public Handler {
public:
    CustomHandler(std::shared_ptr<LevelVar> level, LineWriter out)
        : level_(std::move(level)), out_(std::move(out)) {}
    bool enabled(Level level) const override { return level >= level_->get(); }
    void handle(const Record& record) override;

private:
    std::shared_ptr<LevelVar> level_;
    LineWriter out_;
};

class TextHandler final : public Handler {
public:
    TextHandler(Level min, LineWriter out) : min_(min), out_(std::move(out)) {}
    bool enabled(Level level) const override { return level >= min_; }
    void handle(const Record& record) override;

private:
    Level min_;
    LineWriter out_;
};

// Keeps records in memory; tests assert on lines without the time stamp.
class CaptureHandler final : public Handler {
public:
    explicit CaptureHandler(Level min = Level::Debug) : min_(min) {}
    bool enabled(Level level) const override { return level >= min_; }
    void handle(const Record& record) override;
    std::vector<Record> records() const;
    std::vector<std::string> lines() const;  // formatCustomLineNoTime of each record
    bool contains(std::string_view fragment) const;
    size_t count(std::string_view fragment) const;
    void clear();

private:
    Level min_;
    mutable std::mutex mu_;
    std::vector<Record> records_;
};

class Logger {
public:
    // A logger whose handler is a shared, swappable slot.
    explicit Logger(std::shared_ptr<Handler> handler = nullptr, const Clock* clock = nullptr);

    void setHandler(std::shared_ptr<Handler> handler);
    std::shared_ptr<Handler> handler() const;

    template <class... A>
    void debug(std::string_view msg, A&&... kv) const { log(Level::Debug, msg, std::forward<A>(kv)...); }
    template <class... A>
    void info(std::string_view msg, A&&... kv) const { log(Level::Info, msg, std::forward<A>(kv)...); }
    template <class... A>
    void warn(std::string_view msg, A&&... kv) const { log(Level::Warn, msg, std::forward<A>(kv)...); }
    template <class... A>
    void error(std::string_view msg, A&&... kv) const { log(Level::Error, msg, std::forward<A>(kv)...); }

    template <class... A>
    void log(Level level, std::string_view msg, A&&... kv) const {
        auto h = handler();
        if (!h || !h->enabled(level)) return;
        std::vector<LogValue> args;
        args.reserve(sizeof...(A));
        (args.emplace_back(std::forward<A>(kv)), ...);
        emit(*h, level, msg, std::move(args));
    }
    void logAttrs(Level level, std::string_view msg, std::vector<Attr> attrs) const;

    // A logger that discards everything, for callers that do not care.
    static Logger discard();

private:
    void emit(Handler& h, Level level, std::string_view msg, std::vector<LogValue> args) const;

    struct Slot {
        SharedSlot<Handler> handler;
    };
    std::shared_ptr<Slot> slot_;
    const Clock* clock_;
};

// The plain logger: "2025/01/31 18:04:05 message\n" on a descriptor that can be repointed.
class PlainLogger {
public:
    explicit PlainLogger(int fd = 2) : fd_(fd) {}
    void setFd(int fd) { fd_.store(fd); }
    int fd() const { return fd_.load(); }
    void print(std::string_view message) const;

private:
    std::atomic<int> fd_;
};

}  // namespace lumitrove
