#pragma once
// Where the cloud's four services live. Built-in hosts come from the build; the LUMITROVE_*
// environment variables point them elsewhere (tests and the demo use loopback).
#include <string>

namespace lumitrove::cloud {

struct HostPort {
    std::string host;
    int port = 443;
};

// "wss://<cloud host>/connector/", or LUMITROVE_CLOUD_URL.
std::string connectorUrl();
// The time server as host and port (its URL is "wss://%s:%d/ws"), or LUMITROVE_TIME_SERVER.
HostPort timeServer();
std::string timeServerUrl(const HostPort& hp);
// "https://<support host>/support-upload", or LUMITROVE_SUPPORT_URL.
std::string supportUploadUrl();
// "https://<release host>", or LUMITROVE_RELEASE_URL; the version and download paths are appended.
std::string releaseBaseUrl();
std::string releaseVersionUrl();
std::string releaseDownloadUrl();

// Splits "host:port" (IPv6 hosts in brackets); the port defaults to 443.
HostPort parseHostPort(const std::string& text);

}  // namespace lumitrove::cloud
