#include <gtest/gtest.h>

#include <cstring>
#include <deque>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "completed_session.h"
#include "dorn/trace.h"
#include "foundation/session_random.h"
#include "session/session_manager.h"
#include "support/log_capture.h"

namespace {

using sessiontest::CompletedSession;
using testsupport::FreshLogCapture;

constexpr int kFailure = static_cast<int>(CM_ERROR_FAILURE);

// Draws handed out in order; 0 once they are used up.
std::deque<uint32_t> g_draws;
uint32_t PinnedDraw()
{
    if (g_draws.empty()) return 0;
    uint32_t value = g_draws.front();
    g_draws.pop_front();
    return value;
}

class PinnedDraws {
public:
    explicit PinnedDraws(std::vector<uint32_t> draws = {})
    {
        g_draws.assign(draws.begin(), draws.end());
        m_previous = torvel::SetSessionRandomSource(&PinnedDraw);
    }
    ~PinnedDraws() { torvel::SetSessionRandomSource(m_previous); }
    void Then(std::vector<uint32_t> draws) { g_draws.insert(g_draws.end(), draws.begin(), draws.end()); }

private:
    torvel::SessionRandomSource m_previous;
};

using Pool = std::vector<std::vector<std::string>>;

Pool PoolOf(const CompletedSession& s)
{
    Pool out;
    for (const auto& list : s.m_MCCURLList) out.emplace_back(list.begin(), list.end());
    return out;
}

std::map<std::string, std::vector<std::string>> NamesOf(const CompletedSession& s)
{
    std::map<std::string, std::vector<std::string>> out;
    for (const auto& [id, list] : s.m_mpLocationIdMCCDNS) out[id] = {list.begin(), list.end()};
    return out;
}

std::map<std::string, int32_t> TimesOf(const CompletedSession& s)
{
    std::map<std::string, int32_t> out;
    for (const auto& [id, rtt] : s.m_mpLocationIdRTT) out[id] = static_cast<int32_t>(rtt);
    return out;
}

int SetLocations(CompletedSession& s, const char* text)
{
    return s.SetOpt(16, const_cast<char*>(text));
}

// Names of one location are gathered in drawn order; pieces without ":" are skipped; a
// name keeps everything after the id's ":".
TEST(MccUrlPool, LocationPoolTextGathersNamesPerLocation)
{
    struct Case {
        const char* pool;
        std::vector<uint32_t> draws;
        std::map<std::string, std::vector<std::string>> names;
    };
    const Case cases[] = {
        {"<a:m1><b:m2><a:m3>", {1}, {{"a", {"m1", "m3"}}, {"b", {"m2"}}}},
        {"<a:m1><b:m2><a:m3>", {0}, {{"a", {"m3", "m1"}}, {"b", {"m2"}}}},
        {"<a:m1><b:m2><a:m3>trailing", {3}, {{"a", {"m1", "m3"}}, {"b", {"m2"}}}},  // 3 mod 2 appends
        {"<a:m1><a:m2><a:m3>", {0, 1}, {{"a", {"m2", "m3", "m1"}}}},
        {"<c:mcc.example:443>", {}, {{"c", {"mcc.example:443"}}}},
        {"<:nameless>", {}, {{"", {"nameless"}}}},
        {"", {}, {}},
        {">>no colon>", {}, {}},
    };
    for (const auto& c : cases) {
        PinnedDraws draws(c.draws);
        CompletedSession s(8, nullptr, nullptr);
        s.SetLocationQALPool(c.pool);
        EXPECT_EQ(s.m_strLocationPool, c.pool);
        EXPECT_EQ(NamesOf(s), c.names) << c.pool;
    }
}

// The first pair is the host's own location (time 0); unreadable times sort last.
TEST(MccUrlPool, LocationListTextGivesRoundTripTimes)
{
    constexpr int32_t kLast = 0x7FFFFFFF;
    struct Case {
        const char* text;
        std::map<std::string, int32_t> times;
    };
    const Case cases[] = {
        {"ID=b:RTT=50:ID=a:RTT=10", {{"b", 0}, {"a", 10}}},
        {"ID=b:RTT=5:ID=a:RTT=-7:ID=c:RTT=+9", {{"b", 0}, {"a", -7}, {"c", 9}}},
        {"ID=b:RTT=5:ID=a:RTT=fast", {{"b", 0}, {"a", kLast}}},
        {"ID=b:RTT=5:ID=a:RTT=12ms", {{"b", 0}, {"a", kLast}}},
        {"ID=b:RTT=5:ID=a:RTT=", {{"b", 0}, {"a", kLast}}},
        {"ID=b:RTT=5:ID=a:RTT", {{"b", 0}, {"a", kLast}}},
        {"ID=b:RTT=5:ID=a:RTT=2147483647", {{"b", 0}, {"a", kLast}}},
        {"ID=b:RTT=5:ID=a:RTT=2147483648", {{"b", 0}, {"a", kLast}}},
        {"ID=b:RTT=5:ID=a:RTT=99999999999999999999", {{"b", 0}, {"a", kLast}}},
        {"ID=b:RTT=5:ID=a:RTT=-2147483648", {{"b", 0}, {"a", -2147483647 - 1}}},
        {"ID=b:RTT=5:ID=a:RTT=-2147483649", {{"b", 0}, {"a", kLast}}},
        {"ID=b:RTT=5:XX=a:RTT=1:ID=c:RTT=3", {{"b", 0}, {"c", 3}}},  // a pair without "ID=" is skipped
        {"ID=b:RTT=5:ID=b:RTT=1:ID=a:RTT=3", {{"b", 0}, {"a", 3}}},  // the first value stays
        {"ID=b:RTT=5:ID=a", {{"b", 0}}},                             // a pair without its time
        {"LOCID=x=y:RTT=4", {{"x=y", 0}}},                           // the id follows the first "="
        {"", {}},
    };
    for (const auto& c : cases) {
        CompletedSession s(8, nullptr, nullptr);
        EXPECT_EQ(SetLocations(s, c.text), 0) << c.text;
        EXPECT_EQ(TimesOf(s), c.times) << c.text;
        EXPECT_EQ(s.m_strLocationRtt, c.text);
    }
}

TEST(MccUrlPool, ListsFollowRoundTripTimesAndUntimedLocationsComeLast)
{
    struct Case {
        const char* pool;
        const char* times;
        std::vector<uint32_t> draws;
        Pool pool_out;
    };
    const Case cases[] = {
        // b is the host's location: its time is 0 whatever the text says.
        {"<a:m1><b:m2>", "ID=b:RTT=50:ID=a:RTT=10", {}, {{"m2"}, {"m1"}}},
        {"<a:m1><b:m2><c:m3>", "ID=c:RTT=9:ID=a:RTT=40:ID=b:RTT=20", {}, {{"m3"}, {"m2"}, {"m1"}}},
        // Equal times keep map order.
        {"<a:m1><b:m2><c:m3>", "ID=c:RTT=0:ID=b:RTT=5:ID=a:RTT=5", {}, {{"m3"}, {"m1"}, {"m2"}}},
        // Negative times come before the host's 0; unreadable ones after every number.
        {"<a:m1><b:m2><c:m3>", "ID=c:RTT=0:ID=b:RTT=nan:ID=a:RTT=-3", {}, {{"m1"}, {"m3"}, {"m2"}}},
        // Locations without a time: after all timed ones, in drawn order (x, then y before x).
        {"<x:m7><a:m1><y:m8>", "ID=a:RTT=1", {0}, {{"m1"}, {"m8"}, {"m7"}}},
        {"<x:m7><a:m1><y:m8>", "ID=a:RTT=1", {1}, {{"m1"}, {"m7"}, {"m8"}}},
        // A time for a location that has no names adds nothing.
        {"<a:m1>", "ID=z:RTT=0:ID=a:RTT=4", {}, {{"m1"}}},
        {"", "ID=z:RTT=0:ID=a:RTT=4", {}, {}},
        // An empty location list still builds the pool, every location untimed.
        {"<a:m1><b:m2>", "", {1}, {{"m1"}, {"m2"}}},
    };
    for (const auto& c : cases) {
        PinnedDraws draws(c.draws);
        CompletedSession s(8, nullptr, nullptr);
        s.SetLocationQALPool(c.pool);
        EXPECT_EQ(SetLocations(s, c.times), 0);
        EXPECT_EQ(PoolOf(s), c.pool_out) << c.pool << " / " << c.times;
    }
}

// The pool goes to the utility library's trace at level 2, never to the host's logger.
TEST(MccUrlPool, PoolBuildingIsTracedAtLevelTwo)
{
    FreshLogCapture log;
    dorn::ScopedTraceCapture trace;
    CompletedSession s(8, nullptr, nullptr);
    s.SetLocationQALPool("<a:m1><b:m2>");
    SetLocations(s, "ID=a:RTT=0");
    EXPECT_EQ(trace.Count("CMmClientSession::SetMCCURLList, location ID (in LocationID list) = a"), 1u);
    EXPECT_EQ(trace.Count("CMmClientSession::SetMCCURLList, location ID (not in LocationID list) = b"), 1u);
    EXPECT_EQ(trace.Count("CMmClientSession::SetMCCURLList, finally mccUrlList lengths = 2:2:"), 1u);
    for (const auto& line : trace.Lines()) EXPECT_EQ(line.level, 2) << line.text;
    EXPECT_EQ(log.Count("mccUrlList"), 0u);
    // No name reaches a line.
    for (const auto& line : log.Lines()) EXPECT_EQ(line.text.find("m1"), std::string::npos) << line.text;
    for (const auto& line : trace.Lines()) EXPECT_EQ(line.text.find("m1"), std::string::npos) << line.text;
    EXPECT_EQ(log.Count("CMmClientSession::SetLocationQALPool , locationQALPool length=12", 1), 1u);

    // Without a location pool only the host's logger hears why the pool stays empty.
    CompletedSession empty(8, nullptr, nullptr);
    trace.Clear();
    SetLocations(empty, "ID=a:RTT=0");
    EXPECT_EQ(trace.Count("mccUrlList"), 0u);
    EXPECT_EQ(log.Count(", m_mpLocationIDMCCDNS size is null", 1), 1u);
}

TEST(MccUrlPool, TheHostsMccIsMovedToTheEnd)
{
    struct Case {
        Pool before;
        const char* normal;
        bool found;
        Pool after;
    };
    const Case cases[] = {
        {{{"m1", "n"}, {"m2"}}, "n", true, {{"m1"}, {"m2"}, {"n"}}},
        {{{"n"}, {"m2"}}, "n", true, {{"m2"}, {"n"}}},  // its emptied list goes
        {{{"m1"}, {"n", "m2"}}, "n", true, {{"m1"}, {"m2"}, {"n"}}},
        {{{"m1"}, {"n"}}, "n", true, {{"m1"}, {"n"}}},  // already alone at the end
        {{{"m1"}, {"m2"}}, "n", false, {{"m1"}, {"m2"}}},
        {{{"m1"}, {"m2"}}, nullptr, false, {{"m1"}, {"m2"}}},
        {{}, "n", false, {}},
        {{{"N"}, {"m2"}}, "n", false, {{"N"}, {"m2"}}},  // exact comparison
    };
    for (const auto& c : cases) {
        CompletedSession s(8, nullptr, nullptr);
        for (const auto& list : c.before) s.m_MCCURLList.emplace_back(list.begin(), list.end());
        if (c.normal) {
            s.m_pszMCCAddr = new char[std::strlen(c.normal) + 1];
            std::strcpy(s.m_pszMCCAddr, c.normal);
        }
        EXPECT_EQ(s.FindNormalMCCURLinViewonlyPool(), c.found);
        EXPECT_EQ(PoolOf(s), c.after);
    }

    // The positions of the lists behind a removed one move with them.
    CompletedSession s(8, nullptr, nullptr);
    s.m_MCCURLList = {{"n"}, {"m1", "m2"}, {"m3"}};
    s.m_MCCURLListSubIndex[1] = 1;
    s.m_pszMCCAddr = new char[2]{'n', '\0'};
    EXPECT_TRUE(s.FindNormalMCCURLinViewonlyPool());
    EXPECT_EQ(s.m_MCCURLListSubIndex[0], 1);
    EXPECT_EQ(s.m_MCCURLListSubIndex[2], 0);
    EXPECT_EQ(PoolOf(s), (Pool{{"m1", "m2"}, {"m3"}, {"n"}}));
}

// Stepping walks each list, then the next list, and wraps to the start; the last name of
// the last list ends a pass.
TEST(MccUrlPool, SteppingWalksThePoolAndWraps)
{
    CompletedSession s(8, nullptr, nullptr);
    s.m_bViewonly = 1;
    s.m_MCCURLList = {{"a1", "a2"}, {"b1"}, {"c1", "c2", "c3"}};
    std::vector<std::string> seen;
    std::vector<bool> last;
    for (int i = 0; i < 7; ++i) {
        s.SetCurrentMCCURL();
        seen.push_back(s.m_strMccUrl);
        last.push_back(s.IsCurrentMCCURLTheLastOne());
        s.SetMCCURLListIndex();
    }
    EXPECT_EQ(seen, (std::vector<std::string>{"a1", "a2", "b1", "c1", "c2", "c3", "a1"}));
    EXPECT_EQ(last, (std::vector<bool>{false, false, false, false, false, true, false}));

    // A current address that is not in the current list leaves the place alone.
    s.m_strMccUrl = "elsewhere";
    s.SetMCCURLListIndex();
    s.SetCurrentMCCURL();
    EXPECT_EQ(s.m_strMccUrl, "a2");

    // An empty pool gives an empty address and never a last one.
    CompletedSession empty(8, nullptr, nullptr);
    empty.m_strMccUrl = "old";
    empty.SetCurrentMCCURL();
    EXPECT_EQ(empty.m_strMccUrl, "");
    empty.SetMCCURLListIndex();
    EXPECT_FALSE(empty.IsCurrentMCCURLTheLastOne());
}

TEST(MccUrlPool, StateIsLoggedWithEachStep)
{
    FreshLogCapture log;
    CompletedSession s(8, nullptr, nullptr);
    s.m_bViewonly = 1;
    s.m_MCCURLList = {{"a1", "a2"}};
    s.SetCurrentMCCURL();
    EXPECT_EQ(log.Count("CMmClientSession::SetCurrentMCCURL , m_bViewonly: 1, m_MCCURLListIndex: 0, "
                        "m_MCCURLList.size(): 1, m_MCCURLListSubIndex: 0, "
                        "m_MCCURLList[m_MCCURLListIndex].size(): 2, mccURL length: 2",
                        1),
              1u);
    s.SetMCCURLListIndex();
    EXPECT_EQ(log.Count("CMmClientSession::SetMCCURLListIndex , m_bViewonly: 1, m_MCCURLListIndex: 0, "
                        "m_MCCURLList.size(): 1, m_MCCURLListSubIndex: 1, "
                        "m_MCCURLList[m_MCCURLListIndex].size(): 2, this = ",
                        1),
              1u);
}

// Within a pass the next address waits 2 s; after a pass 20 to 39 s; the fifth failed
// pass gives up.
TEST(MccUrlPool, WaitsBetweenAddressesAndPasses)
{
    struct Case {
        uint32_t draw;
        uint32_t afterPass;
    };
    for (const Case& c : {Case{0, 20}, Case{19, 39}, Case{20, 20}, Case{0xFFFFFFFF, 35}}) {
        PinnedDraws draws;
        CompletedSession s(8, nullptr, nullptr);
        s.m_bViewonly = 1;
        s.m_MCCURLList = {{"a1", "a2"}, {"b1"}};
        std::vector<uint32_t> waits;
        for (int i = 0; i < 15; ++i) {
            s.SetCurrentMCCURL();
            draws.Then({c.draw});
            uint32_t wait = s.NextMccUrlWaitSeconds();
            waits.push_back(wait);
            if (!wait) break;
            s.SetMCCURLListIndex();
        }
        const uint32_t p = c.afterPass;
        EXPECT_EQ(waits, (std::vector<uint32_t>{2, 2, p, 2, 2, p, 2, 2, p, 2, 2, p, 2, 2, 0})) << c.draw;
        EXPECT_EQ(s.m_dwViewOnlyRetryCount, 5u);
    }
}

TEST(MccUrlPool, RoundTripOrdersAreComparedByIdsOnly)
{
    CompletedSession s(8, nullptr, nullptr);
    SetLocations(s, "ID=a:RTT=0:ID=b:RTT=30:ID=c:RTT=20");  // a, c, b
    struct Case {
        std::map<CCmString, uint32_t> other;
        bool same;
    };
    const Case cases[] = {
        {{{"a", 0}, {"b", 90}, {"c", 10}}, true},
        {{{"a", 5}, {"b", 90}, {"c", 10}}, true},
        {{{"a", 0}, {"b", 10}, {"c", 90}}, false},
        {{{"a", 0}, {"c", 10}}, false},
        {{{"a", 0}, {"c", 10}, {"d", 90}}, false},
        {{}, false},
    };
    for (const auto& c : cases) EXPECT_EQ(s.IsSameLocationIdMCCDNS(c.other), c.same);
}

// The 16 positions bound the pool: lists are added while there is room, the list that
// finds it full and every list after it in that call are left out, and SetOpt(16) says so.
TEST(MccUrlPool, RepeatedLocationListsStopAtSixteenLists)
{
    FreshLogCapture log;
    CompletedSession s(8, nullptr, nullptr);
    s.m_bViewonly = 1;
    s.SetLocationQALPool("<a:m1><b:m2><c:m3>");
    const char* times = "ID=a:RTT=0:ID=b:RTT=1:ID=c:RTT=2";
    std::vector<int> results;
    std::vector<size_t> sizes;
    for (int i = 0; i < 7; ++i) {
        results.push_back(SetLocations(s, times));
        sizes.push_back(s.m_MCCURLList.size());
    }
    EXPECT_EQ(results, (std::vector<int>{0, 0, 0, 0, 0, kFailure, kFailure}));
    EXPECT_EQ(sizes, (std::vector<size_t>{3, 6, 9, 12, 15, 16, 16}));
    EXPECT_EQ(log.Count("CMmClientSession::SetMCCURLList pool full, m_MCCURLList.size(): 16", 3), 2u);
    Pool expected;
    for (int i = 0; i < 16; ++i) expected.push_back({i % 3 == 0 ? "m1" : i % 3 == 1 ? "m2" : "m3"});
    EXPECT_EQ(PoolOf(s), expected);

    // The host's MCC cannot get a list of its own in a full pool unless its list goes.
    s.m_pszMCCAddr = new char[3]{'m', '9', '\0'};
    s.m_MCCURLList[4].push_back("m9");
    EXPECT_FALSE(s.FindNormalMCCURLinViewonlyPool());
    EXPECT_EQ(s.m_MCCURLList.size(), 16u);
    EXPECT_EQ(log.Count("CMmClientSession::FindNormalMCCURLinViewonlyPool pool full, m_MCCURLList.size(): 16", 3),
              1u);
    s.m_MCCURLList[4].pop_back();

    // Stepping stays inside the 16 lists.
    std::set<std::string> seen;
    for (int i = 0; i < 40; ++i) {
        s.SetCurrentMCCURL();
        ASSERT_LT(s.m_MCCURLListIndex, 16u);
        seen.insert(s.m_strMccUrl);
        s.SetMCCURLListIndex();
    }
    EXPECT_EQ(seen, (std::set<std::string>{"m1", "m2", "m3"}));

    // A pool with room left takes the first lists of a call and stops at the full one.
    CompletedSession part(8, nullptr, nullptr);
    part.m_MCCURLList.resize(14, {"x"});
    part.SetLocationQALPool("<a:m1><b:m2><c:m3>");
    EXPECT_EQ(SetLocations(part, times), kFailure);
    EXPECT_EQ(part.m_MCCURLList.size(), 16u);
    EXPECT_EQ(PoolOf(part)[14], std::vector<std::string>{"m1"});
    EXPECT_EQ(PoolOf(part)[15], std::vector<std::string>{"m2"});
}

// Sessions of one manager share the name map of the same location pool text, and the
// pool when their round-trip lists order the same locations the same way.
TEST(MccUrlPool, SessionsOfOneManagerShareNamesAndPools)
{
    _NEWCS_::CMmClientSessionManager manager;
    manager.SetSessionFactory([](uint8_t type, IMmClientSessionSink* sink, _NEWCS_::CMmClientSessionManager* mgr) {
        return new CompletedSession(type, sink, mgr);
    });
    auto add = [&](uint8_t type) {
        _NEWCS_::CMmClientSession* session = nullptr;
        manager.AddSession(type, nullptr, &session);
        return static_cast<CompletedSession*>(session);
    };
    CompletedSession* first = add(8);
    CompletedSession* same = add(4);
    CompletedSession* other = add(16);
    CompletedSession* alike = add(32);  // the same type as none of the above

    dorn::ScopedTraceCapture trace;
    const char* pool = "<a:m1><a:m2><b:m3><c:m4>";
    {
        PinnedDraws draws({1});
        first->SetLocationQALPool(pool);
    }
    {
        PinnedDraws draws({0});  // a parse would put m2 first
        same->SetLocationQALPool(pool);
    }
    EXPECT_EQ(NamesOf(*same), NamesOf(*first));
    EXPECT_EQ(trace.Count("CMmClientSession::SetLocationQALPool, find mcc dns list from other session"), 1u);
    other->SetLocationQALPool("<a:m1>");  // another text: parsed
    EXPECT_EQ(NamesOf(*other), (std::map<std::string, std::vector<std::string>>{{"a", {"m1"}}}));

    PinnedDraws draws({0, 0, 0});
    ASSERT_EQ(SetLocations(*first, "ID=b:RTT=0:ID=a:RTT=9:ID=c:RTT=30"), 0);
    const Pool built = PoolOf(*first);
    EXPECT_EQ(built, (Pool{{"m3"}, {"m1", "m2"}, {"m4"}}));
    // The same order with other times: the pool is taken as it is.
    trace.Clear();
    ASSERT_EQ(SetLocations(*same, "ID=b:RTT=0:ID=a:RTT=1:ID=c:RTT=2"), 0);
    EXPECT_EQ(PoolOf(*same), built);
    EXPECT_EQ(trace.Count("CMmClientSession::SetMCCURLList, find mcc url list from other session"), 1u);
    // Another order builds its own.
    alike->SetLocationQALPool(pool);
    trace.Clear();
    ASSERT_EQ(SetLocations(*alike, "ID=c:RTT=0:ID=a:RTT=1:ID=b:RTT=2"), 0);
    EXPECT_EQ(trace.Count("find mcc url list from other session"), 0u);
    EXPECT_EQ(PoolOf(*alike), (Pool{{"m4"}, {"m1", "m2"}, {"m3"}}));

    while (!manager.Sessions().empty()) {
        _NEWCS_::CMmClientSession* s = manager.Sessions().front();
        manager.RemoveSession(&s);
    }
}

}  // namespace
