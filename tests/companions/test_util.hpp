#pragma once
// Small helpers shared by the companion programs' tests: scratch folders, files, child processes.
#include <filesystem>
#include <map>
#include <string>
#include <vector>

namespace lumitrove::testutil {

// A fresh folder under the temporary directory, removed with everything in it at destruction.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::filesystem::path& path() const { return path_; }
    std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

private:
    std::filesystem::path path_;
};

void writeFile(const std::filesystem::path& p, const std::string& content);
std::string readFile(const std::filesystem::path& p);

// SHA-256 in lower-case hexadecimal.
std::string sha256Hex(const std::string& data);

// What the host adds to a program's name: ".exe" on Windows.
extern const char* const kProgramSuffix;
// Whether the host is a POSIX one: std::filesystem::permissions can make a file writable by others
// (Windows keeps ACLs, which that call does not set), anyone may plant a symbolic link, and a
// "#!/bin/sh" file runs as a program.
extern const bool kPosixHost;
// The signal that ends a child at once, as a crash would (SIGKILL; on Windows every signal does).
extern const int kKillSignal;

// A built program in LUMITROVE_BIN_DIR ("lumitrove-agent" names lumitrove-agent.exe on Windows).
std::filesystem::path binPath(const std::string& name);

struct RunResult {
    int status = -1;     // exit status, or -1 when the child did not exit normally
    std::string output;  // standard output and standard error together
};
// Sets or removes one variable of this process's environment (programs it starts inherit it).
void setEnv(const std::string& name, const std::string& value);
void unsetEnv(const std::string& name);

// This process's environment with the entries ("NAME=value") put in place of their namesakes.
std::map<std::string, std::string> environmentWith(const std::vector<std::string>& entries);

// Lets everyone change dir and what is created below it, as a user may leave a folder under
// ProgramData before the service first runs (POSIX: mode 0777; Windows: an inherited entry for
// Everyone). False when the host refused.
bool openToEveryone(const std::filesystem::path& dir);
#ifdef _WIN32
// The same with read access only: a file anyone may read but only its owner may change.
bool openToEveryoneForReading(const std::filesystem::path& path);
#endif

// Runs a program with extra environment entries ("NAME=value") and waits for it.
RunResult runProgram(const std::filesystem::path& program, const std::vector<std::string>& args,
                     const std::vector<std::string>& env = {});

}  // namespace lumitrove::testutil
