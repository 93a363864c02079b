/*
 * Checks a text formatter that writes into a caller's fixed buffer, and the trace path behind the
 * macros. A macro's line passes the level mask, then reaches the innermost capture, which records
 * level, module and text. The mask and the assertion count outlive a test, so tests restore the
 * one and compare the other with an earlier reading.
 */
#include "dorn/trace.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

TEST(TextFormatorTest, FormatsTextsNumbersAndPointers)
{
    char buffer[128];
    CCmTextFormator f(buffer, sizeof(buffer));
    // A uint8_t is printed as the number 7 while a char is printed as a character, and a null text
    // becomes (null).
    f << "rv=" << 1174421812u << " n=" << -5 << " c=" << 'x' << " u8=" << static_cast<uint8_t>(7)
      << " p=" << reinterpret_cast<const void*>(uintptr_t{0xabc}) << " s=" << std::string("str")
      << " null=" << static_cast<const char*>(nullptr);
    EXPECT_STREQ(static_cast<char*>(f), "rv=1174421812 n=-5 c=x u8=7 p=0xabc s=str null=(null)");
    EXPECT_EQ(f.tell(), std::string(buffer).size());
    EXPECT_FALSE(f.truncated());
}

TEST(TextFormatorTest, TruncatesSafelyAtTheBuffer)
{
    char buffer[8];
    std::memset(buffer, 'Z', sizeof(buffer));
    // Six bytes hold five characters and the terminating zero, so the number is cut after 12 and
    // "more" finds no room.
    CCmTextFormator f(buffer, 6);
    f << "abc" << 12345 << "more";
    EXPECT_STREQ(buffer, "abc12");
    EXPECT_EQ(f.tell(), 5u);
    EXPECT_TRUE(f.truncated());
    EXPECT_EQ(buffer[6], 'Z');  // nothing past the size given

    // Without a buffer nothing is written, whatever size is claimed.
    CCmTextFormator none(nullptr, 10);
    none << "x";
    EXPECT_EQ(none.tell(), 0u);
}

TEST(TraceTest, HookSeesEveryLineAndMaskGatesTheMacros)
{
    int mask = get_external_trace_mask();
    dorn::ScopedTraceCapture trace;
    util_adapter_trace(1, "mod", "direct", 6);
    DORN_INFO_TRACE("info " << 3);
    ASSERT_EQ(trace.Lines().size(), 2u);
    EXPECT_EQ(trace.Lines()[0].level, 1);
    EXPECT_EQ(trace.Lines()[0].module, "mod");
    EXPECT_EQ(trace.Lines()[0].text, "direct");
    EXPECT_EQ(trace.Lines()[1].level, 2);
    EXPECT_EQ(trace.Lines()[1].text, "info 3");

    EXPECT_TRUE(is_module_trace_enabled(2, nullptr));
    // A level passes when it is not above the mask: 0 still lets level 0 through, and -1 stops
    // that as well.
    set_external_trace_mask(0);
    EXPECT_TRUE(is_module_trace_enabled(0, nullptr));
    EXPECT_FALSE(is_module_trace_enabled(1, nullptr));
    set_external_trace_mask(-1);
    EXPECT_FALSE(is_module_trace_enabled(0, nullptr));
    trace.Clear();
    DORN_ERROR_TRACE("silent");
    DORN_ASSERT_TRACE("Header", "x > 0");
    EXPECT_TRUE(trace.Lines().empty());
    set_external_trace_mask(mask);
}

TEST(TraceTest, AssertionLineThenReportAndExecutionGoesOn)
{
    dorn::ScopedTraceCapture trace;
    uint64_t before = dorn::AssertionReportCount();
    DORN_ASSERT_TRACE("CmSample", "a == b");
    // Refers to the macro on the line directly above, so nothing may be put between the two.
    int line = __LINE__ - 1;
    ASSERT_EQ(trace.Lines().size(), 1u);
    EXPECT_EQ(trace.Lines()[0].text, "CmSample:" + std::to_string(line) + " Assert failed: a == b");
    EXPECT_EQ(trace.Lines()[0].level, 0);
    EXPECT_EQ(dorn::AssertionReportCount(), before + 1);
    // A direct report raises the count without going through the macro.
    cm_assertion_report();
    EXPECT_EQ(dorn::AssertionReportCount(), before + 2);
}

TEST(TraceTest, CapturesNestAndRestore)
{
    dorn::ScopedTraceCapture outer;
    {
        dorn::ScopedTraceCapture inner;
        DORN_ERROR_TRACE("inner");
        EXPECT_EQ(inner.Count("inner"), 1u);
    }
    DORN_ERROR_TRACE("outer");
    // The inner capture's line never reached the outer one, which hears lines again once the inner
    // is gone.
    EXPECT_EQ(outer.Texts(), std::vector<std::string>{"outer"});
}

}  // namespace
