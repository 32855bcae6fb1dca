#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <sstream>

#include "internal/platform/services.hpp"
#include "internal/platform/system.hpp"

namespace lumitrove::platform {

namespace fs = std::filesystem;

std::string serviceUnitName(std::string_view serviceName) {
    if (serviceName == "LumitroveLOR") return "lumitrove-agent.service";
    return std::string(serviceName) + ".service";
}

Result<CommandResult> queryService(std::string_view serviceName) {
    auto unit = serviceUnitName(serviceName);
    auto r = runCommand("systemctl", {"show", "--property=LoadState", "--property=ActiveState", unit});
    if (!r) return r.error();
    if (r->exitStatus != 0) return r;
    std::string load, active;
    std::istringstream in(r->output);
    for (std::string line; std::getline(in, line);) {
        if (line.rfind("LoadState=", 0) == 0) load = line.substr(10);
        if (line.rfind("ActiveState=", 0) == 0) active = line.substr(12);
    }
    if (load == "not-found" || load.empty()) {
        return CommandResult{1060, "[SC] EnumQueryServicesStatus:OpenService FAILED 1060:\n\n"
                                   "The specified service does not exist as an installed service.\n"};
    }
    std::string state = "1  STOPPED";
    if (active == "active" || active == "reloading") state = "4  RUNNING";
    else if (active == "activating") state = "2  START_PENDING";
    else if (active == "deactivating") state = "3  STOP_PENDING";
    return CommandResult{0, "\nSERVICE_NAME: " + std::string(serviceName) +
                                "\n        TYPE               : 10  WIN32_OWN_PROCESS\n        STATE              : " +
                                state + "\n"};
}

namespace {

class SyslogEventLog final : public EventLog {
public:
    explicit SyslogEventLog(std::string_view source) : ident_(source) {
        ::openlog(ident_.c_str(), LOG_PID, LOG_DAEMON);
    }
    ~SyslogEventLog() override { ::closelog(); }
    void write(EventType type, uint32_t eventId, std::string_view message) override {
        int prio = type == EventType::Error ? LOG_ERR : type == EventType::Warning ? LOG_WARNING : LOG_INFO;
        ::syslog(prio, "[%u] %.*s", eventId, static_cast<int>(message.size()), message.data());
    }

private:
    std::string ident_;  // openlog keeps the pointer
};

Result<fs::path> findProgram(const std::string& name) {
    auto path = getEnv("PATH").value_or("/usr/local/bin:/usr/bin:/bin");
    std::istringstream in(path);
    for (std::string dir; std::getline(in, dir, ':');) {
        if (dir.empty()) continue;
        fs::path p = fs::path(dir) / name;
        if (::access(p.c_str(), X_OK) == 0) return p;
    }
    return Error("exec: \"" + name + "\": executable file not found in $PATH");
}

Status openWith(const std::string& target) {
    auto prog = findProgram("xdg-open");
    if (!prog) return prog.error();
    auto pid = startDetached(*prog, {target}, {});
    if (!pid) return pid.error();
    return ok();
}

}  // namespace

Status registerEventSource(std::string_view) { return ok(); }

Result<std::unique_ptr<EventLog>> openEventLog(std::string_view source) {
    return std::unique_ptr<EventLog>(std::make_unique<SyslogEventLog>(source));
}

Status openUrl(const std::string& url) { return openWith(url); }
Status openFolder(const fs::path& folder) { return openWith(folder.string()); }

std::string runSetupTool(const std::string& program, const std::vector<std::string>& args, std::chrono::seconds) {
    std::string line = "Skipped " + program;
    for (const auto& a : args) line += " \"" + a + "\"";
    if (program == "powershell.exe" && !args.empty() && args.back().find("-Direction Inbound") != std::string::npos) {
        line += ": this host's firewall, if it has one, is the user's to open for UDP port 6454 (Art-Net)";
    } else if (program == "powershell.exe") {
        line += ": no outbound firewall rule is needed on this host";
    } else if (program == "schtasks") {
        line += ": restart the service on demand with systemctl restart " + serviceUnitName("LumitroveLOR");
    } else {
        line += ": no such tool on this host";
    }
    return line;
}

// systemd takes a service's recovery from its unit file, which the package installs; here the
// unit is checked to restart the service after a failure, as the recovery asks.
Result<std::string> setServiceRecovery(std::string_view serviceName, const ServiceRecovery&) {
    auto unit = serviceUnitName(serviceName);
    auto r = runCommand("systemctl", {"show", "--property=LoadState", "--property=Restart", "--property=RestartUSec", unit},
                        std::chrono::seconds(10));
    if (!r) return r.error();
    if (r->exitStatus != 0) return Error("systemctl show " + unit + " failed: " + r->output.substr(0, r->output.find('\n')));
    std::string load, restart, delay;
    std::istringstream in(r->output);
    for (std::string line; std::getline(in, line);) {
        if (line.rfind("LoadState=", 0) == 0) load = line.substr(10);
        if (line.rfind("Restart=", 0) == 0) restart = line.substr(8);
        if (line.rfind("RestartUSec=", 0) == 0) delay = line.substr(12);
    }
    if (load != "loaded") return Error("the systemd unit " + unit + " is not loaded (" + load + ")");
    if (restart == "no" || restart.empty() || restart == "on-success")
        return Error("the systemd unit " + unit + " does not restart the service after a failure (Restart=" + restart + ")");
    return "the systemd unit " + unit + " restarts the service (Restart=" + restart + ", RestartSec=" + delay + ")";
}

bool notifyServiceManager(std::string_view state) {
    auto path = getEnv("NOTIFY_SOCKET");
    if (!path || path->empty()) return false;
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    if (path->size() >= sizeof addr.sun_path) return false;
    std::memcpy(addr.sun_path, path->data(), path->size());
    socklen_t len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + path->size());
    if (addr.sun_path[0] == '@') addr.sun_path[0] = '\0';  // abstract socket
    int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    ssize_t n = ::sendto(fd, state.data(), state.size(), MSG_NOSIGNAL, reinterpret_cast<sockaddr*>(&addr), len);
    ::close(fd);
    return n == static_cast<ssize_t>(state.size());
}

namespace {

// Control requests arrive as signals: systemd stops a service with SIGTERM.
class SignalChannel final : public ServiceChannel {
public:
    explicit SignalChannel(const sigset_t& set) : set_(set) {}
    ControlRequest next() override {
        for (;;) {
            int sig = 0;
            if (::sigwait(&set_, &sig) != 0) continue;
            switch (sig) {
                case SIGTERM: return {ControlKind::Stop, 1};
                case SIGINT: return {ControlKind::Shutdown, 5};
                case SIGHUP: return {ControlKind::Interrogate, 4};
                default: return {ControlKind::Other, static_cast<uint32_t>(sig)};
            }
        }
    }
    void report(ServiceState state) override {
        switch (state) {
            case ServiceState::StartPending: notifyServiceManager("STATUS=Starting"); break;
            case ServiceState::Running: notifyServiceManager("READY=1\nSTATUS=Running"); break;
            case ServiceState::StopPending: notifyServiceManager("STOPPING=1\nSTATUS=Stopping"); break;
            case ServiceState::Stopped: notifyServiceManager("STATUS=Stopped"); break;
        }
    }

private:
    sigset_t set_;
};

}  // namespace

Result<int> runService(std::string_view, const std::function<int(ServiceChannel&)>& main) {
    auto sock = getEnv("NOTIFY_SOCKET");
    if (!sock || sock->empty()) {
        return Error("the service process could not connect to the service manager: NOTIFY_SOCKET is not set");
    }
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGHUP);
    // Blocked here, before the service starts its threads, so only sigwait receives them.
    ::pthread_sigmask(SIG_BLOCK, &set, nullptr);
    SignalChannel channel(set);
    return main(channel);
}

}  // namespace lumitrove::platform
