#pragma once
// The Windows name of a host path, as a program under Wine sees it: Wine maps drive Z: to the
// host's root. Plain text, so both the native tests and the Windows programs under Wine use it.
#include <string>

namespace lumitrove::testing {

// `hostPath` is an absolute POSIX path.
inline std::string zDrivePath(std::string hostPath) {
    for (char& c : hostPath)
        if (c == '/') c = '\\';
    return "Z:" + hostPath;
}

}  // namespace lumitrove::testing
