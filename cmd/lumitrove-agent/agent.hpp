#pragma once
// The service host: the exchange with the service manager, start and stop, the service's own
// recovery, and the first-run preparation of the machine. The update work itself belongs to
// winservice::Service.
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "internal/platform/services.hpp"
#include "internal/winservice/service.hpp"

namespace lumitrove::agent {

inline constexpr const char* kServiceName = "LumitroveLOR";
inline constexpr const char* kEventSource = "Lumitrove LOR Service";
// Beside .configured: the inbound Art-Net rule was added (machines prepared before it had none).
inline constexpr const char8_t* kInboundRuleMarker = u8".configured-inbound";

// The PowerShell commands of the firewall rules for the connector at `connector`.
std::string outboundRuleCommand(const std::filesystem::path& connector);
std::string inboundRuleCommand(const std::filesystem::path& connector);

// Restart 1 min after the first and second failure and 5 min after every later one, counting
// afresh after a day without one. Started delayed at boot: the service only looks for updates,
// and a show PC's first minutes belong to the show player starting up.
platform::ServiceRecovery serviceRecovery();

// Time limits of the first-run steps; the service already runs when they start, so they hold up
// nobody, but a hung tool must not keep the set-up (and a stop) waiting for ever.
inline constexpr std::chrono::seconds kFirewallStepLimit{60};
inline constexpr std::chrono::seconds kTaskStepLimit{30};

// The Task Scheduler definition of the on-demand restart task (UTF-16 LE text with its mark).
std::string restartTaskXml();
std::string toUtf16Le(const std::string& ascii);

// Events that also go, as plain lines, to the service's own log: the log folder is where users and
// support look first, and some hosts (Wine among them) keep no event log one could read.
std::unique_ptr<platform::EventLog> alsoToLog(std::unique_ptr<platform::EventLog> events,
                                              std::function<void(std::string_view)> log);

struct AgentEnv {
    std::filesystem::path dataDir;  // <ProgramData>/Lumitrove/LOR
    std::filesystem::path exeDir;   // folder of the running service program
    std::filesystem::path privateDir;  // only the service's user may enter it (<data>/updates)
    // Why the data folder could not be closed to all but administrators, when it could not: the
    // patcher then refuses to update, and the event log says why.
    std::optional<std::string> dataFolderProblem;
    const Clock* clock = nullptr;
    std::function<void(std::string_view)> log;
    std::function<Status(std::string_view source)> registerEventSource;
    std::function<Result<std::unique_ptr<platform::EventLog>>(std::string_view source)> openEventLog;
    // Runs a set-up tool for at most `limit`; returns the outcome as a line for the log.
    std::function<std::string(const std::string& program, const std::vector<std::string>& args,
                              std::chrono::seconds limit)> runTool;
    std::function<Result<std::string>(std::string_view serviceName, const platform::ServiceRecovery&)> setRecovery;
};
AgentEnv defaultAgentEnv(std::function<void(std::string_view)> log);

class AgentHost {
public:
    AgentHost(winservice::Service& service, AgentEnv env);
    ~AgentHost();

    // The service's main routine; returns its exit code. It reports running before the first-run
    // set-up, which then runs on a thread of its own.
    int execute(platform::ServiceChannel& channel);
    Status start();
    void stop();
    void handleFirstRun();

private:
    bool writeTaskFile(const std::filesystem::path& taskFile);
    void addInboundRule();
    void event(platform::EventType type, const std::string& message);
    void setRecovery();
    bool stopping() const;

    winservice::Service& service_;
    AgentEnv env_;
    std::unique_ptr<platform::EventLog> events_;
    std::thread loop_;
    std::thread firstRun_;
};

}  // namespace lumitrove::agent
