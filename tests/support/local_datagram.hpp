#pragma once
// Test support: one datagram to a Unix socket path, as the FPP plug-in sends its events.
#include <filesystem>
#include <string>

namespace lumitrove::testing {

// False where the host has no Unix datagram sockets (Windows).
bool hostHasLocalDatagrams();
// Sends data to the socket at path; the error's text, or empty on success.
std::string sendLocalDatagram(const std::filesystem::path& path, const std::string& data);

}  // namespace lumitrove::testing
