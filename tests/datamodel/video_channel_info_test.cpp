/*
 * Checks how a video channel keeps track of which user subscribes to which mode and how many
 * subscribers each mode has. Subscriptions are the source and the counts are derived from them,
 * leaving out the channel's owner. Calls that change counts return 1 when a mode comes into or
 * goes out of use; if only a number moved they return 0 and raise the update flag instead. The
 * last test covers a small configuration record with a reserved value for unset entries.
 */
#include "foundation/video_channel_info.h"

#include <gtest/gtest.h>

#include "foundation/vrx_debug_config.h"

namespace {

// Type 2 is fixed here so that tests differ only in server and sequence, the two parts by which
// subscriptions are found.
CMmSID User(uint32_t server, uint32_t sequence) { return CMmSID(CMmSID::IType(2), server, sequence); }

class VideoChannel : public ::testing::Test {
protected:
    // Declared before channel because members are initialised in order of declaration and channel
    // takes this one as its owner. It shares server 1 with A, while B and C are on server 5.
    const CMmSID O = User(1, 1);
    const CMmSID A = User(1, 2);
    const CMmSID B = User(5, 3);
    const CMmSID C = User(5, 4);
    CMmVideoChannelInfo channel{CMmSID(1u), CMmSID(2u), O, "video", 1};

    // Returns -1 where the mode has no entry, which differs from an entry that has dropped to 0.
    // It uses find because operator[] would create the entry being asked about.
    int Count(int mode)
    {
        auto it = channel.GetSubCountInfo().find(mode);
        return it == channel.GetSubCountInfo().end() ? -1 : it->second;
    }
};

// One sequence in which each step builds on the counts left by the one before, so steps cannot be
// reordered.
TEST_F(VideoChannel, SubscriptionsReportModesComingAndGoing)
{
    EXPECT_EQ(channel.ProcessSubscribeInfo(A, 1), 1);  // mode 1 comes into use
    EXPECT_EQ(channel.GetUpdate(), 0);
    EXPECT_EQ(channel.ProcessSubscribeInfo(B, 1), 0);  // only the number moved
    EXPECT_EQ(channel.GetUpdate(), 1);
    EXPECT_EQ(channel.ProcessSubscribeInfo(A, 1), 0);  // the same again: nothing changes
    EXPECT_EQ(Count(1), 2);

    EXPECT_EQ(channel.ProcessSubscribeInfo(O, 2), 0);  // the owner is not counted
    EXPECT_EQ(Count(2), -1);
    int mode = 0;
    // The owner's mode is still remembered and can be looked up, even though it adds nothing to
    // the counts.
    ASSERT_EQ(channel.GetUserMode(O, mode), 1);
    EXPECT_EQ(mode, 2);
    EXPECT_EQ(channel.GetUserMode(C, mode), 0);

    // Moving the last subscribers of mode 1 away.
    EXPECT_EQ(channel.ProcessSubscribeInfo(A, 2), 1);  // mode 2 comes into use
    EXPECT_EQ(channel.ProcessSubscribeInfo(B, 3), 1);  // mode 1 goes out of use, 3 comes in
    // The entry stays at 0 after its last subscriber leaves, until ClearSubCountZeroInfo removes
    // it.
    EXPECT_EQ(Count(1), 0);
    channel.ClearSubCountZeroInfo();
    EXPECT_EQ(Count(1), -1);
    EXPECT_EQ(Count(2), 1);
    EXPECT_EQ(Count(3), 1);
}

// One call takes mode 1 from 1 to 0 and mode 2 from 0 to 1. The result is still 1, a flag and not
// the number of modes changed.
TEST_F(VideoChannel, MovingTheOnlySubscriber)
{
    ASSERT_EQ(channel.ProcessSubscribeInfo(A, 1), 1);
    EXPECT_EQ(channel.ProcessSubscribeInfo(A, 1 + 1), 1);
    EXPECT_EQ(Count(1), 0);
    EXPECT_EQ(Count(2), 1);
}

// The first argument chooses adding (1) or removing (0), then come the mode and the amount. Counts
// are set directly here, without subscriptions behind them.
TEST_F(VideoChannel, ModifyCounts)
{
    channel.GetSubCountInfo()[1] = 3;
    EXPECT_EQ(channel.ModifySubInfoCount(0, 1, 5), 1);  // 3 - 5 stops at 0: mode 1 goes
    EXPECT_EQ(Count(1), 0);
    // Reset by hand so that the flag read below can only come from the next call.
    channel.SetUpdate(0);
    EXPECT_EQ(channel.ModifySubInfoCount(0, 1, 5), 0);  // already 0
    EXPECT_EQ(Count(1), 0);
    EXPECT_EQ(channel.GetUpdate(), 1);
    channel.SetUpdate(0);
    EXPECT_EQ(channel.ModifySubInfoCount(1, 7, 0), 0);  // n < 1 changes nothing
    EXPECT_EQ(Count(7), -1);
    EXPECT_EQ(channel.GetUpdate(), 0);
    EXPECT_EQ(channel.ModifySubInfoCount(0, 7, 1), 0);  // no entry, removing
    EXPECT_EQ(Count(7), -1);
    EXPECT_EQ(channel.ModifySubInfoCount(1, 7, 2), 1);
    EXPECT_EQ(channel.ModifySubInfoCount(1, 1, 1), 1);  // 0 -> 1
    EXPECT_EQ(channel.ModifySubInfoCount(1, 1, 1), 0);
    EXPECT_EQ(channel.GetUpdate(), 1);
    // The count is 2 at this point, so adding INT_MAX would overflow a signed int, which is
    // undefined behaviour.
    EXPECT_EQ(channel.ModifySubInfoCount(1, 1, INT_MAX), 0);  // saturates, no overflow
    EXPECT_EQ(Count(1), INT_MAX);
}

// Starts with two counted subscribers in mode 1 and one in mode 2; the owner's subscription to
// mode 1 is left out of the count.
TEST_F(VideoChannel, ClearingSubscriptions)
{
    channel.ProcessSubscribeInfo(A, 1);
    channel.ProcessSubscribeInfo(B, 1);
    channel.ProcessSubscribeInfo(C, 2);
    channel.ProcessSubscribeInfo(O, 1);
    EXPECT_EQ(channel.ClearSubscribeInfo(User(9, 9)), 0);   // no such server
    EXPECT_EQ(channel.ClearSubscribeInfo(User(1, 99)), 0);  // no such subscriber
    EXPECT_EQ(channel.ClearSubscribeInfo(O), 0);            // the owner's is not counted
    EXPECT_EQ(Count(1), 2);

    // A type-4 SID of server 5 removes B and C at once; mode 2 goes out of use.
    EXPECT_EQ(channel.ClearSubscribeInfo(CMmSID(CMmSID::SID_TYPE_SERVER, 5, 0)), 1);
    EXPECT_EQ(channel.GetSubscribeInfo().count(5), 0u);
    EXPECT_EQ(Count(1), 1);
    EXPECT_EQ(Count(2), 0);
    // Mode 1 also fell from 2 to 1, but the flag stays 0 because the return value already reports
    // a change of modes.
    EXPECT_EQ(channel.GetUpdate(), 0);
    // The owner had subscribed to mode 1 as well and was never counted, so removing A takes the
    // count from 1 to 0.
    EXPECT_EQ(channel.ClearSubscribeInfo(A), 1);  // the last of mode 1
    EXPECT_EQ(Count(1), 0);
}

TEST_F(VideoChannel, RecountAndOwnerChange)
{
    channel.ProcessSubscribeInfo(A, 1);
    channel.ProcessSubscribeInfo(B, 1);
    channel.ProcessSubscribeInfo(O, 2);
    // Puts in a wrong number to show that the reset recounts from the subscriptions instead of
    // adjusting the old value.
    channel.GetSubCountInfo()[1] = 40;
    channel.ResetSubCountInfo();
    EXPECT_EQ(Count(1), 2);
    EXPECT_EQ(Count(2), -1);

    // A becomes the owner: O's mode is now counted, A's no longer.
    channel.ResetSubCountInfo(O, A);
    EXPECT_EQ(Count(2), 1);
    EXPECT_EQ(Count(1), 1);
    // With the same user as old and new owner nothing may move; otherwise the counts would drift.
    channel.ResetSubCountInfo(A, A);
    EXPECT_EQ(Count(1), 1);
}

TEST_F(VideoChannel, UsersAndCopies)
{
    channel.AddUser(A);
    channel.AddUser(B);
    // Adding a user twice keeps one entry, so a single RemoveUser is enough to make FindUser fail.
    channel.AddUser(A);
    EXPECT_EQ(channel.FindUser(A), 1);
    channel.RemoveUser(A);
    EXPECT_EQ(channel.FindUser(A), 0);
    EXPECT_EQ(channel.GetUserList().size(), 1u);

    channel.ProcessSubscribeInfo(B, 3);
    channel.SetModeSize({{3, 1280}});
    CMmVideoChannelInfo copy(channel);
    EXPECT_EQ(copy.GetUserList(), channel.GetUserList());
    EXPECT_EQ(copy.GetSubCountInfo(), channel.GetSubCountInfo());
    EXPECT_EQ(copy.GetModeSizeMap().at(3), 1280u);
    EXPECT_EQ(copy.GetUserOwnerId(), O);
    EXPECT_EQ(copy.GetDescription(), "video");
    // Changes the copy only; the source must keep its map.
    copy.ClearModeSize();
    EXPECT_TRUE(copy.GetModeSizeMap().empty());
    EXPECT_EQ(channel.GetModeSizeMap().size(), 1u);

    CMmVideoChannelInfo fromBase(CMmChannelInfo(CMmSID(1u), CMmSID(2u), O, "base", 3));
    EXPECT_EQ(fromBase.GetTrafficType(), 3);
    EXPECT_EQ(fromBase.GetUpdate(), 0);
}

TEST(VrxDebugConfig, ValidityAndCopies)
{
    // 0xFAFAFAFA is the one bit pattern tested as invalid, and -84215046 is the same pattern read
    // as a signed int. 0 is an ordinary value.
    EXPECT_FALSE(CVrxDebugConfig::IsValidateValue(static_cast<int>(0xFAFAFAFAu)));
    EXPECT_FALSE(CVrxDebugConfig::IsValidateValue(-84215046));
    EXPECT_TRUE(CVrxDebugConfig::IsValidateValue(0));
    CVrxDebugConfig config;
    // A new record starts with its entries unset, which is why the reserved pattern is needed
    // beside 0.
    EXPECT_FALSE(CVrxDebugConfig::IsValidateValue(config.GetValue(0)));
    config.SetValue(3, 17);
    config.SetText("trace");
    CVrxDebugConfig copy(config);
    EXPECT_EQ(copy.GetValue(3), 17);
    EXPECT_EQ(copy.GetText(), "trace");
    CVrxDebugConfig moved(std::move(copy));
    EXPECT_EQ(moved.GetValue(3), 17);
    EXPECT_EQ(moved.GetText(), "trace");
    // Asking at index kIntegerCount yields an invalid value, so a bad index looks like an unset
    // entry to the caller.
    EXPECT_FALSE(CVrxDebugConfig::IsValidateValue(moved.GetValue(CVrxDebugConfig::kIntegerCount)));
}

}  // namespace
