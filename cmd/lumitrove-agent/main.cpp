// lumitrove-agent: the service that prepares the machine once and keeps the connector up to date.
#include <string>
#include <vector>

#include "cmd/lumitrove-agent/agent.hpp"
#include "internal/core/runtime/log.hpp"
#include "internal/platform/file_ops.hpp"
#include "internal/platform/program_args.hpp"
#include "internal/platform/system.hpp"
#include "internal/platform/utf8_path.hpp"

int main(int argc, char** argv) {
    using namespace lumitrove;
    namespace fs = std::filesystem;

    fs::path productDir = platform::programDataDir() / u8"Lumitrove";
    fs::path dataDir = productDir / u8"LOR";
    fs::path logDir = dataDir / u8"logs";
    std::error_code ec;
    // What this service (SYSTEM) downloads and installs follows config.json in the data folder, so
    // only administrators may change that folder; the user's programs still add their own logs.
    // The product's folder comes first: users may add folders under ProgramData and own them, and
    // whoever can change it can swap everything below, the patcher's backups included.
    auto dataDirError = platform::ensureAdminOnlyDir(productDir);
    if (!dataDirError) dataDirError = platform::ensureAdminOnlyDir(dataDir);
    if (!dataDirError) dataDirError = platform::checkTrustedFolders(productDir, dataDir);
    // A rollback folder someone else made before the service first ran would stop every update:
    // take it over, then close it to all but the service and the patcher.
    fs::path rollbackDir = productDir / u8"rollback";
    if (!dataDirError) {
        auto info = platform::fileInfo(rollbackDir);
        if (info && info->exists && (!info->ownedByUs || info->othersMayWrite)) {
            dataDirError = platform::ensureAdminOnlyDir(rollbackDir);
        }
        if (!dataDirError) dataDirError = platform::ensurePrivateDir(rollbackDir);
    }
    if (platform::ensureSharedLogDir(logDir)) platform::createDirectories(logDir, 0755);
    PlainLogger log(2);
    if (auto fd = platform::openAppend(logDir / u8"service-install.log", 0644)) log.setFd(*fd);
    auto print = [&](std::string_view line) { log.print(line); };
    if (dataDirError) print("Cannot restrict the data folder to administrators: " + dataDirError->message());

    const std::vector<std::string> args = platform::programArgs(argc, argv);
    print("Lumitrove LOR Service starting, exe: " + (args.empty() ? std::string() : args[0]));
    auto cwd = fs::current_path(ec);
    print("Working directory: " + (ec ? std::string("unknown") : platform::pathToUtf8(cwd)));
    print("Program Files: " + platform::getEnv("ProgramFiles").value_or(""));

    if (args.size() > 1) {
        const std::string& verb = args[1];
        if (verb == "install") {
            print("Failed to install service: not implemented");
            return 1;
        }
        if (verb == "remove") {
            print("Failed to remove service: not implemented");
            return 1;
        }
    }

    print("Lumitrove LOR Service starting...");
    winservice::Service service(winservice::defaultServiceEnv(print));
    if (auto err = service.loadConfig()) {
        print("Failed to run service: " + err->wrap("failed to load config").message());
        return 1;
    }
    auto agentEnv = agent::defaultAgentEnv(print);
    if (dataDirError) agentEnv.dataFolderProblem = dataDirError->message();
    agent::AgentHost host(service, std::move(agentEnv));
    auto code = platform::runService(agent::kServiceName, [&](platform::ServiceChannel& ch) { return host.execute(ch); });
    if (!code) {
        print("Failed to run service: " + code.error().message());
        return 1;
    }
    return *code;
}
