#include <windows.h>

#include <condition_variable>
#include <cstdio>
#include <deque>
#include <mutex>

#include "internal/platform/service_recovery_win.hpp"
#include "internal/platform/services.hpp"
#include "internal/platform/win_text.hpp"

namespace lumitrove::platform {

namespace fs = std::filesystem;

std::string serviceUnitName(std::string_view serviceName) { return std::string(serviceName); }

namespace {

struct ScHandle {
    SC_HANDLE h = nullptr;
    ~ScHandle() {
        if (h) CloseServiceHandle(h);
    }
};

const char* stateText(DWORD state) {
    switch (state) {
        case SERVICE_STOPPED: return "1  STOPPED";
        case SERVICE_START_PENDING: return "2  START_PENDING";
        case SERVICE_STOP_PENDING: return "3  STOP_PENDING";
        case SERVICE_RUNNING: return "4  RUNNING";
        case SERVICE_CONTINUE_PENDING: return "5  CONTINUE_PENDING";
        case SERVICE_PAUSE_PENDING: return "6  PAUSE_PENDING";
        case SERVICE_PAUSED: return "7  PAUSED";
    }
    return "0  UNKNOWN";
}

const char* typeText(DWORD type) {
    if (type & SERVICE_WIN32_SHARE_PROCESS) return "20  WIN32_SHARE_PROCESS";
    if (type & SERVICE_KERNEL_DRIVER) return "1  KERNEL_DRIVER";
    return "10  WIN32_OWN_PROCESS";
}

CommandResult scFailure(const char* call, DWORD code) {
    return {static_cast<int>(code),
            "[SC] " + std::string(call) + " FAILED " + std::to_string(code) + ":\n\n" + win::errorText(code) + "\n"};
}

}  // namespace

Result<CommandResult> queryService(std::string_view serviceName) {
    ScHandle scm{OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT)};
    if (!scm.h) return scFailure("OpenSCManager", GetLastError());
    ScHandle svc{OpenServiceW(scm.h, win::widen(serviceName).c_str(), SERVICE_QUERY_STATUS)};
    if (!svc.h) return scFailure("EnumQueryServicesStatus:OpenService", GetLastError());
    SERVICE_STATUS_PROCESS st{};
    DWORD needed = 0;
    if (!QueryServiceStatusEx(svc.h, SC_STATUS_PROCESS_INFO, reinterpret_cast<BYTE*>(&st), sizeof st, &needed))
        return scFailure("QueryServiceStatusEx", GetLastError());
    return CommandResult{0, "\nSERVICE_NAME: " + std::string(serviceName) + "\n        TYPE               : " +
                                typeText(st.dwServiceType) + "\n        STATE              : " +
                                stateText(st.dwCurrentState) + "\n"};
}

namespace {

class WinEventLog final : public EventLog {
public:
    explicit WinEventLog(HANDLE h) : h_(h) {}
    ~WinEventLog() override { DeregisterEventSource(h_); }
    void write(EventType type, uint32_t eventId, std::string_view message) override {
        WORD kind = type == EventType::Error     ? EVENTLOG_ERROR_TYPE
                    : type == EventType::Warning ? EVENTLOG_WARNING_TYPE
                                                 : EVENTLOG_INFORMATION_TYPE;
        std::wstring text = win::widen(message);
        LPCWSTR strings[] = {text.c_str()};
        ReportEventW(h_, kind, 0, eventId, nullptr, 1, 0, strings, nullptr);
    }

private:
    HANDLE h_;
};

}  // namespace

Status registerEventSource(std::string_view source) {
    std::wstring key = L"SYSTEM\\CurrentControlSet\\Services\\EventLog\\Application\\" + win::widen(source);
    HKEY k = nullptr;
    LONG rc = RegCreateKeyExW(HKEY_LOCAL_MACHINE, key.c_str(), 0, nullptr, REG_OPTION_NON_VOLATILE, KEY_SET_VALUE,
                              nullptr, &k, nullptr);
    if (rc != ERROR_SUCCESS) return win::error(static_cast<DWORD>(rc), "registering event source");
    // EventCreate.exe carries a message that prints the event's text as it is.
    const std::wstring file = L"%SystemRoot%\\System32\\EventCreate.exe";
    const DWORD types = EVENTLOG_ERROR_TYPE | EVENTLOG_WARNING_TYPE | EVENTLOG_INFORMATION_TYPE;
    rc = RegSetValueExW(k, L"EventMessageFile", 0, REG_EXPAND_SZ, reinterpret_cast<const BYTE*>(file.c_str()),
                        static_cast<DWORD>((file.size() + 1) * sizeof(wchar_t)));
    if (rc == ERROR_SUCCESS)
        rc = RegSetValueExW(k, L"TypesSupported", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&types), sizeof types);
    RegCloseKey(k);
    if (rc != ERROR_SUCCESS) return win::error(static_cast<DWORD>(rc), "registering event source");
    return ok();
}

Result<std::unique_ptr<EventLog>> openEventLog(std::string_view source) {
    HANDLE h = RegisterEventSourceW(nullptr, win::widen(source).c_str());
    if (!h) return win::lastError("RegisterEventSource");
    return std::unique_ptr<EventLog>(std::make_unique<WinEventLog>(h));
}

namespace {

// Starts a Windows program found through the system's program search path with the given
// arguments, not waited for and inheriting none of our handles.
Status startSearched(const std::wstring& program, const std::vector<std::wstring>& args) {
    std::wstring line = program;
    for (const auto& a : args) line += L" " + win::quoteArg(a);
    STARTUPINFOW si{};
    si.cb = sizeof si;
    PROCESS_INFORMATION pi{};
    if (!CreateProcessW(nullptr, line.data(), nullptr, nullptr, FALSE, CREATE_UNICODE_ENVIRONMENT, nullptr, nullptr, &si,
                        &pi)) {
        return win::lastError("exec", win::narrow(program));
    }
    CloseHandle(pi.hThread);
    CloseHandle(pi.hProcess);
    return ok();
}

}  // namespace

// The page in the default browser, as the shell's URL handler opens it.
Status openUrl(const std::string& url) {
    return startSearched(L"rundll32.exe", {L"url.dll,FileProtocolHandler", win::widen(url)});
}
Status openFolder(const fs::path& folder) { return startSearched(L"explorer.exe", {folder.wstring()}); }

namespace {

std::string describeToolRun(const std::string& program, const CommandResult& r, std::chrono::nanoseconds took,
                            std::chrono::seconds limit) {
    if (r.timedOut) return program + " was ended after its " + std::to_string(limit.count()) + " s limit";
    char seconds[32];
    std::snprintf(seconds, sizeof seconds, "%.1f", std::chrono::duration<double>(took).count());
    std::string line = program + " exited with status " + std::to_string(r.exitStatus) + " after " + seconds + " s";
    // A failing tool's first line of output says why.
    if (r.exitStatus != 0) {
        auto text = r.output.substr(0, r.output.find_first_of("\r\n", r.output.find_first_not_of(" \r\n")));
        auto start = text.find_first_not_of(" \r\n");
        if (start != std::string::npos) line += ": " + text.substr(start);
    }
    return line;
}

}  // namespace

std::string runSetupTool(const std::string& program, const std::vector<std::string>& args, std::chrono::seconds limit) {
    // What the tool did is not examined beyond its exit status; a tool the machine lacks (Wine has
    // no PowerShell) is worth saying, since that step then never happens.
    auto started = std::chrono::steady_clock::now();
    auto ran = runCommand(program, args, limit);
    if (!ran) {
        std::string line = "Skipped " + program;
        for (const auto& a : args) line += " \"" + a + "\"";
        return line + ": " + ran.error().message();
    }
    return describeToolRun(program, *ran, std::chrono::steady_clock::now() - started, limit);
}

namespace win {

Result<std::string> applyServiceRecovery(const ServiceRecovery& recovery, const ServiceConfigWriter& write) {
    std::vector<SC_ACTION> actions;
    for (auto delay : recovery.restartDelays)
        actions.push_back({SC_ACTION_RESTART, static_cast<DWORD>(std::chrono::milliseconds(delay).count())});
    // Empty texts clear what an earlier configuration left (a command run as SYSTEM on failure).
    wchar_t none[] = L"";
    SERVICE_FAILURE_ACTIONSW failure{};
    failure.dwResetPeriod = static_cast<DWORD>(recovery.resetAfter.count());
    failure.lpRebootMsg = none;
    failure.lpCommand = none;
    failure.cActions = static_cast<DWORD>(actions.size());
    failure.lpsaActions = actions.data();
    if (DWORD err = write(SERVICE_CONFIG_FAILURE_ACTIONS, &failure))
        return win::error(err, "ChangeServiceConfig2W", "failure actions");
    std::string text = "restart after";
    for (size_t i = 0; i < recovery.restartDelays.size(); ++i)
        text += (i ? ", " : " ") + std::to_string(recovery.restartDelays[i].count()) + " s";
    text += "; failure count reset after " + std::to_string(recovery.resetAfter.count()) + " s";
    // Without it only a crash counts as a failure, not a service that stops with an error code.
    SERVICE_FAILURE_ACTIONS_FLAG onErrors{TRUE};
    if (DWORD err = write(SERVICE_CONFIG_FAILURE_ACTIONS_FLAG, &onErrors))
        text += "; not applied to a stop with an error: " + win::errorText(err);
    SERVICE_DELAYED_AUTO_START_INFO delayed{recovery.delayedAutoStart ? TRUE : FALSE};
    if (DWORD err = write(SERVICE_CONFIG_DELAYED_AUTO_START_INFO, &delayed))
        text += "; delayed automatic start not set: " + win::errorText(err);
    else
        text += recovery.delayedAutoStart ? "; delayed automatic start" : "; automatic start without delay";
    return text;
}

}  // namespace win

Result<std::string> setServiceRecovery(std::string_view serviceName, const ServiceRecovery& recovery) {
    ScHandle scm{OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT)};
    if (!scm.h) return win::lastError("OpenSCManager");
    ScHandle svc{OpenServiceW(scm.h, win::widen(serviceName).c_str(), win::kServiceRecoveryAccess)};
    if (!svc.h) return win::lastError("OpenService", std::string(serviceName));
    return win::applyServiceRecovery(recovery, [&](DWORD level, void* info) -> DWORD {
        return ChangeServiceConfig2W(svc.h, level, info) ? 0 : GetLastError();
    });
}

bool notifyServiceManager(std::string_view) { return false; }

namespace {

// The service control manager calls ServiceMain and the control handler without a context of
// ours, so the one service of the process keeps its state here.
class ScmChannel final : public ServiceChannel {
public:
    ControlRequest next() override {
        std::unique_lock lock(mu_);
        cv_.wait(lock, [&] { return !requests_.empty(); });
        auto r = requests_.front();
        requests_.pop_front();
        return r;
    }

    void report(ServiceState state) override {
        std::lock_guard lock(mu_);
        status_.dwServiceType = SERVICE_WIN32_OWN_PROCESS;
        switch (state) {
            case ServiceState::StartPending: status_.dwCurrentState = SERVICE_START_PENDING; break;
            case ServiceState::Running: status_.dwCurrentState = SERVICE_RUNNING; break;
            case ServiceState::StopPending: status_.dwCurrentState = SERVICE_STOP_PENDING; break;
            case ServiceState::Stopped: status_.dwCurrentState = SERVICE_STOPPED; break;
        }
        status_.dwControlsAccepted =
            state == ServiceState::Running ? SERVICE_ACCEPT_STOP | SERVICE_ACCEPT_SHUTDOWN : 0;
        bool pending = state == ServiceState::StartPending || state == ServiceState::StopPending;
        status_.dwWaitHint = pending ? 10000 : 0;
        status_.dwCheckPoint = pending ? status_.dwCheckPoint + 1 : 0;
        if (handle_) SetServiceStatus(handle_, &status_);
    }

    void finish(int exitCode) {
        std::lock_guard lock(mu_);
        status_.dwCurrentState = SERVICE_STOPPED;
        status_.dwControlsAccepted = 0;
        status_.dwWin32ExitCode = exitCode == 0 ? NO_ERROR : ERROR_SERVICE_SPECIFIC_ERROR;
        status_.dwServiceSpecificExitCode = static_cast<DWORD>(exitCode);
        status_.dwCheckPoint = 0;
        status_.dwWaitHint = 0;
        if (handle_) SetServiceStatus(handle_, &status_);
    }

    void push(ControlRequest r) {
        {
            std::lock_guard lock(mu_);
            requests_.push_back(r);
        }
        cv_.notify_all();
    }

    SERVICE_STATUS_HANDLE handle_ = nullptr;

private:
    std::mutex mu_;
    std::condition_variable cv_;
    std::deque<ControlRequest> requests_;
    SERVICE_STATUS status_{};
};

struct ServiceRun {
    std::wstring name;
    const std::function<int(ServiceChannel&)>* main = nullptr;
    ScmChannel channel;
    int exitCode = 0;
};
ServiceRun* gRun = nullptr;

DWORD WINAPI controlHandler(DWORD control, DWORD, LPVOID, LPVOID context) {
    auto* run = static_cast<ServiceRun*>(context);
    switch (control) {
        case SERVICE_CONTROL_STOP: run->channel.push({ControlKind::Stop, control}); return NO_ERROR;
        case SERVICE_CONTROL_SHUTDOWN: run->channel.push({ControlKind::Shutdown, control}); return NO_ERROR;
        case SERVICE_CONTROL_INTERROGATE: run->channel.push({ControlKind::Interrogate, control}); return NO_ERROR;
        default: run->channel.push({ControlKind::Other, control}); return NO_ERROR;
    }
}

void WINAPI serviceMain(DWORD, LPWSTR*) {
    ServiceRun* run = gRun;
    run->channel.handle_ = RegisterServiceCtrlHandlerExW(run->name.c_str(), controlHandler, run);
    if (!run->channel.handle_) {
        run->exitCode = 1;
        return;
    }
    run->exitCode = (*run->main)(run->channel);
    run->channel.finish(run->exitCode);
}

}  // namespace

Result<int> runService(std::string_view serviceName, const std::function<int(ServiceChannel&)>& main) {
    ServiceRun run;
    run.name = win::widen(serviceName);
    run.main = &main;
    gRun = &run;
    SERVICE_TABLE_ENTRYW table[] = {{run.name.data(), serviceMain}, {nullptr, nullptr}};
    // Returns once the service has stopped; fails at once when the service control manager did
    // not start this process.
    BOOL served = StartServiceCtrlDispatcherW(table);
    DWORD err = GetLastError();
    gRun = nullptr;
    if (!served) return Error(win::errorText(err));
    return run.exitCode;
}

}  // namespace lumitrove::platform
