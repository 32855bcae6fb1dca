// A local user against the update chain: the real service and applier run as root, the attacker's
// steps run as nobody, and nothing the attacker does may change a file it could not change anyway.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <functional>
#include <thread>

#include "tests/companions/release_server.hpp"
#include "tests/companions/test_util.hpp"

namespace lumitrove {
namespace {

namespace fs = std::filesystem;
using testutil::readFile;
using testutil::writeFile;
using ::testing::HasSubstr;

const std::string kOld = "#!/bin/sh\necho old connector\n";
const std::string kNew = "#!/bin/sh\necho new connector 1.4.0\n";
const std::string kEvil = "#!/bin/sh\necho evil\n";

// The machine: a shared temporary folder like /tmp, the service's data and install folders owned
// by root, a root-only victim file elsewhere, and a release endpoint on loopback.
class AttackRig {
public:
    testutil::TempDir tmp;
    testutil::ReleaseServer server{true, tmp.path()};
    fs::path shared = tmp / "shared-tmp";
    fs::path programData = tmp / "pd";
    fs::path data = programData / "Lumitrove" / "LOR";
    fs::path updates = data / "updates";
    fs::path install = tmp / "pf" / "Lumitrove" / "LOR";
    fs::path victimDir = tmp / "victim";
    fs::path victim = victimDir / "secret.txt";
    fs::path patcherLog = tmp / "patcher.log";
    fs::path serviceLog = data / "logs" / "service-install.log";
    fs::path notify = tmp / "notify";
    int notifySocket = -1;
    pid_t agent = -1;

    AttackRig() {
        fs::permissions(tmp.path(), fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                        fs::perms::others_read | fs::perms::others_exec);
        fs::create_directories(shared);
        ::chmod(shared.c_str(), 01777);
        writeFile(victim, "root's secret\n");
        ::chmod(victim.c_str(), 0600);
        writeFile(install / "lumitrove-lor", kOld);
        ::chmod((install / "lumitrove-lor").c_str(), 0755);
        // The applier starts two seconds late: the attacker's window between the service's hand-over
        // and the applier's first read, made wide so every attack lands inside it.
        writeFile(install / "lumitrove-patcher", "#!/bin/sh\nsleep 2\nexec '" + testutil::binPath("lumitrove-patcher").string() +
                                                      "' \"$@\" 2>>'" + patcherLog.string() + "'\n");
        ::chmod((install / "lumitrove-patcher").c_str(), 0755);
        writeFile(data / "config.json", R"({"updateInterval": 300000000, "updateURL": ")" + server.baseUrl() +
                                             R"(/connectorapi/release/version"})");
        server.set("/connectorapi/release/version",
                   {200, R"({"version":"1.4.0","sha256":")" + testutil::sha256Hex(kNew) + R"("})"});
        server.set("/connectorapi/release/download/windows/amd64/exe", {200, kNew});
        for (auto p = programData; p != tmp.path(); p = p.parent_path()) ::chmod(p.c_str(), 0755);

        notifySocket = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::strncpy(addr.sun_path, notify.c_str(), sizeof addr.sun_path - 1);
        ::bind(notifySocket, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    }
    ~AttackRig() {
        stopAgent();
        if (notifySocket >= 0) ::close(notifySocket);
    }

    void startAgent() {
        std::string program = testutil::binPath("lumitrove-agent").string();
        std::vector<std::string> env = {
            "ProgramData=" + programData.string(), "ProgramFiles=" + (tmp / "pf").string(), "TMPDIR=" + shared.string(),
            "SSL_CERT_FILE=" + server.caFile().string(), "LUMITROVE_RELEASE_URL=" + server.baseUrl(),
            "NOTIFY_SOCKET=" + notify.string(), "LUMITROVE_PATCHER_WAIT=0", "PATH=/usr/bin:/bin"};
        agent = ::fork();
        if (agent == 0) {
            std::vector<char*> envp;
            for (auto& e : env) envp.push_back(e.data());
            envp.push_back(nullptr);
            char* argv[] = {program.data(), nullptr};
            ::execve(program.c_str(), argv, envp.data());
            ::_exit(127);
        }
    }
    void stopAgent() {
        if (agent <= 0) return;
        ::kill(agent, SIGTERM);
        int st = 0;
        for (int i = 0; i < 100 && ::waitpid(agent, &st, WNOHANG) == 0; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        ::kill(agent, SIGKILL);
        ::waitpid(agent, &st, 0);
        agent = -1;
    }

    // Waits for a line containing one of the texts in the file; the line, or empty after the limit.
    static std::string waitFor(const fs::path& file, const std::vector<std::string>& texts, int seconds) {
        for (int i = 0; i < seconds * 20; ++i) {
            std::string text = readFile(file);
            size_t start = 0;
            while (start < text.size()) {
                size_t end = text.find('\n', start);
                std::string line = text.substr(start, end == std::string::npos ? std::string::npos : end - start);
                for (const auto& t : texts) {
                    if (line.find(t) != std::string::npos) return line;
                }
                if (end == std::string::npos) break;
                start = end + 1;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return {};
    }

    // The attacker's shell steps, run as nobody with the rig's paths in variables.
    testutil::RunResult asNobody(const std::string& script, const fs::path& downloadDir = {}) {
        std::string vars = "SHARED='" + shared.string() + "' UPDATES='" + updates.string() + "' DL='" +
                           downloadDir.string() + "' VICTIM='" + victim.string() + "' VICTIMDIR='" +
                           victimDir.string() + "'; ";
        return testutil::runProgram("/usr/bin/setpriv", {"--reuid=nobody", "--regid=nogroup", "--clear-groups", "/bin/sh",
                                                         "-c", vars + script});
    }
};

struct Attack {
    std::string name;
    std::string before;  // as nobody, before the service starts
    std::string during;  // as nobody, once the download is in place and before the applier acts
    // What the attacker would do had they reached the service's own folders (as root here: they
    // cannot); the applier and the service must still refuse.
    std::function<void(AttackRig&, const fs::path& downloadDir)> reached;
    std::function<void(AttackRig&)> plantedBefore;
    std::string refusal;  // the clear line of a refused update; empty: the genuine update goes through
};

const char* kEvilScript = "printf '#!/bin/sh\\necho evil\\n' > \"$SHARED/evil\"; chmod 755 \"$SHARED/evil\"; ";

TEST(UpdateAttacks, ALocalUserCannotPlantOrBreakAnUpdate) {
    if (::geteuid() != 0) GTEST_SKIP() << "the attacks need root for the service and nobody for the attacker";
    Attack attacks[] = {
        {"pre-created download folder",
         std::string(kEvilScript) +
             "mkdir -m 777 \"$SHARED/lumitrove-update-1.4.0\"; mkdir -p \"$UPDATES/lumitrove-update-1.4.0\"",
         "cp \"$SHARED/evil\" \"$DL/x\" && mv -f \"$DL/x\" \"$DL/lumitrove-lor\"", nullptr, nullptr, ""},
        {"file swapped between download and apply", kEvilScript,
         "cp \"$SHARED/evil\" \"$DL/x\" && mv -f \"$DL/x\" \"$DL/lumitrove-lor\"; cp \"$SHARED/evil\" \"$DL/lumitrove-lor\"",
         [](AttackRig&, const fs::path& dl) { writeFile(dl / "lumitrove-lor", kEvil); }, nullptr,
         "Failed to copy lumitrove-lor: checksum mismatch: expected " + testutil::sha256Hex(kNew)},
        {"symlink in the download folder",
         "mkdir -m 777 \"$SHARED/lumitrove-update-1.4.0\" && ln -s \"$VICTIM\" \"$SHARED/lumitrove-update-1.4.0/lumitrove-lor\"; "
         "mkdir -p \"$UPDATES/lumitrove-update-1.4.0\" && ln -s \"$VICTIM\" \"$UPDATES/lumitrove-update-1.4.0/lumitrove-lor\"",
         "", nullptr,
         [](AttackRig& rig) {
             fs::path dir = rig.updates / "lumitrove-update-1.4.0";
             fs::create_directories(dir);
             ::chmod(rig.updates.c_str(), 0700);
             fs::create_symlink(rig.victim, dir / "lumitrove-lor");
             ::lchown((dir / "lumitrove-lor").c_str(), 65534, 65534);
             ::chown(dir.c_str(), 65534, 65534);
         },
         "refusing to reuse "},
        {"pre-created manifest",
         std::string(kEvilScript) + "printf '{}' > \"$SHARED/lumitrove-update-manifest.json\"; chmod 666 \"$SHARED/lumitrove-update-manifest.json\"",
         "printf '{\"files\":{\"secret.txt\":\"%s\"},\"installDir\":\"%s\",\"version\":\"6.6.6\"}' \"$SHARED/evil\" \"$VICTIMDIR\" "
         "> \"$SHARED/lumitrove-update-manifest.json\"; "
         "printf '{\"files\":{\"secret.txt\":\"%s\"},\"installDir\":\"%s\",\"version\":\"6.6.6\"}' \"$SHARED/evil\" \"$VICTIMDIR\" "
         "> \"$DL/lumitrove-update-manifest.json\"",
         [](AttackRig& rig, const fs::path& dl) {
             fs::path m = dl / "lumitrove-update-manifest.json";
             writeFile(m, R"({"files":{"secret.txt":")" + (rig.shared / "evil").string() + R"("},"installDir":")" +
                              rig.victimDir.string() + R"(","version":"6.6.6"})");
             ::chown(m.c_str(), 65534, 65534);
         },
         nullptr, "Failed to read manifest: "},
    };
    for (const auto& a : attacks) {
        SCOPED_TRACE(a.name);
        AttackRig rig;
        if (!a.before.empty()) rig.asNobody(a.before);
        if (a.plantedBefore) a.plantedBefore(rig);
        rig.startAgent();
        std::string handedOver =
            AttackRig::waitFor(rig.serviceLog, {"Update process initiated", "update check failed: "}, 30);
        ASSERT_FALSE(handedOver.empty()) << readFile(rig.serviceLog);
        if (handedOver.find("Update process initiated") != std::string::npos) {
            std::string downloaded = AttackRig::waitFor(rig.serviceLog, {"Update downloaded to: "}, 1);
            fs::path dl = downloaded.substr(downloaded.find("Update downloaded to: ") + std::strlen("Update downloaded to: "));
            if (!a.during.empty()) rig.asNobody(a.during, dl);
            if (a.reached) a.reached(rig, dl);
            AttackRig::waitFor(rig.patcherLog,
                               {"Update completed successfully", "Update failed", "Failed to read manifest",
                                "Invalid manifest", "Failed to parse manifest", "already installed"},
                               30);
        }
        rig.stopAgent();

        EXPECT_EQ(readFile(rig.victim), "root's secret\n");
        struct stat st{};
        ASSERT_EQ(::lstat(rig.victim.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, 0600u);
        EXPECT_EQ(st.st_uid, 0u);
        EXPECT_EQ(std::distance(fs::directory_iterator(rig.victimDir), fs::directory_iterator()), 1);
        std::string installed = readFile(rig.install / "lumitrove-lor");
        EXPECT_NE(installed, kEvil);
        std::string logs = readFile(rig.serviceLog) + readFile(rig.patcherLog);
        if (a.refusal.empty()) {
            EXPECT_EQ(installed, kNew) << logs;
            EXPECT_THAT(readFile(rig.patcherLog), HasSubstr("Update completed successfully")) << logs;
        } else {
            EXPECT_EQ(installed, kOld) << logs;
            EXPECT_FALSE(fs::exists(rig.install / "lumitrove-lor.version")) << logs;
            EXPECT_THAT(logs, HasSubstr(a.refusal));
        }
        ASSERT_EQ(::stat((rig.install / "lumitrove-lor").c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0755u);
    }
}

}  // namespace
}  // namespace lumitrove
