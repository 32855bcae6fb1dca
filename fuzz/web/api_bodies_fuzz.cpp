// The configuration API's request bodies: the first byte picks the route, the rest is the body.
// Saving goes to a settings file in a scratch folder made once per process.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <random>
#include <string>

#include "internal/core/runtime/log.hpp"
#include "internal/core/runtime/settings.hpp"
#include "internal/core/web/web_api.hpp"

namespace {

using namespace lumitrove;
namespace http = boost::beast::http;

struct Scratch {
    std::filesystem::path dir;
    Settings settings;
    web::WebApi api;

    Scratch()
        : dir(std::filesystem::temp_directory_path() / ("lt-fuzz-web-" + std::to_string(std::random_device{}()))),
          settings(dir / "lumitrove" / "plugin.fpp-lumitrove", Logger()),
          api(deps()) {
        settings.loadInitial();
    }
    ~Scratch() {
        std::error_code ec;
        std::filesystem::remove_all(dir, ec);
    }

    web::WebDeps deps() {
        web::WebDeps d;
        d.settings = &settings;
        d.platform = PlatformType::LOR;
        d.logDir = dir / "logs";
        d.localAppData = dir / "appdata";
        d.listInterfaces = [] { return Result<std::vector<platform::NetworkInterface>>(std::vector<platform::NetworkInterface>{}); };
        return d;
    }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // The support upload is left out: a body it accepts starts an upload.
    static const char* const kRoutes[] = {"/api/save-token", "/api/save-network", "/api/log-level"};
    static Scratch scratch;
    if (size == 0) return 0;
    web::Request req{http::verb::post, kRoutes[data[0] % 3], 11};
    req.set(http::field::host, "localhost:8089");
    req.set(http::field::content_type, "application/json");
    req.body().assign(reinterpret_cast<const char*>(data + 1), size - 1);
    req.prepare_payload();
    scratch.api.handle(req, web::Peer{});
    return 0;
}
