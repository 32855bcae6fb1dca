#include <cstdio>

#include "internal/platform/machine_lock.hpp"

namespace lumitrove::platform {

std::string folderTag(const std::filesystem::path& sharedDir) {
    // FNV-1a over the folder's text in lower case: short, stable and free of the characters a
    // kernel object's name may not hold.
    auto text = sharedDir.lexically_normal().generic_u8string();
    while (text.size() > 1 && text.back() == u8'/') text.pop_back();
    uint64_t h = 14695981039346656037ull;
    for (unsigned char c : text) {
        if (c >= 'A' && c <= 'Z') c = static_cast<unsigned char>(c - 'A' + 'a');
        h = (h ^ c) * 1099511628211ull;
    }
    char hex[17];
    std::snprintf(hex, sizeof hex, "%016llx", static_cast<unsigned long long>(h));
    return hex;
}

}  // namespace lumitrove::platform
