// The session's data road against the simulated conference: proxies from the sharing,
// connect, bind, the bound report and the negotiation that precedes a media session's
// data transports.

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "data_road_support.h"

namespace {

using sessiontest::DataRoadFixture;

class DataRoad : public DataRoadFixture {};

TEST_F(DataRoad, TypeSixteenFromTheJoinAnswerToBound)
{
    auto& s = Joined(16);
    s.OnJoinType16Tail();
    ASSERT_EQ(s.m_lstDataTpt.size(), 1u);
    ASSERT_TRUE(AdvanceUntil([&] { return s.m_dwSessionStatus == 7; }));
    for (auto& c : Calls()) std::printf("%s\n", c.c_str());
}

}  // namespace
