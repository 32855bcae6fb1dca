#include "cmd/lumitrove-agent/agent.hpp"

#include <cstdio>

#include "internal/core/runtime/log.hpp"
#include "internal/platform/file_ops.hpp"
#include "internal/platform/process.hpp"
#include "internal/platform/system.hpp"
#include "internal/platform/utf8_path.hpp"

namespace lumitrove::agent {

namespace fs = std::filesystem;

std::string restartTaskXml() {
    return R"(<?xml version="1.0" encoding="UTF-16"?>
<Task version="1.2" xmlns="http://schemas.microsoft.com/windows/2004/02/mit/task">
  <RegistrationInfo>
    <Description>Restart Lumitrove LOR Service</Description>
  </RegistrationInfo>
  <Triggers />
  <Principals>
    <Principal id="Author">
      <UserId>S-1-5-18</UserId>
      <RunLevel>HighestAvailable</RunLevel>
    </Principal>
  </Principals>
  <Settings>
    <MultipleInstancesPolicy>IgnoreNew</MultipleInstancesPolicy>
    <DisallowStartIfOnBatteries>false</DisallowStartIfOnBatteries>
    <StopIfGoingOnBatteries>false</StopIfGoingOnBatteries>
    <AllowHardTerminate>true</AllowHardTerminate>
    <StartWhenAvailable>false</StartWhenAvailable>
    <RunOnlyIfNetworkAvailable>false</RunOnlyIfNetworkAvailable>
    <IdleSettings>
      <StopOnIdleEnd>false</StopOnIdleEnd>
      <RestartOnIdle>false</RestartOnIdle>
    </IdleSettings>
    <AllowStartOnDemand>true</AllowStartOnDemand>
    <Enabled>true</Enabled>
    <Hidden>false</Hidden>
    <RunOnlyIfIdle>false</RunOnlyIfIdle>
    <WakeToRun>false</WakeToRun>
    <ExecutionTimeLimit>PT1M</ExecutionTimeLimit>
    <Priority>7</Priority>
  </Settings>
  <Actions Context="Author">
    <Exec>
      <Command>cmd.exe</Command>
      <Arguments>/c net stop LumitroveLOR &amp; timeout /t 3 /nobreak &amp; net start LumitroveLOR</Arguments>
    </Exec>
  </Actions>
</Task>
)";
}

std::string toUtf16Le(const std::string& ascii) {
    std::string out = "\xFF\xFE";
    for (char c : ascii) {
        if (c == '\n') {
            out += '\r';
            out += '\0';
        }
        out += c;
        out += '\0';
    }
    return out;
}

bool AgentHost::writeTaskFile(const fs::path& taskFile) {
    if (platform::ensurePrivateDir(taskFile.parent_path()) || platform::removeFile(taskFile)) return false;
    auto out = platform::createExclusive(taskFile, 0600);
    if (!out) return false;
    return !out->writeAll(toUtf16Le(restartTaskXml())) && !out->close();
}

namespace {

class LoggedEventLog final : public platform::EventLog {
public:
    LoggedEventLog(std::unique_ptr<platform::EventLog> events, std::function<void(std::string_view)> log)
        : events_(std::move(events)), log_(std::move(log)) {}
    void write(platform::EventType type, uint32_t eventId, std::string_view message) override {
        events_->write(type, eventId, message);
        log_(message);
    }

private:
    std::unique_ptr<platform::EventLog> events_;
    std::function<void(std::string_view)> log_;
};

}  // namespace

std::unique_ptr<platform::EventLog> alsoToLog(std::unique_ptr<platform::EventLog> events,
                                              std::function<void(std::string_view)> log) {
    return std::make_unique<LoggedEventLog>(std::move(events), std::move(log));
}

AgentEnv defaultAgentEnv(std::function<void(std::string_view)> log) {
    AgentEnv env;
    env.dataDir = platform::programDataDir() / u8"Lumitrove" / u8"LOR";
    env.exeDir = platform::executablePath().parent_path();
    env.privateDir = env.dataDir / u8"updates";
    env.clock = &SystemClock::instance();
    env.log = log;
    env.registerEventSource = [](std::string_view source) { return platform::registerEventSource(source); };
    env.openEventLog = [log](std::string_view source) -> Result<std::unique_ptr<platform::EventLog>> {
        auto events = platform::openEventLog(source);
        if (!events) return events.error();
        return alsoToLog(std::move(*events), log);
    };
    env.runTool = [](const std::string& program, const std::vector<std::string>& args, std::chrono::seconds limit) {
        return platform::runSetupTool(program, args, limit);
    };
    env.setRecovery = [](std::string_view name, const platform::ServiceRecovery& recovery) {
        return platform::setServiceRecovery(name, recovery);
    };
    return env;
}

AgentHost::AgentHost(winservice::Service& service, AgentEnv env) : service_(service), env_(std::move(env)) {
    if (!env_.clock) env_.clock = &SystemClock::instance();
    if (!env_.log) env_.log = [](std::string_view) {};
}

platform::ServiceRecovery serviceRecovery() {
    using std::chrono::seconds;
    return {{seconds(60), seconds(60), seconds(300)}, seconds(86400), true};
}

AgentHost::~AgentHost() {
    if (loop_.joinable() || firstRun_.joinable()) service_.ctx->cancel();
    if (loop_.joinable()) loop_.join();
    if (firstRun_.joinable()) firstRun_.join();
}

void AgentHost::event(platform::EventType type, const std::string& message) {
    if (events_) events_->write(type, 1, message);
}

int AgentHost::execute(platform::ServiceChannel& channel) {
    using platform::ServiceState;
    channel.report(ServiceState::StartPending);
    if (auto err = start()) {
        event(platform::EventType::Error, "service start failed: " + err->message());
        channel.report(ServiceState::Stopped);
        return 1;
    }
    channel.report(ServiceState::Running);
    // The installer waits at most 30 s for the service to run; the machine's preparation
    // (PowerShell among it) may take longer, so it comes after.
    firstRun_ = std::thread([this] {
        try {
            handleFirstRun();
        } catch (const std::exception& e) {
            env_.log(std::string("PANIC in handleFirstRun: ") + e.what());
        }
    });
    for (;;) {
        auto req = channel.next();
        switch (req.kind) {
            case platform::ControlKind::Stop:
            case platform::ControlKind::Shutdown:
                event(platform::EventType::Information, "service stopping");
                channel.report(ServiceState::StopPending);
                stop();
                channel.report(ServiceState::Stopped);
                return 0;
            case platform::ControlKind::Interrogate:
                channel.report(ServiceState::Running);
                break;
            case platform::ControlKind::Other:
                event(platform::EventType::Error, "unexpected control request #" + std::to_string(req.code));
                break;
        }
    }
}

Status AgentHost::start() {
    service_.ctx = Context::background();
    // At every start, so a source lost with a reinstall or a cleaned registry comes back.
    if (auto err = env_.registerEventSource(kEventSource))
        env_.log("Cannot register the event source: " + err->message());
    auto events = env_.openEventLog(kEventSource);
    if (!events) return events.error();
    events_ = std::move(*events);
    service_.env.events = events_.get();
    event(platform::EventType::Information, "Service started - monitoring for updates only");
    if (env_.dataFolderProblem)
        event(platform::EventType::Error, "Cannot restrict the data folder to administrators, so no update can be "
                                          "applied: " + *env_.dataFolderProblem);
    setRecovery();
    if (service_.config.AutoUpdate) {
        service_.wg.add(1);
        loop_ = std::thread([this] {
            try {
                service_.updateLoop();
            } catch (const std::exception& e) {
                env_.log(std::string("PANIC in updateLoop: ") + e.what());
            }
        });
    }
    return ok();
}

// At every start rather than once: the package cannot set it, and a first-run marker outlives an
// uninstall, so a reinstalled service would otherwise run without it.
void AgentHost::setRecovery() {
    auto set = env_.setRecovery(kServiceName, serviceRecovery());
    if (set) {
        env_.log("Service recovery: " + *set);
    } else {
        event(platform::EventType::Warning,
              "Cannot set the service's recovery, so a failed service is not restarted: " + set.error().message());
    }
}

bool AgentHost::stopping() const { return service_.ctx && service_.ctx->cancelled(); }

void AgentHost::stop() {
    event(platform::EventType::Information, "Stopping service...");
    service_.ctx->cancel();
    service_.wg.wait();
    if (loop_.joinable()) loop_.join();
    // A set-up step in progress ends within its time limit; the rest is skipped.
    if (firstRun_.joinable()) firstRun_.join();
    event(platform::EventType::Information, "Service stopped successfully");
    service_.env.events = nullptr;
    events_.reset();
}

namespace {

// A PowerShell single-quoted string; a quote inside (C:\Users\O'Neil\...) is written twice.
std::string psQuoted(const std::string& text) {
    std::string out = "'";
    for (char c : text) {
        if (c == '\'') out += '\'';
        out += c;
    }
    return out + "'";
}

}  // namespace

std::string outboundRuleCommand(const fs::path& connector) {
    return "New-NetFirewallRule -DisplayName 'Lumitrove LOR Outbound' -Direction Outbound -Program " +
           psQuoted(platform::pathToUtf8(connector)) + " -Action Allow -Protocol TCP -RemotePort 443 -ErrorAction SilentlyContinue";
}

std::string inboundRuleCommand(const fs::path& connector) {
    // Added only where no rule of that name exists, and nothing else is touched: a block rule the
    // user made (or left by cancelling Windows' own prompt) stays, and stays stronger than ours.
    return "if (-not (Get-NetFirewallRule -DisplayName 'Lumitrove LOR Art-Net' -ErrorAction SilentlyContinue)) "
           "{ New-NetFirewallRule -DisplayName 'Lumitrove LOR Art-Net' -Direction Inbound -Program " +
           psQuoted(platform::pathToUtf8(connector)) +
           " -Action Allow -Protocol UDP -LocalPort 6454 -ErrorAction SilentlyContinue }";
}

void AgentHost::addInboundRule() {
    fs::path connector = env_.exeDir / platform::pathFromUtf8(platform::programFileName("lumitrove-lor"));
    env_.log("First-run set-up, inbound firewall rule: " +
             env_.runTool("powershell.exe", {"-ExecutionPolicy", "Bypass", "-Command", inboundRuleCommand(connector)},
                          kFirewallStepLimit));
    platform::createDirectories(env_.dataDir, 0755);
    platform::writeFileAtomic(env_.dataDir / kInboundRuleMarker, formatLogTime(env_.clock->wallNow()), 0644);
}

void AgentHost::handleFirstRun() {
    fs::path marker = env_.dataDir / u8".configured";
    std::error_code ec;
    if (fs::exists(marker, ec) || ec) {
        // A machine prepared by a release that set no inbound rule gets it once, at the next start.
        if (!fs::exists(env_.dataDir / kInboundRuleMarker, ec) && !ec) addInboundRule();
        return;
    }

    auto step = [this](const char* name, const std::string& program, const std::vector<std::string>& args,
                       std::chrono::seconds limit) {
        env_.log(std::string("First-run set-up, ") + name + ": " + env_.runTool(program, args, limit));
    };
    auto interrupted = [this] {
        if (!stopping()) return false;
        env_.log("First-run set-up interrupted by the service's stop; it runs again at the next start");
        return true;
    };

    fs::path connector = env_.exeDir / platform::pathFromUtf8(platform::programFileName("lumitrove-lor"));
    step("firewall rule", "powershell.exe", {"-ExecutionPolicy", "Bypass", "-Command", outboundRuleCommand(connector)},
         kFirewallStepLimit);
    if (interrupted()) return;
    // Without an inbound rule the node's first bind raises Windows' firewall prompt from a program
    // with no window, and timecode from another computer never arrives.
    addInboundRule();
    if (interrupted()) return;

    // The task runs as SYSTEM: its definition is written where only the service can reach, as a new
    // file, so nobody can plant or redirect it.
    fs::path taskFile = env_.privateDir / u8"lumitrove_restart_task.xml";
    if (writeTaskFile(taskFile)) {
        step("restart task", "schtasks", {"/create", "/tn", "LumitroveLORRestart", "/xml", platform::pathToUtf8(taskFile), "/f"},
             kTaskStepLimit);
        platform::removeFile(taskFile);
    } else {
        env_.log("First-run set-up, restart task: skipped, its definition could not be written");
    }
    if (interrupted()) return;

    platform::createDirectories(env_.dataDir, 0755);
    platform::writeFileAtomic(marker, formatLogTime(env_.clock->wallNow()), 0644);
    env_.log("First-run set-up done");
}

}  // namespace lumitrove::agent
