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

}  // namespace
