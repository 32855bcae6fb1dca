#pragma once
// What the bridges need of the media catalogue: a song is named towards the cloud by the media
// hash of its file, looked up by file name.
#include <string>
#include <string_view>

#include "internal/core/cloud/media_catalogue.hpp"

namespace lumitrove::fpp {

class MediaLookup {
public:
    virtual ~MediaLookup() = default;
    // The hash stored under exactly this name, or "" when the name is not catalogued.
    virtual std::string retrieveHash(const std::string& fileName) const = 0;
    // The hash of the first entry whose name matches apart from its extension, or "".
    virtual std::string getHashFromMediaFileNameIgnoreExten(const std::string& fileName) const = 0;
};

// The bridges take base names the way the catalogue does.
using cloud::getFileName;

}  // namespace lumitrove::fpp
