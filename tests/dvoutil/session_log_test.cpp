/*
 * Checks the text, level and tag of session log lines, written both by direct calls and through
 * the logging macros. A scoped capture collects the lines, so it has to exist before the first
 * logging call of a test. ThisText gives the object address used in some lines and is also tested
 * alone.
 */
#include "foundation/session_log.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/log_capture.h"

namespace torvel {
namespace {

using Line = testsupport::LogLine;
using testsupport::ScopedCapture;
using ::testing::ElementsAre;

TEST(SessionLogTest, LineFormats)
{
    ScopedCapture capture;
    // A made-up address that is printed and not followed. Its 10 hex digits are padded to 16,
    // giving 0000007F00AB12CD.
    const void* self = reinterpret_cast<const void*>(uintptr_t{0x7f00ab12cd});
    SessionLog(1, "CMmClientStun::Reconnect", "times = 3");
    SessionLogThis(2, "CMmDataTransport::OnDisconnect", "aReason=5", self);
    // A failed check has no level argument and comes out at level 3. The function name appears
    // twice in the line, the second time with the line number 57.
    SessionLogFailedCheck("CCmBase64Algorithm::Encode", 57, "lpOutData");
    int n = 4;
    // The third argument is a chain of stream insertions, so numbers and strings can be mixed
    // without a format string.
    TV_LOG(0, "Foo::Bar", "n = " << n << ", s = " << std::string("x"));
    EXPECT_THAT(capture.sink().lines(),
                ElementsAre(Line{1, "UNKNOWN", "[QAL-SESSION]CMmClientStun::Reconnect times = 3"},
                            Line{2, "UNKNOWN", "[QAL-SESSION]CMmDataTransport::OnDisconnect aReason=5, this = 0000007F00AB12CD"},
                            Line{3, "UNKNOWN", "[QAL-SESSION]CCmBase64Algorithm::Encode CCmBase64Algorithm::Encode:57 Failed: lpOutData"},
                            Line{0, "UNKNOWN", "[QAL-SESSION]Foo::Bar n = 4, s = x"}));
}

// TV_LOG_THIS takes the address from the enclosing object, so it has to be used inside a member
// function.
struct Owner {
    void Run() { TV_LOG_THIS(1, "Owner::Run", "state = " << 2); }
    void Check() { TV_CHECK_FAILED("Owner::Check", "m_pSink"); }
};

TEST(SessionLogTest, MacrosNameTheObjectAndTheLine)
{
    ScopedCapture capture;
    Owner owner;
    owner.Run();
    const int line = __LINE__ + 1;
    owner.Check();
    (void)line;
    auto lines = capture.sink().lines();
    // Stops the test here if a line is missing, because the checks below index into the vector.
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0].text, "[QAL-SESSION]Owner::Run state = 2, this = " + ThisText(&owner));
    // The pattern accepts any number, so moving code in this file does not break the test.
    EXPECT_THAT(lines[1].text, ::testing::MatchesRegex(R"(\[QAL-SESSION\]Owner::Check Owner::Check:[0-9]+ Failed: m_pSink)"));
    EXPECT_EQ(lines[1].level, 3u);
}

TEST(SessionLogTest, ThisTextIsSixteenUpperCaseDigits)
{
    EXPECT_EQ(ThisText(nullptr), "0000000000000000");
    EXPECT_EQ(ThisText(reinterpret_cast<const void*>(~uintptr_t{0})), "FFFFFFFFFFFFFFFF");
    EXPECT_EQ(ThisText(reinterpret_cast<const void*>(uintptr_t{0xabcdef})), "0000000000ABCDEF");
}

}  // namespace
}  // namespace torvel
