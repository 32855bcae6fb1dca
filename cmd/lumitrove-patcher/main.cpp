// lumitrove-patcher: applies one downloaded update from the manifest the service wrote.
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "cmd/lumitrove-patcher/patcher.hpp"
#include "internal/core/runtime/log.hpp"
#include "internal/platform/system.hpp"

int main(int argc, char** argv) {
    using namespace lumitrove;
    std::vector<std::string> args(argv + 1, argv + argc);
    std::string program = argc > 0 ? std::filesystem::path(argv[0]).filename().string() : "lumitrove-patcher";
    auto parsed = patcher::parseArgs(args);
    if (parsed.action == patcher::Args::Action::Help) {
        std::fputs(patcher::usageText(program).c_str(), stderr);
        return 0;
    }
    if (parsed.action == patcher::Args::Action::BadUsage) {
        std::fprintf(stderr, "%s\n%s", parsed.error.c_str(), patcher::usageText(program).c_str());
        return 2;
    }
    PlainLogger out(2);
    patcher::Env env;
    env.rollbackRoot = platform::programDataDir() / "Lumitrove" / "rollback";
    env.print = [&](std::string_view line) { out.print(line); };
    env.sleep = [](std::chrono::seconds d) { std::this_thread::sleep_for(d); };
    return patcher::applyUpdate(parsed.manifestPath, env);
}
