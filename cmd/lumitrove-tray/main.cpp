// lumitrove-tray: the notification-area icon that shows the service's state and restarts the
// connector.
#include <mutex>
#include <thread>
#include <vector>

#include "cmd/lumitrove-tray/tray.hpp"
#include "internal/core/runtime/log.hpp"
#include "internal/core/runtime/version.hpp"
#include "internal/platform/process_info.hpp"
#include "internal/platform/services.hpp"
#include "internal/platform/std_io.hpp"
#include "internal/platform/system.hpp"
#include "internal/platform/tray_icon.hpp"

int main() {
    using namespace lumitrove;
    namespace fs = std::filesystem;

    fs::path logDir = platform::programDataDir() / u8"Lumitrove" / u8"LOR" / u8"logs";
    PlainLogger log(2);
    int fd = -1;
    // With a console of its own the tray writes there; started from the desktop it keeps a log file.
    if (!platform::isConsoleAvailable()) {
        std::error_code ec;
        fs::create_directories(logDir, ec);
        if (auto opened = platform::openAppend(logDir / u8"tray.log")) {
            fd = *opened;
            log.setFd(fd);
        }
    }
    auto print = [&](std::string_view l) { log.print(l); };
    const std::string connectorName = platform::programFileName("lumitrove-lor");

    std::error_code ec;
    tray::TrayEnv env;
    env.queryService = [] { return platform::queryService("LumitroveLOR"); };
    // Only ours: the connector of another user's session is that user's to stop.
    env.endConnector = [connectorName, session = platform::currentSession()](bool force) {
        return platform::endProcessesByName(connectorName, force, session);
    };
    env.startConnector = [](const fs::path& program, const fs::path& workDir) {
        return platform::startDetached(program, {}, workDir);
    };
    env.openUrl = [](const std::string& url) { return platform::openUrl(url); };
    env.openFolder = [](const fs::path& folder) { return platform::openFolder(folder); };
    env.findConnectors = [connectorName] { return platform::processesNamed(connectorName); };
    env.session = platform::currentSession();
    env.executablePath = platform::executablePath();
    env.workDir = fs::current_path(ec);
    env.logDir = logDir;
    env.connectorFileName = connectorName;
    env.version = std::string(kProductVersion);
    env.log = print;
    env.sleep = [](Duration d) { std::this_thread::sleep_for(d); };
    // Delayed refreshes wait on the tray's context and are joined before the tray goes away, so
    // none of them can outlive the objects it uses.
    auto ctx = Context::background();
    std::mutex laterMu;
    std::vector<std::thread> later;
    env.after = [&](Duration d, std::function<void()> fn) {
        std::lock_guard lock(laterMu);
        later.emplace_back([ctx, d, fn = std::move(fn)] {
            if (!ctx->waitFor(d)) fn();
        });
    };
    tray::Tray app(env);
    tray::MenuModel menu;
    tray::ClickQueue clicks;
    std::thread monitor, handler;

    platform::TrayIconSpec spec;
    spec.tooltip = "Lumitrove LOR Connector";
    spec.log = [&](const std::string& line) { print(line); };
    auto items = menu.items();
    for (size_t i = 0; i < items.size(); ++i) {
        spec.menu.push_back({items[i].title, items[i].tooltip, items[i].separator, items[i].enabled, static_cast<int>(i)});
    }
    spec.onReady = [&](platform::TrayIcon& icon) {
        monitor = std::thread([&] {
            app.statusMonitor(
                *ctx, menu, [](const Context& c, Duration d) { return c.waitFor(d); },
                [&] {
                    auto now = menu.items();
                    for (size_t i : {tray::MenuModel::kStatusItem, tray::MenuModel::kConfigItem,
                                     tray::MenuModel::kCheckUpdatesItem}) {
                        icon.setEntry(i, now[i].title, now[i].tooltip);
                    }
                });
        });
        handler = std::thread([&] { app.clickHandler(clicks, [&] { icon.quit(); }); });
    };
    spec.onClick = [&](int id) {
        auto all = menu.items();
        if (id >= 0 && static_cast<size_t>(id) < all.size() && all[static_cast<size_t>(id)].action) {
            clicks.push(*all[static_cast<size_t>(id)].action);
        }
    };
    auto err = platform::runTrayIcon(spec);
    ctx->cancel();
    clicks.close();
    if (monitor.joinable()) monitor.join();
    if (handler.joinable()) handler.join();
    {
        std::lock_guard lock(laterMu);
        for (auto& t : later) t.join();
        later.clear();
    }
    if (err) {
        print("Tray icon unavailable: " + err->message());
        std::fprintf(stderr, "lumitrove-tray: %s\n", err->message().c_str());
        platform::closeFile(fd);
        return 1;
    }
    app.stopConnector();  // onExit
    platform::closeFile(fd);
    return 0;
}
