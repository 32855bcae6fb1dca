// Outside input of the update road: the release service's version document, the service's
// config.json and update-state.json, and the applier's manifest.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "cmd/lumitrove-patcher/patcher.hpp"
#include "internal/winservice/config.hpp"
#include "internal/winservice/update_manager.hpp"
#include "internal/winservice/update_rules.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace lumitrove;
    std::string_view text(reinterpret_cast<const char*>(data), size);
    if (auto v = winservice::parseVersionResponse(text); v.ok()) {
        winservice::isNewerVersion(v->Version, "1.3.3");
    }
    if (auto v = winservice::parseVersion(text); v.ok()) winservice::compareVersions(*v, *v);
    auto config = winservice::defaultConfig();
    winservice::decodeConfig(text, config);
    winservice::decodeUpdateState(text);
    winservice::parseTimeOfDay(text);
    if (auto m = patcher::parseManifest(text); m.ok()) patcher::validateManifest(*m);
    return 0;
}
