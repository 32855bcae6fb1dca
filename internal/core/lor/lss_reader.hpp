#pragma once
// Reader of LOR show files (".lss"): nested, comma-separated, parenthesised lists naming the
// sequence files a show plays, their time constraints and the show's groups. The reader is
// lenient: content it does not recognise is skipped; only path, read and size problems fail.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "internal/core/runtime/error.hpp"
#include "internal/core/runtime/log.hpp"

namespace lumitrove::lor {

struct LSSSequence {
    int64_t Type = 0;
    bool IsActive = false;
    int64_t PlayMode = 0;
    int64_t Unknown1 = 0;
    std::string CleanupFile;
    std::vector<std::string> SequenceFiles;
    bool Enabled = false;
    bool Flag2 = false;
    bool Flag3 = false;
    // The j-th constraint is where, on the show's timecode, the j-th sequence file starts.
    std::vector<std::string> TimeConstraints;
    std::string Duration;
    std::string OriginalLine;
};

struct LSSInteractive {
    std::string Filename;
    std::string TriggerInfo;
    std::string OriginalLine;
};

struct LSSGroup {
    int64_t Type = 0;
    bool Enabled = false;
    bool Flag2 = false;
    bool Flag3 = false;
    bool Flag4 = false;
    std::string Name;
    std::vector<LSSInteractive> InteractiveFiles;
    std::string OriginalLine;
};

struct LSSShow {
    std::string Name;      // the show file's own name, extension included
    std::string Filepath;  // the path as handed to the reader
    std::vector<LSSSequence> Sequences;
    std::vector<LSSGroup> Groups;
    std::string RawContent;

    // Every file name the show refers to: cleanup files, sequence files, interactive items.
    std::vector<std::string> getSequenceFiles(const Logger& log) const;
};

void to_json(nlohmann::json& j, const LSSSequence& s);
void to_json(nlohmann::json& j, const LSSInteractive& s);
void to_json(nlohmann::json& j, const LSSGroup& g);
void to_json(nlohmann::json& j, const LSSShow& s);

// A token is a trimmed, non-empty text or a list of tokens.
struct Token;
using TokenList = std::vector<Token>;
struct Token {
    std::variant<std::string, TokenList> value;

    Token(std::string text) : value(std::move(text)) {}
    Token(TokenList list) : value(std::move(list)) {}
    bool isText() const { return value.index() == 0; }
    bool isList() const { return value.index() == 1; }
    const std::string& text() const { return std::get<0>(value); }
    const TokenList& list() const { return std::get<1>(value); }
};

// Lists nested deeper than this are kept as one text token instead of being split further, so a
// hostile file cannot exhaust the stack or make tokenizing quadratic. Real shows use 3 levels.
constexpr int kMaxLSSNesting = 32;

// Default size limit in MiB when the caller gives none.
constexpr int64_t kDefaultLSSLimitMB = 50;

Result<LSSShow> parseLSSFile(std::string_view path, std::optional<int64_t> maxSizeMB, const Logger& log);
LSSShow parseLSSContent(std::string_view content, std::string_view path, const Logger& log);
TokenList tokenizeLSS(std::string_view text);
void parseTokensIntoShow(const TokenList& tokens, LSSShow& show, const Logger& log);
std::pair<LSSSequence, bool> parseAsSequence(const TokenList& tokens);
std::pair<LSSGroup, bool> parseAsGroup(const TokenList& tokens);
// The bracketed text form of a list: [0 1 [a b]].
std::string tokenListText(const TokenList& tokens);
std::string decodeLSSFilename(std::string_view name);
bool isNumeric(std::string_view text);
// An ISO 8601 duration ("PT3M15S") as a clock text ("03:15"); other texts unchanged.
std::string formatTimecode(std::string_view duration);

}  // namespace lumitrove::lor
