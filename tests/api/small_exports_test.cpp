/*
 * Pins the return codes, stored values and exact log lines of a few small exports. Starting SSR
 * answers 0 and logs, stopping it answers 0x46004001 without a line, and the AB pair is read back
 * as it was set.
 */
#include <gtest/gtest.h>
#include <torvel/session_api.h>

#include <string>
#include <vector>

#include "support/log_capture.h"

namespace {

TEST(SmallExports, SsrStartsAndRefusesToStop)
{
    testsupport::FreshLogCapture log;
    for (int i = 0; i < 2; ++i) {
        EXPECT_EQ(MmStartSSR(), 0);
        EXPECT_EQ(MmStopSSR(), 0x46004001);
    }
    // Only the start logs.
    EXPECT_EQ(log.texts(), (std::vector<std::string>{"[QAL-SESSION]MmStartSSR Start_SSR",
                                                     "[QAL-SESSION]MmStartSSR Start_SSR"}));
    for (const auto& line : log.Lines()) EXPECT_EQ(line.level, 1u);
}

TEST(SmallExports, AbStatusIsStoredAndReadBack)
{
    struct Case {
        bool started;
        uint32_t size;
        const char* line;
    };
    // The second row clears the flag but keeps 4096, so the two values are independent; the last
    // one prints 0xFFFFFFFF as 4294967295, which shows an unsigned format.
    const Case cases[] = {
        {true, 4096, "[QAL-SESSION]SetABStatus g_bABStarted = 1, g_nABBufferSize = 4096"},
        {false, 4096, "[QAL-SESSION]SetABStatus g_bABStarted = 0, g_nABBufferSize = 4096"},
        {true, 0, "[QAL-SESSION]SetABStatus g_bABStarted = 1, g_nABBufferSize = 0"},
        {false, 0xFFFFFFFFu, "[QAL-SESSION]SetABStatus g_bABStarted = 0, g_nABBufferSize = 4294967295"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        // A new capture per row keeps the earlier rows' lines out of the exact comparison.
        testsupport::FreshLogCapture log;
        SetABStatus(c.started, c.size);
        EXPECT_EQ(GetABStarted(), c.started);
        EXPECT_EQ(GetABBufferSize(), c.size);
        // Reading logs nothing and changes nothing.
        EXPECT_EQ(GetABStarted(), c.started);
        EXPECT_EQ(log.texts(), std::vector<std::string>{c.line});
        EXPECT_EQ(log.Lines().at(0).level, 1u);
    }
}

}  // namespace
