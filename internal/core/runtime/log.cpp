#include "internal/core/runtime/log.hpp"

#include "internal/platform/local_time.hpp"
#include "internal/platform/std_io.hpp"

#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstring>
#include <ctime>
#include <mutex>

namespace lumitrove {

std::string_view levelName(Level level) {
    switch (level) {
        case Level::Debug: return "DEBUG";
        case Level::Info: return "INFO";
        case Level::Warn: return "WARN";
        case Level::Error: return "ERROR";
    }
    return "INFO";
}

std::optional<Level> parseLevel(std::string_view text) {
    if (text == "DEBUG") return Level::Debug;
    if (text == "INFO") return Level::Info;
    if (text == "WARN") return Level::Warn;
    if (text == "ERROR") return Level::Error;
    return std::nullopt;
}

namespace {

// Writes v/10^prec with trailing zeros removed, as Go's fmtFrac does.
void appendFrac(std::string& out, uint64_t v, int prec) {
    std::string digits;
    bool print = false;
    for (int i = 0; i < prec; ++i) {
        int digit = static_cast<int>(v % 10);
        print = print || digit != 0;
        if (print) digits.insert(digits.begin(), static_cast<char>('0' + digit));
        v /= 10;
    }
    if (print) out += "." + digits;
    out.insert(0, std::to_string(v));
}

}  // namespace

std::string formatGoDuration(std::chrono::nanoseconds d) {
    int64_t n = d.count();
    if (n == 0) return "0s";
    bool neg = n < 0;
    uint64_t u = neg ? static_cast<uint64_t>(-(n + 1)) + 1 : static_cast<uint64_t>(n);
    std::string out;
    if (u < 1000000000ULL) {
        // Below one second: the largest unit that keeps a whole part.
        const char* unit;
        int prec;
        if (u < 1000ULL) {
            return (neg ? "-" : "") + std::to_string(u) + "ns";
        } else if (u < 1000000ULL) {
            unit = "\xC2\xB5s";
            prec = 3;
        } else {
            unit = "ms";
            prec = 6;
        }
        std::string num;
        appendFrac(num, u, prec);
        out = num + unit;
    } else {
        std::string secs;
        appendFrac(secs, u % 60000000000ULL, 9);
        out = secs + "s";
        uint64_t mins = u / 60000000000ULL;
        if (mins > 0) {
            out = std::to_string(mins % 60) + "m" + out;
            uint64_t hours = mins / 60;
            if (hours > 0) out = std::to_string(hours) + "h" + out;
        }
    }
    return (neg ? "-" : "") + out;
}

std::string formatGoFloat(double v) {
    if (std::isnan(v)) return "NaN";
    if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
    if (v == 0) return std::signbit(v) ? "-0" : "0";
    char buf[64];
    auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
    std::string sci(buf, r.ptr);
    auto epos = sci.find('e');
    std::string mant = sci.substr(0, epos);
    int exp = std::stoi(sci.substr(epos + 1));
    bool neg = mant[0] == '-';
    if (neg) mant.erase(0, 1);
    std::string digits;
    for (char c : mant)
        if (c != '.') digits += c;
    std::string out;
    if (exp < -4 || exp >= 6) {
        out = digits.substr(0, 1);
        if (digits.size() > 1) out += "." + digits.substr(1);
        char eb[16];
        std::snprintf(eb, sizeof eb, "e%c%02d", exp < 0 ? '-' : '+', std::abs(exp));
        out += eb;
    } else if (exp < 0) {
        out = "0." + std::string(static_cast<size_t>(-exp - 1), '0') + digits;
    } else {
        if (static_cast<int>(digits.size()) <= exp + 1) {
            out = digits + std::string(static_cast<size_t>(exp + 1 - static_cast<int>(digits.size())), '0');
        } else {
            out = digits.substr(0, static_cast<size_t>(exp + 1)) + "." + digits.substr(static_cast<size_t>(exp + 1));
        }
    }
    return (neg ? "-" : "") + out;
}

LogValue::LogValue(const std::vector<std::string>& v) {
    text_ = "[";
    for (size_t i = 0; i < v.size(); ++i) {
        if (i) text_ += " ";
        text_ += v[i];
    }
    text_ += "]";
}

std::vector<Attr> pairAttrs(std::vector<LogValue> args) {
    std::vector<Attr> attrs;
    for (size_t i = 0; i < args.size();) {
        if (args[i].isString() && i + 1 < args.size()) {
            attrs.push_back(Attr{args[i].text(), true, args[i + 1].text()});
            i += 2;
        } else {
            attrs.push_back(Attr{"", false, args[i].text()});
            i += 1;
        }
    }
    return attrs;
}

namespace {

platform::LocalTime localTm(WallTime t) { return platform::localTime(std::chrono::system_clock::to_time_t(t)); }

std::string zoneOffset(const platform::LocalTime& lt) {
    long off = lt.utcOffsetSeconds;
    if (off == 0) return "Z";
    char buf[40];
    char sign = off < 0 ? '-' : '+';
    off = std::labs(off);
    std::snprintf(buf, sizeof buf, "%c%02ld:%02ld", sign, off / 3600, (off % 3600) / 60);
    return buf;
}

std::string attrText(const Record& record) {
    std::string s;
    for (const auto& a : record.attrs) {
        if (a.hasKey) {
            s += a.key;
            s += '=';
        }
        s += a.value;
        s += ' ';
    }
    return s;
}

bool needsQuote(std::string_view s) {
    if (s.empty()) return true;
    for (unsigned char c : s) {
        if (c <= ' ' || c == '=' || c == '"' || c == 0x7f) return true;
    }
    return false;
}

std::string quoteText(std::string_view s) {
    std::string out = "\"";
    for (unsigned char c : s) {
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            default:
                if (c < 0x20 || c == 0x7f) {
                    char buf[8];
                    std::snprintf(buf, sizeof buf, "\\x%02x", c);
                    out += buf;
                } else {
                    out += static_cast<char>(c);
                }
        }
    }
    out += '"';
    return out;
}

std::string textValue(std::string_view s) { return needsQuote(s) ? quoteText(s) : std::string(s); }

}  // namespace

std::string formatLogTime(WallTime t) {
    auto lt = localTm(t);
    char buf[32];
    std::strftime(buf, sizeof buf, "%Y/%m/%d %H:%M:%S", &lt.tm);
    return buf;
}

std::string formatRFC3339Local(WallTime t) {
    auto lt = localTm(t);
    char buf[32];
    std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &lt.tm);
    return std::string(buf) + zoneOffset(lt);
}

std::string formatCustomLineNoTime(const Record& record) {
    std::string line(levelName(record.level));
    line += ' ';
    line += record.message;
    line += ' ';
    line += attrText(record);
    return line;
}

std::string formatCustomLine(const Record& record) {
    return formatLogTime(record.time) + " " + formatCustomLineNoTime(record) + "\n";
}

std::string formatTextLine(const Record& record) {
    auto lt = localTm(record.time);
    char buf[32];
    std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &lt.tm);
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(record.time.time_since_epoch()).count() % 1000;
    char msbuf[8];
    std::snprintf(msbuf, sizeof msbuf, ".%03lld", static_cast<long long>(ms < 0 ? ms + 1000 : ms));
    std::string line = "time=" + std::string(buf) + msbuf + zoneOffset(lt);
    line += " level=";
    line += levelName(record.level);
    line += " msg=" + textValue(record.message);
    for (const auto& a : record.attrs) {
        line += ' ';
        line += a.hasKey ? textValue(a.key) : std::string("!BADKEY");
        line += '=';
        line += textValue(a.value);
    }
    line += '\n';
    return line;
}

namespace {
// Every line the process logs is written under this one lock. The log has more than one descriptor
// (standard error, the plain logger's), and Wine appends through a handle by finding the end and
// then writing there: two lines written at once can land in the same place and one is lost.
std::mutex& lineWriteMutex() {
    static std::mutex mu;
    return mu;
}
}  // namespace

LineWriter fdWriter(int fd) {
    // A failed log write is not worth failing the caller.
    return [fd](std::string_view line) {
        std::lock_guard lock(lineWriteMutex());
        (void)platform::writeAll(fd, line);
    };
}

void CustomHandler::handle(const Record& record) {
    if (!enabled(record.level)) return;
    out_(formatCustomLine(record));
}

void TextHandler::handle(const Record& record) {
    if (!enabled(record.level)) return;
    out_(formatTextLine(record));
}

void CaptureHandler::handle(const Record& record) {
    if (!enabled(record.level)) return;
    std::lock_guard lock(mu_);
    records_.push_back(record);
}

std::vector<Record> CaptureHandler::records() const {
    std::lock_guard lock(mu_);
    return records_;
}

std::vector<std::string> CaptureHandler::lines() const {
    std::lock_guard lock(mu_);
    std::vector<std::string> out;
    out.reserve(records_.size());
    for (const auto& r : records_) out.push_back(formatCustomLineNoTime(r));
    return out;
}

bool CaptureHandler::contains(std::string_view fragment) const { return count(fragment) > 0; }

size_t CaptureHandler::count(std::string_view fragment) const {
    size_t n = 0;
    for (const auto& l : lines())
        if (l.find(fragment) != std::string::npos) ++n;
    return n;
}

void CaptureHandler::clear() {
    std::lock_guard lock(mu_);
    records_.clear();
}

Logger::Logger(std::shared_ptr<Handler> handler, const Clock* clock)
    : slot_(std::make_shared<Slot>()), clock_(clock) {
    slot_->handler.store(std::move(handler));
}

void Logger::setHandler(std::shared_ptr<Handler> handler) { slot_->handler.store(std::move(handler)); }

std::shared_ptr<Handler> Logger::handler() const { return slot_->handler.load(); }

void Logger::logAttrs(Level level, std::string_view msg, std::vector<Attr> attrs) const {
    auto h = handler();
    if (!h || !h->enabled(level)) return;
    Record r{clock_ ? clock_->wallNow() : std::chrono::system_clock::now(), level, std::string(msg), std::move(attrs)};
    h->handle(r);
}

void Logger::emit(Handler& h, Level level, std::string_view msg, std::vector<LogValue> args) const {
    Record r{clock_ ? clock_->wallNow() : std::chrono::system_clock::now(), level, std::string(msg),
             pairAttrs(std::move(args))};
    h.handle(r);
}

Logger Logger::discard() { return Logger(nullptr); }

void PlainLogger::print(std::string_view message) const {
    std::string line = formatLogTime(std::chrono::system_clock::now()) + " " + std::string(message);
    if (line.empty() || line.back() != '\n') line += '\n';
    fdWriter(fd_.load())(line);
}

}  // namespace lumitrove
