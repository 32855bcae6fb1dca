#include "internal/core/connector/connector.hpp"

#include <algorithm>
#include <cctype>
#include <system_error>

#include "internal/core/lor/registry_value.hpp"
#include "internal/core/runtime/task.hpp"
#include "internal/core/runtime/version.hpp"
#include "internal/platform/system.hpp"

namespace lumitrove {

Connector::Connector(LogSystem& logs, Runtime& runtime, Options options)
    : logs_(logs),
      runtime_(runtime),
      log_(logs.logger()),
      settings_(std::move(options.settingsPath), logs.logger()),
      registry_(options.registry ? std::move(options.registry) : platform::systemRegistry()) {
    settings_.onLogLevelChanged([this] { logs_.updateLogLevelFromConfig(settings_); });
}

Connector::~Connector() = default;

Status Connector::Initialize() {
    log_.info("Core: Initializing...");
    return ok();
}

void Connector::startTask(const char* name, void (Connector::*fn)()) {
    postTask(runtime_.executor(), name, log_, [this, fn] { (this->*fn)(); });
}

Status Connector::Start(ContextPtr ctx) {
    log_.info("Core: Starting...");
    settings_.loadInitial();
    logs_.initLogger(settings_, platformName(platform_.load()));
    log_.info("Lumitrove Connector starting...", "Version", kProductVersion);
    log_.info(std::string("Running on ") + platform::hostOSName() + " platform");

    auto detected = detectPlatform();
    if (!detected) {
        log_.error("Platform detection failed", "error", detected.error());
        return detected.error().wrap("platform detection failed");
    }
    platform_.store(*detected);
    log_.info("Platform detected", "platform", platformName(*detected));

    if (*detected != PlatformType::LOR) startTask("initWs", &Connector::initWs);
    startTask("initQuic", &Connector::initQuic);
    startTask("initFileWatchers", &Connector::initFileWatchers);
    startTask("startWebConfig", &Connector::startWebConfig);

    switch (*detected) {
        case PlatformType::FPP:
            log_.info("Starting FPP integration");
            startTask("initUnixSocket", &Connector::initUnixSocket);
            break;
        case PlatformType::XSchedule:
            log_.info("Starting xSchedule integration");
            startTask("initOsc", &Connector::initOsc);
            break;
        case PlatformType::LOR:
            log_.info("Starting LOR integration");
            if (auto err = initLOR(ctx, settings_.current())) return err->wrap("LOR initialization failed");
            startTask("initWs", &Connector::initWs);
            break;
    }

    ctx->wait();
    return ok();
}

Status Connector::Stop() {
    log_.info("Core: Stopping...");
    return ok();
}

Result<PlatformType> Connector::detectPlatform() {
    std::string forced = settings_.get("ForcePlatform");
    std::string lower = forced;
    std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
    if (lower == "fpp") return PlatformType::FPP;
    if (lower == "lor") return PlatformType::LOR;
    if (lower == "xschedule") return PlatformType::XSchedule;
    if (!lower.empty() && lower != "auto")
        log_.warn("Invalid ForcePlatform config, using auto-detection", "value", forced);
    if (auto err = validateLORInstallation()) {
        log_.error("LOR installation validation failed", "error", *err);
        return err->wrap("LOR installation validation failed");
    }
    return PlatformType::LOR;
}

Status Connector::validateLORInstallation() {
    auto path = lor::readLORRegistryValue(*registry_, "HKCU", lor::kLORRegistryKey, "CommonDataPath");
    if (!path) {
        path = lor::readLORRegistryValue(*registry_, "HKLM", lor::kLORRegistryKey, "CommonDataPath");
        if (!path) return path.error().wrap("LOR registry keys not found in HKCU or HKLM (is LOR installed?)");
    }
    std::error_code ec;
    bool exists = std::filesystem::exists(*path, ec);
    if (!ec && !exists)
        return Error("LOR CommonDataPath does not exist: " + *path + " (is LOR properly installed?)");
    log_.info("LOR installation validated", "commonDataPath", *path);
    return ok();
}

void Connector::initWs() {}

void Connector::initQuic() {}

void Connector::initFileWatchers() { log_.debug("File watchers handled by platform-specific integration"); }

void Connector::startWebConfig() {}

void Connector::initUnixSocket() {}

void Connector::initOsc() {}

Status Connector::initLOR(ContextPtr, SettingsPtr) { return ok(); }

}  // namespace lumitrove
