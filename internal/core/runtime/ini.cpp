#include "internal/core/runtime/ini.hpp"

#include <algorithm>
#include <cctype>

namespace lumitrove {

namespace {

std::string_view trim(std::string_view s) {
    auto isSpace = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\f' || c == '\v'; };
    while (!s.empty() && isSpace(s.front())) s.remove_prefix(1);
    while (!s.empty() && isSpace(s.back())) s.remove_suffix(1);
    return s;
}

bool equalNoCase(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
           });
}

std::string unquote(std::string_view v) {
    if (v.size() >= 2 && (v.front() == '"' || v.front() == '`') && v.back() == v.front())
        return std::string(v.substr(1, v.size() - 2));
    return std::string(v);
}

bool needsQuotes(const std::string& v) {
    if (v.empty()) return false;
    if (v.front() == ' ' || v.front() == '\t' || v.back() == ' ' || v.back() == '\t') return true;
    if (v.front() == '"' || v.front() == '`') return true;
    return v.find_first_of("#;") != std::string::npos;
}

}  // namespace

const std::string* IniSection::find(std::string_view key) const {
    for (const auto& [k, v] : entries)
        if (k == key) return &v;
    return nullptr;
}

const std::string* IniSection::findNoCase(std::string_view key) const {
    for (const auto& [k, v] : entries)
        if (equalNoCase(k, key)) return &v;
    return nullptr;
}

void IniSection::set(const std::string& key, const std::string& value) {
    for (auto& [k, v] : entries) {
        if (k == key) {
            v = value;
            return;
        }
    }
    entries.emplace_back(key, value);
}

bool IniSection::erase(std::string_view key) {
    auto it = std::find_if(entries.begin(), entries.end(), [&](const auto& e) { return e.first == key; });
    if (it == entries.end()) return false;
    entries.erase(it);
    return true;
}

const IniSection* IniDocument::findSection(std::string_view name, bool ignoreCase) const {
    for (const auto& s : sections)
        if (ignoreCase ? equalNoCase(s.name, name) : s.name == name) return &s;
    return nullptr;
}

Result<IniDocument> parseIni(std::string_view text) {
    IniDocument doc;
    IniSection* current = &doc.sections[0];
    size_t lineNo = 0;
    // A byte-order mark at the start is not part of the first key.
    if (text.substr(0, 3) == "\xEF\xBB\xBF") text.remove_prefix(3);
    while (!text.empty()) {
        auto nl = text.find('\n');
        std::string_view raw = text.substr(0, nl);
        text = nl == std::string_view::npos ? std::string_view{} : text.substr(nl + 1);
        ++lineNo;
        auto line = trim(raw);
        if (line.empty() || line.front() == '#' || line.front() == ';') continue;
        if (line.front() == '[') {
            if (line.back() != ']')
                return Error("unclosed section at line " + std::to_string(lineNo) + ": " + std::string(line));
            doc.sections.push_back(IniSection{std::string(trim(line.substr(1, line.size() - 2))), {}});
            current = &doc.sections.back();
            continue;
        }
        auto eq = line.find('=');
        if (eq == std::string_view::npos)
            return Error("key-value delimiter not found at line " + std::to_string(lineNo) + ": " + std::string(line));
        auto key = trim(line.substr(0, eq));
        if (key.empty()) return Error("empty key name at line " + std::to_string(lineNo));
        current->set(std::string(key), unquote(trim(line.substr(eq + 1))));
    }
    return doc;
}

std::string serializeIni(const IniDocument& doc) {
    std::string out;
    for (size_t i = 0; i < doc.sections.size(); ++i) {
        const auto& s = doc.sections[i];
        if (i > 0) {
            if (!out.empty()) out += "\n";
            out += "[" + s.name + "]\n";
        }
        for (const auto& [k, v] : s.entries) {
            out += k + " = ";
            if (needsQuotes(v))
                out += v.find('"') == std::string::npos ? "\"" + v + "\"" : "`" + v + "`";
            else
                out += v;
            out += "\n";
        }
    }
    return out;
}

}  // namespace lumitrove
