#include "internal/core/cloud/endpoints.hpp"

#include <cstdlib>

namespace lumitrove::cloud {

namespace {

std::string envOr(const char* name, const std::string& fallback) {
    const char* v = std::getenv(name);
    return (v && *v) ? std::string(v) : fallback;
}

std::string trimSlash(std::string s) {
    while (!s.empty() && s.back() == '/') s.pop_back();
    return s;
}

}  // namespace

HostPort parseHostPort(const std::string& text) {
    HostPort hp;
    if (!text.empty() && text.front() == '[') {
        auto close = text.find(']');
        hp.host = text.substr(1, close == std::string::npos ? std::string::npos : close - 1);
        if (close != std::string::npos && close + 1 < text.size() && text[close + 1] == ':')
            hp.port = std::atoi(text.c_str() + close + 2);
        return hp;
    }
    auto colon = text.rfind(':');
    if (colon == std::string::npos) {
        hp.host = text;
    } else {
        hp.host = text.substr(0, colon);
        hp.port = std::atoi(text.c_str() + colon + 1);
    }
    return hp;
}

std::string connectorUrl() { return envOr("LUMITROVE_CLOUD_URL", "wss://" LUMITROVE_CLOUD_HOST "/connector/"); }

HostPort timeServer() {
    const char* v = std::getenv("LUMITROVE_TIME_SERVER");
    if (v && *v) return parseHostPort(v);
    return HostPort{LUMITROVE_TIME_HOST, 443};
}

std::string timeServerUrl(const HostPort& hp) {
    bool v6 = hp.host.find(':') != std::string::npos;
    return "wss://" + (v6 ? "[" + hp.host + "]" : hp.host) + ":" + std::to_string(hp.port) + "/ws";
}

std::string supportUploadUrl() {
    return envOr("LUMITROVE_SUPPORT_URL", "https://" LUMITROVE_SUPPORT_HOST "/support-upload");
}

std::string releaseBaseUrl() { return trimSlash(envOr("LUMITROVE_RELEASE_URL", "https://" LUMITROVE_RELEASE_HOST)); }

std::string releaseVersionUrl() { return releaseBaseUrl() + "/connectorapi/release/version"; }

std::string releaseDownloadUrl() { return releaseBaseUrl() + "/connectorapi/release/download/windows/amd64/exe"; }

}  // namespace lumitrove::cloud
