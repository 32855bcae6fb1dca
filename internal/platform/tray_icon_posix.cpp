#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <mutex>

#include "internal/platform/system.hpp"
#include "internal/platform/tray_icon.hpp"

namespace lumitrove::platform {

namespace {

void writeAll(int fd, std::string_view text) {
    while (!text.empty()) {
        ssize_t n = ::write(fd, text.data(), text.size());
        if (n <= 0) return;
        text.remove_prefix(static_cast<size_t>(n));
    }
}

// The menu on the terminal: standard output shows it, standard input chooses from it.
class TerminalTray final : public TrayIcon {
public:
    explicit TerminalTray(const TrayIconSpec& spec) : spec_(spec), menu_(spec.menu) {
        if (::pipe2(wake_, O_CLOEXEC) != 0) wake_[0] = wake_[1] = -1;
    }
    ~TerminalTray() override {
        for (int fd : wake_)
            if (fd >= 0) ::close(fd);
    }

    void setEntry(size_t index, const std::string& title, const std::string& tooltip) override {
        std::lock_guard lock(mu_);
        if (index >= menu_.size() || menu_[index].separator) return;
        auto& e = menu_[index];
        if (e.title == title && e.tooltip == tooltip) return;  // the monitor repeats itself every few seconds
        e.title = title;
        e.tooltip = tooltip;
        size_t number = 0;
        for (size_t i = 0; i <= index; ++i) number += !menu_[i].separator;
        writeAll(1, renderTrayEntry(number, e) + "\n");
    }

    void quit() override {
        quitting_ = true;
        if (wake_[1] >= 0) writeAll(wake_[1], "q");
    }

    Status run() {
        if (wake_[0] < 0) return Error("cannot run the terminal menu: no pipe for its loop");
        {
            std::lock_guard lock(mu_);
            writeAll(1, renderTrayMenu(spec_.tooltip, menu_));
        }
        if (spec_.onReady) spec_.onReady(*this);
        bool input = true;
        std::string pending;
        while (!quitting_) {
            pollfd fds[2] = {{wake_[0], POLLIN, 0}, {input ? 0 : -1, POLLIN, 0}};
            if (::poll(fds, 2, -1) < 0) continue;  // a signal; look again
            if (fds[0].revents) break;
            if (!fds[1].revents) continue;
            char buf[256];
            ssize_t n = ::read(0, buf, sizeof buf);
            if (n <= 0) {
                input = false;  // nobody can choose any more; the menu stays until quit()
                continue;
            }
            pending.append(buf, static_cast<size_t>(n));
            for (size_t nl; (nl = pending.find('\n')) != std::string::npos; pending.erase(0, nl + 1)) choose(pending.substr(0, nl));
        }
        return std::nullopt;
    }

private:
    void choose(const std::string& line) {
        if (line.find_first_not_of(" \t\r") == std::string::npos) return;
        Result<size_t> index = Error("");
        int id = -1;
        {
            std::lock_guard lock(mu_);
            index = chooseTrayEntry(line, menu_);
            if (index.ok()) id = menu_[*index].id;
        }
        if (!index.ok()) {
            writeAll(1, index.error().message() + "\n");
            return;
        }
        if (spec_.onClick) spec_.onClick(id);
    }

    const TrayIconSpec& spec_;
    std::mutex mu_;
    std::vector<TrayMenuEntry> menu_;
    std::atomic<bool> quitting_{false};
    int wake_[2] = {-1, -1};
};

}  // namespace

Status runTrayIcon(const TrayIconSpec& spec) {
    auto mode = getEnv("LUMITROVE_TRAY_MENU");
    if ((mode && *mode == "stdio") || ::isatty(0)) {
        TerminalTray tray(spec);
        return tray.run();
    }
    auto display = getEnv("DISPLAY"), wayland = getEnv("WAYLAND_DISPLAY");
    if ((!display || display->empty()) && (!wayland || wayland->empty())) {
        return Error("no desktop session: neither DISPLAY nor WAYLAND_DISPLAY is set, so there is no notification area");
    }
    return Error(
        "this build has no notification-area icon for this desktop (AppIndicator support is not built in); run it "
        "from a terminal for its menu there");
}

}  // namespace lumitrove::platform
