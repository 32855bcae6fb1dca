#include <grp.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "tests/core/runtime/host_checks.hpp"

namespace lumitrove::testing {

int threadNiceness() { return getpriority(PRIO_PROCESS, static_cast<id_t>(::syscall(SYS_gettid))); }

int lowestNiceness() { return 19; }

void expectOwnershipStep(const std::filesystem::path& file, bool loaded, const std::string& error,
                         const CaptureHandler& log) {
    struct stat st{};
    ASSERT_EQ(::stat(file.c_str(), &st), 0);
    // What the ownership step must do depends on this machine's accounts; every outcome is checked.
    const passwd* user = ::getpwnam("fpp");
    const uid_t userId = user ? user->pw_uid : 0;
    const group* grp = ::getgrnam("fpp");
    const gid_t groupId = grp ? grp->gr_gid : 0;
    if (!user) {
        ASSERT_FALSE(loaded);
        EXPECT_EQ(error, "user: unknown user fpp");
        EXPECT_TRUE(log.contains("ERROR Failed to lookup user 'fpp' error=user: unknown user fpp"));
    } else if (!grp) {
        ASSERT_FALSE(loaded);
        EXPECT_TRUE(log.contains("ERROR Failed to lookup group 'fpp' error=group: unknown group fpp"));
    } else if (loaded) {
        EXPECT_EQ(st.st_uid, userId);
        EXPECT_EQ(st.st_gid, groupId);
        EXPECT_TRUE(log.contains("DEBUG File ownership set to fpp:fpp filePath=" + file.string()));
    } else {
        EXPECT_NE(::geteuid(), 0u) << "root may always hand the file over";
        EXPECT_TRUE(log.contains("ERROR Failed to change ownership of file filePath=" + file.string()));
    }
}

}  // namespace lumitrove::testing
