// Asks every process of the named program to end the way the tray does: politely (its windows are
// asked to close), or at once with --force. Prints what happened and exits with the same status.
//   end_by_name <program.exe> [--force]
#include <cstdio>
#include <string>

#include "internal/platform/process.hpp"

int main(int argc, char** argv) {
    if (argc < 2) return 2;
    const bool force = argc > 2 && std::string(argv[2]) == "--force";
    auto r = lumitrove::platform::endProcessesByName(argv[1], force);
    std::fputs(r.output.c_str(), stdout);
    return r.exitStatus;
}
