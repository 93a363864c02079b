/*
 * Exercises the logging library, from finding a logger by its tag to the line that reaches the
 * installed sink. Lines logged before there is a sink wait in a bounded buffer and are replayed on
 * installation. Further tests cover item rendering, masking, tracing and listeners, and the
 * replacement of a sink while threads are logging. The logger is shared by the whole process, so
 * tests start from a reset state, and those whose effects cannot be undone run in a child process.
 */
#include "dvoutil/logger.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <set>
#include <thread>
#include <vector>

#include "support/log_capture.h"
#include "dvoutil/function_tracer.h"
#include "dvoutil/secret_values.h"

namespace dvoutil {
namespace {

using testsupport::CaptureSink;
using Line = testsupport::LogLine;
using testsupport::ResetLogger;
using testsupport::ScopedCapture;
using ::testing::ElementsAre;

// Resets before and after each test, because a line or sink left behind would show up in the next
// test's counts.
class LoggerTest : public ::testing::Test {
protected:
    void SetUp() override { ResetLogger(); }
    void TearDown() override { ResetLogger(); }
};

TEST_F(LoggerTest, BuffersTwoHundredLinesAndReplaysThemInOrder)
{
    auto& logger = LoggerUtil::getLogger("UNKNOWN");
    // The buffer keeps the oldest lines: 0 to 199 stay and the last 50 are dropped. The level
    // follows from the number, so the replay can be checked line by line.
    for (int i = 0; i < 250; ++i) logger.log(static_cast<uint32_t>(i % 4), "line " + std::to_string(i));
    EXPECT_EQ(LoggerManager::instance().bufferedLineCount(), 200u);

    auto sink = std::make_shared<CaptureSink>();
    LoggerUtil::setLogSink(sink);
    auto lines = sink->lines();
    ASSERT_EQ(lines.size(), 200u);
    for (int i = 0; i < 200; ++i) EXPECT_EQ(lines[i], (Line{static_cast<uint32_t>(i % 4), "UNKNOWN", "line " + std::to_string(i)}));
    // Replay empties the buffer, so a sink installed later does not get the same lines again.
    EXPECT_EQ(LoggerManager::instance().bufferedLineCount(), 0u);

    logger.log(1, "after");
    EXPECT_EQ(sink->lines().back(), (Line{1, "UNKNOWN", "after"}));
}

TEST_F(LoggerTest, BufferedLineKeepsTheNameItsLoggerHadThen)
{
    auto& logger = LoggerUtil::getLogger("UNKNOWN");
    // The tag has to be stored with the line at this point, since the rename comes before the
    // replay.
    logger.log(1, "before");
    // What the host's logger setter does: rename, then install.
    logger.setName("MCS");
    auto sink = std::make_shared<CaptureSink>();
    LoggerUtil::setLogSink(sink);
    logger.log(2, "after");
    EXPECT_THAT(sink->lines(), ElementsAre(Line{1, "UNKNOWN", "before"}, Line{2, "MCS", "after"}));
}

TEST_F(LoggerTest, EmptyTextIsNeitherDeliveredNorBuffered)
{
    // Without a sink a line would be buffered, so this covers the buffer; the calls after it cover
    // delivery to a sink.
    LoggerUtil::getLogger("").log(1, std::string());
    EXPECT_EQ(LoggerManager::instance().bufferedLineCount(), 0u);
    ScopedCapture capture;
    LoggerUtil::getLogger("").log(1, "");
    LoggerUtil::getLogger("").info(LogItem(""));
    EXPECT_TRUE(capture.texts().empty());
}

TEST_F(LoggerTest, TagsFindTheirLoggers)
{
    auto& byDefault = LoggerUtil::getLogger("UNKNOWN");
    // An empty tag stands for the default logger.
    EXPECT_EQ(&LoggerUtil::getLogger(""), &byDefault);
    EXPECT_EQ(byDefault.getName(), "UNKNOWN");
    for (const char* fixed : {"DVO", "GPC", "QAL"}) EXPECT_EQ(LoggerUtil::getLogger(fixed).getName(), fixed);
    // An unknown tag gets a logger of its own on first use and the same object afterwards. Upper
    // and lower case are told apart.
    EXPECT_EQ(&LoggerUtil::getLogger("Other"), &LoggerUtil::getLogger("Other"));
    EXPECT_NE(&LoggerUtil::getLogger("other"), &LoggerUtil::getLogger("Other"));

    // Renaming changes the tag on the lines, not the key for the lookup: "UNKNOWN" still finds
    // this logger, and "MCS" finds a different one.
    byDefault.setName("MCS");
    EXPECT_EQ(&LoggerUtil::getLogger("UNKNOWN"), &byDefault);
    auto& mcs = LoggerUtil::getLogger("MCS");
    EXPECT_NE(&mcs, &byDefault);
    EXPECT_EQ(mcs.getName(), "MCS");
}

TEST_F(LoggerTest, KeyValueLinesRenderAndSplit)
{
    ScopedCapture capture;
    auto& logger = LoggerUtil::getLogger("DVOUtility");
    // An item takes its value first and its key second. Without a key the value stands alone, and
    // an empty value still leaves "b=".
    logger.info(LogItem("1", "a"), LogItem("x"), LogItem("", "b"));
    EXPECT_THAT(capture.sink().lines(), ElementsAre(Line{1, "DVOUtility", "a=1, x, b="}));

    struct Case {
        size_t length;
        std::vector<size_t> pieces;
    };
    // A piece holds at most 2046 characters, so 5000 splits into 2046 + 2046 + 908 and 2047 leaves
    // a piece of one.
    for (const Case& c : {Case{2046, {2046}}, Case{2047, {2046, 1}}, Case{5000, {2046, 2046, 908}}}) {
        ScopedCapture split;
        std::string value(c.length, 'v');
        // A repeating alphabet makes a lost or swapped piece visible when the pieces are joined:
        // the second one starts with 's', not with 'a'.
        for (size_t i = 0; i < value.size(); ++i) value[i] = static_cast<char>('a' + i % 26);
        logger.error(LogItem(value));
        auto texts = split.texts();
        std::vector<size_t> sizes;
        std::string joined;
        for (auto& text : texts) {
            sizes.push_back(text.size());
            joined += text;
        }
        EXPECT_EQ(sizes, c.pieces) << c.length;
        EXPECT_EQ(joined, value);
    }

    ScopedCapture plain;
    // Only the item forms split their text; a plain line of any tested length arrives whole.
    logger.log(1, std::string(5000, 'p'));
    ASSERT_EQ(plain.texts().size(), 1u);
    EXPECT_EQ(plain.texts()[0].size(), 5000u);
}

TEST_F(LoggerTest, LevelsOfTheItemForms)
{
    ScopedCapture capture;
    auto& logger = LoggerUtil::getLogger("QAL");
    logger.debug(LogItem("d"), LogItem("e"), LogItem("f"));
    logger.info(LogItem("i"));
    logger.warning(LogItem("w"));
    logger.error(LogItem("1"), LogItem("2"), LogItem("3"), LogItem("4"), LogItem("5"), LogItem("6"));
    EXPECT_THAT(capture.sink().lines(), ElementsAre(Line{0, "QAL", "d, e, f"}, Line{1, "QAL", "i"}, Line{2, "QAL", "w"},
                                                    Line{3, "QAL", "1, 2, 3, 4, 5, 6"}));
}

TEST_F(LoggerTest, TinyMaximumLengthStillMakesProgress)
{
    ScopedCapture capture;
    // Zero is raised to 2, which gives pieces of one character. Pieces of length zero would never
    // use up the text.
    LoggerUtil::setMaxLength(0);
    EXPECT_EQ(LoggerUtil::getMaxLength(), 2u);
    LoggerUtil::getLogger("").info(LogItem("abc"));
    EXPECT_THAT(capture.texts(), ElementsAre("a", "b", "c"));
}

TEST_F(LoggerTest, MaskedItemKeepsThreeBytes)
{
    // A third argument of 1 asks for masking: three of the eleven bytes stay and eight become
    // stars. The values 0 and 2 leave the text readable.
    LogItem item("abcdefghijk", "key", 1);
    EXPECT_EQ(item.value(), "abc********");
    EXPECT_EQ(LogItem("abcdefghijk", "key", 0).value(), "abcdefghijk");
    EXPECT_EQ(LogItem("abcdefghijk", "key", 2).value(), "abcdefghijk");
}

TEST_F(LoggerTest, AddMaskRanges)
{
    const std::string long200 = "<" + std::string(200, 'x') + ">";
    struct Case {
        std::string text;
        size_t begin, end;
        std::string expected;
    };
    // The end is exclusive. A range of up to three characters is starred completely, as in 1 to 4,
    // and a longer one keeps its first three, as in 1 to 5. Above 128 characters the stars give
    // way to a count of those hidden: 129 - 3 = 126. An empty or reversed range changes nothing.
    const Case cases[] = {
        {"abcdef", 0, 0, "abcdef"},
        {"abcdef", 1, 4, "a***ef"},
        {"abcdef", 1, 5, "abcd*f"},
        {"abcdef", 4, 2, "abcdef"},
        {std::string(128, 'y'), 0, 128, std::string(3, 'y') + std::string(125, '*')},
        {"<" + std::string(129, 'x') + ">", 1, 130, "<xxx***(126)***>"},
        {long200, 1, 201, "<xxx***(197)***>"},
    };
    for (const auto& c : cases) EXPECT_EQ(addMask(c.text, c.begin, c.end), c.expected) << c.text << " " << c.begin << " " << c.end;

    ScopedCapture capture;
    // An end beyond the text is refused: the text comes back unmasked, and an error line under the
    // default logger gives the numbers.
    EXPECT_EQ(addMask("abc", 0, 4), "abc");
    EXPECT_THAT(capture.sink().lines(),
                ElementsAre(Line{3, "UNKNOWN", "dvoutil::addMask wrong parameter, text.length = 3, begin = 0, end = 4"}));
}

TEST_F(LoggerTest, TrackCodes)
{
    // The two top bits choose the word: 11 is errorcode, 00 debugcode, 01 infocode and 10
    // warncode. The code itself is printed with eight hexadecimal digits.
    EXPECT_EQ(formatTrackCode("Foo", 0xC0000005), "!track=Foo,errorcode>>0xC0000005");
    EXPECT_EQ(formatTrackCode("Foo", 5), "!track=Foo,debugcode>>0x00000005");
    EXPECT_EQ(formatTrackCode("Foo", 0x4000ABCD), "!track=Foo,infocode>>0x4000ABCD");
    EXPECT_EQ(formatTrackCode("Foo", 0x80000000), "!track=Foo,warncode>>0x80000000");
}

TEST_F(LoggerTest, FunctionTracerBeginsAndEnds)
{
    ScopedCapture capture;
    {
        // Built with a tag alone, the tracer logs nothing until begin, whose first item supplies
        // the name. The inner braces matter, because the destructor writes the end line and must
        // run before the check.
        FunctionTracer tracer("DVOUtility");
        tracer.begin(LogItem("readFile"), LogItem("/tmp/x", "path"));
    }
    { FunctionTracer tracer("start", "DVOUtility", LogItem("7", "id")); }
    EXPECT_THAT(capture.sink().lines(),
                ElementsAre(Line{1, "DVOUtility", "readFile -- begin:, path=/tmp/x"}, Line{1, "DVOUtility", "readFile -- end!"},
                            Line{1, "DVOUtility", "start -- begin:, id=7"}, Line{1, "DVOUtility", "start -- end!"}));
}

TEST_F(LoggerTest, NameShorteners)
{
    EXPECT_EQ(FunctionTracer::stripLambdaName(""), "");
    // The name is cut at "::<lambda_". Both colons are needed for that, so "f<lambda_" below stays
    // as it is.
    EXPECT_EQ(FunctionTracer::stripLambdaName("A::f::<lambda_1>::operator()"), "A::f");
    EXPECT_EQ(FunctionTracer::stripLambdaName("::<lambda_"), "");
    EXPECT_EQ(FunctionTracer::stripLambdaName("f<lambda_"), "f<lambda_");
    // The result starts where the name occurs in the signature, and arguments shrink to three
    // dots. The word void counts as an argument, while empty parentheses stay empty. If the name
    // or the parentheses are absent, the name alone is returned.
    EXPECT_EQ(FunctionTracer::shortenSignature("Foo::run", "void __cdecl Foo::run(void)"), "Foo::run(...)");
    EXPECT_EQ(FunctionTracer::shortenSignature("Foo::run", "void Foo::run()"), "Foo::run()");
    EXPECT_EQ(FunctionTracer::shortenSignature("run", "run(int)"), "run(...)");
    EXPECT_EQ(FunctionTracer::shortenSignature("gone", "void Foo::run()"), "gone");
    EXPECT_EQ(FunctionTracer::shortenSignature("run", "int run"), "run");
}

TEST_F(LoggerTest, ListenersHearEachInstallation)
{
    std::vector<std::shared_ptr<ILogSink>> heard;
    // A null listener is ignored, as the count of 1 below shows.
    LoggerUtil::addLoggerListener(nullptr);
    LoggerUtil::addLoggerListener([&](std::shared_ptr<ILogSink> sink) { heard.push_back(sink); });
    EXPECT_TRUE(heard.empty());
    EXPECT_EQ(LoggerManager::instance().listenerCount(), 1u);

    auto sink = std::make_shared<CaptureSink>();
    LoggerUtil::setLogSink(sink);
    // Removing the sink is announced too, with a null pointer.
    LoggerUtil::setLogSink(nullptr);
    ASSERT_EQ(heard.size(), 2u);
    EXPECT_EQ(heard[0], sink);
    EXPECT_EQ(heard[1], nullptr);

    // A listener that adds one is safe; the new one hears the next installation.
    int late = 0;
    LoggerUtil::addLoggerListener([&](std::shared_ptr<ILogSink>) {
        // This adds to the list while the list is being gone through, and only once, as late is 0
        // just the first time.
        if (late == 0) LoggerUtil::addLoggerListener([&](std::shared_ptr<ILogSink>) { late += 10; });
        late += 1;
    });
    LoggerUtil::setLogSink(sink);
    EXPECT_EQ(late, 1);
    LoggerUtil::setLogSink(sink);
    // The second installation reaches both listeners: 1 + 1 + 10.
    EXPECT_EQ(late, 12);
}

TEST_F(LoggerTest, AfterUninitializeReplayButNoListener)
{
    int calls = 0;
    LoggerUtil::addLoggerListener([&](std::shared_ptr<ILogSink>) { ++calls; });
    LoggerUtil::getLogger("").log(1, "waiting");
    detail::setUninitialized(true);
    auto sink = std::make_shared<CaptureSink>();
    LoggerUtil::setLogSink(sink);
    // Once uninitialized, an installation drops the listeners without calling them, but the
    // waiting line is still delivered.
    EXPECT_EQ(calls, 0);
    EXPECT_EQ(LoggerManager::instance().listenerCount(), 0u);
    EXPECT_THAT(sink->texts(), ElementsAre("waiting"));
}

TEST_F(LoggerTest, DisabledLogsNothing)
{
    ScopedCapture capture;
    // The sink stays installed, so the switch alone holds back both the plain line and the item
    // line.
    LoggerManager::instance().setEnabled(false);
    LoggerUtil::getLogger("").log(1, "x");
    LoggerUtil::getLogger("").info(LogItem("y"));
    LoggerManager::instance().setEnabled(true);
    EXPECT_TRUE(capture.texts().empty());
}

TEST_F(LoggerTest, SinkMayLogFromWriteAndDuringReplay)
{
    class Echo : public CaptureSink {
    public:
        void write(uint32_t level, const std::string& tag, const std::string& text) override
        {
            CaptureSink::write(level, tag, text);
            // The prefix check ends the recursion, as an echo is not echoed again. A plain lock
            // held by the logger around write would hang at this call.
            if (text.rfind("echo", 0) != 0) LoggerUtil::getLogger("").log(0, "echo " + text);
        }
    };
    LoggerUtil::getLogger("").log(1, "buffered");
    auto sink = std::make_shared<Echo>();
    LoggerUtil::setLogSink(sink);
    LoggerUtil::getLogger("").log(1, "live");
    EXPECT_THAT(sink->texts(), ElementsAre("buffered", "echo buffered", "live", "echo live"));
}

// A sink that says on which thread it was destroyed and whether a write was running then.
class TrackedSink : public CaptureSink {
public:
    // Both pointers are borrowed and written to in the destructor, so the variables behind them
    // must outlive the sink.
    TrackedSink(std::atomic<uint32_t>* aDestroyedOn, std::atomic<int>* aWritesAtDestruction)
        : m_pDestroyedOn(aDestroyedOn), m_pWritesAtDestruction(aWritesAtDestruction)
    {
    }
    ~TrackedSink() override
    {
        *m_pWritesAtDestruction = m_nWriting.load();
        *m_pDestroyedOn = CurrentThreadTag();
    }
    void write(uint32_t level, const std::string& tag, const std::string& text) override
    {
        // Raised for as long as a write runs, so the destructor can tell whether it came in the
        // middle of one.
        ++m_nWriting;
        ++m_nWrites;
        CaptureSink::write(level, tag, text);
        --m_nWriting;
    }
    int writes() const { return m_nWrites.load(); }
    static uint32_t CurrentThreadTag()
    {
        // Tags start at 1, which leaves 0 to mean that no thread has destroyed the sink yet.
        static std::atomic<uint32_t> next{1};
        thread_local uint32_t tag = next++;
        return tag;
    }

private:
    std::atomic<uint32_t>* m_pDestroyedOn;
    std::atomic<int>* m_pWritesAtDestruction;
    std::atomic<int> m_nWriting{0};
    std::atomic<int> m_nWrites{0};
};

// Threads log without pause while the sink is replaced: once setLogSink has returned,
// the old sink is gone, destroyed on the caller's thread with no write running.
TEST_F(LoggerTest, AReplacedSinkIsNeitherHeldNorCalledOnceSetLogSinkReturns)
{
    for (bool withAnother : {true, false}) {
        SCOPED_TRACE(withAnother ? "replaced by another sink" : "removed");
        std::atomic<uint32_t> destroyedOn{0};
        // Minus one means not destroyed; the expected 0 can therefore only come from the
        // destructor.
        std::atomic<int> writesAtDestruction{-1};
        auto old = std::make_shared<TrackedSink>(&destroyedOn, &writesAtDestruction);
        std::weak_ptr<TrackedSink> watch = old;
        LoggerUtil::setLogSink(old);
        std::atomic<bool> stop{false};
        std::vector<std::thread> threads;
        for (int t = 0; t < 4; ++t) {
            threads.emplace_back([&] {
                while (!stop.load()) LoggerUtil::getLogger("").log(1, "line");
            });
        }
        while (old->writes() < 1000) std::this_thread::yield();
        // Gives up the test's own reference, so that the logger holds the last one. The wait above
        // made sure that the threads are really writing by then.
        old.reset();
        // To meet the checks below, this call has to wait for running writes and let go of the old
        // sink before it returns.
        LoggerUtil::setLogSink(withAnother ? std::make_shared<CaptureSink>() : nullptr);
        EXPECT_TRUE(watch.expired());
        EXPECT_EQ(destroyedOn.load(), TrackedSink::CurrentThreadTag());
        EXPECT_EQ(writesAtDestruction.load(), 0);
        stop = true;
        for (auto& thread : threads) thread.join();
        LoggerUtil::setLogSink(nullptr);
    }
}

// A sink that replaces itself from inside its write stays alive until that write has
// returned, and is released by that thread then.
TEST_F(LoggerTest, ASinkThatReplacesItselfInItsWriteLivesUntilTheWriteReturns)
{
    std::atomic<uint32_t> destroyedOn{0};
    std::atomic<int> writesAtDestruction{-1};
    auto next = std::make_shared<CaptureSink>();
    class Replacing : public TrackedSink {
    public:
        using TrackedSink::TrackedSink;
        std::shared_ptr<ILogSink> replacement;
        void write(uint32_t level, const std::string& tag, const std::string& text) override
        {
            TrackedSink::write(level, tag, text);
            // The call cannot wait for running writes here, because this write is one of them.
            // Moving the pointer leaves it null, so the replacement happens once.
            if (replacement) LoggerUtil::setLogSink(std::move(replacement));
            TrackedSink::write(level, tag, "after " + text);  // still alive here
        }
    };
    auto sink = std::make_shared<Replacing>(&destroyedOn, &writesAtDestruction);
    sink->replacement = next;
    std::weak_ptr<Replacing> watch = sink;
    LoggerUtil::setLogSink(sink);
    // From here the logger alone keeps the sink alive, so its end shows when the logger lets go.
    sink.reset();
    uint32_t logger = 0;
    // Logging from a separate thread makes its tag differ from that of the test's thread, so the
    // check can tell which of them released the sink.
    std::thread([&] {
        logger = TrackedSink::CurrentThreadTag();
        LoggerUtil::getLogger("").log(1, "first");
        LoggerUtil::getLogger("").log(1, "second");
    }).join();
    EXPECT_TRUE(watch.expired());
    EXPECT_EQ(destroyedOn.load(), logger);
    EXPECT_EQ(writesAtDestruction.load(), 0);
    EXPECT_THAT(next->texts(), ElementsAre("second"));
}

// Registration cannot be undone, so it runs in a child process.
TEST(LoggerSecretDeathTest, SecretValuesIgnoreAbsentAndEmptyTexts)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // A null or empty text leaves the value registered before, so the second call sets only the
    // first value and the third only the second. Wide texts are stored as UTF-8, where U+00E4
    // becomes C3 A4. The result travels in the exit code, since the child's own checks would not
    // reach the parent.
    EXPECT_EXIT(
        {
            LoggerUtil::registerSecretValues(static_cast<const char*>(nullptr), static_cast<const char*>(nullptr));
            LoggerUtil::registerSecretValues("first-value", "");
            LoggerUtil::registerSecretValues(nullptr, "second-value");
            bool ok = detail::secretValueA() == "first-value" && detail::secretValueB() == "second-value";
            LoggerUtil::registerSecretValues(std::u16string(u"wide-\u00e4"), std::u16string());
            ok = ok && detail::secretValueA() == "wide-\xc3\xa4";
            LoggerUtil::registerSecretValues(static_cast<const char16_t*>(nullptr), u"w2");
            ok = ok && detail::secretValueB() == "w2";
            std::exit(ok ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

// Eight threads log while the sink is installed from another: no line arrives twice,
// and every line logged after the installation arrives.
TEST_F(LoggerTest, SinkInstalledWhileThreadsLogDeliversEachLineOnce)
{
    constexpr int kThreads = 8;
    constexpr int kLines = 2000;
    auto sink = std::make_shared<CaptureSink>();
    std::atomic<bool> go{false};
    std::atomic<bool> installed{false};
    // One list per thread, sized beforehand, so each thread appends to its own without a lock.
    std::vector<std::vector<int>> afterInstall(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            while (!go.load()) std::this_thread::yield();
            for (int i = 0; i < kLines; ++i) {
                // Read before logging: if the flag is set here, the line must arrive. Read
                // afterwards, it could also cover a line logged before the installation and
                // dropped from a full buffer.
                const bool late = installed.load();
                LoggerUtil::getLogger("").log(1, std::to_string(t) + ":" + std::to_string(i));
                if (late) afterInstall[t].push_back(i);
            }
        });
    }
    go = true;
    std::thread installer([&] {
        LoggerUtil::setLogSink(sink);
        // Set only once setLogSink has returned, so that the flag never promises a sink too early.
        installed = true;
    });
    installer.join();
    for (auto& thread : threads) thread.join();

    std::set<std::string> seen;
    // The insertion fails for a text seen before. Missing lines are not an error here, because up
    // to 16000 may be logged ahead of the installation and the buffer holds 200.
    for (auto& text : sink->texts()) EXPECT_TRUE(seen.insert(text).second) << "twice: " << text;
    for (int t = 0; t < kThreads; ++t)
        for (int i : afterInstall[t]) EXPECT_TRUE(seen.count(std::to_string(t) + ":" + std::to_string(i))) << t << ":" << i;
}

TEST_F(LoggerTest, RenameWhileLoggingShowsWholeNames)
{
    ScopedCapture capture;
    auto& logger = LoggerUtil::getLogger("Renamed");
    std::atomic<bool> stop{false};
    std::thread renamer([&] {
        // The two names differ in length and letters, so a tag copied in the middle of a rename
        // would match neither.
        for (int i = 0; i < 500; ++i) logger.setName(i % 2 ? "first-name" : "second-name-longer");
        stop = true;
    });
    while (!stop.load()) logger.log(1, "x");
    renamer.join();
    for (auto& line : capture.sink().lines()) EXPECT_THAT(line.tag, ::testing::AnyOf("Renamed", "first-name", "second-name-longer"));
}

using LoggerShutDownDeathTest = LoggerTest;

TEST_F(LoggerShutDownDeathTest, AfterUnloadEveryLoggerIsSilent)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // After shutDown each tag tried leads to one nameless logger, and a reference obtained earlier
    // can still be used but stays silent. A use count of 1 shows that the logger gave up the
    // installed sink and did not take it again. The shutdown is final, hence the child process.
    EXPECT_EXIT(
        {
            auto sink = std::make_shared<CaptureSink>();
            LoggerUtil::setLogSink(sink);
            auto& earlier = LoggerUtil::getLogger("Early");
            LoggerManager::instance().shutDown();
            auto& late = LoggerUtil::getLogger("Late");
            bool ok = late.getName().empty() && &late == &LoggerUtil::getLogger("UNKNOWN") && !LoggerManager::isEnabled();
            late.log(3, "dropped");
            earlier.log(3, "dropped too");
            earlier.info(LogItem("and this"));
            LoggerUtil::setLogSink(sink);
            ok = ok && sink->lines().empty() && sink.use_count() == 1 && LoggerManager::instance().bufferedLineCount() == 0;
            std::exit(ok ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace dvoutil
