/*
 * Checks how word-list settings are parsed, loaded and used by decodeIfBase64. A load takes the
 * environment variable when it parses and otherwise falls back to the default text, with a
 * warning. The loaded words are then kept for the life of the process, which is why the last tests
 * run their checks in death-test children.
 */
#include "hostutil/settings.h"

#include <gtest/gtest.h>
#include <torvel/dvoutil/static_feature_toggles.h>

#include <cstdlib>
#include <optional>

#include "support/log_capture.h"

namespace dvoutil::settings {
namespace {

using Words = std::set<std::string>;

TEST(SettingsTest, WordListParser)
{
    struct Case {
        const char* text;
        std::optional<Words> words;
    };
    // Blanks around a word are cut and duplicates merge, but an empty word spoils the whole list.
    // So "" means no words at all, while "  " is one blank word and does not parse.
    const Case cases[] = {
        {"Zuvaruru,qimvoexe,true", Words{"Zuvaruru", "qimvoexe", "true"}},
        {" a , b ,a", Words{"a", "b"}},
        {"", Words{}},
        {"a,,b", std::nullopt},
        {",", std::nullopt},
        {"a,", std::nullopt},
        {"  ", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(parseWordList(c.text), c.words) << c.text;
    EXPECT_TRUE(parseWordList(kNeverDecoded.defaultValue).has_value());
}

TEST(SettingsTest, LoadTakesTheVariableOrWarnsAndTakesTheDefault)
{
    const Setting setting{"TORVEL_DVO_TEST_WORDS", "x,y"};
    ::unsetenv(setting.name);
    EXPECT_EQ(load(setting, parseWordList), (Words{"x", "y"}));
    ::setenv(setting.name, "p, q", 1);
    EXPECT_EQ(load(setting, parseWordList), (Words{"p", "q"}));

    // An unset variable is no warning case; a malformed one is, and none of its good words are
    // kept.
    testsupport::FreshLogCapture log;
    ::setenv(setting.name, "p,,q", 1);
    EXPECT_EQ(load(setting, parseWordList), (Words{"x", "y"}));
    ::unsetenv(setting.name);
    ASSERT_EQ(log.Lines().size(), 1u);
    EXPECT_EQ(log.Lines()[0], (testsupport::LogLine{2, "DVOUtility",
                                                    "dvoutil::settings::load, setting=TORVEL_DVO_TEST_WORDS, "
                                                    "the value does not parse, the default is used"}));
}

// The never-decoded words are read from the environment once, at first use: each case
// runs in a fresh process.
class NeverDecodedSettingTest : public ::testing::Test {
protected:
    // "threadsafe" runs the test binary anew for the child, so it does not inherit words already
    // read here.
    void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

TEST_F(NeverDecodedSettingTest, TheVariableReplacesTheWords)
{
    // The variable must be set before the first decodeIfBase64 call, which fixes the words.
    EXPECT_EXIT(
        {
            ::setenv(kNeverDecoded.name, "QUJD", 1);
            // "true" is valid Base64 and no longer protected.
            const bool ok = decodeIfBase64("QUJD") == "QUJD" && decodeIfBase64("true") == "\xB6\xBB\x9E" &&
                            decodeIfBase64("Zuvaruru") != "Zuvaruru";
            ::unsetenv(kNeverDecoded.name);
            ::_exit(ok ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

TEST_F(NeverDecodedSettingTest, AnUnparsableValueGivesTheDefaultAndAWarning)
{
    EXPECT_EXIT(
        {
            testsupport::FreshLogCapture log;
            ::setenv(kNeverDecoded.name, "QUJD,,x", 1);
            bool ok = decodeIfBase64("true") == "true" && decodeIfBase64("QUJD") == "ABC";
            ok = ok && log.Count("setting=TORVEL_DVO_NEVER_DECODED", 2) == 1;
            // Read once: a later change is not seen.
            ::setenv(kNeverDecoded.name, "QUJD", 1);
            ok = ok && decodeIfBase64("QUJD") == "ABC";
            ::unsetenv(kNeverDecoded.name);
            ::_exit(ok ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace dvoutil::settings
