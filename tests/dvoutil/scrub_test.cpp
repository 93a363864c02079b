/*
 * Runs the log scrubber over sample texts and compares the masked results. The mode is a set of
 * bits that pick masking rules, while 0 selects a default chain covering user folders, e-mail
 * addresses, URLs with credentials, keyword values and block words. Block words, secret values and
 * the logger's enabled flag are shared by the whole process, so the flag is put back after use and
 * secret values are registered in a child process.
 */
#include "dvoutil/scrub.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <random>
#include <thread>

#include "support/log_capture.h"
#include "dvoutil/logger.h"
#include "dvoutil/secret_values.h"

namespace dvoutil {
namespace {

using testsupport::ScopedCapture;

struct Case {
    std::string in;
    std::string out;
};

void ExpectCases(uint32_t mode, const std::vector<Case>& cases)
{
    // The mode and the input go into the failure message, because one call checks a whole table.
    for (const auto& c : cases) EXPECT_EQ(scrub(c.in, mode), c.out) << "mode " << mode << ": " << c.in;
}

TEST(ScrubTest, DefaultChain)
{
    // Long enough to get the short form of the mask: the first 3 characters stay and the other 200
    // - 3 = 197 are given as a count instead of that many asterisks.
    const std::string value200(200, 'v');
    // A user folder gets one asterisk per character, but needs a closing backslash to be
    // recognised. An address keeps up to 3 characters before the separator and up to 4 after it,
    // so "ex.co" becomes "ex.c*". A URL is cut at '?' or ',' when a credential word follows, and
    // "?x=1" alone is left. A keyword value keeps 3 characters; in the topic case the opening
    // quote is one of them, and the closing quote is masked with the rest.
    ExpectCases(0, {
                       {"", ""},
                       {"nothing to hide", "nothing to hide"},
                       // user folders
                       {"c:\\Users\\jdoe\\file", "c:\\Users\\****\\file"},
                       {"open C:\\USERS\\Anna Lee\\x.txt", "open C:\\USERS\\********\\x.txt"},
                       {"c:\\Users\\jdoe", "c:\\Users\\jdoe"},
                       // e-mail addresses
                       {"from abcdefgh@example.com now", "from abc*@exam* now"},
                       {"from abcdefgh%40example.com now", "from abc*%40exam* now"},
                       {"ab@c", "ab*@c*"},
                       {"o'neil.x@ex.co, second@mail.org", "o'n*@ex.c*, sec*@mail*"},
                       // URLs with credentials
                       {"GET https://host/join?ticket=abc&x=1", "GET https://host/join"},
                       {"see http://h/p,password=1", "see http://h/p"},
                       {"https://host/join?x=1", "https://host/join?x=1"},
                       // values after keywords
                       {"token=0123456789,next", "token=012*******,next"},
                       {"token=" + value200, "token=vvv***(197)***"},
                       {"Bearer abcdefgh&more", "Bearer abc*****&more"},
                       {"username:alice\\\\rest", "username:ali**\\\\rest"},
                       {"\"topic\":\"secret plans\",x", "\"topic\":\"se***********,x"},
                       {"x%40abcd.com then y@efgh.com", "x*%40abcd* then y*@efgh*"},
                       {"token=", "token="},
                       {"token=,", "token=,"},
                       {"a token=abcd,token=efgh", "a token=abc*,token=efg*"},
                   });
}

TEST(ScrubTest, RegularExpressionEmailRule)
{
    ExpectCases(1, {
                       {"no address here", "no address here"},
                       {"mail john.doe+x@mail.example.com today", "mail joh*@mail* today"},
                       {"a@b", "a@b"},
                       {"x@y.z and u%40v.w", "x*@y.z* and u*%40v.w*"},
                       {"a@b@c.com", "a@b*@c.co*"},
                       {"trailing dot@host. only", "trailing dot@host. only"},
                       {"-.@x.yz", "-.@x.yz"},
                       {"first.last@sub-domain.example.org.", "fir*@sub-*."},
                   });
}

TEST(ScrubTest, AfterEqualsRuleWithoutRegisteredValues)
{
    // The expectations below hold while no value is registered; with one, the rule looks for that
    // value instead of the equals sign.
    ASSERT_TRUE(detail::secretValueA().empty());
    // The last 5 characters stay behind one asterisk. After an equals sign 5 characters are enough
    // to trigger it, as "k=12345" shows, but a text without the sign needs 6: "abcde" stays and
    // "abcdef" becomes "*bcdef".
    ExpectCases(2, {
                       {"key=" + std::string("0123456789abcdefghij"), "key=*fghij"},
                       {"k=1234", "k=1234"},
                       {"k=12345", "k=*12345"},
                       {"abcdef", "*bcdef"},
                       {"abcde", "abcde"},
                   });
    EXPECT_EQ(scrub("pin=987654321", 4), "pin=*54321");
    EXPECT_EQ(scrub("pin=987654321", 8), "pin=987654321");
    // Mode 3 is 1 and 2 together: the address rule and the equals rule both leave their mark on
    // one text.
    EXPECT_EQ(scrub("a@b.cd, pin=987654321", 3), "a*@b.cd*, pin=*54321");
}

TEST(ScrubTest, NullAndWideForms)
{
    EXPECT_EQ(scrub(static_cast<const char*>(nullptr), 0), "");
    EXPECT_EQ(scrub(static_cast<const char16_t*>(nullptr), 0), "");
    // The wide text is masked as UTF-8, where the o with umlaut takes two bytes, so the
    // four-letter name gives five asterisks.
    EXPECT_EQ(scrub(u"c:\\Users\\J\u00f6rg\\f", 0), "c:\\Users\\*****\\f");
    EXPECT_EQ(scrub(std::u16string(u"abcdefgh@example.com"), 0), "abc*@exam*");
}

TEST(ScrubTest, DisabledLoggerLeavesTextsAlone)
{
    LoggerManager::instance().setEnabled(false);
    EXPECT_EQ(scrub("c:\\Users\\jdoe\\file", 0), "c:\\Users\\jdoe\\file");
    // The flag belongs to the shared logger instance; left off, it would make later scrubbing
    // tests see unmasked texts.
    LoggerManager::instance().setEnabled(true);
}

// Long inputs cost linear time and no recursion in every mode.
TEST(ScrubTest, OneMebibyteInputs)
{
    const std::vector<std::string> inputs = {
        std::string(1 << 20, 'a'),
        [] {
            // One local part of over a mebibyte, made of characters that are legal in it. A
            // matcher that started again at each position would need quadratic time.
            std::string s;
            while (s.size() < (1 << 20)) s += "a.b-c+";
            return s + "@x.y";
        }(),
        [] {
            // Gives more than 116,000 keyword hits, so copying the whole text for each hit would
            // be far too slow.
            std::string s;
            while (s.size() < (1 << 20)) s += "token=ab,";
            return s;
        }(),
        [] {
            std::string s;
            while (s.size() < (1 << 20)) s += "x@y.z ";
            return s;
        }(),
        std::string(1 << 20, '@'),
    };
    // Mode 7 joins the bits 1, 2 and 4. The masked text itself is not compared; the point is that
    // the call returns with some output.
    for (const auto& input : inputs)
        for (uint32_t mode : {0u, 1u, 2u, 7u}) EXPECT_FALSE(scrub(input, mode).empty());
}

// Random texts made of hidden pieces and filler: nothing of a piece survives mode 0.
TEST(ScrubTest, NoPersonalDataSurvivesTheDefaultChain)
{
    // The fixed seed makes a failing round repeat on the next run.
    std::mt19937 random(12345);
    const std::vector<std::string> fillers = {" ", ", ", " log ", "; ", "\t", "=", "\"", "/"};
    for (int round = 0; round < 300; ++round) {
        auto word = [&](size_t min) {
            std::string w;
            // Lengths run from min to min + 7, so word(5) gives 5 to 12 letters.
            const size_t length = min + random() % 8;
            for (size_t i = 0; i < length; ++i) w += static_cast<char>('a' + random() % 26);
            return w;
        };
        const std::string user = word(5), local = word(6), domain = word(5), secret = word(8);
        std::string text;
        std::vector<std::string> forbidden;
        for (int piece = 0; piece < 4; ++piece) {
            text += fillers[random() % fillers.size()];
            switch (random() % 3) {
            case 0:
                text += "C:\\Users\\" + user + "\\Documents\\a.txt";
                // Searched with both backslashes, so that the same letters inside another word do
                // not count as a leak.
                forbidden.push_back("\\" + user + "\\");
                break;
            case 1:
                text += local + (random() % 2 ? "@" : "%40") + domain + ".com";
                // Both separators are forbidden whichever one was used, which also catches a
                // scrubber that turns one into the other without masking.
                forbidden.push_back(local + "@");
                forbidden.push_back(local + "%40");
                forbidden.push_back(domain + ".com");
                break;
            default:
                text += "https://host.example/join?password=" + secret;
                forbidden.push_back(secret);
                break;
            }
        }
        const std::string scrubbed = scrub(text, 0);
        for (const auto& f : forbidden) EXPECT_EQ(scrubbed.find(f), std::string::npos) << text << "\n-> " << scrubbed;
    }
}

class BlockWordTest : public ::testing::Test {
protected:
    // Built before each test body and destroyed after it, so each test sees just the lines logged
    // during its own run.
    ScopedCapture capture;
};

TEST_F(BlockWordTest, WordsAreMaskedAndReportedOnce)
{
    // The empty word is ignored: it leads to no mask and no report line.
    addBlockWord("");
    addBlockWord("Project-Falcon");
    addBlockWord("Project-Falcon");
    addBlockWord("xy");
    // Matching respects case and also works inside longer words, hence "xyz" becomes "**z". A word
    // keeps its first 3 characters, but one as short as "xy" is masked whole.
    EXPECT_EQ(scrub("about Project-Falcon and project-falcon, Project-Falcon xyz", 0),
              "about Pro*********** and project-falcon, Pro*********** **z");
    EXPECT_TRUE(capture.texts().empty());

    // Adding words has logged nothing so far. The first report writes the waiting words in the
    // order they were added, the second finds nothing new, and from then on a new word is logged
    // as soon as it is added. The repeated "late" gives one line.
    reportBlockWords();
    reportBlockWords();
    addBlockWord("late");
    addBlockWord("late");
    // base64("Project-Falcon"), base64("xy"), base64("late")
    EXPECT_THAT(capture.texts(), ::testing::ElementsAre("###BLKW###-UHJvamVjdC1GYWxjb24=", "###BLKW###-eHk=", "###BLKW###-bGF0ZQ=="));
}

// A host sink that scrubs every line it receives: reporting a block word must not
// deadlock on the block-word lock.
TEST_F(BlockWordTest, SinkThatScrubsDoesNotDeadlock)
{
    class ScrubbingSink : public testsupport::CaptureSink {
    public:
        void write(uint32_t level, const std::string& tag, const std::string& text) override
        {
            // This call needs the block words while one of them is being reported, which is what
            // would hang if the reporter still held their lock.
            CaptureSink::write(level, tag, scrub(text, 0));
        }
    };
    // Takes over from the fixture's sink, so the report line has to be looked up in this one.
    auto sink = std::make_shared<ScrubbingSink>();
    LoggerUtil::setLogSink(sink);
    addBlockWord("deadlock-word");
    EXPECT_THAT(sink->texts(), ::testing::Contains(::testing::HasSubstr("###BLKW###-")));
    EXPECT_EQ(scrub("a deadlock-word b", 0), "a dea********** b");
}

// Registration is process-wide and cannot be undone, so the registered-value rules run in
// a child process.
TEST(ScrubSecretValueDeathTest, RegisteredValues)
{
    // In this style gtest starts the test program again for the child instead of continuing from a
    // fork, which is sounder when threads exist.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The child sums up its checks in the exit code, since an EXPECT failure in it would not reach
    // the parent. Mode 2 looks for the first registered value and mode 4 for the second. The first
    // value is also found as "123 456 7890", grouped by blanks, but "PASSWORD B" does not match
    // "PASSWORD-B". Just the first occurrence is replaced, and a text without the value stays
    // unchanged.
    EXPECT_EXIT(
        {
            LoggerUtil::registerSecretValues("1234567890", "PASSWORD-B");
            bool ok = scrub("id 1234567890 and 1234567890", 2) == "id *67890 and 1234567890";
            ok = ok && scrub("call 123 456 7890 now", 2) == "call *67890 now";
            ok = ok && scrub("no value", 2) == "no value";
            ok = ok && scrub("pw PASSWORD-B", 4) == "pw *ORD-B";
            ok = ok && scrub("pw PASSWORD B", 4) == "pw PASSWORD B";
            // Values that the last 5 bytes would show whole are replaced by one asterisk.
            LoggerUtil::registerSecretValues("abcd", "12345");
            ok = ok && scrub("x abcd y", 2) == "x * y" && scrub("x 12345 y", 4) == "x * y";
            std::exit(ok ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

TEST(ScrubTest, SingleRulesDirectly)
{
    // Here "email" is enough to count as a credential word, and everything from the '?' on goes.
    // The next case has such a word but no URL, so nothing is cut.
    EXPECT_EQ(cutSensitiveUrl("http://a?b email"), "http://a");
    EXPECT_EQ(cutSensitiveUrl("no url but password?x"), "no url but password?x");
    // The backslash form masks the first folder and leaves the second. The /home form below masks
    // both names, ignores case, and accepts a blank or the end of the text as the end of a name.
    EXPECT_EQ(maskUserFolder("\\users\\a\\users\\b\\"), "\\users\\*\\users\\b\\");
    EXPECT_EQ(maskUserFolder("/home/alice/featureToggle.xml"), "/home/*****/featureToggle.xml");
    EXPECT_EQ(maskUserFolder("from /HOME/Bob and /home/carol"), "from /HOME/*** and /home/*****");
    EXPECT_EQ(maskUserFolder("/home//x"), "/home//x");
    EXPECT_EQ(maskAfterEquals("="), "=");
    // The value ends at the asterisk already in the text: "Alice" becomes "Ali**", and the old
    // asterisk makes the third.
    EXPECT_EQ(maskKeywordValues("USERNAME=Alice*rest"), "USERNAME=Ali***rest");
}

}  // namespace
}  // namespace dvoutil
