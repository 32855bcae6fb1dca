#pragma once
// What the bridges need of the media catalogue: a song is named towards the cloud by the media
// hash of its file, looked up by file name.
#include <string>
#include <string_view>

namespace lumitrove::fpp {

class MediaLookup {
public:
    virtual ~MediaLookup() = default;
    // The hash stored under exactly this name, or "" when the name is not catalogued.
    virtual std::string retrieveHash(const std::string& fileName) const = 0;
    // The hash of the first entry whose name matches apart from its extension, or "".
    virtual std::string getHashFromMediaFileNameIgnoreExten(const std::string& fileName) const = 0;
};

// The base name of a Windows or POSIX path: backslashes count as slashes, and the text after the
// last slash is returned (the whole text when there is none).
inline std::string getFileName(std::string_view path) {
    auto pos = path.find_last_of("/\\");
    return std::string(pos == std::string_view::npos ? path : path.substr(pos + 1));
}

}  // namespace lumitrove::fpp
