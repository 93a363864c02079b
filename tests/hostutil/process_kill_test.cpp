// killProcess: only the process with exactly that name and id goes.

#include <gtest/gtest.h>
#include <torvel/dvoutil/system_util.h>
#include <unistd.h>

#include "dvoutil/string_util.h"
#include "os/process_table.h"
#include "hostutil/process_test_support.h"
#include "support/log_capture.h"

namespace dvoutil {
namespace {

using processtest::Child;
using processtest::NamedProgram;

TEST(ProcessKill, OnlyTheExactNameAndIdAreKilled)
{
    NamedProgram program("Torvel-Victim.bin");
    NamedProgram bystanderProgram("Torvel-Bystander.bin");
    Child victim({program.path(), "30"});
    Child bystander({bystanderProgram.path(), "30"});
    const auto id = static_cast<uint32_t>(victim.pid());
    ASSERT_TRUE(
        processtest::WaitUntil([&] { return SystemUtil::isPeerProcessValid(u"Torvel-Victim.bin", id); }));
    ASSERT_TRUE(processtest::WaitUntil([&] {
        return SystemUtil::isPeerProcessValid(u"Torvel-Bystander.bin",
                                              static_cast<uint32_t>(bystander.pid()));
    }));

    struct Case {
        const char* what;
        std::u16string executable;
        uint32_t id;
    };
    const Case misses[] = {
        {"another case", u"torvel-victim.bin", id},
        {"part of the name", u"Torvel-Victim", id},
        {"the path instead of the name", StringUtil::utf8toUnicode(program.path()), id},
        {"the name with another process's id", u"Torvel-Victim.bin", static_cast<uint32_t>(bystander.pid())},
        {"an id nobody has", u"Torvel-Victim.bin", 0},
        {"an empty name", u"", id},
    };
    for (const auto& c : misses) {
        testsupport::FreshLogCapture log;
        EXPECT_TRUE(SystemUtil::killProcess(c.executable, c.id)) << c.what;
        EXPECT_TRUE(victim.Alive()) << c.what;
        EXPECT_TRUE(log.Lines().empty()) << c.what;
    }
    EXPECT_TRUE(SystemUtil::killProcess(u"Torvel-Victim.bin", id));
    const int status = victim.Reap();
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
    EXPECT_TRUE(bystander.Alive());
    // Gone: nothing matches any more.
    EXPECT_TRUE(SystemUtil::killProcess(u"Torvel-Victim.bin", id));
}

TEST(ProcessKill, AnotherUsersProcessIsRefusedWithAWarning)
{
    if (::geteuid() != 0) GTEST_SKIP() << "running as nobody beside a root process needs root";
    const auto nobody = processtest::Nobody();
    ASSERT_TRUE(nobody);
    NamedProgram program("Torvel-Guarded.bin");
    Child victim({program.path(), "30"});
    const auto id = static_cast<uint32_t>(victim.pid());
    ASSERT_TRUE(
        processtest::WaitUntil([&] { return SystemUtil::isPeerProcessValid(u"Torvel-Guarded.bin", id); }));
    // nobody cannot read root's "exe" link: the name comes from argv[0], and the kill is
    // refused by the kernel.
    EXPECT_TRUE(processtest::RunInChild([&] {
        testsupport::FreshLogCapture log;
        if (!processtest::BecomeUser(*nobody)) return false;
        // Under load the kernel can hand another user an empty argv for a moment: wait until
        // this user sees the name, which the refusal below needs.
        if (!processtest::WaitUntil([&] {
                const auto process = dorn::os::ReadProcess(id);
                return process && process->name == "Torvel-Guarded.bin";
            }))
            return false;
        if (SystemUtil::killProcess(u"Torvel-Guarded.bin", id)) return false;
        return log.Lines() == std::vector<testsupport::LogLine>{
                                  {2, "DVOUtility",
                                   "dvoutil::SystemUtil::killProcess, KillProcess failed, GetLastError()=1, "
                                   "info.th32ProcessID=" +
                                       std::to_string(id)}};
    }));
    EXPECT_TRUE(victim.Alive());
}

}  // namespace
}  // namespace dvoutil
