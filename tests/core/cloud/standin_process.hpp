#pragma once
// The stand-in cloud as a child process (POSIX hosts), for the cloud link's integration tests.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "tests/core/cloud/test_support.hpp"

namespace lumitrove::cloud::testing {

// The stand-in cloud, started from the build's bin folder, with its JSON lines collected.
class StandIn {
public:
    using json = nlohmann::json;

    static std::filesystem::path binary() {
        const char* dir = std::getenv("LUMITROVE_BIN_DIR");
        return std::filesystem::path(dir ? dir : "build/bin") / "lumitrove-cloud-standin";
    }

    explicit StandIn(std::vector<std::string> args) : args_(std::move(args)) { start(); }
    ~StandIn() { kill(); }

    void start() {
        int in[2], out[2];
        if (::pipe(in) != 0 || ::pipe(out) != 0) std::abort();
        // Everything the child needs is allocated before fork: other threads may hold the
        // allocator's locks at that moment.
        std::vector<std::string> all{binary().string()};
        all.insert(all.end(), args_.begin(), args_.end());
        if (port_) {
            all.push_back("--port");
            all.push_back(std::to_string(port_));
        }
        std::vector<char*> argv;
        for (auto& a : all) argv.push_back(a.data());
        argv.push_back(nullptr);
        pid_ = ::fork();
        if (pid_ == 0) {
            ::dup2(in[0], 0);
            ::dup2(out[1], 1);
            ::close(in[1]);
            ::close(out[0]);
            ::execv(argv[0], argv.data());
            ::_exit(127);
        }
        ::close(in[0]);
        ::close(out[1]);
        stdin_ = in[1];
        reader_ = std::thread([this, fd = out[0]] { readLines(fd); });
        // The CA line comes first, then the port.
        auto ca = waitFor([](const json& j) { return j["event"] == "ca"; }, 20s);
        auto listening = waitFor([](const json& j) { return j["event"] == "listening"; }, 20s);
        if (!ca || !listening) throw std::runtime_error("stand-in did not start");
        caPath_ = (*ca)["path"].get<std::string>();
        port_ = (*listening)["port"].get<int>();
    }

    void kill() {
        if (pid_ > 0) {
            ::kill(pid_, SIGCONT);
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
            pid_ = -1;
        }
        if (stdin_ >= 0) ::close(stdin_);
        stdin_ = -1;
        if (reader_.joinable()) reader_.join();
    }
    void restart() {
        kill();
        start();
    }

    // A stopped process keeps its TCP connections open but answers nothing: a vanished peer.
    void pause() { ::kill(pid_, SIGSTOP); }
    void resume() { ::kill(pid_, SIGCONT); }

    void send(const std::string& line) {
        std::string l = line + "\n";
        if (::write(stdin_, l.data(), l.size()) < 0) std::abort();
    }

    int port() const { return port_; }
    const std::string& caPath() const { return caPath_; }
    std::string connectorUrl() const { return "wss://localhost:" + std::to_string(port_) + "/connector/"; }
    std::string timeUrl() const { return "wss://127.0.0.1:" + std::to_string(port_) + "/ws"; }

    // The first event matching pred at or after the cursor; the cursor moves past it.
    std::optional<json> waitFor(const std::function<bool(const json&)>& pred, Duration timeout = 10s) {
        std::unique_lock g(mu_);
        auto end = std::chrono::steady_clock::now() + timeout;
        for (;;) {
            for (; cursor_ < events_.size(); ++cursor_) {
                if (pred(events_[cursor_])) return events_[cursor_++];
            }
            if (cv_.wait_until(g, end) == std::cv_status::timeout) {
                for (; cursor_ < events_.size(); ++cursor_)
                    if (pred(events_[cursor_])) return events_[cursor_++];
                return std::nullopt;
            }
        }
    }
    std::optional<json> waitEvent(const std::string& name, Duration timeout = 10s) {
        return waitFor([&](const json& j) { return j["event"] == name; }, timeout);
    }
    std::optional<json> waitMessage(const std::string& type, Duration timeout = 10s) {
        return waitFor([&](const json& j) { return j["event"] == "message" && j.value("t", "") == type; }, timeout);
    }
    size_t count(const std::function<bool(const json&)>& pred) const {
        std::lock_guard g(mu_);
        size_t n = 0;
        for (const auto& e : events_) n += pred(e);
        return n;
    }
    size_t countEvent(const std::string& name) const {
        return count([&](const json& j) { return j["event"] == name; });
    }

private:
    void readLines(int fd) {
        std::string buf;
        char chunk[4096];
        for (;;) {
            ssize_t n = ::read(fd, chunk, sizeof chunk);
            if (n <= 0) break;
            buf.append(chunk, static_cast<size_t>(n));
            size_t nl;
            while ((nl = buf.find('\n')) != std::string::npos) {
                std::string line = buf.substr(0, nl);
                buf.erase(0, nl + 1);
                auto j = json::parse(line, nullptr, false);
                if (j.is_discarded()) continue;
                std::lock_guard g(mu_);
                events_.push_back(std::move(j));
                cv_.notify_all();
            }
        }
        ::close(fd);
    }

    std::vector<std::string> args_;
    pid_t pid_ = -1;
    int stdin_ = -1;
    int port_ = 0;
    std::string caPath_;
    std::thread reader_;
    mutable std::mutex mu_;
    std::condition_variable cv_;
    std::vector<json> events_;
    size_t cursor_ = 0;
};

}  // namespace lumitrove::cloud::testing
