#include "internal/core/web/status.hpp"

namespace lumitrove::web {

nlohmann::ordered_json statusToJson(const StatusData& s) {
    nlohmann::ordered_json j;
    auto text = [&j](const char* key, const std::string& v) {
        if (!v.empty()) j[key] = v;
    };
    j["connected"] = s.Connected;
    j["message"] = s.Message;
    text("token", s.Token);
    text("logLevel", s.LogLevel);
    text("connectorType", s.ConnectorType);
    text("connectorVersion", s.ConnectorVersion);
    j["queuedFiles"] = s.QueuedFiles;
    j["totalFiles"] = s.TotalFiles;
    text("currentFile", s.CurrentFile);
    text("email", s.Email);
    text("netInterface", s.NetInterface);
    return j;
}

std::string encodeStatus(const StatusData& s) {
    return statusToJson(s).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}
}  // namespace lumitrove::web
