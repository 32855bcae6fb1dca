#pragma once
// The service manager, the system event log, and opening pages and folders for the user.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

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

// Tells systemd about the service's state ("READY=1", "STOPPING=1") when NOTIFY_SOCKET is set;
// false when there is no one to tell.
bool notifyServiceManager(std::string_view state);

}  // namespace lumitrove::platform
