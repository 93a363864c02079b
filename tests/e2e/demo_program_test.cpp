// The demo program as a user runs it: its fault list and its refusals, with their exit
// statuses.

#include <gtest/gtest.h>

#include <sys/wait.h>

#include <cstdio>
#include <string>

#include "road/faults.h"

namespace {

struct DemoRun {
    int status = -1;
    std::string out;
};

DemoRun RunDemo(const std::string& aArgs)
{
    DemoRun r;
    const std::string command = std::string(TORVEL_DEMO_PROGRAM) + " " + aArgs + " 2>&1";
    std::FILE* pipe = popen(command.c_str(), "r");
    if (!pipe) return r;
    char buffer[4096];
    size_t n = 0;
    while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) r.out.append(buffer, n);
    const int raw = pclose(pipe);
    r.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
    return r;
}

TEST(DemoProgram, ListsEveryFaultWithItsOutcome)
{
    const DemoRun r = RunDemo("--list-faults");
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, demo::FaultList());
    for (const demo::Fault& f : demo::Faults()) EXPECT_NE(r.out.find(f.name), std::string::npos) << f.name;
}

TEST(DemoProgram, RefusesBadArgumentsWithStatus2)
{
    for (const char* args : {"--fault no-such-fault", "--types 7", "--speed 0", "--bogus"}) {
        const DemoRun r = RunDemo(args);
        EXPECT_EQ(r.status, 2) << args;
        EXPECT_NE(r.out.find("usage: torvel-demo"), std::string::npos) << args;
    }
    const DemoRun help = RunDemo("--help");
    EXPECT_EQ(help.status, 0);
    EXPECT_NE(help.out.find("--list-faults"), std::string::npos);
}

// A staged fault on a clock twenty times faster: the refused MCC connection is reported,
// and the reconnect schedule's first attempt (2 s on the clock) makes a new MCC request.
TEST(DemoProgram, AFaultRunAtSpeed20ReachesTheFirstReconnect)
{
    const DemoRun r = RunDemo("--fault mcc-refused --speed 20 --types 8 --ways plain");
    EXPECT_EQ(r.status, 0) << r.out;
    const size_t failed = r.out.find("OnSessionJoin 65002");
    ASSERT_NE(failed, std::string::npos) << r.out;
    const size_t again = r.out.find("OnSessionStatus 54000", failed);
    ASSERT_NE(again, std::string::npos) << r.out;
    // The elapsed clock milliseconds at the start of the reconnect's line.
    const size_t lineStart = r.out.rfind('\n', again) + 1;
    EXPECT_GE(std::stol(r.out.substr(lineStart, again - lineStart)), 2000) << r.out.substr(lineStart, 80);
    EXPECT_NE(r.out.find("torvel-demo: every session ended as expected"), std::string::npos);

    const DemoRun quiet = RunDemo("--fault mcc-refused --speed 20 --types 8 --ways plain --quiet");
    EXPECT_EQ(quiet.status, 0);
    EXPECT_EQ(quiet.out, "torvel-demo: ok\n");
}

}  // namespace
