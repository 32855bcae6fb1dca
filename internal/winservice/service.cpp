#include "internal/winservice/service.hpp"

#include <fstream>
#include <sstream>

#include "internal/core/cloud/endpoints.hpp"
#include "internal/core/runtime/version.hpp"
#include "internal/platform/utf8_path.hpp"
#include "internal/winservice/update_files.hpp"
#include "internal/platform/file_ops.hpp"
#include "internal/platform/process.hpp"
#include "internal/platform/system.hpp"

namespace lumitrove::winservice {

namespace fs = std::filesystem;

fs::path installDirFromEnv() {
    auto pf = platform::getEnv("ProgramFiles");
    fs::path base = pf && !pf->empty() ? platform::pathFromUtf8(*pf) : fs::path(u8"/opt");
    return base / u8"Lumitrove" / u8"LOR";
}

ServiceEnv defaultServiceEnv(LogFn log) {
    ServiceEnv env;
    env.dataDir = platform::programDataDir() / u8"Lumitrove" / u8"LOR";
    env.installDir = installDirFromEnv();
    env.updatesDir = env.dataDir / u8"updates";
    env.downloadURL = cloud::releaseDownloadUrl();
    env.currentVersion = std::string(kProductVersion);
    env.clock = &SystemClock::instance();
    env.log = std::move(log);
    env.wait = [](const Context& ctx, Duration d) { return ctx.waitFor(d); };
    env.startProcess = [](const fs::path& program, const std::vector<std::string>& args, const fs::path& workDir) {
        return platform::startDetached(program, args, workDir);
    };
    return env;
}

Service::Service(ServiceEnv e) : env(std::move(e)) {
    if (!env.clock) env.clock = &SystemClock::instance();
    if (!env.log) env.log = [](std::string_view) {};
}

void Service::event(platform::EventType type, const std::string& message) {
    if (env.events) env.events->write(type, 1, message);
}

Status Service::loadConfig() {
    config = defaultConfig();
    fs::path path = env.dataDir / u8"config.json";
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        int err = errno;
        std::error_code ec;
        if (!fs::exists(path, ec) && !ec) {
            env.log("Config file not found, using defaults");
            return ok();
        }
        return errnoError(err ? err : EIO, "open", platform::pathToUtf8(path));
    }
    std::ostringstream ss;
    ss << in.rdbuf();
    if (in.bad()) return errnoError(EIO, "read", platform::pathToUtf8(path));
    if (auto err = decodeConfig(ss.str(), config)) return err;
    loadLastUpdateCheck();
    return ok();
}

void Service::loadLastUpdateCheck() {
    std::ifstream in(env.dataDir / u8"update-state.json", std::ios::binary);
    if (!in) return;
    std::ostringstream ss;
    ss << in.rdbuf();
    if (auto t = decodeUpdateState(ss.str())) lastUpdateCheck = t;
}

void Service::saveLastUpdateCheck() {
    if (!lastUpdateCheck) return;
    if (platform::createDirectories(env.dataDir, 0755)) return;
    platform::writeFileAtomic(env.dataDir / u8"update-state.json", encodeUpdateState(*lastUpdateCheck), 0644);
}

bool Service::isInUpdateWindow() {
    return winservice::isInUpdateWindow(config.updateWindow, env.clock->wallNow(), lastUpdateCheck, env.log);
}

void Service::updateLoop() {
    struct Done {
        WaitGroup& wg;
        ~Done() { wg.done(); }
    } done{wg};
    Duration wait = config.UpdateInterval;
    int failures = 0;
    for (;;) {
        if (env.wait(*ctx, wait)) return;
        if (!isInUpdateWindow()) continue;
        if (auto err = checkForUpdates()) {
            ++failures;
            wait = backoffWait(config.UpdateInterval, config.UpdateBackoffMax, failures);
            event(platform::EventType::Warning, "update check failed: " + err->message());
            continue;
        }
        if (stopForUpdate) {
            event(platform::EventType::Information, "Stopping service for update");
            ctx->cancel();
            return;
        }
        wait = config.UpdateInterval;
        failures = 0;
    }
}

Status Service::checkForUpdates() {
    lastUpdateCheck = env.clock->wallNow();
    saveLastUpdateCheck();
    if (!updateManager) {
        updateManager = std::make_unique<UpdateManager>(env.currentVersion, env.installDir, config.UpdateURL, env.updatesDir,
                                                        env.httpTimeout);
    }
    // The connector is what gets replaced, so its version is the one to compare, read again at every
    // check: comparing the service's own would apply the same update on every start.
    updateManager->CurrentVersion = installedVersion();
    env.log("Checking for updates (current version: " + updateManager->CurrentVersion + ")");
    auto info = updateManager->CheckForUpdate();
    if (!info) return info.error().wrap("update check failed");
    if (!*info) {
        env.log("No update available");
        return ok();
    }
    UpdateInfo update = **info;
    env.log("Update available: " + update.Version);
    update.DownloadURL = env.downloadURL;
    auto dir = updateManager->DownloadUpdate(update);
    if (!dir) return dir.error().wrap("download failed");
    env.log("Update downloaded to: " + platform::pathToUtf8(*dir));
    auto manifest = updateManager->PrepareUpdateManifest(*dir, update.Version);
    if (!manifest) return manifest.error().wrap("failed to create manifest");
    if (auto err = launchUpdater(*manifest)) return err->wrap("failed to launch updater");
    stopForUpdate = true;
    env.log("Update process initiated, service will restart");
    return ok();
}

std::string Service::installedVersion() {
    auto installed = readInstalledVersion(env.installDir);
    if (!installed) return env.currentVersion;
    if (auto v = parseVersion(*installed); !v) {
        env.log("Ignoring " + platform::pathToUtf8(env.installDir / platform::pathFromUtf8(kInstalledVersionFile)) + ": " + v.error().message());
        return env.currentVersion;
    }
    return *installed;
}

Status Service::launchUpdater(const fs::path& manifestPath) {
    fs::path program = env.installDir / platform::pathFromUtf8(platform::programFileName("lumitrove-patcher"));
    auto pid = env.startProcess(program, {"-manifest", platform::pathToUtf8(manifestPath)}, env.installDir);
    if (!pid) return pid.error().wrap("failed to start updater");
    return ok();
}

}  // namespace lumitrove::winservice
