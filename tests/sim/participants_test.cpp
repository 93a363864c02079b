// Ids of the joined sessions: each joining session gets ids and an ICE user fragment of its
// own, a session joining again keeps them, and the data side finds a session's keys and
// ids by them (two sessions of one type at once keep their data apart).

#include "sim/participants.h"

#include <gtest/gtest.h>

#include "data_support.h"
#include "sim/crc.h"
#include "sim/engine.h"
#include "sim/pdus.h"
#include "sim/stun.h"
#include "sim/wire.h"

namespace {

using sim::Output;
using sim::Reader;
using sim::Writer;
using simtest::Joined;

// Only the session type, manager sequence and user info vary, because those are what the tests use
// to tell sessions apart; the ticket and the version words are the same in each join.
std::string Join(uint8_t aSessionType, uint32_t aManagerSequence, const std::string& aUserInfo)
{
    Writer w;
    w.U8(206).U32(0x3040200).U32(0x1F0001).U32(0).U32(0).U32(0).Text("").Text("").U8(0).U8(0);
    w.U8(0).U8(aSessionType).U16(1).Text("TICKET").U32(aManagerSequence).U32(1).Text(aUserInfo);
    return w.Take();
}

struct Ids {
    uint32_t session = 0;
    uint32_t user = 0;
};
// Skips the type byte and a leading u32, then takes two u32s as the session and user ids. With no
// output the expectation fails and zero ids come back, so a caller goes on to its own comparisons
// instead of indexing an empty vector.
Ids ReadIds(const std::vector<Output>& aOut)
{
    EXPECT_EQ(aOut.size(), 1u);
    if (aOut.empty()) return {};
    Reader r(aOut[0].bytes);
    r.U8();
    r.U32();
    Ids ids;
    ids.session = r.U32();
    ids.user = r.U32();
    return ids;
}

// One conference lives through all the rows, so their order matters. The reconnect row needs the
// first row before it, and the last row expects index 3 rather than 4 because the reconnect used
// up no index.
TEST(SimParticipants, EachJoiningSessionHasIdsOfItsOwnAndKeepsThemWhenItJoinsAgain)
{
    struct Case {
        const char* what;
        uint32_t connection;
        uint8_t type;
        uint32_t managerSequence;
        const char* userInfo;
        // Offset from the conference's base session and user ids, counted in order of first
        // joining.
        uint32_t index;
    };
    const Case cases[] = {
        {"the first session", 1, 8, 1, "host t8", 0},
        {"another type on the same command connection", 1, 4, 2, "host t4", 1},
        {"a second session of the first one's type", 2, 8, 3, "host t8 two", 2},
        {"the first session again, after a reconnect", 3, 8, 1, "host t8", 0},
        {"the same type and sequence from another user", 4, 8, 1, "host t8/split", 3},
    };
    sim::Conference conference;
    const sim::McsSettings mcs = conference.script.Mcs();
    for (const Case& c : cases) {
        // A new engine for each row, even where rows 1 and 2 share connection 1, so whatever a
        // later row finds must be held by the conference and not by an engine.
        sim::McsCommandEngine engine(conference, c.connection);
        const Ids ids = ReadIds(engine.OnPdu(Join(c.type, c.managerSequence, c.userInfo), 0));
        EXPECT_EQ(ids.session, mcs.session + c.index) << c.what;
        EXPECT_EQ(ids.user, mcs.user + c.index) << c.what;
        const std::optional<sim::Participant> p = conference.participants.On(c.connection, c.type);
        ASSERT_TRUE(p) << c.what;
        EXPECT_EQ(p->index, c.index) << c.what;
        // Index 0 has the configured fragment as it is; the others append index + 1, so index 1
        // ends in "2" and index 3 in "4".
        EXPECT_EQ(p->ufrag, c.index == 0 ? mcs.iceUfrag : mcs.iceUfrag + std::to_string(c.index + 1)) << c.what;
        // Its SDP answer names its own user fragment.
        const std::string answer = Joined(engine.OnPdu(simtest::OfferPdu(c.type), 0));
        // The line ending is part of the search: without it the bare fragment of index 0 would
        // also be found inside a longer one such as the same text followed by "2".
        EXPECT_NE(answer.find("a=ice-ufrag:" + p->ufrag + "\r\n"), std::string::npos) << c.what;
        ASSERT_TRUE(conference.participants.ByUfrag(p->ufrag)) << c.what;
        EXPECT_EQ(conference.participants.ByUfrag(p->ufrag)->index, c.index) << c.what;
        EXPECT_EQ(conference.participants.BySession(ids.session)->index, c.index) << c.what;
    }
    // Five joins leave four participants, since the reconnect took up the first one again.
    EXPECT_EQ(conference.participants.All().size(), 4u);
    // The first session's old connection no longer names it.
    EXPECT_FALSE(conference.participants.On(2, 4));
}

// The username puts the receiver's fragment before the sender's, as ICE asks for. The id is 12
// characters long because a STUN transaction id is 12 bytes.
std::string Binding(const std::string& aUfrag, const std::string& aPwd)
{
    sim::StunMessage m;
    m.id = "transaction1";
    m.Add(sim::stun::kUsername, aUfrag + ":" + simtest::kClientUfrag);
    m.AddU32(sim::stun::kPriority, 603562);
    return sim::StunEncode(m, &aPwd, true);
}

// 0x80 is RTP version 2 with no padding, extension or sources, and its high bits keep it from
// looking like STUN, which starts with two zero bits. The rest of the 30 bytes is filler, sequence
// number and SSRC included.
std::string Rtp()
{
    std::string p(30, 'r');
    p[0] = static_cast<char>(0x80);
    p[1] = static_cast<char>(96);
    return p;
}

// Two sessions of type 32 (whose media connections name no flow type) joined on their own
// command connections with keys of their own; the second negotiated last.
TEST(SimParticipants, AMediaConnectionChecksTrailersWithTheKeysOfTheSessionItsBindingNames)
{
    const sim::CrcKeys first{std::string(24, 'A'), std::string(16, 'a')};
    const sim::CrcKeys second{std::string(24, 'B'), std::string(16, 'b')};
    struct Case {
        const char* what;
        int named;    // the session the Binding request names
        int trailer;  // the session whose keys made the trailer
        const char* verdict;
    };
    // The second session negotiated last, so a lookup that took the latest keys would pass the
    // second row but fail the first and the third.
    const Case cases[] = {
        {"the first session's own keys", 0, 0, "trailer good"},
        {"the second session's own keys", 1, 1, "trailer good"},
        {"the other session's keys", 0, 1, "trailer bad"},
    };
    for (const Case& c : cases) {
        // A conference for each row keeps the events of earlier rows out of the verdict below.
        sim::Conference conference;
        const sim::McsSettings mcs = conference.script.Mcs();
        std::vector<std::unique_ptr<sim::McsCommandEngine>> commands;
        for (int i = 0; i < 2; ++i) {
            commands.push_back(conference.NewMcsEngine(conference.NewConnection()));
            // Type and user info are equal for both, so the manager sequence, 1 and then 2, is
            // what makes the second join a new session and not a return of the first.
            commands.back()->OnPdu(Join(32, static_cast<uint32_t>(i + 1), "host"), 0);
            commands.back()->OnPdu(simtest::OfferPdu(32), 0);
            const sim::CrcKeys& k = i == 0 ? first : second;
            commands.back()->OnPdu(simtest::CrcPdu(32, k.key, k.iv), 0);
        }
        // The rows index this list by join order: entry 0 must be the session that sent the first
        // keys.
        const std::vector<sim::Participant> joined = conference.participants.All();
        ASSERT_EQ(joined.size(), 2u);
        auto media = conference.data->NewMedia(conference.NewConnection(), false, 0x7F000001, 40000);
        // The Binding goes before the packet because it ties the connection to a session. Both
        // sessions share one ICE password, so only the user fragment tells them apart.
        const std::string answered = Joined(media->OnBytes(simtest::Framed(Binding(joined[c.named].ufrag, mcs.icePwd)), 0));
        EXPECT_FALSE(answered.empty()) << c.what;
        const std::string rtp = Rtp();
        const std::string echo =
            Joined(media->OnBytes(simtest::Framed(rtp + sim::MakeTrailer(rtp, c.trailer == 0 ? first : second)), 0));
        std::string verdict;
        for (const sim::Event& e : conference.record.Events())
            if (e.kind == "trailer") verdict = e.kind + " " + e.what;
        // Searching back from position 0 is a starts-with test, so the event may carry more detail
        // after the verdict. With no trailer event the text is empty and the check fails.
        EXPECT_EQ(verdict.rfind(c.verdict, 0), 0u) << c.what << ": " << verdict;
        // Row three names session 0 but carries the trailer of session 1, so nothing may come
        // back.
        EXPECT_EQ(echo.empty(), c.named != c.trailer) << c.what;
    }
}

TEST(SimParticipants, AnEchoOnADataConnectionNamesTheSessionThatBoundIt)
{
    sim::Conference conference;
    const sim::McsSettings mcs = conference.script.Mcs();
    // This earlier join takes index 0, so an echo that simply named the conference's base id would
    // be caught.
    auto other = conference.NewMcsEngine(conference.NewConnection());
    other->OnPdu(Join(16, 1, "first"), 0);
    auto command = conference.NewMcsEngine(conference.NewConnection());
    const Ids ids = ReadIds(command->OnPdu(Join(16, 2, "second"), 0));
    ASSERT_EQ(ids.session, mcs.session + 1);
    auto data = conference.NewMcsEngine(conference.NewConnection());
    ASSERT_EQ(data->OnPdu(Writer().U8(21).U32(ids.user).U32(ids.session).U32(1234).Take(), 0).size(), 1u);
    // The PDU carries 0 where the session id goes, so the id read from the echo can only come from
    // the bind before it.
    const std::vector<Output> echo =
        data->OnPdu(Writer().U8(39).U32(0).U16(4).Raw("data").Take(), 0);
    ASSERT_EQ(echo.size(), 1u);
    Reader r(echo[0].bytes);
    r.U8();
    EXPECT_EQ(r.U32(), ids.session);
}

TEST(SimParticipants, AStagedServerLeaveReachesEachSessionOnceUnderItsOwnIdAfterItsJoin)
{
    struct Case {
        const char* what;
        uint8_t type;
        uint32_t managerSequence;
        const char* userInfo;
        uint32_t index;
        bool leave;
    };
    const Case cases[] = {
        {"a rejected join: no leave", 8, 1, "host t8", 0, false},
        {"the same session accepted: its leave", 8, 1, "host t8", 0, true},
        {"another type on the same connection: its own leave", 4, 2, "host t4", 1, true},
        {"the first session back after its leave: none again", 8, 1, "host t8", 0, false},
    };
    sim::Conference conference;
    sim::McsSettings mcs = conference.script.Mcs();
    // Only the first join is refused; the same session joins again in the second row and is
    // accepted.
    mcs.rejectCount = 1;
    mcs.leavesAfterJoin = {{3, 200}};
    conference.script.SetMcs(mcs);
    // All rows share this engine, so the third row puts a second session on the same connection.
    sim::McsCommandEngine engine(conference, 1);
    for (const Case& c : cases) {
        const std::vector<Output> out = engine.OnPdu(Join(c.type, c.managerSequence, c.userInfo), 0);
        // An accepted session's first join gives the answer and the leave together; the leave's
        // wait is in its delay, not in a later call.
        ASSERT_EQ(out.size(), c.leave ? 2u : 1u) << c.what;
        EXPECT_EQ(out[0].delayMs, 0) << c.what;
        if (!c.leave) continue;
        EXPECT_EQ(out[1].delayMs, 200) << c.what;
        // The staged 3 is the leave answer's first field, and the id is the row's own: the third
        // row expects base + 1.
        EXPECT_EQ(out[1].bytes, sim::Encode(sim::LeaveAnswer{3, mcs.session + c.index, 0, {}})) << c.what;
    }
}

}  // namespace
