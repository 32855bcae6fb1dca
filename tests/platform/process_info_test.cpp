// The one-per-machine lock and the port owner, against the host's own kernel objects and tables.
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>

#include "internal/platform/machine_lock.hpp"
#include "internal/platform/process_info.hpp"
#include "internal/platform/system.hpp"
#include "tests/support/temp_dir.hpp"

using namespace lumitrove;
using namespace lumitrove::platform;
namespace fs = std::filesystem;

namespace {

// Each run its own lock name, so parallel runs of this test never meet.
std::string lockName() { return "Lumitrove-Test-" + std::to_string(processId()); }

}  // namespace

TEST(MachineLock, OneHolderPerFolderUntilReleased) {
    lumitrove::testing::TempDir tmp;
    const fs::path a = tmp / "a", b = tmp / "b";
    fs::create_directories(a);
    fs::create_directories(b);

    // A claim reports through three fields: `held` owns the lock, `heldElsewhere` marks a refusal,
    // and `error` a failure, whose message is printed here if there is one.
    auto first = claimMachineLock(lockName(), a);
    ASSERT_TRUE(first.held) << (first.error ? first.error->message() : "held elsewhere");
    EXPECT_FALSE(first.heldElsewhere);

    // `first` is still alive, so even the process that owns the lock is refused a second claim.
    // The refusal is an ordinary answer and leaves `error` empty.
    auto second = claimMachineLock(lockName(), a);
    EXPECT_FALSE(second.held);
    EXPECT_TRUE(second.heldElsewhere);
    EXPECT_FALSE(second.error);

    auto other = claimMachineLock(lockName(), b);
    EXPECT_TRUE(other.held) << "a lock on one folder holds back another";

    // Dropping `held` is what releases the lock; folder a can then be claimed again under the same
    // name.
    first.held.reset();
    auto again = claimMachineLock(lockName(), a);
    EXPECT_TRUE(again.held) << "the lock outlived its holder";
}

TEST(MachineLock, FolderTagIgnoresLetterCaseAndSeparatesFolders) {
    EXPECT_EQ(folderTag("C:/ProgramData/Lumitrove/LOR"), folderTag("c:/programdata/lumitrove/lor"));
    EXPECT_EQ(folderTag("/var/lib/Lumitrove/LOR/"), folderTag("/var/lib/Lumitrove/LOR"));
    // One path is a prefix of the other, so the tag has to depend on the whole path.
    EXPECT_NE(folderTag("/var/lib/Lumitrove/LOR"), folderTag("/var/lib/Lumitrove/LOR2"));
    // Even a two-character path gives a tag of 16 characters.
    EXPECT_EQ(folderTag("/x").size(), 16u);
}

TEST(PortOwner, NamesTheProcessHoldingAUdpPort) {
    boost::asio::io_context io;
    // Port 0 lets the system pick a free port, so the number is read back from the bound socket.
    boost::asio::ip::udp::socket held(io, {boost::asio::ip::address_v4::any(), 0});
    const auto port = held.local_endpoint().port();
    auto owner = udpPortOwner(port);
    ASSERT_TRUE(owner) << "port " << port;
    EXPECT_EQ(owner->pid, processId());
    // The kernel's name for the program (POSIX keeps its first 15 bytes).
    const auto self = executablePath().filename().string();
    // `rfind` from position 0 matches only a prefix, so a 20-character file name still matches its
    // first 15. An empty name would match too, hence the next check.
    EXPECT_EQ(self.rfind(owner->program, 0), 0u) << owner->program << " vs " << self;
    EXPECT_FALSE(owner->program.empty());
    EXPECT_EQ(owner->session, currentSession());

    // Once the socket is closed, the lookup must come back empty.
    held.close();
    EXPECT_FALSE(udpPortOwner(port));
}
