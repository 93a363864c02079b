// The road's set-up, before any session: the conference on loopback, the two settings a
// host gives the library, the clock for --speed, and the staged faults and the run's own
// secrets handed to the conference.

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include "dorn/clock.h"
#include "road/road.h"
#include "sim/engine.h"
#include "sim/script.h"

namespace {

std::string Setting(const char* aName)
{
    const char* v = std::getenv(aName);
    return v ? v : "";
}

std::string FileText(const std::string& aPath)
{
    std::ifstream in(aPath);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

demo::Options Quiet()
{
    demo::Options o;
    o.quiet = true;
    return o;
}

TEST(RoadSetup, ConferenceFirstThenTheHostsSettings)
{
    demo::Road road(Quiet(), stdout);
    ASSERT_EQ(road.Prepare(), 0);
    const std::string portMap = Setting("TORVEL_VQ_PORT_MAP");
    ASSERT_EQ(portMap.rfind("443=", 0), 0u) << portMap;
    EXPECT_NE(std::stoi(portMap.substr(4)), 0);
    const std::string ca = FileText(Setting("TORVEL_CA_FILE"));
    EXPECT_NE(ca.find("BEGIN CERTIFICATE"), std::string::npos);

    // The secrets of the run are the conference's own, fresh for each run.
    const sim::McsSettings mcs = road.Conference().script.Mcs();
    bool ice = false, key = false;
    for (const demo::Secret& s : road.Secrets()) {
        ice |= s.name == "ICE password" && s.value == mcs.icePwd;
        key |= s.name == "CRC key" && s.value == mcs.crcKey;
    }
    EXPECT_TRUE(ice);
    EXPECT_TRUE(key);
    EXPECT_NE(mcs.icePwd, sim::McsSettings().icePwd);
}

TEST(RoadSetup, ASecondRoadKeepsThePortTheLibraryRead)
{
    std::string first;
    {
        demo::Road road(Quiet(), stdout);
        ASSERT_EQ(road.Prepare(), 0);
        first = Setting("TORVEL_VQ_PORT_MAP");
    }
    demo::Road again(Quiet(), stdout);
    ASSERT_EQ(again.Prepare(), 0);
    EXPECT_EQ(Setting("TORVEL_VQ_PORT_MAP"), first);
}

TEST(RoadSetup, SpeedInstallsAScaledClockUntilTheRoadEnds)
{
    {
        demo::Options o = Quiet();
        o.speed = 20;
        demo::Road road(o, stdout);
        ASSERT_EQ(road.Prepare(), 0);
        // Timers wait a twentieth of their clock time.
        EXPECT_EQ(dorn::Clock().RealMicrosFor(20000), 1000);
    }
    EXPECT_EQ(dorn::Clock().RealMicrosFor(20000), 20000);
}

TEST(RoadSetup, StagedFaultsReachTheConference)
{
    demo::Options o = Quiet();
    o.faults = {"join-reject", "mcc-full", "bind-refuse", "gateway-refuse"};
    demo::Road road(o, stdout);
    ASSERT_EQ(road.Prepare(), 0);
    sim::Script& script = road.Conference().script;
    EXPECT_EQ(script.Mcs().rejectCount, 1);
    EXPECT_EQ(script.Data().bindResult, 1u);
    EXPECT_EQ(script.Gateway().refuseCount, 2);
    EXPECT_EQ(script.NextMccAnswer(1).status, 625);
}

TEST(RoadSetup, AnUnwritableLogFileStopsTheRun)
{
    demo::Options o = Quiet();
    o.logFile = "/nonexistent-dir/demo.log";
    demo::Road road(o, stdout);
    EXPECT_NE(road.Prepare(), 0);
}

}  // namespace
