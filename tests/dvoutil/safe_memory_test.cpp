/*
 * Exercises the checked fill and compare functions together with the two process-wide settings
 * behind them, the constraint handler and the log level. A bad argument gives result 22 and, with
 * the default handler at level 1, one line on stderr, which the tests read through gtest's stderr
 * capture. The hook test changes both settings and puts them back at its end, because the other
 * tests depend on that default output.
 */
#include "foundation/safe_memory.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>

namespace {

TEST(SafeMemoryTest, FillChecksItsBounds)
{
    uint8_t buffer[16];
    std::memset(buffer, 0xEE, sizeof buffer);
    ::testing::internal::CaptureStderr();
    // Cleared first, so that the 22 checked below must come from this call.
    errno = 0;
    // n = 16 against smax = 8 is reported as an error, yet the fill still runs up to smax: bytes 0
    // to 7 become 0x11 and bytes 8 to 15 keep 0xEE.
    EXPECT_EQ(memset_s(buffer, 8, 0x11, 16), 22);
    EXPECT_EQ(errno, 22);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "DATA INCONSISTENCY/DATA CORRUPTION: (22) memset_s: n exceeds smax\n");
    for (int i = 0; i < 8; ++i) EXPECT_EQ(buffer[i], 0x11);
    for (int i = 8; i < 16; ++i) EXPECT_EQ(buffer[i], 0xEE);

    struct Case {
        void* s;
        size_t smax, n;
        int result;
        const char* message;
    };
    // In the third row n is above both the maximum and smax, and the message names the maximum, so
    // that check comes before the smax one. n = 0 is valid and prints nothing.
    const Case cases[] = {
        {nullptr, 8, 8, 22, "memset_s: s is null"},
        {buffer, size_t(1) << 63, 8, 22, "memset_s: smax exceeds max"},
        {buffer, 16, size_t(1) << 63, 22, "memset_s: n exceeds max"},
        {buffer, 16, 0, 0, ""},
        {buffer, 16, 16, 0, ""},
    };
    for (const auto& c : cases) {
        ::testing::internal::CaptureStderr();
        EXPECT_EQ(memset_s(c.s, c.smax, 0x22, c.n), c.result) << c.message;
        const std::string line = ::testing::internal::GetCapturedStderr();
        EXPECT_EQ(line, *c.message ? std::string("DATA INCONSISTENCY/DATA CORRUPTION: (22) ") + c.message + "\n" : std::string());
    }
    EXPECT_EQ(buffer[15], 0x22);
}

TEST(SafeMemoryTest, CompareChecksItsArguments)
{
    const char a[] = "abcd", b[] = "abce";
    // 99 is neither a comparison result expected here nor the error value, so an untouched diff
    // would show.
    int32_t diff = 99;
    EXPECT_EQ(memcmp_s(a, 4, a, 4, &diff), 0);
    EXPECT_EQ(diff, 0);
    EXPECT_EQ(memcmp_s(a, 4, b, 4, &diff), 0);
    EXPECT_LT(diff, 0);
    EXPECT_EQ(memcmp_s(b, 4, a, 4, &diff), 0);
    EXPECT_GT(diff, 0);
    // With n = 3 the comparison stops after "abc", before the 'd' and 'e' that differ.
    EXPECT_EQ(memcmp_s(a, 4, b, 3, &diff), 0);
    EXPECT_EQ(diff, 0);

    struct Case {
        const void* s1;
        size_t s1max;
        const void* s2;
        size_t n;
        const char* message;
    };
    const Case cases[] = {
        {nullptr, 4, b, 4, "memcmp_s: s1 is null"},         {a, 4, nullptr, 4, "memcmp_s: s2 is null"},
        {a, 0, b, 4, "memcmp_s: s1max is 0"},               {a, size_t(1) << 63, b, 4, "memcmp_s: s1max exceeds max"},
        {a, 4, b, 0, "memcmp_s: n is 0"},                   {a, 4, b, 5, "memcmp_s: n exceeds max"},
    };
    for (const auto& c : cases) {
        // Reset for each row, so that the -1 below proves that a failing call also writes diff.
        diff = 99;
        ::testing::internal::CaptureStderr();
        EXPECT_EQ(memcmp_s(c.s1, c.s1max, c.s2, c.n, &diff), 22);
        EXPECT_EQ(::testing::internal::GetCapturedStderr(), std::string("DATA INCONSISTENCY/DATA CORRUPTION: (22) ") + c.message + "\n");
        EXPECT_EQ(diff, -1) << c.message;
    }
    ::testing::internal::CaptureStderr();
    // With no place to store a result, the return value and the message are the sole signs of the
    // failure.
    EXPECT_EQ(memcmp_s(a, 4, b, 4, nullptr), 22);
    EXPECT_THAT(::testing::internal::GetCapturedStderr(), ::testing::HasSubstr("memcmp_s: diff is null"));
}

std::string g_seen;
void RecordingHandler(const char* message, void*, int error) { g_seen = std::string(message) + "/" + std::to_string(error); }

TEST(SafeMemoryTest, HandlerAndLogHooks)
{
    auto previous = set_safe_memory_constraint_handler(&RecordingHandler);
    // The setter returns the handler it replaces, which is how a caller can restore it later.
    EXPECT_EQ(previous, &safe_memory_default_constraint_handler);
    EXPECT_EQ(safe_memory_constraint("custom"), 22);
    EXPECT_EQ(g_seen, "custom/22");
    EXPECT_EQ(set_safe_memory_constraint_handler(nullptr), &RecordingHandler);

    // Level 0 hides the default handler's level-1 line.
    EXPECT_EQ(safe_memory_set_log(0, nullptr), 0);
    ::testing::internal::CaptureStderr();
    uint8_t byte;
    // n = 2 over smax = 1 is a violation, so a line would appear if the level did not hold it
    // back.
    memset_s(&byte, 1, 0, 2);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
    safe_memory_set_log(1, nullptr);
}

// The fill of a buffer that dies right after it must still happen.
TEST(SafeMemoryTest, FillOfADyingBufferSurvives)
{
    volatile uint8_t* seen = nullptr;
    {
        uint8_t secret[32];
        for (auto& b : secret) b = 0x5A;
        memset_s(secret, sizeof secret, 0, sizeof secret);
        // Reading through a volatile pointer makes the compiler load the bytes from memory instead
        // of assuming their values. The reads stay inside the block, while the array still exists.
        seen = secret;
        for (int i = 0; i < 32; ++i) EXPECT_EQ(seen[i], 0);
    }
}

}  // namespace
