#pragma once
// The tray's logic, apart from the icon itself: the status snapshot and its texts, the menu, the
// queue of clicks, and the actions behind the menu items.
#include <chrono>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "internal/core/runtime/clock.hpp"
#include "internal/core/runtime/context.hpp"
#include "internal/core/runtime/error.hpp"
#include "internal/platform/process.hpp"
#include "internal/platform/process_info.hpp"

namespace lumitrove::tray {

struct StatusSnapshot {
    bool running = false;
    std::string version;
    WallTime refreshed{};
    // The session of a connector that runs for another user while none runs in ours: its page is
    // that user's, token included, so this tray does not offer it.
    std::optional<uint32_t> connectorElsewhere;
};

struct StatusText {
    std::string title;
    std::string tooltip;
};
StatusText statusText(const StatusSnapshot& s);
// The "Configuration" item's title and tooltip.
StatusText configText(const StatusSnapshot& s);

// The session of another user's connector when none of the given connectors runs in `ownSession`.
std::optional<uint32_t> otherUsersConnector(const std::vector<platform::ProcessInfo>& connectors, uint32_t ownSession);

using ServiceQuery = std::function<Result<platform::CommandResult>()>;
// Running only when the query ran, ended with status 0, printed something and said RUNNING.
bool isServiceRunning(const ServiceQuery& query);

enum class MenuAction { OpenConfig, OpenLogs, CheckUpdates, RestartConnector, Quit };

struct MenuItem {
    std::string title;
    std::string tooltip;
    bool separator = false;
    bool enabled = true;
    std::optional<MenuAction> action;
};

// The menu as the icon shows it; titles and tooltips change while it is shown.
class MenuModel {
public:
    MenuModel();
    std::vector<MenuItem> items() const;
    void setStatus(const StatusText& text);
    void setCheckUpdatesTitle(const std::string& title);
    void setConfig(const StatusText& text);

    static constexpr size_t kStatusItem = 0;
    static constexpr size_t kConfigItem = 2;
    static constexpr size_t kCheckUpdatesItem = 5;

private:
    mutable std::mutex mu_;
    std::vector<MenuItem> items_;
};

// Clicks wait here until the one click handler takes them, in order.
class ClickQueue {
public:
    void push(MenuAction a);
    // The next click, or none once closed and empty.
    std::optional<MenuAction> pop();
    void close();

private:
    std::mutex mu_;
    std::condition_variable cv_;
    std::deque<MenuAction> q_;
    bool closed_ = false;
};

struct TrayEnv {
    ServiceQuery queryService;
    std::function<platform::CommandResult(bool force)> endConnector;  // every process of the connector
    std::function<Result<int>(const std::filesystem::path& program, const std::filesystem::path& workDir)> startConnector;
    std::function<Status(const std::string& url)> openUrl;
    std::function<Status(const std::filesystem::path& folder)> openFolder;
    // Every running connector but none of ours, with their sessions; default: none.
    std::function<std::vector<platform::ProcessInfo>()> findConnectors;
    uint32_t session = 0;  // this tray's own session
    std::filesystem::path executablePath;  // empty when it could not be found
    std::filesystem::path workDir;
    std::filesystem::path logDir;
    std::string connectorFileName;
    std::string version;
    const Clock* clock = nullptr;
    std::function<void(std::string_view)> log;
    std::function<void(Duration)> sleep;
    // Runs fn on a task of its own after d.
    std::function<void(Duration d, std::function<void()> fn)> after;
};

class Tray {
public:
    explicit Tray(TrayEnv env);

    void updateStatus();
    StatusSnapshot snapshot() const;

    void openConfig();
    void openLogs();
    void checkUpdates();
    void stopConnector();
    void restartService();
    // Runs one clicked item's action; Quit stops the connector and returns false.
    bool handle(MenuAction action);

    // Every 5 seconds until ctx is cancelled: refresh, show the snapshot in the menu, call onChange.
    void statusMonitor(const Context& ctx, MenuModel& menu, const std::function<bool(const Context&, Duration)>& wait,
                       const std::function<void()>& onChange = {});
    // Takes clicks one at a time until the queue closes or Quit.
    void clickHandler(ClickQueue& clicks, const std::function<void()>& onQuit);

private:
    std::optional<uint32_t> connectorElsewhere() const;

    TrayEnv env_;
    mutable std::mutex mu_;
    StatusSnapshot snap_;
};

}  // namespace lumitrove::tray
