// The parties the tray deals with on a desktop, played by one small program that notes what
// happens to it in files beside itself:
//   (named lumitrove-lor.exe, no arguments)  a connector: notes how it was started and its process
//                                             id, then waits to be ended
//   open TARGET...                            the browser the shell opens pages with: notes them
//   (named explorer.exe) FOLDER               the file manager: notes the folder
//   service                                   the service "LumitroveLOR": notes running, stop-pending
//                                             (a long one, so the tray can be seen reading it) and stopped
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "internal/platform/services.hpp"
#include "internal/platform/system.hpp"

namespace {

using namespace lumitrove;

void note(const char* file, const std::string& line) {
    std::ofstream out(platform::executablePath().parent_path() / file, std::ios::app | std::ios::binary);
    out << line << "\n";
}

int serveService() {
    auto served = platform::runService("LumitroveLOR", [](platform::ServiceChannel& channel) {
        channel.report(platform::ServiceState::Running);
        note("service-events.txt", "running");
        for (;;) {
            auto request = channel.next();
            if (request.kind != platform::ControlKind::Stop && request.kind != platform::ControlKind::Shutdown) continue;
            channel.report(platform::ServiceState::StopPending);
            note("service-events.txt", "stop-pending");
            std::this_thread::sleep_for(std::chrono::seconds(10));
            note("service-events.txt", "stopped");
            return 0;
        }
    });
    return served.ok() ? *served : 2;
}

}  // namespace

int main(int argc, char** argv) {
    // Found before the system's own explorer.exe: a program's folder comes first in the search.
    if (platform::executablePath().filename() == "explorer.exe") {
        for (int i = 1; i < argc; ++i) note("shell-opens.txt", argv[i]);
        return 0;
    }
    const std::string mode = argc > 1 ? argv[1] : "";
    if (mode == "open") {
        for (int i = 2; i < argc; ++i) note("shell-opens.txt", argv[i]);
        return 0;
    }
    if (mode == "service") return serveService();
    std::error_code ec;
    note("connector-details.txt", "cwd=" + std::filesystem::current_path(ec).string() + " args=" + std::to_string(argc - 1) +
                                      " console=" + (platform::isConsoleAvailable() ? "1" : "0"));
    note("connector-starts.txt", std::to_string(platform::processId()));
    std::this_thread::sleep_for(std::chrono::minutes(5));
    return 0;
}
