#include "cmd/lumitrove-tray/tray.hpp"

#include "internal/platform/utf8_path.hpp"

namespace lumitrove::tray {

namespace fs = std::filesystem;

StatusText statusText(const StatusSnapshot& s) {
    if (s.running) return {"Status: Running (v" + s.version + ")", "Service is running normally"};
    return {"Status: Stopped", "Service is not running"};
}

StatusText configText(const StatusSnapshot& s) {
    if (!s.connectorElsewhere) return {"Configuration", "Open web configuration"};
    return {"Configuration: used by another user",
            "The connector runs for another user (session " + std::to_string(*s.connectorElsewhere) + ")"};
}

std::optional<uint32_t> otherUsersConnector(const std::vector<platform::ProcessInfo>& connectors, uint32_t ownSession) {
    std::optional<uint32_t> other;
    for (const auto& c : connectors) {
        if (c.session == ownSession) return std::nullopt;
        if (c.session && !other) other = c.session;
    }
    return other;
}

bool isServiceRunning(const ServiceQuery& query) {
    auto r = query();
    if (!r || r->exitStatus != 0 || r->output.empty()) return false;
    return r->output.find("RUNNING") != std::string::npos;
}

MenuModel::MenuModel() {
    auto sep = [] {
        MenuItem m;
        m.separator = true;
        return m;
    };
    items_ = {
        {"Status: Checking...", "Service status", false, false, std::nullopt},
        sep(),
        {"Configuration", "Open web configuration", false, true, MenuAction::OpenConfig},
        {"View Logs", "Open log directory", false, true, MenuAction::OpenLogs},
        sep(),
        {"Check for Updates", "Check for updates now", false, true, MenuAction::CheckUpdates},
        {"Restart Connector", "Restart the Lumitrove connector", false, true, MenuAction::RestartConnector},
        sep(),
        {"Quit", "Quit the tray application", false, true, MenuAction::Quit},
    };
}

std::vector<MenuItem> MenuModel::items() const {
    std::lock_guard lk(mu_);
    return items_;
}

void MenuModel::setStatus(const StatusText& text) {
    std::lock_guard lk(mu_);
    items_[kStatusItem].title = text.title;
    items_[kStatusItem].tooltip = text.tooltip;
}

void MenuModel::setConfig(const StatusText& text) {
    std::lock_guard lk(mu_);
    items_[kConfigItem].title = text.title;
    items_[kConfigItem].tooltip = text.tooltip;
}

void MenuModel::setCheckUpdatesTitle(const std::string& title) {
    std::lock_guard lk(mu_);
    items_[kCheckUpdatesItem].title = title;
}

void ClickQueue::push(MenuAction a) {
    {
        std::lock_guard lk(mu_);
        if (closed_) return;
        q_.push_back(a);
    }
    cv_.notify_one();
}

std::optional<MenuAction> ClickQueue::pop() {
    std::unique_lock lk(mu_);
    cv_.wait(lk, [&] { return closed_ || !q_.empty(); });
    if (q_.empty()) return std::nullopt;
    auto a = q_.front();
    q_.pop_front();
    return a;
}

void ClickQueue::close() {
    {
        std::lock_guard lk(mu_);
        closed_ = true;
    }
    cv_.notify_all();
}

Tray::Tray(TrayEnv env) : env_(std::move(env)) {
    if (!env_.clock) env_.clock = &SystemClock::instance();
    if (!env_.log) env_.log = [](std::string_view) {};
}

std::optional<uint32_t> Tray::connectorElsewhere() const {
    if (!env_.findConnectors) return std::nullopt;
    return otherUsersConnector(env_.findConnectors(), env_.session);
}

void Tray::updateStatus() {
    bool running = isServiceRunning(env_.queryService);
    auto elsewhere = connectorElsewhere();
    std::lock_guard lk(mu_);
    snap_.running = running;
    snap_.connectorElsewhere = elsewhere;
    snap_.version = env_.version;
    snap_.refreshed = env_.clock->wallNow();
}

StatusSnapshot Tray::snapshot() const {
    std::lock_guard lk(mu_);
    return snap_;
}

void Tray::openConfig() {
    // Asked afresh: the menu's text may be up to one refresh old.
    if (auto other = connectorElsewhere()) {
        env_.log("Configuration not opened: the connector runs for another user (session " + std::to_string(*other) +
                 ")");
        return;
    }
    (void)env_.openUrl("http://localhost:8089");
}
void Tray::openLogs() { (void)env_.openFolder(env_.logDir); }
void Tray::checkUpdates() { env_.log("Checking for updates..."); }

void Tray::stopConnector() {
    if (env_.endConnector(false).exitStatus != 0) env_.endConnector(true);
}

void Tray::restartService() {
    env_.log("Restarting Lumitrove connector...");
    if (env_.executablePath.empty()) {
        env_.log("Error getting executable path: cannot find the tray's own program");
        return;
    }
    fs::path connector = env_.executablePath.parent_path() / platform::pathFromUtf8(env_.connectorFileName);
    std::error_code ec;
    auto st = fs::status(connector, ec);
    if (ec || st.type() == fs::file_type::not_found) {
        if (!ec) ec = std::make_error_code(std::errc::no_such_file_or_directory);
        env_.log("Connector not found at " + platform::pathToUtf8(connector) + ": stat " + platform::pathToUtf8(connector) + ": " + ec.message());
        return;
    }
    auto killed = env_.endConnector(true);
    if (killed.exitStatus != 0) {
        env_.log("Error killing connector (may not be running): exit status " + std::to_string(killed.exitStatus) +
                 " - " + killed.output);
    } else {
        env_.log("Stopped existing connector process");
        env_.sleep(std::chrono::seconds(2));
    }
    auto pid = env_.startConnector(connector, env_.workDir);
    if (!pid) {
        env_.log("Error starting connector: " + pid.error().message());
        return;
    }
    env_.log("Connector restarted successfully (PID: " + std::to_string(*pid) + ")");
    env_.after(std::chrono::seconds(3), [this] { updateStatus(); });
}

bool Tray::handle(MenuAction action) {
    switch (action) {
        case MenuAction::OpenConfig: openConfig(); break;
        case MenuAction::OpenLogs: openLogs(); break;
        case MenuAction::CheckUpdates: checkUpdates(); break;
        case MenuAction::RestartConnector: restartService(); break;
        case MenuAction::Quit: stopConnector(); return false;
    }
    return true;
}

void Tray::statusMonitor(const Context& ctx, MenuModel& menu, const std::function<bool(const Context&, Duration)>& wait,
                         const std::function<void()>& onChange) {
    while (!wait(ctx, std::chrono::seconds(5))) {
        updateStatus();
        menu.setStatus(statusText(snapshot()));
        menu.setConfig(configText(snapshot()));
        menu.setCheckUpdatesTitle("Check for Updates");
        if (onChange) onChange();
    }
}

void Tray::clickHandler(ClickQueue& clicks, const std::function<void()>& onQuit) {
    while (auto a = clicks.pop()) {
        if (!handle(*a)) {
            onQuit();
            return;
        }
    }
}

}  // namespace lumitrove::tray
