#pragma once
// A small INI reader and writer: an unnamed top section, then named sections; `Key = value` lines;
// '#' and ';' start comment lines; values may be quoted with " or `.
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/core/runtime/error.hpp"

namespace lumitrove {

struct IniSection {
    std::string name;  // empty for the unnamed top section
    std::vector<std::pair<std::string, std::string>> entries;

    const std::string* find(std::string_view key) const;
    // Case-insensitive look-up, for files whose keys are not case-sensitive.
    const std::string* findNoCase(std::string_view key) const;
    void set(const std::string& key, const std::string& value);  // replaces, or appends at the end
    bool erase(std::string_view key);
};

struct IniDocument {
    std::vector<IniSection> sections;  // sections[0] is always the unnamed section

    IniDocument() : sections(1) {}
    IniSection& top() { return sections[0]; }
    const IniSection& top() const { return sections[0]; }
    const IniSection* findSection(std::string_view name, bool ignoreCase = false) const;
};

// Fails on a line that is neither blank, comment, section header nor key/value.
Result<IniDocument> parseIni(std::string_view text);
std::string serializeIni(const IniDocument& doc);

}  // namespace lumitrove
