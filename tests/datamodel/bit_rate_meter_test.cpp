#include "foundation/bit_rate_meter.h"

#include <gtest/gtest.h>

#include "dorn/clock.h"

namespace {

TEST(BitRateMeter, TimedSamples)
{
    MmBitRateMeter meter;
    meter.SetLimits(1000, 0);
    meter.AddSample(1000, 5000);
    meter.AddSample(1000, 6000);
    EXPECT_EQ(meter.m_dwRate, 16000u);
    EXPECT_EQ(meter.m_dwBytes, 0u);
    EXPECT_EQ(meter.m_dwWindowStart, 6000u);

    meter.AddSample(500, 6500);  // window too short: counted only
    EXPECT_EQ(meter.m_dwBytes, 500u);
    meter.AddSample(300, 4000);  // before the window: restarts it with this sample
    EXPECT_EQ(meter.m_dwBytes, 300u);
    EXPECT_EQ(meter.m_dwSamples, 1u);
    EXPECT_EQ(meter.m_dwWindowStart, 4000u);

    EXPECT_EQ(meter.GetRate(4000), 16000u);  // at the window start: the previous rate
    EXPECT_EQ(meter.m_dwBytes, 300u);
    EXPECT_EQ(meter.GetRate(4300), 8000u);
    EXPECT_EQ(meter.m_dwWindowStart, 4300u);
}

// 10 MB in one second is 80 Mbit/s; the 32-bit product bytes * 8000 would wrap.
TEST(BitRateMeter, LargeCountsDoNotWrap)
{
    MmBitRateMeter meter;
    meter.SetLimits(1000, 0);
    meter.AddSample(1, 1000);
    meter.AddSample(10'000'000, 2000);
    EXPECT_EQ(meter.m_dwRate, 80'000'008u);
    meter.AddSample(0xFFFFFFFFu, 2001);
    meter.AddSample(0xFFFFFFFFu, 2002);  // saturates instead of wrapping to a small count
    EXPECT_EQ(meter.GetRate(2003), 0xFFFFFFFFu);
}

TEST(BitRateMeter, UntimedSamplesUseTheClock)
{
    dorn::ScopedManualClock clock;
    MmBitRateMeter meter;
    meter.SetLimits(0, 3);
    meter.AddSample(100);
    meter.AddSample(100);
    EXPECT_EQ(meter.m_dwRate, 0u);
    clock->AdvanceMillis(500);
    meter.AddSample(100);  // third sample, 500 ms later
    EXPECT_EQ(meter.m_dwRate, 4800u);
    EXPECT_EQ(meter.m_dwSamples, 0u);

    EXPECT_EQ(meter.Reset(), 0);
    EXPECT_EQ(meter.m_dwStarted, 0u);
    EXPECT_EQ(meter.m_dwRate, 4800u);  // the last rate stays
}

TEST(CodeMaps, BothDirections)
{
    const struct {
        uint8_t code, bit;
    } pairs[] = {{21, 2}, {22, 4}, {24, 8}, {25, 16}, {27, 32}};
    for (const auto& p : pairs) {
        EXPECT_EQ(MmCodeToBit(p.code), p.bit);
        EXPECT_EQ(MmBitToCode(p.bit), p.code);
    }
    EXPECT_EQ(MmCodeToBit(0), 1);
    EXPECT_EQ(MmCodeToBit(23), 0);
    EXPECT_EQ(MmCodeToBit(1), 0);
    EXPECT_EQ(MmCodeToBit(28), 1);
    EXPECT_EQ(MmCodeToBit(200), 1);
    EXPECT_EQ(MmBitToCode(64), 0);
    EXPECT_EQ(MmBitToCode(0), 0);
    EXPECT_EQ(MmBitToCode(3), 0);
    EXPECT_EQ(MmBitToCode(255), 0);
}

}  // namespace
