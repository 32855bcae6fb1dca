#include "cmd/lumitrove-launch/launcher.hpp"

#include "internal/platform/utf8_path.hpp"

namespace lumitrove::launcher {

namespace fs = std::filesystem;

fs::path targetPath(const fs::path& launcherDir, const std::string& name) {
    // Without its root (a drive such as C: included), an absolute name cannot replace the folder
    // it is joined to.
    auto start = name.find_first_not_of("/\\");
    if (start == std::string::npos) return launcherDir;
    fs::path relative = platform::pathFromUtf8(name.substr(start)).relative_path();
    if (relative.empty()) return launcherDir;
    return (launcherDir / relative).lexically_normal();
}

int launch(const std::vector<std::string>& args, const LaunchEnv& env) {
    env.log("Lumitrove LOR Launcher starting from: " + platform::pathToUtf8(env.launcherDir));
    std::string program = args.empty() ? env.defaultProgram : args[0];
    fs::path target = targetPath(env.launcherDir, program);

    std::error_code ec;
    auto st = fs::status(target, ec);
    if (st.type() == fs::file_type::not_found) {
        env.log("Target executable not found: " + platform::pathToUtf8(target));
        return 1;
    }

    fs::create_directories(env.connectorLogDir, ec);

    auto pid = env.start(target, env.launcherDir);
    if (!pid) {
        env.log("Failed to start " + program + ": " + pid.error().message());
        return 1;
    }
    env.log("Successfully launched " + program + " (PID: " + std::to_string(*pid) + ")");
    return 0;
}

}  // namespace lumitrove::launcher
