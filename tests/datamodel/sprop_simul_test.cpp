/*
 * Checks a parser for lines made of three numbers and a list of name=value parameters, together
 * with its small helpers. Parsing goes from left to right, fills the result as it proceeds and
 * stops with a logged message at the first missing part. The helpers are also tested alone, at the
 * limits of their ranges.
 */
#include "foundation/sprop_simul.h"

#include <gtest/gtest.h>

#include <climits>

#include "support/log_capture.h"

namespace {

TEST(SpropSimul, ParsesAFullLine)
{
    MediaSpropSimulInfo info;
    ASSERT_EQ(CMediaSpropSimulHelper::Parse("1 2 100 max-mbps=27600;max-fs=920;max-fps=3000", info), CM_OK);
    EXPECT_EQ(info.m_bySourceId, 1);
    EXPECT_EQ(info.m_bySimulId, 2);
    EXPECT_EQ(info.m_byPayloadType, 100);
    EXPECT_EQ(info.m_strMaxMbps, "27600");
    EXPECT_EQ(info.m_strMaxFs, "920");
    // The same parameter is kept twice, as text and as a number, and the two must agree.
    EXPECT_EQ(info.m_dwMaxFs, 920u);
    EXPECT_EQ(info.m_strMaxFps, "3000");

    MediaSpropSimulInfo wide;
    ASSERT_EQ(CMediaSpropSimulHelper::Parse("300 2 100 max-fps=1;max-fs=2;max-mbps=3", wide), CM_OK);
    // 300 - 256 = 44: the number is narrowed to a byte without an error.
    EXPECT_EQ(wide.m_bySourceId, 44);  // 300 cut to 8 bits; parameters in any order
    EXPECT_EQ(wide.m_strMaxMbps, "3");
}

// A leading number counts only if a space follows it, so "12" has no source id and "1 2 100" no
// payload type. A parameter with an empty value is treated like a missing one.
TEST(SpropSimul, MissingParts)
{
    const struct {
        const char* line;
        const char* message;
    } cases[] = {
        {"12", "can not find source id."},
        {"1 2", "can not find Sprop Simul Id."},
        {"1 ", "can not find Sprop Simul Id."},
        {"1 2 100", "can not find payload type."},
        {"1 2 ", "can not find payload type."},
        {"1 2 100 max-fs=920;max-fps=30", "can not find max-mbps."},
        {"1 2 100 max-mbps=;max-fs=1;max-fps=1", "can not find max-mbps."},
        {"1 2 100 max-mbps=1;max-fps=1", "can not find max-fs."},
        {"1 2 100 max-mbps=1;max-fs=1", "can not find max-fps."},
        {"1 2 100 max-mbps=1;max-fs=1;max-fps=", "can not find max-fps."},
        {"", "can not find source id."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        testsupport::LogCapture log;
        MediaSpropSimulInfo info;
        EXPECT_EQ(CMediaSpropSimulHelper::Parse(c.line, info), CM_ERROR_NOT_FOUND);
        // Exactly one message, even where several parts are missing, because parsing ends at the
        // first.
        EXPECT_EQ(log.Count(std::string("[QAL-SESSION]CMediaSpropSimulHelper::Parse ") + c.message, 3), 1u);
    }
    // max-fs is missing here, so Parse fails, but the result is not rolled back. A caller has to
    // check the return value before using the fields.
    MediaSpropSimulInfo partial;
    CMediaSpropSimulHelper::Parse("7 8 9 max-mbps=5", partial);
    EXPECT_EQ(partial.m_bySourceId, 7);  // what came before the missing part is kept
    EXPECT_EQ(partial.m_strMaxMbps, "5");
}

TEST(SpropSimul, Helpers)
{
    const struct {
        int fs, level;
    } levels[] = {{INT_MIN, 0}, {0, 0}, {60, 0}, {61, 1}, {240, 1}, {241, 2}, {920, 2}, {921, 3}, {INT_MAX, 3}};
    // The limits belong to the lower level: up to 60 is 0, up to 240 is 1, up to 920 is 2, and
    // anything above is 3. Negative input falls into level 0.
    for (const auto& l : levels) EXPECT_EQ(CMediaSpropSimulHelper::MaxFsToLevel(l.fs), l.level) << l.fs;

    EXPECT_EQ(CMediaSpropSimulHelper::ParamValue("a=1;b=2", "b="), "2");
    EXPECT_EQ(CMediaSpropSimulHelper::ParamValue("a=1;b=2", "a="), "1");
    // An absent name and an empty value both give "", so the caller cannot tell them apart.
    EXPECT_EQ(CMediaSpropSimulHelper::ParamValue("a=1", "c="), "");
    EXPECT_EQ(CMediaSpropSimulHelper::ParamValue("a=", "a="), "");

    // Reads decimal digits after optional spaces and a sign and stops at the first other
    // character, which is why "0x10" gives 0. Numbers out of range are held at INT_MAX or INT_MIN.
    const struct {
        const char* text;
        int value;
    } numbers[] = {{"42x", 42}, {"x", 0}, {"", 0}, {"  -7", -7}, {"+5", 5}, {"99999999999", INT_MAX},
                   {"-99999999999", INT_MIN}, {"0x10", 0}};
    for (const auto& n : numbers) EXPECT_EQ(CMediaSpropSimulHelper::StringToInt(n.text), n.value) << n.text;
}

}  // namespace
