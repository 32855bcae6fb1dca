// lumitrove-launch: starts the connector in the background, without a console.
#include <cstdio>
#include <string>
#include <vector>

#include "cmd/lumitrove-launch/launcher.hpp"
#include "internal/core/runtime/log.hpp"
#include "internal/platform/process.hpp"
#include "internal/platform/program_args.hpp"
#include "internal/platform/std_io.hpp"
#include "internal/platform/system.hpp"

int main(int argc, char** argv) {
    using namespace lumitrove;
    namespace fs = std::filesystem;
    auto exe = platform::executablePath();
    if (exe.empty()) {
        std::fprintf(stderr, "failed to find the launcher's own path\n");
        return 1;
    }
    fs::path lorDir = platform::programDataDir() / u8"Lumitrove" / u8"LOR";
    fs::path logDir = lorDir / u8"logs";
    std::error_code ec;
    fs::create_directories(logDir, ec);
    PlainLogger log(2);
    auto opened = platform::openAppend(logDir / u8"launcher.log");
    int fd = opened ? *opened : -1;
    if (fd >= 0) log.setFd(fd);

    launcher::LaunchEnv env;
    env.launcherDir = exe.parent_path();
    env.connectorLogDir = logDir;
    env.defaultProgram = platform::programFileName("lumitrove-lor");
    env.log = [&](std::string_view line) { log.print(line); };
    env.start = [](const fs::path& program, const fs::path& workDir) {
        return platform::startDetached(program, {}, workDir);
    };
    std::vector<std::string> args = platform::programArgs(argc, argv);
    if (!args.empty()) args.erase(args.begin());
    int status = launcher::launch(args, env);
    platform::closeFile(fd);
    return status;
}
