// lumitrove-patcher: applies one downloaded update from the manifest the service wrote.
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "cmd/lumitrove-patcher/patcher.hpp"
#include "internal/core/runtime/log.hpp"
#include "internal/platform/program_args.hpp"
#include "internal/platform/system.hpp"
#include "internal/platform/utf8_path.hpp"

int main(int argc, char** argv) {
    using namespace lumitrove;
    std::vector<std::string> args = platform::programArgs(argc, argv);
    std::string program =
        args.empty() ? "lumitrove-patcher" : platform::pathToUtf8(platform::pathFromUtf8(args.front()).filename());
    if (!args.empty()) args.erase(args.begin());
    auto parsed = patcher::parseArgs(args);
    if (parsed.action == patcher::Args::Action::Help) {
        std::fputs(patcher::usageText(program).c_str(), stderr);
        return 0;
    }
    if (parsed.action == patcher::Args::Action::BadUsage) {
        std::fprintf(stderr, "%s\n%s", parsed.error.c_str(), patcher::usageText(program).c_str());
        return 2;
    }
    PlainLogger out(2), logFile(-1);
    patcher::Env env;
    env.dataRoot = platform::programDataDir() / u8"Lumitrove";
    env.rollbackRoot = env.dataRoot / u8"rollback";
    // The service starts this program with no console anyone sees: every line also goes to the log
    // folder the service keeps (when it has made it), so a failed update says why.
    if (auto fd = platform::openAppend(env.dataRoot / u8"LOR" / u8"logs" / u8"patcher.log", 0644)) logFile.setFd(*fd);
    env.print = [&](std::string_view line) {
        out.print(line);
        if (logFile.fd() >= 0) logFile.print(line);
    };
    // Test hooks: a shorter pause, and a step at which the applier stops dead (to be killed there).
    auto wait = platform::getEnv("LUMITROVE_PATCHER_WAIT");
    auto stopAt = platform::getEnv("LUMITROVE_PATCHER_STOP_AT").value_or("");
    env.sleep = [wait](std::chrono::seconds d) {
        if (wait) d = std::chrono::seconds(std::atoi(wait->c_str()));
        std::this_thread::sleep_for(d);
    };
    env.pause = [](std::chrono::milliseconds d) { std::this_thread::sleep_for(d); };
    env.checkpoint = [&](std::string_view step) -> Status {
        if (stopAt.empty() || step != stopAt) return ok();
        out.print("Stopped at " + std::string(step));
        for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
    };
    return patcher::applyUpdate(platform::pathFromUtf8(parsed.manifestPath), env);
}
