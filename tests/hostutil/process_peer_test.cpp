// The peer check and the sibling host search against live processes.

#include <gtest/gtest.h>
#include <torvel/dvoutil/system_util.h>
#include <unistd.h>

#include "dvoutil/string_util.h"
#include "hostutil/process_test_support.h"

namespace dvoutil {
namespace {

using processtest::Child;
using processtest::NamedProgram;

TEST(ProcessPeer, LiveChildByNameIdAndExit)
{
    NamedProgram program("Torvel-Peer.bin");
    Child child({program.path(), "30"});
    ASSERT_GT(child.pid(), 0);
    const auto pid = static_cast<uint32_t>(child.pid());
    // The exec may still be under way: the name turns up once it is done.
    EXPECT_TRUE(
        processtest::WaitUntil([&] { return SystemUtil::isPeerProcessValid(u"Torvel-Peer.bin", pid); }));
    EXPECT_TRUE(SystemUtil::isPeerProcessValid(u"torvel-peer.BIN", pid));
    EXPECT_FALSE(SystemUtil::isPeerProcessValid(u"sleep", pid));
    EXPECT_FALSE(SystemUtil::isPeerProcessValid(u"Torvel-Peer", pid));
    EXPECT_FALSE(SystemUtil::isPeerProcessValid(u"Torvel-Peer.bin", 0));

    // Our own process is a valid peer of itself by the name it publishes.
    EXPECT_TRUE(
        SystemUtil::isPeerProcessValid(SystemUtil::getProcessPath(), SystemUtil::getCurrentProcessId()));

    ::kill(child.pid(), SIGKILL);
    child.Reap();
    EXPECT_FALSE(SystemUtil::isPeerProcessValid(u"Torvel-Peer.bin", pid));
}

TEST(ProcessPeer, AnotherUsersProcessIsNoPeer)
{
    if (::geteuid() != 0) GTEST_SKIP() << "starting a process as nobody needs root";
    const auto nobody = processtest::Nobody();
    ASSERT_TRUE(nobody);
    NamedProgram program("Torvel-Foreign.bin");
    Child child({program.path(), "30"}, *nobody);
    const auto pid = static_cast<uint32_t>(child.pid());
    // Its user sees it as its own: the name is right, only the owner differs.
    ASSERT_TRUE(processtest::WaitUntil([&] {
        return processtest::RunInChild([&] {
            return processtest::BecomeUser(*nobody) &&
                   SystemUtil::isPeerProcessValid(u"Torvel-Foreign.bin", pid);
        });
    }));
    EXPECT_FALSE(SystemUtil::isPeerProcessValid(u"Torvel-Foreign.bin", pid));
}

TEST(ProcessPeer, SiblingHostWhileItRuns)
{
    // The default host name, in another case and inside a longer name.
    NamedProgram program("my-taziovarnHOST.exe-1");
    EXPECT_FALSE(SystemUtil::findHostProcess());
    {
        Child child({program.path(), "30"});
        EXPECT_TRUE(processtest::WaitUntil([] { return SystemUtil::findHostProcess(); }));
    }
    EXPECT_FALSE(SystemUtil::findHostProcess());
}

}  // namespace
}  // namespace dvoutil
