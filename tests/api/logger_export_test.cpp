/*
 * Checks which sink hears the session log after MMSetClientSessionLogger is given a shared, an
 * unshared or a null sink. A table drives the main test: each case resets the logger, may install
 * an earlier sink, makes the call, logs a probe line and then looks at what each sink captured.
 * Two further tests cover the handing over of buffered lines and a sink owned through a derived
 * type. The logger is process-wide state, so it is reset around each test and again for each case.
 */
#include <gtest/gtest.h>
#include <torvel/session_api.h>

#include <memory>
#include <string>

#include "foundation/session_log.h"
#include "support/log_capture.h"

namespace {

using testsupport::CaptureSink;

// Text, level and tag must all match on one and the same line; matches spread over several lines
// do not count.
bool Has(const CaptureSink& sink, const std::string& part, uint32_t level, const std::string& tag)
{
    for (const auto& line : sink.lines())
        if (line.text.find(part) != std::string::npos && line.level == level && line.tag == tag) return true;
    return false;
}

// Each test starts and ends with the logger in its first state: no sink, lines buffered.
class LoggerExport : public ::testing::Test {
protected:
    void SetUp() override { testsupport::ResetLogger(); }
    void TearDown() override { testsupport::ResetLogger(); }
};

enum class Given { Owned, NotOwned, Null };

struct LoggerCase {
    const char* name;
    bool previous;  // a host sink installed before the call
    Given given;
    bool installed;    // the given sink hears what follows
    bool refusedLine;  // the level-3 line about a sink without a shared owner
};

TEST_F(LoggerExport, InstallsOnlyASinkOwnedByASharedPointer)
{
    const LoggerCase cases[] = {
        {"owned, first sink", false, Given::Owned, true, false},
        {"owned, replaces the earlier one", true, Given::Owned, true, false},
        {"not owned, earlier sink stays", true, Given::NotOwned, false, true},
        {"not owned, nothing installed", false, Given::NotOwned, false, true},
        {"null, earlier sink stays", true, Given::Null, false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // SetUp runs once for the whole table, so without this a sink installed by one case would
        // still be there in the next.
        testsupport::ResetLogger();
        auto previous = std::make_shared<CaptureSink>();
        if (c.previous) MMSetClientSessionLogger(previous.get());
        // The earlier sink has just heard its own installation; dropping that lets the later
        // emptiness check see only what follows.
        previous->clear();

        auto owned = std::make_shared<CaptureSink>();
        // A stack object has no shared owner, which is what the NotOwned cases need.
        CaptureSink unowned;
        dvoutil::ILogSink* given = c.given == Given::Owned      ? owned.get()
                                   : c.given == Given::NotOwned ? static_cast<dvoutil::ILogSink*>(&unowned)
                                                                : nullptr;
        MMSetClientSessionLogger(given);
        torvel::SessionLog(1, "Probe", "after");

        // The sink that hears what follows the call, if any does.
        CaptureSink* hearing = c.installed ? owned.get() : c.previous ? previous.get() : nullptr;
        // Lines carry MCS once a sink is installed and UNKNOWN before that.
        const std::string tag = c.installed || c.previous ? "MCS" : "UNKNOWN";
        const std::string loggerLine =
            "[QAL-SESSION]MMSetClientSessionLogger logger = " + torvel::ThisText(given);
        if (hearing) {
            EXPECT_TRUE(Has(*hearing, loggerLine, 1, tag)) << hearing->texts().size();
            EXPECT_TRUE(Has(*hearing, "[QAL-SESSION]Probe after", 1, tag));
            // Compared with the flag rather than just expected, so a null sink must not produce
            // the refusal line.
            EXPECT_EQ(Has(*hearing, "not owned by a shared pointer", 3, tag), c.refusedLine);
        }
        if (c.installed && c.previous) {
            // A replaced sink must not even hear the line that announces its successor.
            EXPECT_TRUE(previous->lines().empty());
        }
        EXPECT_TRUE(unowned.lines().empty());
        if (!c.installed) {
            EXPECT_TRUE(owned->lines().empty());
        }
        if (!hearing) {
            // Nothing installed: the lines wait for a sink, which then hears them in order.
            auto late = std::make_shared<CaptureSink>();
            MMSetClientSessionLogger(late.get());
            auto texts = late->texts();
            // At least three, since the late sink's own installation line follows the buffered
            // ones.
            ASSERT_GE(texts.size(), 3u);
            EXPECT_NE(texts[0].find("not owned by a shared pointer"), std::string::npos) << texts[0];
            EXPECT_EQ(texts[1], loggerLine);
            EXPECT_EQ(texts[2], "[QAL-SESSION]Probe after");
        }
    }
}

TEST_F(LoggerExport, LinesLoggedBeforeTheSinkAreHandedToItInOrder)
{
    torvel::SessionLog(2, "Early", "one");
    torvel::SessionLog(3, "Early", "two");
    auto sink = std::make_shared<CaptureSink>();
    MMSetClientSessionLogger(sink.get());
    auto lines = sink->lines();
    // Two buffered lines plus the line about the installation itself, which comes last.
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[0].text, "[QAL-SESSION]Early one");
    EXPECT_EQ(lines[1].text, "[QAL-SESSION]Early two");
    EXPECT_EQ(lines[2].text,
              "[QAL-SESSION]MMSetClientSessionLogger logger = " + torvel::ThisText(sink.get()));
    EXPECT_EQ(lines[2].tag, "MCS");
}

// The shared owner is found through the sink's base, whatever the host's own class.
TEST_F(LoggerExport, SinkOwnedAsTheHostsOwnType)
{
    struct HostSink : CaptureSink {
        int extra = 0;
    };
    std::shared_ptr<HostSink> host = std::make_shared<HostSink>();
    // Taken before the call, so that a rise proves the library keeps a share of its own and not
    // just the raw pointer.
    const long owners = host.use_count();
    MMSetClientSessionLogger(host.get());
    EXPECT_GT(host.use_count(), owners);  // the library holds it now
    torvel::SessionLog(1, "Probe", "host");
    EXPECT_TRUE(Has(*host, "[QAL-SESSION]Probe host", 1, "MCS"));
}

}  // namespace
