#pragma once
// The program's command line as UTF-8 text.
#include <string>
#include <vector>

namespace lumitrove::platform {

// argv[0] first. Windows hands main() its arguments in the ANSI code page, so there they are read
// again from the wide command line.
std::vector<std::string> programArgs(int argc, char** argv);

}  // namespace lumitrove::platform
