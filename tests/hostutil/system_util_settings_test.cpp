// The names that replace registry values and built-in product names. Each is read once,
// at first use: every case runs in a fresh process.

#include <gtest/gtest.h>
#include <torvel/dvoutil/system_util.h>

#include <cstdlib>

#include "dvoutil/string_util.h"
#include "hostutil/settings.h"
#include "support/log_capture.h"

namespace dvoutil {
namespace {

class SystemUtilSettings : public ::testing::Test {
protected:
    // With this style gtest starts the test program anew for each death test, so the child has
    // read no setting yet. A plain fork would inherit whatever names the parent had already read.
    void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

TEST_F(SystemUtilSettings, Defaults)
{
    // The block runs in a child, where a failed EXPECT would not reach the parent, so the checks
    // are folded into ok and come back as the exit code. The variables are cleared before the
    // first getter, since that call fixes the value.
    EXPECT_EXIT(
        {
            for (const auto* setting :
                 {&settings::kSiblingInstallPath, &settings::kSiblingHost, &settings::kMeetingWindowClass})
                ::unsetenv(setting->name);
            const bool ok = SystemUtil::getInMeetingWindowClassName() == u"QimvoInMeetingWin" &&
                            SystemUtil::getSiblingInstallPath().empty() &&
                            !SystemUtil::isSiblingInstalled() && !SystemUtil::findHostProcess();
            ::_exit(ok ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

TEST_F(SystemUtilSettings, VariablesReplaceTheNames)
{
    // The path is given as UTF-8 and compared as UTF-16: the bytes C3 B6 must come back as the
    // single unit U+00F6. findHostProcess has to succeed because the process running this block
    // has the very path it looks for.
    EXPECT_EXIT(
        {
            ::setenv(settings::kSiblingInstallPath.name, "/opt/Tazio Vessa/\xC3\xB6", 1);
            ::setenv(settings::kMeetingWindowClass.name, "OtherWindow", 1);
            // This very program stands in for the sibling's host.
            ::setenv(settings::kSiblingHost.name,
                     StringUtil::unicodetoUtf8(SystemUtil::getProcessPath()).c_str(), 1);
            bool ok = SystemUtil::getSiblingInstallPath() == u"/opt/Tazio Vessa/\u00F6" &&
                      SystemUtil::isSiblingInstalled() &&
                      SystemUtil::getInMeetingWindowClassName() == u"OtherWindow" &&
                      SystemUtil::findHostProcess();
            // Read once: later changes are not seen.
            ::setenv(settings::kMeetingWindowClass.name, "Later", 1);
            ok = ok && SystemUtil::getInMeetingWindowClassName() == u"OtherWindow";
            ::_exit(ok ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

TEST_F(SystemUtilSettings, EmptyNamesGiveTheDefaultAndAWarning)
{
    // The capture begins before the first getter, as the warnings are logged when the value is
    // read. Two empty names warn once apiece.
    EXPECT_EXIT(
        {
            testsupport::FreshLogCapture log;
            ::setenv(settings::kMeetingWindowClass.name, "", 1);
            ::setenv(settings::kSiblingHost.name, "", 1);
            ::setenv(settings::kSiblingInstallPath.name, "", 1);
            bool ok = SystemUtil::getInMeetingWindowClassName() == u"QimvoInMeetingWin" &&
                      !SystemUtil::findHostProcess() && !SystemUtil::isSiblingInstalled();
            // An empty install path is a value (not installed), not a parse failure.
            ok = ok && log.Count("setting=TORVEL_DVO_MEETING_WINDOW_CLASS", 2) == 1 &&
                 log.Count("setting=TORVEL_DVO_SIBLING_HOST", 2) == 1 &&
                 log.Count("setting=TORVEL_DVO_SIBLING_INSTALL_PATH") == 0;
            ::_exit(ok ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

TEST(SystemUtilSettingsParse, TextParsers)
{
    // An empty text is a valid value to parseText and a failure, nullopt, to parseNonEmptyText.
    // Blanks are kept, not trimmed.
    EXPECT_EQ(settings::parseText(""), "");
    EXPECT_EQ(settings::parseText(" a b "), " a b ");
    EXPECT_EQ(settings::parseNonEmptyText(""), std::nullopt);
    EXPECT_EQ(settings::parseNonEmptyText("x"), "x");
}

}  // namespace
}  // namespace dvoutil
