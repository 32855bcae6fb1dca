// lumitrove-launch: starts the connector in the background, without a console.
#include <fcntl.h>
#include <sys/stat.h>

#include <cstdio>
#include <string>
#include <vector>

#include "cmd/lumitrove-launch/launcher.hpp"
#include "internal/core/runtime/log.hpp"
#include "internal/platform/process.hpp"
#include "internal/platform/system.hpp"

int main(int argc, char** argv) {
    using namespace lumitrove;
    namespace fs = std::filesystem;
    auto exe = platform::executablePath();
    if (exe.empty()) {
        std::fprintf(stderr, "failed to find the launcher's own path\n");
        return 1;
    }
    fs::path lorDir = platform::programDataDir() / "Lumitrove" / "LOR";
    fs::path logDir = lorDir / "logs";
    std::error_code ec;
    fs::create_directories(logDir, ec);
    PlainLogger log(2);
    int fd = ::open((logDir / "launcher.log").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd >= 0) log.setFd(fd);

    launcher::LaunchEnv env;
    env.launcherDir = exe.parent_path();
    env.connectorLogDir = logDir;
    env.defaultProgram = platform::programFileName("lumitrove-lor");
    env.log = [&](std::string_view line) { log.print(line); };
    env.start = [](const fs::path& program, const fs::path& workDir) {
        return platform::startDetached(program, {}, workDir);
    };
    std::vector<std::string> args(argv + 1, argv + argc);
    int status = launcher::launch(args, env);
    if (fd >= 0) ::close(fd);
    return status;
}
