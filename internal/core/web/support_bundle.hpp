#pragma once
// The support bundle: log files and the status packed as tar inside gzip, streamed into a chunked
// HTTPS POST while it is being produced.
#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/core/runtime/error.hpp"
#include "internal/core/web/tar_gz.hpp"

namespace lumitrove::web {

using PlainSink = std::function<void(std::string_view)>;

// Adds one file, named by its base name, with its mode, time and size when the entry is made. A
// missing file is skipped with a warning line and is not an error.
Status addFileToTar(TarGzWriter& a, const std::filesystem::path& path, const PlainSink& plain);
// Adds an in-memory entry with mode 0600 and the current time.
Status addJSONToTar(TarGzWriter& a, std::string_view json, const std::string& name);

// Writes the whole bundle (each existing file, then "data.json", then "health.json" when a health
// snapshot is given) into an archive whose compressed bytes go to out; out returning false ends
// the archive with an error.
Status writeSupportArchive(const std::vector<std::filesystem::path>& files, std::string_view json,
                           const std::function<bool(std::string_view)>& out, const PlainSink& plain,
                           std::string_view healthJson = {});

// endpoint + "?id=" + the escaped id; the POST streams the archive, with the given overall time limit.
Status sendCompressedData(const std::string& endpoint, const std::string& id,
                          const std::vector<std::filesystem::path>& files, const std::string& json,
                          const PlainSink& plain, std::chrono::nanoseconds timeout = std::chrono::seconds(60),
                          const std::string& healthJson = {});

// The Host header of an HTTPS request: the host, in brackets when it is an IPv6 address, and
// ":port" unless the port is 443.
std::string hostHeader(std::string_view host, std::string_view port);

// Escapes a text as a URL query value ("a+b@c" -> "a%2Bb%40c", blank -> "+").
std::string queryEscape(std::string_view s);

}  // namespace lumitrove::web
