#pragma once
// The configuration page's built files, compiled into the program.
#include <span>
#include <string_view>

namespace lumitrove::web {

struct EmbeddedFile {
    std::string_view name;  // relative to frontend/dist, with "/" separators
    std::span<const unsigned char> data;
};

std::span<const EmbeddedFile> embeddedFiles();
const EmbeddedFile* findEmbeddedFile(std::string_view name);

// The Content-Type for a file name, by its extension.
std::string_view contentTypeFor(std::string_view name);

}  // namespace lumitrove::web
