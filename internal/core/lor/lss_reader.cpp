#include "internal/core/lor/lss_reader.hpp"

#include <cstdio>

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

void tokenizeInto(std::string_view text, TokenList& out, int level) {
    text = trimSpace(text);
    if (!text.empty() && text.front() == '(' && text.back() == ')' && text.size() >= 2)
        text = text.substr(1, text.size() - 2);

    std::string buf;
    int64_t depth = 0;
    auto flush = [&] {
        const auto t = trimSpace(buf);
        if (!t.empty()) out.emplace_back(std::string(t));
        buf.clear();
    };
    for (size_t i = 0; i < text.size();) {
        const auto b = static_cast<unsigned char>(text[i]);
        if (b >= 0x80) {
            // Non-ASCII is never special; bad bytes become U+FFFD.
            i += appendSanitizedCodePoint(buf, text.substr(i));
            continue;
        }
        ++i;
        switch (b) {
            case '(':
                if (depth == 0 && !buf.empty()) flush();
                buf += '(';
                ++depth;
                break;
            case ')':
                buf += ')';
                if (depth == 1) {
                    const auto t = trimSpace(buf);
                    if (!t.empty()) {
                        if (level + 1 > kMaxLSSNesting) {
                            out.emplace_back(std::string(t));
                        } else {
                            TokenList sub;
                            if (t.size() >= 2) tokenizeInto(t.substr(1, t.size() - 2), sub, level + 1);
                            out.emplace_back(std::move(sub));
                        }
                    }
                    buf.clear();
                }
                --depth;
                break;
            case ',':
                if (depth == 0)
                    flush();
                else
                    buf += ',';
                break;
            default:
                buf += static_cast<char>(b);
        }
    }
    flush();
}

void appendListText(std::string& out, const TokenList& tokens) {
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
void collectListFiles(const TokenList& list, std::vector<std::string>& files) {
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
    tokenizeInto(text, out, 0);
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

std::pair<LSSSequence, bool> parseAsSequence(const TokenList& tokens) {
    LSSSequence seq;
    seq.OriginalLine = tokenListText(tokens);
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

    const Token& t4 = tokens[4];
    if (t4.isText()) {
        const std::string& s = t4.text();
        if (s.size() >= 2 && s != "Group") seq.CleanupFile = decodeLSSFilename(trimChars(s, " \"'"));
    } else {
        collectListFiles(t4.list(), seq.SequenceFiles);
    }

    const Token& t5 = tokens[5];
    if (t5.isList()) {
        collectListFiles(t5.list(), seq.SequenceFiles);
    } else {
        const std::string& s = t5.text();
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

std::pair<LSSGroup, bool> parseAsGroup(const TokenList& tokens) {
    LSSGroup group;
    group.OriginalLine = tokenListText(tokens);
    if (tokens.size() < 3) return {std::move(group), false};
    bool isGroup = false;
    for (const auto& t : tokens) {
        if (!t.isText()) continue;
        const std::string& s = t.text();
        if (contains(s, "Group")) {
            isGroup = true;
            group.Name = "Group";
        }
        if (contains(s, "interactive")) group.InteractiveFiles.push_back(LSSInteractive{s, "", s});
    }
    return {std::move(group), isGroup};
}

void parseTokensIntoShow(const TokenList& tokens, LSSShow& show, const Logger& log) {
    for (const auto& t : tokens) {
        if (t.isText()) {
            if (t.text().empty() || isNumeric(t.text())) continue;
            log.debug("Skipping unrecognized token", "token", t.text());
            continue;
        }
        const TokenList& list = t.list();
        if (list.empty()) continue;
        if (auto [seq, ok] = parseAsSequence(list); ok) {
            show.Sequences.push_back(std::move(seq));
        } else if (auto [group, isGroup] = parseAsGroup(list); isGroup) {
            show.Groups.push_back(std::move(group));
        }
    }
}

LSSShow parseLSSContent(std::string_view content, std::string_view path, const Logger& log) {
    LSSShow show;
    show.Name = baseName(path);
    show.Filepath = std::string(path);
    show.RawContent = std::string(content);
    parseTokensIntoShow(tokenizeLSS(trimSpace(content)), show, log);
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
