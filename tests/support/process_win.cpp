#include <windows.h>


#include <stdlib.h>
#include <time.h>

#include "tests/support/env.hpp"
#include "tests/support/process.hpp"

namespace lumitrove::testing {
namespace {

std::wstring widen(const std::string& s) {
    if (s.empty()) return {};
    int n = MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), nullptr, 0);
    std::wstring w(static_cast<size_t>(n), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), w.data(), n);
    return w;
}

// One argument as CommandLineToArgvW reads it back.
void appendQuoted(std::wstring& cmd, const std::wstring& arg) {
    if (!cmd.empty()) cmd += L' ';
    if (!arg.empty() && arg.find_first_of(L" \t\"") == std::wstring::npos) {
        cmd += arg;
        return;
    }
    cmd += L'"';
    size_t backslashes = 0;
    for (wchar_t c : arg) {
        if (c == L'\\') {
            ++backslashes;
            continue;
        }
        cmd.append(c == L'"' ? backslashes * 2 + 1 : backslashes, L'\\');
        backslashes = 0;
        cmd += c;
    }
    cmd.append(backslashes * 2, L'\\');
    cmd += L'"';
}

}  // namespace

struct Process::Impl {
    PROCESS_INFORMATION pi{};
    HANDLE stdinWrite = nullptr;
    bool started = false;
    bool exited = false;
    int status = -1;
};

Process::Process(const std::filesystem::path& program, std::vector<std::string> args,
                 std::map<std::string, std::string> env, const std::filesystem::path& cwd, const ProcessIO& io)
    : impl_(std::make_unique<Impl>()) {
    std::wstring cmd;
    appendQuoted(cmd, program.wstring());
    for (const auto& a : args) appendQuoted(cmd, widen(a));
    // The environment block: sorted NAME=value strings, each ending in a NUL, then one more NUL.
    std::wstring block;
    for (const auto& [k, v] : env) block += widen(k + "=" + v) + L'\0';
    block += L'\0';

    SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
    STARTUPINFOW si{};
    si.cb = sizeof si;
    HANDLE out = INVALID_HANDLE_VALUE, stdinRead = nullptr;
    if (!io.stdoutFile.empty()) {
        out = CreateFileW(io.stdoutFile.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit,
                          CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    }
    if (io.pipeStdin && CreatePipe(&stdinRead, &impl_->stdinWrite, &inherit, 0)) {
        SetHandleInformation(impl_->stdinWrite, HANDLE_FLAG_INHERIT, 0);
    }
    if (out != INVALID_HANDLE_VALUE || stdinRead) {
        si.dwFlags = STARTF_USESTDHANDLES;
        si.hStdInput = stdinRead ? stdinRead : GetStdHandle(STD_INPUT_HANDLE);
        si.hStdOutput = out != INVALID_HANDLE_VALUE ? out : GetStdHandle(STD_OUTPUT_HANDLE);
        si.hStdError = out != INVALID_HANDLE_VALUE ? out : GetStdHandle(STD_ERROR_HANDLE);
    }
    std::wstring dir = cwd.empty() ? std::wstring() : cwd.wstring();
    impl_->started = CreateProcessW(nullptr, cmd.data(), nullptr, nullptr, TRUE, CREATE_UNICODE_ENVIRONMENT,
                                    block.data(), dir.empty() ? nullptr : dir.c_str(), &si, &impl_->pi) != 0;
    if (out != INVALID_HANDLE_VALUE) CloseHandle(out);
    if (stdinRead) CloseHandle(stdinRead);
}

void Process::writeLine(const std::string& line) {
    std::string s = line + "\n";
    DWORD written = 0;
    if (impl_->stdinWrite) WriteFile(impl_->stdinWrite, s.data(), static_cast<DWORD>(s.size()), &written, nullptr);
}

Process::~Process() {
    if (impl_->stdinWrite) CloseHandle(impl_->stdinWrite);
    if (impl_->started && !impl_->exited) {
        TerminateProcess(impl_->pi.hProcess, 1);
        wait();
    }
    if (impl_->started) {
        CloseHandle(impl_->pi.hProcess);
        CloseHandle(impl_->pi.hThread);
    }
}

int Process::pid() const { return impl_->started ? static_cast<int>(impl_->pi.dwProcessId) : -1; }
bool Process::running() const { return impl_->started && !impl_->exited; }
void Process::signal(int sig) {
    if (impl_->started) TerminateProcess(impl_->pi.hProcess, 128 + static_cast<UINT>(sig));
}

int Process::wait(std::chrono::milliseconds timeout) {
    if (impl_->exited || !impl_->started) return impl_->status;
    if (WaitForSingleObject(impl_->pi.hProcess, static_cast<DWORD>(timeout.count())) != WAIT_OBJECT_0) {
        TerminateProcess(impl_->pi.hProcess, 1);
        WaitForSingleObject(impl_->pi.hProcess, INFINITE);
        impl_->exited = true;
        impl_->status = -1;
        return -1;
    }
    DWORD code = 0;
    GetExitCodeProcess(impl_->pi.hProcess, &code);
    impl_->exited = true;
    impl_->status = static_cast<int>(code);
    return impl_->status;
}

// Through the wide C runtime call: it updates the runtime's copy (getenv) and the process's own
// environment (GetEnvironmentVariableW, child processes), and keeps non-ASCII values intact.
void setEnv(const std::string& name, const std::string& value) { ::_wputenv_s(widen(name).c_str(), widen(value).c_str()); }
void unsetEnv(const std::string& name) { ::_wputenv_s(widen(name).c_str(), L""); }

void useUtcLocalTime() {
    // The C runtime reads TZ as a name followed by the hours west of UTC.
    setEnv("TZ", "UTC0");
    ::_tzset();
}

}  // namespace lumitrove::testing
