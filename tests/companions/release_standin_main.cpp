// The release endpoint on loopback for the service test under Wine: offers one version whose
// download is a given file, announced with that file's SHA-256.
//   lt_release_standin <port> <CA folder> <version> <file> [<flag file>]
// With a flag file, the download is the file with its first byte changed (the announced digest
// stays the true file's) until the flag file appears. Prints "ready" once it listens, then serves
// until it is ended.
#include <chrono>
#include <filesystem>
#include <iostream>
#include <string>
#include <thread>

#include "tests/companions/release_server.hpp"
#include "tests/companions/test_util.hpp"

int main(int argc, char** argv) {
    using namespace lumitrove::testutil;
    if (argc < 5) {
        std::cerr << "usage: lt_release_standin <port> <CA folder> <version> <file> [<flag file>]\n";
        return 2;
    }
    const std::string body = readFile(argv[4]);
    const std::filesystem::path flag = argc > 5 ? std::filesystem::path(argv[5]) : std::filesystem::path();
    std::string corrupted = body;
    if (!corrupted.empty()) corrupted[0] = static_cast<char>(corrupted[0] ^ 0x5a);
    const std::string download = "/connectorapi/release/download/windows/amd64/exe";
    ReleaseServer server(true, argv[2], "127.0.0.1", std::stoi(argv[1]));
    server.set("/connectorapi/release/version",
               {200, R"({"version": ")" + std::string(argv[3]) + R"(", "sha256": ")" + sha256Hex(body) + R"("})"});
    server.set(download, {200, flag.empty() ? body : corrupted});
    std::cout << "ready " << server.baseUrl() << std::endl;
    while (!flag.empty() && !std::filesystem::exists(flag)) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    server.set(download, {200, body});
    for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
}
