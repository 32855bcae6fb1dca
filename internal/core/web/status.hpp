#pragma once
// The status record of "/api/status" and the support bundle, and where its values come from.
#include <cstdint>
#include <functional>
#include <string>

#include <nlohmann/json.hpp>

namespace lumitrove::web {

struct StatusData {
    bool Connected = false;
    std::string Message;           // always written
    std::string Token;             // left out when empty
    std::string LogLevel;          // left out when empty
    std::string ConnectorType;     // left out when empty
    std::string ConnectorVersion;  // left out when empty
    int64_t QueuedFiles = 0;       // always written
    int64_t TotalFiles = 0;        // always written
    std::string CurrentFile;       // left out when empty
    std::string Email;             // left out when empty
    std::string NetInterface;      // left out when empty
};

// The JSON object with the keys in field order; empty optional texts are left out.
nlohmann::ordered_json statusToJson(const StatusData& s);
// One line of JSON, no trailing newline.
std::string encodeStatus(const StatusData& s);

// What the status reads from the subsystems the web server does not own. Unset callbacks read as
// false, zero or empty, which is what a listener of another platform gives.
struct StatusSources {
    std::function<bool()> connected;            // cloud connection flag
    std::function<int64_t()> queuedFiles;       // send queue length
    std::function<int64_t()> totalFiles;        // media catalogue size
    std::function<std::string()> logLevel;      // "DEBUG", "INFO", "WARN" or "ERROR"
    std::function<std::string()> lorCurrentSequence;
    std::function<std::string()> lorCurrentShow;
    std::function<std::string()> fppCurrentSong;
    std::function<std::string()> oscCurrentFile;
};

}  // namespace lumitrove::web
