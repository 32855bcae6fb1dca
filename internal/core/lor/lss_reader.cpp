#include "internal/core/lor/lss_reader.hpp"

#include <array>
#include <cstdio>
#include <deque>
#include <functional>
#include <limits>

#include <nlohmann/json.hpp>

#include "internal/core/lor/file_io.hpp"
#include "internal/core/lor/path_rules.hpp"
#include "internal/core/lor/text_util.hpp"

namespace lumitrove::lor {

namespace {

bool startsWith(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }
bool endsWith(std::string_view s, std::string_view p) {
    return s.size() >= p.size() && s.substr(s.size() - p.size()) == p;
}
bool contains(std::string_view s, std::string_view p) { return s.find(p) != std::string_view::npos; }

// A token as the tokenizer cuts it, before anything is copied: a text is a view into the show
// text; the items of a list lie side by side in the tokenizer's arena. TokenView and ListView give
// it the shape of Token and TokenList, so the entry parsers below serve both.
struct Node {
    std::string_view text;
    size_t first = 0;
    size_t count = 0;
    bool list = false;
};

class ListView;
class TokenView {
public:
    TokenView(const Node* node, const Node* arena) : node_(node), arena_(arena) {}
    bool isText() const { return !node_->list; }
    bool isList() const { return node_->list; }
    std::string_view text() const { return node_->text; }
    ListView list() const;

private:
    const Node* node_;
    const Node* arena_;
};

class ListView {
public:
    class iterator {
    public:
        iterator(const Node* at, const Node* arena) : at_(at), arena_(arena) {}
        TokenView operator*() const { return {at_, arena_}; }
        iterator& operator++() { return ++at_, *this; }
        bool operator!=(const iterator& o) const { return at_ != o.at_; }

    private:
        const Node* at_;
        const Node* arena_;
    };
    ListView(const Node* items, size_t count, const Node* arena) : items_(items), count_(count), arena_(arena) {}
    size_t size() const { return count_; }
    bool empty() const { return count_ == 0; }
    TokenView operator[](size_t i) const { return {items_ + i, arena_}; }
    iterator begin() const { return {items_, arena_}; }
    iterator end() const { return {items_ + count_, arena_}; }

private:
    const Node* items_;
    size_t count_;
    const Node* arena_;
};

ListView TokenView::list() const { return {arena_ + node_->first, node_->count, arena_}; }

// Cuts a show text into tokens in one scan. The top level is walked directly; at each list it
// opens, the scan goes on through the list while recording where its "(", ")" and "," are and
// pairing every "(" with the ")" that closes it. The levels inside the list then step only through
// their own part of that index and jump over the lists within them, so no character is walked
// again per level. Each top-level token goes to the sink as soon as it is cut, and the index and
// the items of its lists are then dropped, so only one entry's worth exists at once.
template <class Index>
class ShowTokenizer {
public:
    template <class Sink>
    static void run(std::string_view text, Sink&& sink) {
        ShowTokenizer t;
        t.text_ = text;
        t.top_ = [&](const Node& node) {
            sink(TokenView(&node, t.arena_.data()));
            t.arena_.clear();
            t.cleaned_.clear();
        };
        t.topLevel();
    }

private:
    static constexpr Index kNone = std::numeric_limits<Index>::max();

    // Outer parentheses dropped, then split at depth-0 commas; a "(" at depth 0 opens a list.
    // After a stray ")" the depth is below 0 and parentheses and commas are plain text.
    void topLevel() {
        const auto [b, e, stripped] = innerRange(0, text_.size());
        const char* p = text_.data();
        int64_t depth = 0;
        size_t piece = b;
        for (size_t i = b; i < e; ++i) {
            const auto c = static_cast<unsigned char>(p[i]);
            if (c >= 0x80 || !kStructural[c]) continue;
            if (c == ',') {
                if (depth == 0) {
                    emitText(piece, i, 0);
                    piece = i + 1;
                }
            } else if (c == ')') {
                --depth;
            } else if (depth != 0) {
                ++depth;
            } else {
                emitText(piece, i, 0);
                piece = i;
                const size_t close = indexList(i, e);
                // Not closed before the end: the rest is one text, parenthesis included.
                if (close == std::string_view::npos) break;
                emitList(i, close, 0, pos_.size() - 1, 0);
                piece = close + 1;
                i = close;
            }
        }
        emitText(piece, e, 0);
    }

    // Indexes the structural characters from the "(" at `open` up to its ")", which is returned
    // (npos when it is not closed before `end`).
    size_t indexList(size_t open, size_t end) {
        pos_.clear();
        match_.clear();
        open_.clear();
        const auto* p = reinterpret_cast<const unsigned char*>(text_.data());
        for (size_t i = open; i < end; ++i) {
            const unsigned char c = p[i];
            if (c >= 0x80 || !kStructural[c]) continue;
            const auto k = static_cast<Index>(pos_.size());
            pos_.push_back(static_cast<Index>(i));
            match_.push_back(kNone);
            if (c == '(') {
                open_.push_back(k);
            } else if (c == ')' && !open_.empty()) {
                match_[open_.back()] = k;
                open_.pop_back();
                if (open_.empty()) return i;
            }
        }
        return std::string_view::npos;
    }

    // [b, e) without white space at either end, and without the outer parentheses when it begins
    // with "(" and ends with ")".
    struct Range {
        size_t b, e;
        bool stripped;
    };
    Range innerRange(size_t b, size_t e) const {
        const std::string_view t = trimSpace(text_.substr(b, e - b));
        b = static_cast<size_t>(t.data() - text_.data());
        e = b + t.size();
        const bool strip = t.size() >= 2 && t.front() == '(' && t.back() == ')';
        if (strip) ++b, --e;
        return {b, e, strip};
    }

    // One level inside a list: [b, e) is its text and [sb, se) the index entries inside it.
    void level(size_t b, size_t e, size_t sb, size_t se, int depthLevel) {
        const Range r = innerRange(b, e);
        // The dropped parentheses are the first and last index entries of the level.
        if (r.stripped) ++sb, --se;
        b = r.b;
        e = r.e;
        int64_t depth = 0;
        size_t piece = b;
        for (size_t k = sb; k < se; ++k) {
            const size_t at = pos_[k];
            const char c = text_[at];
            if (c == ',') {
                if (depth == 0) {
                    emitText(piece, at, depthLevel);
                    piece = at + 1;
                }
            } else if (c == ')') {
                --depth;
            } else if (depth != 0) {
                ++depth;
            } else {
                emitText(piece, at, depthLevel);
                piece = at;
                const Index m = match_[k];
                if (m == kNone || pos_[m] >= e) break;
                emitList(at, pos_[m], k, m, depthLevel);
                piece = pos_[m] + 1;
                k = m;
            }
        }
        emitText(piece, e, depthLevel);
    }

    // The list from the "(" at `open` (index entry ko) to the ")" at `close` (entry kc), as a
    // token of the level that holds it; beyond the nesting limit it stays one text.
    void emitList(size_t open, size_t close, size_t ko, size_t kc, int depthLevel) {
        if (depthLevel + 1 > kMaxLSSNesting) return emit(Node{clean(text_.substr(open, close + 1 - open))}, depthLevel);
        // The items are gathered on the scratch stack above those of the enclosing levels, then
        // moved to the arena together so that they lie side by side.
        const size_t mark = scratch_.size();
        level(open + 1, close, ko + 1, kc, depthLevel + 1);
        const size_t first = arena_.size();
        arena_.insert(arena_.end(), scratch_.begin() + static_cast<ptrdiff_t>(mark), scratch_.end());
        scratch_.resize(mark);
        emit(Node{{}, first, arena_.size() - first, true}, depthLevel);
    }

    void emitText(size_t from, size_t to, int depthLevel) {
        const auto t = trimSpace(text_.substr(from, to - from));
        if (!t.empty()) emit(Node{clean(t)}, depthLevel);
    }

    void emit(const Node& n, int depthLevel) {
        if (depthLevel == 0)
            top_(n);
        else
            scratch_.push_back(n);
    }

    // A text with each bad byte replaced by U+FFFD. Bad bytes are never structural and never
    // white space, so cutting the raw text and cleaning each token gives the same tokens.
    std::string_view clean(std::string_view t) {
        for (const char c : t) {
            if (static_cast<unsigned char>(c) < 0x80) continue;
            if (isValidUtf8(t)) return t;
            return cleaned_.emplace_back(sanitizeUtf8(t));
        }
        return t;
    }

    static constexpr std::array<bool, 128> kStructural = [] {
        std::array<bool, 128> a{};
        a['('] = a[')'] = a[','] = true;
        return a;
    }();

    std::string_view text_;
    std::vector<Index> pos_;    // offset of each structural character of the current entry
    std::vector<Index> match_;  // for a "(", the entry of its ")"; kNone otherwise
    std::vector<Index> open_;   // entries of the "(" not closed yet
    std::vector<Node> scratch_;
    std::vector<Node> arena_;
    std::deque<std::string> cleaned_;  // texts that needed U+FFFD, kept while their entry is used
    std::function<void(const Node&)> top_;
};

template <class Sink>
void tokenizeShowText(std::string_view text, Sink&& sink) {
    if (text.size() < std::numeric_limits<uint32_t>::max())
        ShowTokenizer<uint32_t>::run(text, sink);
    else
        ShowTokenizer<uint64_t>::run(text, sink);
}

Token ownedToken(const TokenView& t) {
    if (t.isText()) return Token(std::string(t.text()));
    TokenList items;
    items.reserve(t.list().size());
    for (const auto& item : t.list()) items.push_back(ownedToken(item));
    return Token(std::move(items));
}

// Length of the text form, so that it is built in one allocation.
template <class List>
size_t listTextSize(const List& tokens) {
    size_t n = 2 + (tokens.empty() ? 0 : tokens.size() - 1);
    for (const auto& t : tokens) n += t.isText() ? t.text().size() : listTextSize(t.list());
    return n;
}

template <class List>
void appendListText(std::string& out, const List& tokens) {
    out += '[';
    bool first = true;
    for (const auto& t : tokens) {
        if (!first) out += ' ';
        first = false;
        if (t.isText())
            out += t.text();
        else
            appendListText(out, t.list());
    }
    out += ']';
}

// Sequence-file names inside a list: quoted or spaced texts that name a .loredit file.
template <class List>
void collectListFiles(const List& list, std::vector<std::string>& files) {
    files.reserve(files.size() + list.size());
    for (const auto& item : list) {
        if (!item.isText()) continue;
        const auto name = trimChars(item.text(), " \"'");
        if (!name.empty() && contains(name, ".loredit")) files.push_back(decodeLSSFilename(name));
    }
}

bool isDurationText(std::string_view s) { return s.size() >= 2 && startsWith(s, "PT"); }

int64_t atoiOrZero(std::string_view s) { return parseInt64(s).value_or(0); }

}  // namespace

TokenList tokenizeLSS(std::string_view text) {
    TokenList out;
    tokenizeShowText(text, [&](const TokenView& t) { out.push_back(ownedToken(t)); });
    return out;
}

std::string tokenListText(const TokenList& tokens) {
    std::string out;
    appendListText(out, tokens);
    return out;
}

std::string decodeLSSFilename(std::string_view name) {
    std::string s(name);
    for (size_t p = 0; (p = s.find("*O", p)) != std::string::npos;) s.replace(p, 2, "("), p += 1;
    for (size_t p = 0; (p = s.find("*C", p)) != std::string::npos;) s.replace(p, 2, ")"), p += 1;
    return s;
}

bool isNumeric(std::string_view text) { return parseInt64(trimSpace(text)).has_value(); }

std::string formatTimecode(std::string_view d) {
    if (d.size() < 2 || !startsWith(d, "PT")) return std::string(d);
    std::string_view rest = d.substr(2);
    int64_t h = 0, m = 0, s = 0;
    if (auto p = rest.find('H'); p != std::string_view::npos) {
        h = atoiOrZero(rest.substr(0, p));
        rest = rest.substr(p + 1);
    }
    if (auto p = rest.find('M'); p != std::string_view::npos) {
        m = atoiOrZero(rest.substr(0, p));
        rest = rest.substr(p + 1);
    }
    if (auto p = rest.find('S'); p != std::string_view::npos) s = atoiOrZero(rest.substr(0, p));
    char buf[96];
    if (h < 1)
        std::snprintf(buf, sizeof buf, "%02lld:%02lld", static_cast<long long>(m), static_cast<long long>(s));
    else
        std::snprintf(buf, sizeof buf, "%02lld:%02lld:%02lld", static_cast<long long>(h),
                      static_cast<long long>(m), static_cast<long long>(s));
    return buf;
}

namespace {

// Everything but OriginalLine, which the callers add (the group reading may need it instead).
template <class List>
std::pair<LSSSequence, bool> sequenceEntry(const List& tokens) {
    LSSSequence seq;
    if (tokens.size() < 6) return {std::move(seq), false};

    int64_t* numeric[] = {&seq.Type, nullptr, &seq.PlayMode, &seq.Unknown1};
    for (size_t i = 0; i < 4; ++i) {
        if (!tokens[i].isText()) continue;
        const auto v = parseInt64(trimSpace(tokens[i].text()));
        if (!v) continue;
        if (i == 1)
            seq.IsActive = *v == 1;
        else
            *numeric[i] = *v;
    }

    const auto t4 = tokens[4];
    if (t4.isText()) {
        const std::string_view s = t4.text();
        if (s.size() >= 2 && s != "Group") seq.CleanupFile = decodeLSSFilename(trimChars(s, " \"'"));
    } else {
        collectListFiles(t4.list(), seq.SequenceFiles);
    }

    const auto t5 = tokens[5];
    if (t5.isList()) {
        collectListFiles(t5.list(), seq.SequenceFiles);
    } else {
        const std::string_view s = t5.text();
        if (s.size() >= 2 && s != "T" && s != "F" && s != "Group") {
            std::string_view rest = s;
            for (;;) {
                const size_t comma = rest.find(',');
                const auto part = trimChars(rest.substr(0, comma), " \"'()");
                if (contains(part, ".loredit")) seq.SequenceFiles.push_back(decodeLSSFilename(part));
                if (comma == std::string_view::npos) break;
                rest = rest.substr(comma + 1);
            }
        }
    }

    bool* flags[] = {&seq.Enabled, &seq.Flag2, &seq.Flag3};
    for (size_t i = 6; i <= 8 && i < tokens.size(); ++i)
        if (tokens[i].isText()) *flags[i - 6] = trimSpace(tokens[i].text()) == "T";

    for (size_t i = 8; i < tokens.size(); ++i) {
        if (tokens[i].isText()) {
            const auto s = trimSpace(tokens[i].text());
            if (s.size() >= 3 && startsWith(s, "(PT") && endsWith(s, ")")) {
                std::string_view rest = s.substr(1, s.size() - 2);
                for (;;) {
                    const size_t comma = rest.find(',');
                    const auto part = trimSpace(rest.substr(0, comma));
                    if (isDurationText(part)) seq.TimeConstraints.emplace_back(part);
                    if (comma == std::string_view::npos) break;
                    rest = rest.substr(comma + 1);
                }
            } else if (isDurationText(s)) {
                seq.Duration = std::string(s);
            }
        } else {
            seq.TimeConstraints.reserve(seq.TimeConstraints.size() + tokens[i].list().size());
            for (const auto& item : tokens[i].list()) {
                if (!item.isText()) continue;
                const auto s = trimSpace(item.text());
                if (isDurationText(s)) seq.TimeConstraints.emplace_back(s);
            }
        }
    }

    const bool recognised = !seq.SequenceFiles.empty() || !seq.CleanupFile.empty() || !seq.TimeConstraints.empty();
    return {std::move(seq), recognised};
}

template <class List>
std::pair<LSSGroup, bool> groupEntry(const List& tokens, std::string line) {
    LSSGroup group;
    group.OriginalLine = std::move(line);
    if (tokens.size() < 3) return {std::move(group), false};
    bool isGroup = false;
    for (const auto& t : tokens) {
        if (!t.isText()) continue;
        const std::string_view s = t.text();
        if (contains(s, "Group")) {
            isGroup = true;
            group.Name = "Group";
        }
        if (contains(s, "interactive")) group.InteractiveFiles.push_back(LSSInteractive{std::string(s), "", std::string(s)});
    }
    return {std::move(group), isGroup};
}

// One top-level token: a list that reads as a sequence or a group joins the show; numeric texts
// are skipped quietly, other texts with a debug line.
template <class T>
void addTopLevelToken(const T& t, LSSShow& show, const Logger& log) {
    if (t.isText()) {
        if (t.text().empty() || isNumeric(t.text())) return;
        log.debug("Skipping unrecognized token", "token", t.text());
        return;
    }
    const auto list = t.list();
    if (list.empty()) return;
    std::string line;
    line.reserve(listTextSize(list));
    appendListText(line, list);
    if (auto [seq, ok] = sequenceEntry(list); ok) {
        seq.OriginalLine = std::move(line);
        show.Sequences.push_back(std::move(seq));
    } else if (auto [group, isGroup] = groupEntry(list, std::move(line)); isGroup) {
        show.Groups.push_back(std::move(group));
    }
}

}  // namespace

std::pair<LSSSequence, bool> parseAsSequence(const TokenList& tokens) {
    auto result = sequenceEntry(tokens);
    result.first.OriginalLine = tokenListText(tokens);
    return result;
}

std::pair<LSSGroup, bool> parseAsGroup(const TokenList& tokens) { return groupEntry(tokens, tokenListText(tokens)); }

void parseTokensIntoShow(const TokenList& tokens, LSSShow& show, const Logger& log) {
    for (const auto& t : tokens) addTopLevelToken(t, show, log);
}

LSSShow parseLSSContent(std::string_view content, std::string_view path, const Logger& log) {
    LSSShow show;
    show.Name = baseName(path);
    show.Filepath = std::string(path);
    show.RawContent = std::string(content);
    tokenizeShowText(trimSpace(content), [&](const TokenView& t) { addTopLevelToken(t, show, log); });
    return show;
}

Result<LSSShow> parseLSSFile(std::string_view path, std::optional<int64_t> maxSizeMB, const Logger& log) {
    if (auto err = validateFilePath(path)) return err->wrap("invalid file path");
    auto size = statFileSize(path);
    if (!size) return size.error().wrap("failed to stat file");
    int64_t limitMB = 0;
    const int64_t limit = sizeLimitBytes(maxSizeMB, kDefaultLSSLimitMB, &limitMB);
    if (*size > limit)
        return Error("LSS file too large: " + std::to_string(*size) + " bytes (max " + std::to_string(limitMB) + "MB)");
    auto content = readWholeFile(path);
    if (!content) return content.error().wrap("failed to read LSS file");
    LSSShow show = parseLSSContent(*content, path, log);
    log.debug("Parsed LSS show file", "file", path, "sequenceCount", show.Sequences.size(), "groupCount",
              show.Groups.size());
    return show;
}

std::vector<std::string> LSSShow::getSequenceFiles(const Logger& log) const {
    std::vector<std::string> files;
    for (const auto& seq : Sequences) {
        if (!seq.CleanupFile.empty()) {
            files.push_back(seq.CleanupFile);
            log.debug("Added cleanup file", "file", seq.CleanupFile);
        }
        for (const auto& f : seq.SequenceFiles) {
            if (f.size() < 2 || f == "Group") {
                log.debug("Skipped non-sequence token", "token", f);
                continue;
            }
            files.push_back(f);
            log.debug("Added sequence file", "file", f);
        }
    }
    for (const auto& g : Groups) {
        for (const auto& item : g.InteractiveFiles) {
            if (item.Filename.empty()) continue;
            files.push_back(item.Filename);
            log.debug("Added interactive file", "file", item.Filename);
        }
    }
    log.debug("Collected sequence files", "totalCount", files.size(), "files", files);
    return files;
}

void to_json(nlohmann::json& j, const LSSSequence& s) {
    j = nlohmann::json{{"type", s.Type},
                       {"isActive", s.IsActive},
                       {"playMode", s.PlayMode},
                       {"unknown1", s.Unknown1},
                       {"cleanupFile", s.CleanupFile},
                       {"sequenceFiles", s.SequenceFiles},
                       {"enabled", s.Enabled},
                       {"flag2", s.Flag2},
                       {"flag3", s.Flag3},
                       {"timeConstraints", s.TimeConstraints},
                       {"duration", s.Duration},
                       {"originalLine", s.OriginalLine}};
}

void to_json(nlohmann::json& j, const LSSInteractive& s) {
    j = nlohmann::json{{"filename", s.Filename}, {"triggerInfo", s.TriggerInfo}, {"originalLine", s.OriginalLine}};
}

void to_json(nlohmann::json& j, const LSSGroup& g) {
    j = nlohmann::json{{"type", g.Type},   {"enabled", g.Enabled}, {"flag2", g.Flag2},
                       {"flag3", g.Flag3}, {"flag4", g.Flag4},     {"name", g.Name},
                       {"interactiveFiles", g.InteractiveFiles},   {"originalLine", g.OriginalLine}};
}

void to_json(nlohmann::json& j, const LSSShow& s) {
    j = nlohmann::json{{"name", s.Name}, {"filepath", s.Filepath}, {"sequences", s.Sequences}, {"groups", s.Groups}};
    if (!s.RawContent.empty()) j["rawContent"] = s.RawContent;
}

}  // namespace lumitrove::lor
