/*
 * Tests the process-wide toggle store, which is filled from featureToggle.xml, from JSON payloads
 * and by set, and the Base64 rule that payloads pass through first. The first query loads the file
 * once; reload reads it again and then applies a payload on top, while suppression empties the
 * store and keeps the file out. Since this state is static, the fixture resets it around each test
 * and points the home folder at a temporary one. The later tests put the store under concurrent
 * use, including a log sink that calls back into it.
 */
#include <torvel/dvoutil/static_feature_toggles.h>

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <latch>
#include <map>
#include <optional>
#include <thread>
#include <vector>

#include "dvoutil/base64.h"
#include "dvoutil/logger.h"
#include "dvoutil/scrub.h"
#include "hostutil/feature_toggles_detail.h"
#include "support/log_capture.h"
#include "support/peers.h"

namespace dvoutil {
namespace {

using testsupport::FreshLogCapture;
using Toggles = StaticFeatureToggles;
using Expected = std::map<std::string, std::optional<int32_t>>;  // none: absent

// An environment variable set for a test and put back afterwards.
class ScopedVariable {
public:
    // Copies the old value before changing it, because setenv may invalidate the pointer from
    // getenv. No value means unset, which differs from set but empty. Only the name's pointer is
    // kept, so it has to outlive the object.
    ScopedVariable(const char* name, const std::optional<std::string>& value) : m_name(name)
    {
        if (const char* old = std::getenv(name)) m_old = old;
        if (value)
            ::setenv(name, value->c_str(), 1);
        else
            ::unsetenv(name);
    }
    // Nested objects for one variable unwind in reverse order, each putting back what it found, so
    // the outermost restores the original state.
    ~ScopedVariable()
    {
        if (m_old)
            ::setenv(m_name, m_old->c_str(), 1);
        else
            ::unsetenv(m_name);
    }

private:
    const char* m_name;
    std::optional<std::string> m_old;
};

// A fresh store with the user's profile folder in a temporary $HOME.
class FeatureTogglesTest : public ::testing::Test {
protected:
    FeatureTogglesTest()
        : m_dir(testsupport::MakeTempDir("torvel-hostutil-toggles")),
          m_home("HOME", m_dir),
          m_profile("USERPROFILE", std::nullopt)
    {
    }
    void SetUp() override
    {
        // With an empty folder name, File() would point at the root directory.
        ASSERT_FALSE(m_dir.empty());
        // Forgets toggles and flags of earlier tests, so that the next query counts as the first
        // one.
        detail::resetFeatureToggles();
    }
    void TearDown() override
    {
        detail::resetFeatureToggles();
        std::filesystem::remove_all(m_dir);
    }
    void WriteFile(const std::string& xml, const std::string& folder = "")
    {
        std::ofstream(File(folder), std::ios::binary) << xml;
    }
    // An empty folder stands for the temporary home.
    std::string File(const std::string& folder = "") const { return (folder.empty() ? m_dir : folder) + "/featureToggle.xml"; }
    // Asks each name through all three queries. The defaults -99 and true make an absent name
    // visible: it gives false, -99 and true, while a stored 0 gives true, 0 and false. A case must
    // therefore not use -99 as a real value.
    static void ExpectToggles(const Expected& expected, const std::string& context)
    {
        for (const auto& [name, value] : expected) {
            EXPECT_EQ(Toggles::has(name), value.has_value()) << context << ": " << name;
            EXPECT_EQ(Toggles::getValue(name, -99), value.value_or(-99)) << context << ": " << name;
            EXPECT_EQ(Toggles::isEnabled(name, true), value.value_or(1) != 0) << context << ": " << name;
        }
    }

    // Declared before m_home, whose initialiser reads it; members are initialised in this order.
    std::string m_dir;
    ScopedVariable m_home;
    ScopedVariable m_profile;
};

std::string Feature(const std::string& attributes) { return "<feature " + attributes + "/>"; }

TEST_F(FeatureTogglesTest, FileValues)
{
    struct Case {
        std::string xml;
        Expected expected;
    };
    // Names match in any letter case. A missing, empty or non-numeric isEnabled means 1, so
    // "false" switches a toggle on. Numbers are read as far as they go (" -3x" is -3) and clamped
    // to 32 bits.
    const Case cases[] = {
        {"<toggles>" + Feature("name=\"DumpIPC\"") + "</toggles>", {{"dumpIpc", 1}, {"DUMPIPC", 1}}},
        {"<r>" + Feature("name=\"a\" isEnabled=\"0\"") + Feature("name=\"b\" isEnabled=\"false\"") +
             Feature("name=\"c\" isEnabled=\"true\"") + Feature("name=\"d\" isEnabled=\"2\"") +
             Feature("name=\"e\" isEnabled=\" -3x\"") + Feature("name=\"f\" isEnabled=\"\"") +
             Feature("name=\"g\" isEnabled=\"99999999999\"") + "</r>",
         {{"a", 0}, {"b", 1}, {"c", 1}, {"d", 2}, {"e", -3}, {"f", 1}, {"g", INT32_MAX}}},
        // A later duplicate wins.
        {"<r>" + Feature("name=\"x\" isEnabled=\"0\"") + Feature("name=\"X\" isEnabled=\"5\"") + "</r>", {{"x", 5}}},
        // Only "feature" children of the root count, and only with a name.
        {"<r><other name=\"o\"/><group>" + Feature("name=\"deep\"") + "</group>" + Feature("isEnabled=\"3\"") +
             Feature("name=\"\"") + Feature("name=\"kept\"") + "</r>",
         {{"o", std::nullopt}, {"deep", std::nullopt}, {"kept", 1}, {"", std::nullopt}}},
        // Malformed or rootless files leave the store as it is.
        {"<r>" + Feature("name=\"broken\"") + "<r>", {{"broken", std::nullopt}}},
        {"", {{"anything", std::nullopt}}},
        {"<?xml version=\"1.0\"?>\r\n<r>\r\n" + Feature("name=\"crlf\" isEnabled=\"4\"") + "\r\n</r>\r\n", {{"crlf", 4}}},
    };
    for (const auto& c : cases) {
        // The file is read once per store, so without a reset every later case would see the first
        // file's values.
        detail::resetFeatureToggles();
        WriteFile(c.xml);
        ExpectToggles(c.expected, c.xml);
    }
}

TEST_F(FeatureTogglesTest, FileIsReadOnceAndLogged)
{
    WriteFile("<r>" + Feature("name=\"DumpIPC\"") + Feature("name=\"Level\" isEnabled=\"12\"") + "</r>");
    FreshLogCapture log;
    // The query for a name the file lacks still triggers the load.
    EXPECT_EQ(Toggles::getValue("absent", 7), 7);
    EXPECT_EQ(Toggles::getFilePath(), File());
    // Written after the load: the old 12 has to stay, not 13.
    WriteFile("<r>" + Feature("name=\"level\" isEnabled=\"13\"") + "</r>");
    EXPECT_EQ(Toggles::getValue("level", 0), 12);
    const std::vector<std::string> expected = {
        "dvoutil::loadFeatureToggle, featureToggleFile=" + scrub(File(), 0) + ", isFileExists=TRUE",
        "dvoutil::loadFeatureToggle, dumpipc, 1",
        "dvoutil::loadFeatureToggle, level, 12",
    };
    // The whole log is compared: one line for the file and one per toggle, with names in lower
    // case. A second load would add lines.
    EXPECT_EQ(log.texts(), expected);
    for (const auto& line : log.Lines()) EXPECT_EQ(line.level, 1u);
}

TEST_F(FeatureTogglesTest, MissingFile)
{
    FreshLogCapture log;
    EXPECT_FALSE(Toggles::isEnabled("dumpIpc", false));
    EXPECT_TRUE(Toggles::isEnabled("dumpIpc", true));
    // Two queries, one line: a missing file counts as loaded and is not looked for again.
    EXPECT_EQ(log.texts(), std::vector<std::string>{"dvoutil::loadFeatureToggle, featureToggleFile=" +
                                                    scrub(File(), 0) + ", isFileExists=FALSE"});
}

TEST_F(FeatureTogglesTest, ProfileFolderTakesPrecedenceAndIsScrubbedInTheLog)
{
    // A folder name that looks like a Windows profile path, so that the scrubber masks it.
    const std::string profile = m_dir + "/C:\\Users\\jdoe\\profile";
    // Backslashes are ordinary characters in a Linux file name, so this makes a single folder
    // below m_dir.
    ASSERT_EQ(::mkdir(profile.c_str(), 0700), 0);
    WriteFile("<r>" + Feature("name=\"where\" isEnabled=\"2\"") + "</r>", profile);
    // Both folders hold a file, and the value tells which one was read: 2 for the profile, 1 for
    // the home.
    WriteFile("<r>" + Feature("name=\"where\" isEnabled=\"1\"") + "</r>");
    ScopedVariable userProfile("USERPROFILE", profile);
    EXPECT_EQ(Toggles::getFilePath(), File(profile));
    FreshLogCapture log;
    EXPECT_EQ(Toggles::getValue("where", 0), 2);
    const std::string line = log.Find("featureToggleFile");
    EXPECT_NE(line.find("featureToggleFile=" + scrub(File(profile), 0) + ", isFileExists=TRUE"), std::string::npos)
        << line;
    EXPECT_EQ(line.find("jdoe"), std::string::npos) << line;

    // An empty USERPROFILE is treated like an unset one, and the path falls back to HOME.
    ScopedVariable emptyProfile("USERPROFILE", "");
    EXPECT_EQ(Toggles::getFilePath(), File());
}

// The payload of the toggle-store spec: two members of used types, two ignored.
const std::string kPayload = R"({"dumpIpc":true,"Level":"12","ratio":1.5,"name":"abc"})";

TEST_F(FeatureTogglesTest, PayloadMembers)
{
    struct Case {
        std::string json;
        bool result;
        Expected expected;
    };
    // Booleans become 1 or 0 and integers are taken as they are. Strings count when they hold
    // digits with an optional leading '-', so "007" is 7 and a lone "-" is 0. Reals are ignored,
    // even 1.0, as are null, lists and objects; an ignored member does not make the import fail.
    const Case cases[] = {
        {kPayload, true, {{"dumpipc", 1}, {"level", 12}, {"ratio", std::nullopt}, {"name", std::nullopt}}},
        {R"({"neg":-5,"big":2147483647,"small":-2147483648,"off":false,"real":1.0,"nil":null,"list":[1],"obj":{"a":1}})",
         true,
         {{"neg", -5}, {"big", INT32_MAX}, {"small", INT32_MIN}, {"off", 0}, {"real", std::nullopt},
          {"nil", std::nullopt}, {"list", std::nullopt}, {"obj", std::nullopt}}},
        {R"({"s1":"-12","s2":"-","s3":"+5","s4":" 5","s5":"5x","s6":"007"})", true,
         {{"s1", -12}, {"s2", 0}, {"s3", std::nullopt}, {"s4", std::nullopt}, {"s5", std::nullopt}, {"s6", 7}}},
        // Members in byte order: "A" comes before "a", so "a" wins.
        {R"({"a":2,"A":1})", true, {{"a", 2}}},
        {" null", true, {}},
        // "null" is valid Base64 and not a protected word: it decodes to bytes that are no JSON.
        {"null", false, {}},
        {"{}", true, {}},
        // An integer outside 32 bits ends the import; what came before it stays.
        {R"({"a":1,"b":3000000000,"c":2})", false, {{"a", 1}, {"b", std::nullopt}, {"c", std::nullopt}}},
        {R"({"a":1,"b":-2147483649})", false, {{"a", 1}, {"b", std::nullopt}}},
        // Values that are no object hold no members.
        {"[1,2]", false, {}},
        {"7", false, {}},
        {"not json", false, {}},
    };
    for (const auto& c : cases) {
        detail::resetFeatureToggles();
        Toggles::suppressLocalFeatureToggle();  // only the payload counts
        EXPECT_EQ(Toggles::importFeaturePayload(c.json), c.result) << c.json;
        ExpectToggles(c.expected, c.json);
    }
}

TEST_F(FeatureTogglesTest, PayloadEncodings)
{
    // Each encoding adds a third: 54 characters of JSON become 72, then 96, then 128.
    const std::string once = base64Encode(kPayload);
    const std::string twice = base64Encode(once);
    const std::string thrice = base64Encode(twice);
    struct Case {
        std::string payload;
        bool result;
        size_t attempts;  // info lines
    };
    // An attempt strips one layer of Base64, if there is one, and then parses. The plain and once
    // encoded texts parse at the first attempt and the twice encoded one at the second. Of three
    // layers one is left after two attempts, and the import gives up.
    const Case cases[] = {{kPayload, true, 1}, {once, true, 1}, {twice, true, 2}, {thrice, false, 2}};
    for (const auto& c : cases) {
        detail::resetFeatureToggles();
        Toggles::suppressLocalFeatureToggle();
        FreshLogCapture log;
        EXPECT_EQ(Toggles::importFeaturePayload(c.payload), c.result) << c.payload;
        EXPECT_EQ(log.Count("StaticFeatureToggles::importFeaturePayload, jsonText.length()=", 1), c.attempts);
        // Store reset and file suppressed: after a failed import, the default is all a query can
        // return.
        EXPECT_EQ(Toggles::getValue("level", 0), c.result ? 12 : 0);
        EXPECT_EQ(Toggles::isEnabled("dumpipc", false), c.result);
        if (!c.result) {
            EXPECT_EQ(log.Find("failed"), "StaticFeatureToggles::importFeaturePayload failed, featurePayload.length()=" +
                                              std::to_string(c.payload.size()));
        }
    }
    FreshLogCapture log;
    Toggles::importFeaturePayload(twice);
    // The logged length is that of the text after decoding: 72 for the 96 characters passed in.
    EXPECT_EQ(log.texts().front(),
              "StaticFeatureToggles::importFeaturePayload, jsonText.length()=" + std::to_string(once.size()));
}

TEST_F(FeatureTogglesTest, PayloadTrueIsNotDecodedAndHoldsNoMembers)
{
    Toggles::suppressLocalFeatureToggle();
    // Set beforehand to show that a failed import leaves existing toggles alone.
    Toggles::set("kept", true);
    FreshLogCapture log;
    EXPECT_FALSE(Toggles::importFeaturePayload("true"));
    EXPECT_EQ(log.Find("exception"), "StaticFeatureToggles::importFeaturePayload parse json exception");
    // The text is a protected word, so there is nothing to decode for a second attempt: one length
    // line and one exception.
    EXPECT_EQ(log.Count("exception", 3), 1u);
    EXPECT_EQ(log.Count("jsonText.length()=4"), 1u);
    EXPECT_EQ(Toggles::exportJson(), R"({"kept":1})");
}

TEST_F(FeatureTogglesTest, ExportJson)
{
    Toggles::suppressLocalFeatureToggle();
    // An empty store exports as "null", not as "{}".
    EXPECT_EQ(Toggles::exportJson(), "null");
    ASSERT_TRUE(Toggles::importFeaturePayload(kPayload));
    const std::string json = Toggles::exportJson();
    EXPECT_EQ(json, R"({"dumpipc":1,"level":12})");
    EXPECT_EQ(json.size(), 24u);
    Toggles::set("Neg", false);
    ASSERT_TRUE(Toggles::importFeaturePayload(R"({"zz":-7})"));
    // An import adds to the store instead of replacing it. Names come out sorted and in lower
    // case, and false is written as 0.
    EXPECT_EQ(Toggles::exportJson(), R"({"dumpipc":1,"level":12,"neg":0,"zz":-7})");
}

TEST_F(FeatureTogglesTest, SetDoesNotReadTheFile)
{
    WriteFile("<r>" + Feature("name=\"a\" isEnabled=\"3\"") + "</r>");
    EXPECT_TRUE(Toggles::set("MiXed", true));
    // Neither set nor exportJson loads the file, or "a" would appear here.
    EXPECT_EQ(Toggles::exportJson(), R"({"mixed":1})");
    EXPECT_TRUE(Toggles::set("mixed", false));
    // This query brings in the file, and the value set before the load survives it.
    EXPECT_FALSE(Toggles::isEnabled("MIXED", true));
    EXPECT_EQ(Toggles::getValue("a", 0), 3);  // the first query reads it
}

TEST_F(FeatureTogglesTest, SuppressionThenReload)
{
    WriteFile("<r>" + Feature("name=\"fromFile\"") + "</r>");
    // An import does not count as loading the file, hence the loaded flag is still FALSE in the
    // line expected below.
    ASSERT_TRUE(Toggles::importFeaturePayload(kPayload));
    FreshLogCapture log;
    Toggles::suppressLocalFeatureToggle();
    EXPECT_EQ(log.texts(),
              std::vector<std::string>{"dvoutil::StaticFeatureToggles::suppressLocalFeatureToggle, "
                                       "sFeatureTogglesLoaded=FALSE, sFeatureToggleSuppressed=TRUE"});
    EXPECT_EQ(log.Lines()[0].level, 2u);
    // Suppressing also drops what was imported earlier.
    EXPECT_EQ(Toggles::exportJson(), "null");
    // Without a file and without a payload there is nothing to do, and that counts as success.
    EXPECT_TRUE(Toggles::reload(""));
    EXPECT_FALSE(Toggles::has("fromFile"));
    EXPECT_FALSE(Toggles::has("dumpipc"));
    EXPECT_EQ(Toggles::exportJson(), "null");
    EXPECT_EQ(log.Count("featureToggleFile"), 0u);
    Toggles::set("later", true);
    EXPECT_TRUE(Toggles::isEnabled("later", false));
    EXPECT_TRUE(Toggles::reload(kPayload));
    // The toggle "later" is gone: reload clears the store even while the file is suppressed.
    EXPECT_EQ(Toggles::exportJson(), R"({"dumpipc":1,"level":12})");
    EXPECT_FALSE(Toggles::reload("not json"));

    Toggles::suppressLocalFeatureToggle();
    // The reloads marked the store as loaded although no file was read.
    EXPECT_NE(log.Find("sFeatureTogglesLoaded=TRUE"), "");
}

TEST_F(FeatureTogglesTest, ReloadCountsAsTheFirstRead)
{
    WriteFile("<r>" + Feature("name=\"a\" isEnabled=\"1\"") + Feature("name=\"b\" isEnabled=\"1\"") + "</r>");
    FreshLogCapture log;
    // The payload is applied after the file, so "a" becomes 5 over the file's 1, while "b" keeps
    // the file's value.
    EXPECT_TRUE(Toggles::reload(R"({"a":5})"));
    // The first query must not read the file over the imported value.
    EXPECT_EQ(Toggles::getValue("a", 0), 5);
    EXPECT_EQ(Toggles::getValue("b", 0), 1);
    EXPECT_EQ(log.Count("featureToggleFile"), 1u);
    // A reload reads the file again, in place of what the store held.
    Toggles::set("c", true);
    WriteFile("<r>" + Feature("name=\"b\" isEnabled=\"4\"") + "</r>");
    EXPECT_TRUE(Toggles::reload(""));
    EXPECT_EQ(Toggles::exportJson(), R"({"b":4})");
}

TEST_F(FeatureTogglesTest, FirstLoadRunsOnceWhileThreadsWait)
{
    WriteFile("<r>" + Feature("name=\"a\" isEnabled=\"3\"") + "</r>");
    FreshLogCapture log;
    constexpr int kThreads = 8;
    // Holds the threads until all eight are running, so that their first queries collide.
    std::latch start(kThreads);
    std::atomic<int> wrong{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i)
        threads.emplace_back([&] {
            start.arrive_and_wait();
            // Every thread sees the file's value: none answers before the read is done.
            if (Toggles::getValue("a", -1) != 3) ++wrong;
        });
    for (auto& t : threads) t.join();
    // A thread that did not wait for the load would have got the default -1 and been counted.
    EXPECT_EQ(wrong.load(), 0);
    EXPECT_EQ(log.Count("featureToggleFile"), 1u);
}

TEST_F(FeatureTogglesTest, QueriesWhileAnotherThreadReloads)
{
    WriteFile("<r>" + Feature("name=\"a\" isEnabled=\"3\"") + "</r>");
    constexpr int kThreads = 8;
    constexpr int kRounds = 300;
    std::atomic<bool> stop{false};
    std::atomic<int> wrong{0};
    std::vector<std::thread> readers;
    for (int i = 0; i < kThreads; ++i)
        readers.emplace_back([&, i] {
            while (!stop.load()) {
                // While a reload runs the store may be empty for a moment.
                const int32_t a = Toggles::getValue("A", 0);
                // The legal answers: 0 is the default while the store is empty, 3 comes from the
                // file or the import, 9 from the payload of odd rounds.
                if (a != 0 && a != 3 && a != 9) ++wrong;
                Toggles::isEnabled("dumpIpc", false);
                Toggles::has("b");
                // One reader also exports and another one writes, so reload competes with more
                // than plain lookups.
                if (i == 0) Toggles::exportJson();
                if (i == 1) Toggles::set("b", true);
            }
        });
    for (int round = 0; round < kRounds; ++round) {
        Toggles::reload(round % 2 ? R"({"a":9})" : "");
        Toggles::importFeaturePayload(R"({"a":3})");
    }
    stop = true;
    for (auto& t : readers) t.join();
    EXPECT_EQ(wrong.load(), 0);
    // The last round, 299, is odd: its reload sets 9, and the import after it puts 3 on top.
    EXPECT_EQ(Toggles::getValue("a", 0), 3);
}

// A host's sink that reads toggles whenever a line arrives.
class QueryingSink : public ILogSink {
public:
    // Runs on the thread that is logging, inside the store's own call. If the store held a plain
    // lock while logging, the query here would wait for itself.
    void write(uint32_t, const std::string&, const std::string&) override
    {
        Toggles::isEnabled("dumpIpc", false);
        Toggles::set("seen", true);
        ++m_lines;
    }
    // Counted on the worker thread and read by the test, hence atomic.
    std::atomic<int> m_lines{0};
};

TEST_F(FeatureTogglesTest, SinkMayQueryWhileTheStoreLogs)
{
    WriteFile("<r>" + Feature("name=\"a\" isEnabled=\"3\"") + "</r>");
    auto sink = std::make_shared<QueryingSink>();
    LoggerUtil::setLogSink(sink);
    // Runs on a thread of its own so that the test can notice a deadlock and report it.
    auto work = std::async(std::launch::async, [] {
        Toggles::getValue("a", 0);  // the first read logs
        Toggles::importFeaturePayload("{}");
        Toggles::importFeaturePayload("[]");
        Toggles::reload("");
        Toggles::suppressLocalFeatureToggle();
    });
    const bool finished = work.wait_for(std::chrono::seconds(30)) == std::future_status::ready;
    if (!finished) {
        ADD_FAILURE() << "a toggle query from the log sink blocked the store";
        // Returning is no way out: the destructor of a future from std::async waits for its task,
        // which would hang the test for good.
        std::abort();
    }
    LoggerUtil::setLogSink(nullptr);
    // A lower bound: two lines each for the first read and the reload (file and toggle), one for
    // the suppression and at least one per import.
    EXPECT_GE(sink->m_lines.load(), 7);
    // Suppression empties the store, so "seen" survives only because its line is logged after the
    // clearing.
    EXPECT_TRUE(Toggles::isEnabled("seen", false));
}

TEST(DecodeIfBase64Test, Rules)
{
    struct Case {
        std::string text;
        std::string result;
    };
    // The result must encode back to the same text: "QUJ=" decodes to "AB", which encodes as
    // "QUI=", so it stays. Above four characters the decoded length divided by the length without
    // '=' has to fit as well: 6 / 8 and 5 / 7 pass, 4 / 6 does not. Text that fails a rule comes
    // back unchanged.
    const Case cases[] = {
        // The never-decoded words, valid Base64 all three.
        {"Zuvaruru", "Zuvaruru"},
        {"qimvoexe", "qimvoexe"},
        {"true", "true"},
        // Four characters skip the ratio test.
        {"QUJD", "ABC"},
        {"QQ==", "A"},
        {"QUJ=", "QUJ="},  // decodes, but does not encode back to itself
        // Longer texts decode to 0.70 to 0.75 of their length without '='.
        {"QUJDREVG", "ABCDEF"},
        {"QUJDREU=", "ABCDE"},
        {"QUJDRA==", "QUJDRA=="},  // 4 / 6
        {"QUJDREVGRw==", "QUJDREVGRw=="},  // 7 / 10 in single precision lies just below 0.70
        {"QUJDREVGR0g=", "ABCDEFGH"},  // 8 / 11
        // Not Base64 text.
        {"", ""},
        {"abc", "abc"},
        {"ab!d", "ab!d"},
        {"a=bc", "a=bc"},
        {"-_-_", "-_-_"},  // the URL-safe alphabet never encodes back
        {"{\"a\":1}", "{\"a\":1}"},
    };
    for (const auto& c : cases) EXPECT_EQ(decodeIfBase64(c.text), c.result) << c.text;
}

TEST(DecodeIfBase64Test, WordsFromTheSetting)
{
    // The words are passed in here, so this check does not depend on the environment; an empty set
    // protects nothing, not even "true".
    const std::set<std::string> words = {"QUJD"};
    EXPECT_EQ(detail::decodeIfBase64("QUJD", words), "QUJD");
    EXPECT_EQ(detail::decodeIfBase64("true", words), "\xB6\xBB\x9E");
    EXPECT_EQ(detail::decodeIfBase64("true", {}), "\xB6\xBB\x9E");
    // Holds as long as TORVEL_DVO_NEVER_DECODED was not set to other words when the process first
    // read it.
    EXPECT_EQ(detail::neverDecodedWords(), (std::set<std::string>{"Zuvaruru", "qimvoexe", "true"}));
}

}  // namespace
}  // namespace dvoutil
