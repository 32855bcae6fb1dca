#include "fuzz/lor_files/lss_reader_reference.hpp"

#include "internal/core/lor/path_rules.hpp"
#include "internal/core/lor/text_util.hpp"

namespace lumitrove::lor::reference {

namespace {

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

}  // namespace

TokenList tokenizeLSS(std::string_view text) {
    TokenList out;
    tokenizeInto(text, out, 0);
    return out;
}

LSSShow parseLSSContent(std::string_view content, std::string_view path, const Logger& log) {
    LSSShow show;
    show.Name = baseName(path);
    show.Filepath = std::string(path);
    show.RawContent = std::string(content);
    parseTokensIntoShow(tokenizeLSS(trimSpace(content)), show, log);
    return show;
}

}  // namespace lumitrove::lor::reference
