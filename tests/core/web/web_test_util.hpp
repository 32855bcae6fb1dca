#pragma once
// Shared pieces of the web tests: a scratch folder, a settings file in it, and request building.
#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <memory>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "internal/core/runtime/log.hpp"
#include "internal/core/runtime/settings.hpp"
#include "internal/core/web/web_api.hpp"

namespace lumitrove::web::testing {

class TempDir {
public:
    TempDir() {
        std::random_device rd;
        path_ = std::filesystem::temp_directory_path() / ("lt-web-" + std::to_string(rd()) + std::to_string(rd()));
        std::filesystem::create_directories(path_);
    }
    ~TempDir() {
        std::error_code ec;
        std::filesystem::remove_all(path_, ec);
    }
    const std::filesystem::path& path() const { return path_; }
    std::filesystem::path write(const std::string& name, const std::string& content) const {
        auto p = path_ / name;
        std::filesystem::create_directories(p.parent_path());
        std::ofstream(p, std::ios::binary) << content;
        return p;
    }

private:
    std::filesystem::path path_;
};

inline std::string readFile(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// Lines written through the plain logger.
struct PlainLines {
    std::shared_ptr<std::vector<std::string>> lines = std::make_shared<std::vector<std::string>>();
    std::function<void(std::string_view)> sink() const {
        return [l = lines](std::string_view s) { l->emplace_back(s); };
    }
    bool contains(std::string_view fragment) const {
        for (const auto& l : *lines)
            if (l.find(fragment) != std::string::npos) return true;
        return false;
    }
};

inline Request makeRequest(http::verb method, std::string target, std::string body = {},
                           std::initializer_list<std::pair<std::string, std::string>> headers = {},
                           bool jsonBody = true) {
    Request req{method, target, 11};
    req.set(http::field::host, "localhost:8089");
    if (method == http::verb::post && jsonBody) req.set(http::field::content_type, "application/json");
    for (const auto& [k, v] : headers) req.set(k, v);
    req.body() = std::move(body);
    req.prepare_payload();
    return req;
}

// A settings file in a scratch folder, loaded, with a counter of token reconnects.
struct SettingsFixture {
    TempDir dir;
    std::shared_ptr<CaptureHandler> capture = std::make_shared<CaptureHandler>();
    Logger log{capture};
    Settings settings{dir.path() / "lumitrove" / "plugin.fpp-lumitrove", log};
    std::shared_ptr<int> reconnects = std::make_shared<int>(0);
    PlainLines plain;

    explicit SettingsFixture(const std::string& initial = "") {
        if (!initial.empty()) dir.write("lumitrove/plugin.fpp-lumitrove", initial);
        settings.loadInitial();
        settings.onTokenChanged([r = reconnects] { ++*r; });
    }

    WebDeps deps(PlatformType platform = PlatformType::LOR) {
        WebDeps d;
        d.settings = &settings;
        d.log = log;
        d.plain = plain.sink();
        d.platform = platform;
        d.logDir = dir.path() / "logs";
        d.localAppData = dir.path() / "appdata";
        d.supportUrl = "https://127.0.0.1:1/support-upload";
        return d;
    }
};

}  // namespace lumitrove::web::testing
