#include <windows.h>
#include <tlhelp32.h>

#include <algorithm>
#include <cwctype>
#include <thread>
#include <vector>

#include "internal/platform/process.hpp"
#include "internal/platform/win_text.hpp"

namespace lumitrove::platform {

namespace fs = std::filesystem;

std::string programFileName(std::string_view baseName) { return std::string(baseName) + ".exe"; }

namespace {

std::wstring commandLine(const std::wstring& program, const std::vector<std::string>& args) {
    std::wstring line = win::quoteArg(program);
    for (const auto& a : args) line += L" " + win::quoteArg(win::widen(a));
    return line;
}

// The null device, inheritable, for the standard streams of a started program.
win::Handle nullDevice(DWORD access) {
    SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
    return win::Handle(CreateFileW(L"NUL", access, FILE_SHARE_READ | FILE_SHARE_WRITE, &sa, OPEN_EXISTING, 0, nullptr));
}

// A hidden window and the given standard streams (inheritable handles) for a new process.
STARTUPINFOW hiddenStartup(HANDLE in, HANDLE out) {
    STARTUPINFOW si{};
    si.cb = sizeof si;
    si.dwFlags = STARTF_USESHOWWINDOW | STARTF_USESTDHANDLES;
    si.wShowWindow = SW_HIDE;
    si.hStdInput = in;
    si.hStdOutput = out;
    si.hStdError = out;
    return si;
}

// Start-up data that lets a new process inherit the given handles and no others. The connector's
// sockets (the page's listener, the Art-Net port) are inheritable, and a program started with every
// inheritable handle, such as the connector's own successor after an update, would keep them open:
// its own bind of those ports would then fail for as long as it runs.
class InheritOnly {
public:
    InheritOnly(const STARTUPINFOW& si, std::vector<HANDLE> handles) : handles_(std::move(handles)) {
        std::sort(handles_.begin(), handles_.end());
        handles_.erase(std::unique(handles_.begin(), handles_.end()), handles_.end());
        six_.StartupInfo = si;
        six_.StartupInfo.cb = sizeof six_;
        SIZE_T size = 0;
        InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
        list_.resize(size);
        auto* list = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(list_.data());
        if (!InitializeProcThreadAttributeList(list, 1, 0, &size)) {
            error_ = GetLastError();
            return;
        }
        six_.lpAttributeList = list;
        if (!UpdateProcThreadAttribute(list, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, handles_.data(),
                                       handles_.size() * sizeof(HANDLE), nullptr, nullptr)) {
            error_ = GetLastError();
        }
    }
    ~InheritOnly() {
        if (six_.lpAttributeList) DeleteProcThreadAttributeList(six_.lpAttributeList);
    }
    InheritOnly(const InheritOnly&) = delete;
    InheritOnly& operator=(const InheritOnly&) = delete;

    DWORD error() const { return error_; }
    STARTUPINFOW* startup() { return &six_.StartupInfo; }
    static constexpr DWORD kFlag = EXTENDED_STARTUPINFO_PRESENT;

private:
    std::vector<HANDLE> handles_;
    std::vector<unsigned char> list_;
    STARTUPINFOEXW six_{};
    DWORD error_ = 0;
};

bool sameNameNoCase(const wchar_t* a, const std::wstring& b) {
    size_t i = 0;
    for (; a[i] && i < b.size(); ++i)
        if (std::towlower(a[i]) != std::towlower(b[i])) return false;
    return a[i] == 0 && i == b.size();
}

}  // namespace

Result<int> startDetached(const fs::path& program, const std::vector<std::string>& args, const fs::path& workDir) {
    auto in = nullDevice(GENERIC_READ), out = nullDevice(GENERIC_WRITE);
    InheritOnly startup(hiddenStartup(in.get(), out.get()), {in.get(), out.get()});
    if (startup.error()) return win::error(startup.error(), "fork/exec", program.string());
    std::wstring line = commandLine(program.wstring(), args);
    std::wstring dir = workDir.wstring();
    PROCESS_INFORMATION pi{};
    // No console window, and a process group of its own, so a Ctrl+C in the starter's console
    // does not reach it.
    constexpr DWORD kFlags =
        CREATE_NO_WINDOW | CREATE_NEW_PROCESS_GROUP | CREATE_UNICODE_ENVIRONMENT | InheritOnly::kFlag;
    if (!CreateProcessW(program.c_str(), line.data(), nullptr, nullptr, TRUE, kFlags, nullptr,
                        dir.empty() ? nullptr : dir.c_str(), startup.startup(), &pi)) {
        return win::lastError("fork/exec", program.string());
    }
    CloseHandle(pi.hThread);
    CloseHandle(pi.hProcess);
    return static_cast<int>(pi.dwProcessId);
}

Result<CommandResult> runCommand(const std::string& program, const std::vector<std::string>& args,
                                 std::optional<std::chrono::milliseconds> limit) {
    SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
    HANDLE readRaw = nullptr, writeRaw = nullptr;
    if (!CreatePipe(&readRaw, &writeRaw, &sa, 0)) return win::lastError("pipe");
    win::Handle readEnd(readRaw), writeEnd(writeRaw);
    SetHandleInformation(readEnd.get(), HANDLE_FLAG_INHERIT, 0);
    auto in = nullDevice(GENERIC_READ);
    InheritOnly startup(hiddenStartup(in.get(), writeEnd.get()), {in.get(), writeEnd.get()});
    if (startup.error()) return win::error(startup.error(), "exec", program);
    // With a limit, the program runs in a job, so that ending it ends what it started too (which
    // would otherwise hold our pipe open); it starts suspended until it is in the job.
    win::Handle job;
    if (limit) {
        job = win::Handle(CreateJobObjectW(nullptr, nullptr));
        if (!job) return win::lastError("CreateJobObject");
    }
    // Without an application name CreateProcessW looks the program up as a shell would (its own
    // folder, the system folders, PATH) and adds ".exe".
    std::wstring line = commandLine(win::widen(program), args);
    PROCESS_INFORMATION pi{};
    const DWORD flags =
        CREATE_NO_WINDOW | CREATE_UNICODE_ENVIRONMENT | InheritOnly::kFlag | (limit ? CREATE_SUSPENDED : 0);
    if (!CreateProcessW(nullptr, line.data(), nullptr, nullptr, TRUE, flags, nullptr, nullptr, startup.startup(), &pi)) {
        DWORD err = GetLastError();
        if (err == ERROR_FILE_NOT_FOUND || err == ERROR_PATH_NOT_FOUND)
            return Error("exec: \"" + program + "\": executable file not found in %PATH%");
        return win::error(err, "exec", program);
    }
    win::Handle process(pi.hProcess), thread(pi.hThread);
    bool inJob = job && AssignProcessToJobObject(job.get(), process.get());
    if (limit) ResumeThread(thread.get());
    thread.reset();
    writeEnd.reset();  // the child holds the only write end now, so the read ends with it
    CommandResult r;
    auto readAll = [&] {
        char buf[4096];
        DWORD n = 0;
        while (ReadFile(readEnd.get(), buf, sizeof buf, &n, nullptr) && n > 0) r.output.append(buf, n);
    };
    if (!limit) {
        readAll();
        WaitForSingleObject(process.get(), INFINITE);
    } else {
        std::thread reader(readAll);
        auto ms = std::clamp<int64_t>(limit->count(), 0, INFINITE - 1);
        if (WaitForSingleObject(process.get(), static_cast<DWORD>(ms)) == WAIT_TIMEOUT) {
            r.timedOut = true;
            if (!inJob) TerminateProcess(process.get(), 1);
        }
        // Ends the program when late, and what it left running either way.
        if (inJob) TerminateJobObject(job.get(), 1);
        WaitForSingleObject(process.get(), INFINITE);
        reader.join();
    }
    DWORD code = 0;
    r.exitStatus = !r.timedOut && GetExitCodeProcess(process.get(), &code) ? static_cast<int>(code) : -1;
    return r;
}

namespace {

// Asks a process to end the way taskkill does without /F: its top-level windows get WM_CLOSE.
// A process without windows (a console program) cannot be asked, only ended.
bool askToClose(DWORD pid) {
    struct Search {
        DWORD pid;
        bool posted = false;
    } search{pid};
    EnumWindows(
        [](HWND w, LPARAM p) -> BOOL {
            auto* s = reinterpret_cast<Search*>(p);
            DWORD owner = 0;
            GetWindowThreadProcessId(w, &owner);
            if (owner == s->pid && PostMessageW(w, WM_CLOSE, 0, 0)) s->posted = true;
            return TRUE;
        },
        reinterpret_cast<LPARAM>(&search));
    return search.posted;
}

}  // namespace

CommandResult endProcessesByName(const std::string& programName, bool force, std::optional<uint32_t> session) {
    win::Handle snap(CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0));
    if (!snap) return {1, "ERROR: " + win::errorText(GetLastError()) + "\n"};
    const std::wstring wanted = win::widen(programName);
    const DWORD self = GetCurrentProcessId();
    std::string output;
    bool found = false, failed = false;
    PROCESSENTRY32W e{};
    e.dwSize = sizeof e;
    for (BOOL more = Process32FirstW(snap.get(), &e); more; more = Process32NextW(snap.get(), &e)) {
        if (e.th32ProcessID == self || !sameNameNoCase(e.szExeFile, wanted)) continue;
        DWORD its = 0;
        if (session && (!ProcessIdToSessionId(e.th32ProcessID, &its) || its != *session)) continue;
        found = true;
        const std::string pid = std::to_string(e.th32ProcessID);
        if (!force) {
            if (askToClose(e.th32ProcessID)) {
                output += "SUCCESS: Sent termination signal to the process \"" + programName + "\" with PID " + pid + ".\n";
            } else {
                failed = true;
                output += "ERROR: The process \"" + programName + "\" with PID " + pid +
                          " could not be terminated.\nReason: This process can only be terminated forcefully "
                          "(with /F option).\n";
            }
            continue;
        }
        win::Handle p(OpenProcess(PROCESS_TERMINATE, FALSE, e.th32ProcessID));
        if (p && TerminateProcess(p.get(), 1)) {
            output += "SUCCESS: The process \"" + programName + "\" with PID " + pid + " has been terminated.\n";
        } else {
            failed = true;
            output += "ERROR: The process \"" + programName + "\" with PID " + pid +
                      " could not be terminated.\nReason: " + win::errorText(GetLastError()) + "\n";
        }
    }
    if (!found) return {128, "ERROR: The process \"" + programName + "\" not found.\n"};
    return {failed ? 1 : 0, output};
}

}  // namespace lumitrove::platform
