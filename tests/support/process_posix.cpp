#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <thread>

#include <stdlib.h>
#include <time.h>

#include "tests/support/env.hpp"
#include "tests/support/process.hpp"

namespace lumitrove::testing {

struct Process::Impl {
    pid_t pid = -1;
    int stdinFd = -1;
    bool exited = false;
    int status = -1;
};

Process::Process(const std::filesystem::path& program, std::vector<std::string> args,
                 std::map<std::string, std::string> env, const std::filesystem::path& cwd, const ProcessIO& io)
    : impl_(std::make_unique<Impl>()) {
    std::vector<std::string> argvS{program.string()};
    argvS.insert(argvS.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& a : argvS) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<std::string> envS;
    for (auto& [k, v] : env) envS.push_back(k + "=" + v);
    std::vector<char*> envp;
    for (auto& e : envS) envp.push_back(e.data());
    envp.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    if (!cwd.empty()) posix_spawn_file_actions_addchdir_np(&fa, cwd.c_str());
    int pipeFds[2] = {-1, -1};
    if (io.pipeStdin && ::pipe(pipeFds) == 0) {
        posix_spawn_file_actions_adddup2(&fa, pipeFds[0], 0);
        posix_spawn_file_actions_addclose(&fa, pipeFds[1]);
    }
    if (!io.stdoutFile.empty()) {
        posix_spawn_file_actions_addopen(&fa, 1, io.stdoutFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        posix_spawn_file_actions_adddup2(&fa, 1, 2);
    }
    if (::posix_spawn(&impl_->pid, program.c_str(), &fa, nullptr, argv.data(), envp.data()) != 0) impl_->pid = -1;
    posix_spawn_file_actions_destroy(&fa);
    if (pipeFds[0] >= 0) {
        ::close(pipeFds[0]);
        impl_->stdinFd = pipeFds[1];
    }
}

void Process::writeLine(const std::string& line) {
    std::string s = line + "\n";
    if (impl_->stdinFd >= 0) (void)!::write(impl_->stdinFd, s.data(), s.size());
}

Process::~Process() {
    if (impl_->stdinFd >= 0) ::close(impl_->stdinFd);
    if (impl_->pid > 0 && !impl_->exited) {
        ::kill(impl_->pid, SIGKILL);
        wait();
    }
}

int Process::pid() const { return impl_->pid; }
bool Process::running() const { return impl_->pid > 0 && !impl_->exited; }
void Process::signal(int sig) { ::kill(impl_->pid, sig); }

int Process::wait(std::chrono::milliseconds timeout) {
    if (impl_->exited || impl_->pid <= 0) return impl_->status;
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (true) {
        int st = 0;
        pid_t r = ::waitpid(impl_->pid, &st, WNOHANG);
        if (r == impl_->pid) {
            impl_->exited = true;
            impl_->status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
            return impl_->status;
        }
        if (std::chrono::steady_clock::now() > deadline) {
            ::kill(impl_->pid, SIGKILL);
            ::waitpid(impl_->pid, &st, 0);
            impl_->exited = true;
            impl_->status = -1;
            return -1;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

void setEnv(const std::string& name, const std::string& value) { ::setenv(name.c_str(), value.c_str(), 1); }
void unsetEnv(const std::string& name) { ::unsetenv(name.c_str()); }

void useUtcLocalTime() {
    setEnv("TZ", "UTC");
    ::tzset();
}

}  // namespace lumitrove::testing
