#pragma once
// The service manager, the system event log, and opening pages and folders for the user.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/core/runtime/error.hpp"
#include "internal/platform/process.hpp"

namespace lumitrove::platform {

// The service manager's name for one of our services: on systemd hosts its unit
// ("LumitroveLOR" runs as lumitrove-agent.service).
std::string serviceUnitName(std::string_view serviceName);

// The service manager's own report of one service, worded as "sc query" words it
// ("STATE : 4 RUNNING"), so callers read one form on every host.
Result<CommandResult> queryService(std::string_view serviceName);

// Events of a service in the system's event log (syslog elsewhere).
enum class EventType { Information, Warning, Error };
class EventLog {
public:
    virtual ~EventLog() = default;
    virtual void write(EventType type, uint32_t eventId, std::string_view message) = 0;
};
// Registers an event source once per machine; an existing registration is fine.
Status registerEventSource(std::string_view source);
Result<std::unique_ptr<EventLog>> openEventLog(std::string_view source);

// Opens a web address in the user's browser, or a folder in the file manager; not waited for.
Status openUrl(const std::string& url);
Status openFolder(const std::filesystem::path& folder);

// The running service's exchange with the service manager.
enum class ServiceState { StartPending, Running, StopPending, Stopped };
enum class ControlKind { Stop, Shutdown, Interrogate, Other };
struct ControlRequest {
    ControlKind kind = ControlKind::Other;
    uint32_t code = 0;
};
class ServiceChannel {
public:
    virtual ~ServiceChannel() = default;
    // Blocks for the next control request.
    virtual ControlRequest next() = 0;
    virtual void report(ServiceState state) = 0;
};
// Serves the named service with main until it returns; main's value is the service's exit code.
// Fails when the process was not started by the service manager.
Result<int> runService(std::string_view serviceName, const std::function<int(ServiceChannel&)>& main);

// What the service manager does when a service fails (ends without having been stopped): restart
// it after each delay in turn, the last one for every further failure, and count failures afresh
// after `resetAfter` without one. `delayedAutoStart` starts an automatic service a little after
// the other automatic services at boot.
struct ServiceRecovery {
    std::vector<std::chrono::seconds> restartDelays;
    std::chrono::seconds resetAfter{0};
    bool delayedAutoStart = false;
};
// Has the service manager apply `recovery` to the named service. The text says, for the log, what
// is now in force (and any part the host refused that does not keep the service from restarting);
// an error when the service would not be restarted.
Result<std::string> setServiceRecovery(std::string_view serviceName, const ServiceRecovery& recovery);

// Runs one of the Windows machine-preparation tools (powershell.exe, schtasks) and waits for it at
// most `limit`; after that it and what it started are ended. Returns the outcome as a line for the
// log: how the tool ended and after how long, or why it could not run. Where the host has no such
// tool, the line says what would have been done and how this host covers it, if it does.
std::string runSetupTool(const std::string& program, const std::vector<std::string>& args,
                         std::chrono::seconds limit);

// Tells systemd about the service's state ("READY=1", "STOPPING=1") when NOTIFY_SOCKET is set;
// false when there is no one to tell.
bool notifyServiceManager(std::string_view state);

}  // namespace lumitrove::platform
