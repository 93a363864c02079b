/*
 * Exercises the table through which sessions share transports to one server, with a factory that
 * supplies fakes. GetCmdTpt finds or makes a pair for an address and port, GetDataTpt finds or
 * makes data instances inside that pair, and ReleaseTptPair gives both back. Pairs and instances
 * each keep a reference count and a mask of the session types using them, and the tests read these
 * directly. The fakes note creation, disconnection and deletion in a journal, which shows the
 * order of events. Released transports are deleted on a later turn of the thread, so a test has to
 * call Turn before it can expect the deletion.
 */
#include "session/transport_sharing.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "dorn/clock.h"
#include "dorn/thread.h"
#include "manager_fakes.h"
#include "support/log_capture.h"

namespace {

using _NEWCS_::CMmCommandTransport;
using _NEWCS_::CMmDataTransportProxy;
using _NEWCS_::CseDataTptList;
using _NEWCS_::CseTptManger;
using _NEWCS_::CseTptPair;
using sessiontest::AsFake;
using sessiontest::FakeFactory;
using sessiontest::Journal;

class Sharing : public ::testing::Test {
protected:
    // The factory must be set before the first request, because the table gets its transports from
    // it.
    Sharing() { m_table.SetFactory(&m_factory); }
    ~Sharing() override
    {
        // Clearing the pairs only queues the deletions; the turn after it carries them out while
        // the thread, the factory and the table still exist, as members are destroyed after this
        // body.
        m_table.ClearTptPairs();
        Turn();
    }
    // One turn of the thread: deferred deletions run.
    void Turn() { m_thread->HeartBeat(); }

    // Gives null when no pair holds the transport. Most callers use the result unchecked, so a
    // missing pair would crash the test instead of failing an expectation.
    CseTptPair* PairOf(CMmCommandTransport* cmd)
    {
        for (CseTptPair* p : m_table.Pairs())
            if (p->m_pCmdTpt == cmd) return p;
        return nullptr;
    }
    std::vector<std::string> Names(const CseDataTptList& list)
    {
        std::vector<std::string> out;
        // Turns an entry into text such as "proxy1 new" or "proxy2 reused", so one comparison
        // covers identity, order and whether the instance was shared.
        for (const auto& e : list) out.push_back(AsFake(e.pDataTpt)->name + (e.bNew ? " new" : " reused"));
        return out;
    }
    CMmCommandTransport* Cmd(uint8_t type, const char* addr, uint16_t port, uint32_t* created)
    {
        return m_table.GetCmdTpt(type, addr, port, nullptr, created, 0);
    }

    // Declaration order matters here: members are destroyed in reverse, so the table goes before
    // the factory it points to, and the thread and its clock outlast both.
    dorn::ScopedManualClock m_clock;
    std::unique_ptr<ACmThread> m_thread{ACmThread::CreatePumpedThread("sharing_test", 9521)};
    testsupport::FreshLogCapture m_log;
    FakeFactory m_factory;
    CseTptManger m_table;
};

// Pairs are shared by address (byte for byte), port and a free type bit.
TEST_F(Sharing, CommandPairsByAddressPortAndTypeBits)
{
    struct Row {
        uint8_t type;
        const char* addr;
        uint16_t port;
        uint32_t created;
        int sameAs;  // index of the row whose transport is shared, or -1
        uint32_t mask;
        uint32_t count;
    };
    // Row 1 joins row 0's pair, since bit 8 is free in mask 4, giving 12 and count 2. Row 2 needs
    // bit 4, which is taken, and gets a new pair. Row 5 would fit that newer pair too, but the
    // earliest match wins: 12 and 16 make 28, count 3.
    const Row rows[] = {
        {4, "mcs.example", 443, 1, -1, 4, 1},   {8, "mcs.example", 443, 0, 0, 12, 2},
        {4, "mcs.example", 443, 1, -1, 4, 1},    // type bit taken: a pair of its own
        {16, "mcs.example", 444, 1, -1, 16, 1},  // another port
        {32, "MCS.example", 443, 1, -1, 32, 1},  // letter case counts
        {16, "mcs.example", 443, 0, 0, 28, 3},
    };
    std::vector<CMmCommandTransport*> got;
    for (size_t i = 0; i < std::size(rows); ++i) {
        const Row& r = rows[i];
        // Starts at 77 so that both results, 0 and 1, have to be written by the call.
        uint32_t created = 77;
        CMmCommandTransport* cmd = Cmd(r.type, r.addr, r.port, &created);
        ASSERT_NE(cmd, nullptr) << i;
        EXPECT_EQ(created, r.created) << i;
        if (r.sameAs >= 0) {
            EXPECT_EQ(cmd, got[size_t(r.sameAs)]) << i;
        } else {
            for (CMmCommandTransport* earlier : got) EXPECT_NE(cmd, earlier) << i;
        }
        EXPECT_EQ(PairOf(cmd)->m_dwSessType, r.mask) << i;
        EXPECT_EQ(PairOf(cmd)->m_dwRefCount, r.count) << i;
        got.push_back(cmd);
    }
    // Six requests leave four pairs, as rows 1 and 5 joined the first one.
    EXPECT_EQ(m_table.Pairs().size(), 4u);
    EXPECT_EQ(PairOf(got[0])->m_strServerAddr, "mcs.example");
    EXPECT_EQ(PairOf(got[0])->m_wServerPort, 443);
}

TEST_F(Sharing, CommandTransportThatCannotBeMadeLeavesNoPair)
{
    m_factory.m_failCmd = true;
    uint32_t created = 77;
    EXPECT_EQ(Cmd(4, "mcs", 443, &created), nullptr);
    // The output keeps its earlier value on failure, so callers must test the returned pointer
    // before they look at it.
    EXPECT_EQ(created, 77u);
    EXPECT_TRUE(m_table.Pairs().empty());
    EXPECT_EQ(m_log.Count("CseTptPair::CreateCmdTpt CseTptPair::CreateCmdTpt:", 3), 1u);
    EXPECT_EQ(m_log.Count("m_pCmdTpt", 3), 1u);
    EXPECT_EQ(m_log.Count("CseTptManger::GetCmdTpt Null", 3), 1u);
}

// Instances are shared by key, a free type bit and a common app type; what is still
// wanted is made in increasing bit order.
TEST_F(Sharing, DataInstancesByKeyTypeBitAndAppType)
{
    // Three sessions of different types join one pair, so the data requests below can all go
    // through the same command transport.
    CMmCommandTransport* cmd = Cmd(32, "mcs", 443, nullptr);
    Cmd(64, "mcs", 443, nullptr);
    Cmd(8, "mcs", 443, nullptr);
    ASSERT_EQ(m_table.Pairs().size(), 1u);

    struct Row {
        uint8_t type;
        uint16_t key;
        uint32_t mask;
        std::vector<std::string> entries;
    };
    // Type 32 asks for 0x18 and gets one instance per bit, 8 and 16. Type 64 asks for 0x30: bit 16
    // is found in proxy2, where type 64 is free, and bit 32 needs proxy3. In the last row both
    // proxy1 and proxy4 would suit type 8, and the earlier one is taken.
    const Row rows[] = {
        {32, 5000, 0x18, {"proxy1 new", "proxy2 new"}},
        {64, 5000, 0x30, {"proxy2 reused", "proxy3 new"}},
        {32, 5000, 0x08, {"proxy4 new"}},  // its type bit is in proxy1 already
        {8, 5001, 0x08, {"proxy5 new"}},   // another key
        {8, 5000, 0x08, {"proxy1 reused"}},
    };
    for (const Row& r : rows) {
        CseDataTptList list;
        uint32_t connType = 99;
        ASSERT_EQ(m_table.GetDataTpt(r.type, cmd, r.key, r.mask, nullptr, list, &connType, 0), CM_OK);
        EXPECT_EQ(Names(list), r.entries) << unsigned(r.type) << "/" << r.mask;
        EXPECT_EQ(connType, 0u);
    }
    const CseTptPair* pair = PairOf(cmd);
    std::vector<uint32_t> counts, masks, apps;
    for (auto* inst : pair->m_lstDataTptInst) {
        counts.push_back(inst->m_dwRefCount);
        masks.push_back(inst->m_dwSessType);
        apps.push_back(inst->m_dwAppType);
    }
    // In order of creation: proxy1 serves types 32 and 8, mask 40 and count 2; proxy2 serves 32
    // and 64, mask 96 and count 2. The other three have one user each.
    EXPECT_EQ(counts, (std::vector<uint32_t>{2, 2, 1, 1, 1}));
    EXPECT_EQ(masks, (std::vector<uint32_t>{40, 96, 64, 32, 8}));
    EXPECT_EQ(apps, (std::vector<uint32_t>{8, 16, 32, 8, 8}));

    // The lookups of the transports.
    EXPECT_EQ(AsFake(m_table.find_its_data_tpt(cmd, 16))->name, "proxy2");
    // A combined mask finds nothing, although instances for 8 and for 16 both exist: sharing a bit
    // with the request is not enough for this lookup.
    EXPECT_EQ(m_table.find_its_data_tpt(cmd, 0x18), nullptr);
    EXPECT_EQ(m_table.find_its_data_tpt(nullptr, 8), nullptr);
    EXPECT_EQ(m_table.find_corresponding_cmd_tpt(pair->m_lstDataTptInst.back()->m_pDataTpt), cmd);
    EXPECT_EQ(m_table.find_corresponding_cmd_tpt(nullptr), nullptr);
}

TEST_F(Sharing, NewDataTransportsFollowTheKindOfARunningOne)
{
    CMmCommandTransport* cmd = Cmd(4, "mcs", 443, nullptr);
    Cmd(8, "mcs", 443, nullptr);
    CseDataTptList first;
    ASSERT_EQ(m_table.GetDataTpt(4, cmd, 1, 0x4, nullptr, first, nullptr, 0), CM_OK);
    // Makes the first proxy report kind 2. The next request wants app type 2 while this proxy
    // carries 4, so a new one has to be made, and its connection type follows the running proxy
    // instead of being the 0 seen without one.
    AsFake(first.front().pDataTpt)->forced = true;
    AsFake(first.front().pDataTpt)->forcedType = 2;
    CseDataTptList second;
    uint32_t connType = 99;
    ASSERT_EQ(m_table.GetDataTpt(8, cmd, 1, 0x2, nullptr, second, &connType, 0), CM_OK);
    EXPECT_EQ(connType, 2u);
}

TEST_F(Sharing, RefusedRequestsChangeNothing)
{
    CMmCommandTransport* cmd = Cmd(4, "mcs", 443, nullptr);
    CseDataTptList list;
    // The output list must be empty on entry; a single blank entry is enough for the request to be
    // refused.
    list.push_back({});
    EXPECT_EQ(m_table.GetDataTpt(4, cmd, 1, 0x4, nullptr, list, nullptr, 0), CM_ERROR_FAILURE);
    EXPECT_EQ(m_log.Count("CseTptPair::GetDataTpt Error, 1", 3), 1u);
    CseDataTptList empty;
    EXPECT_EQ(m_table.GetDataTpt(4, cmd, 1, 0, nullptr, empty, nullptr, 0), CM_ERROR_FAILURE);
    EXPECT_EQ(m_log.Count("CseTptPair::GetDataTpt Error, 0", 3), 1u);
    EXPECT_EQ(m_table.GetDataTpt(4, nullptr, 1, 4, nullptr, empty, nullptr, 0), CM_ERROR_FAILURE);
    EXPECT_EQ(m_log.Count("p_cmd_tpt", 3), 1u);
    int other = 0;
    // The address of a local integer is no transport. The table must compare it with the ones it
    // holds and reject it without looking inside.
    EXPECT_EQ(m_table.GetDataTpt(4, reinterpret_cast<CMmCommandTransport*>(&other), 1, 4, nullptr, empty,
                                 nullptr, 0),
              CM_ERROR_FAILURE);
    EXPECT_EQ(m_log.Count("CseTptManger::GetDataTpt Error, 0", 3), 1u);
    EXPECT_TRUE(PairOf(cmd)->m_lstDataTptInst.empty());
    EXPECT_TRUE(empty.empty());
}

// A failure half way gives back what the call had taken: the reused instance's count and
// bit, and the instance it had made.
TEST_F(Sharing, FailureHalfWayGivesBackWhatItTook)
{
    CMmCommandTransport* cmd = Cmd(32, "mcs", 443, nullptr);
    Cmd(64, "mcs", 443, nullptr);
    CseDataTptList first;
    ASSERT_EQ(m_table.GetDataTpt(32, cmd, 9, 0x8, nullptr, first, nullptr, 0), CM_OK);
    m_factory.m_failAppType = 0x40;
    CseDataTptList list;
    // The mask 0x68 holds 8, 32 and 64. Bit 8 reuses proxy1, raising its count to 2 and its mask
    // to 96; bit 32 makes proxy2; bit 64 fails in the factory. Undoing this puts proxy1 back to
    // count 1 and mask 32.
    EXPECT_EQ(m_table.GetDataTpt(64, cmd, 9, 0x68, nullptr, list, nullptr, 0), CM_ERROR_FAILURE);
    EXPECT_TRUE(list.empty());
    const CseTptPair* pair = PairOf(cmd);
    ASSERT_EQ(pair->m_lstDataTptInst.size(), 1u);
    EXPECT_EQ(pair->m_lstDataTptInst.front()->m_dwRefCount, 1u);
    EXPECT_EQ(pair->m_lstDataTptInst.front()->m_dwSessType, 32u);
    // No turn has run, yet proxy2 is already deleted, and without a disconnect: an instance given
    // back by a failed call does not take the deferred path of a normal release.
    EXPECT_EQ(m_factory.journal,
              (Journal{"create cmd1", "create proxy1 app 8", "create proxy2 app 32", "delete proxy2"}));
    EXPECT_EQ(m_log.Count("CseTptPair::GetDataTpt Null", 3), 1u);
    EXPECT_EQ(m_log.Count("m_pDataTpt", 3), 1u);
}

// Releases count sessions down; the last one ends the command transport and every
// instance, in that order, disconnected at once and deleted on a later turn.
TEST_F(Sharing, LastReleaseEndsPairTransportAndInstancesInOrder)
{
    CMmCommandTransport* cmd = Cmd(4, "mcs", 443, nullptr);
    Cmd(8, "mcs", 443, nullptr);
    CseDataTptList a, b;
    ASSERT_EQ(m_table.GetDataTpt(4, cmd, 1, 0x4, nullptr, a, nullptr, 0), CM_OK);
    ASSERT_EQ(m_table.GetDataTpt(8, cmd, 1, 0x2, nullptr, b, nullptr, 0), CM_OK);
    // Drops the creation entries, so the comparisons below contain releases alone.
    m_factory.journal.clear();

    // Type 4 leaves: its own proxy goes, the pair stays.
    m_table.ReleaseTptPair(4, cmd, {a.front().pDataTpt});
    EXPECT_EQ(m_factory.journal, (Journal{"disconnect proxy1"}));
    Turn();
    EXPECT_EQ(m_factory.journal, (Journal{"disconnect proxy1", "delete proxy1"}));
    ASSERT_NE(PairOf(cmd), nullptr);
    // The pair had mask 12 and count 2; taking out type 4 leaves 8 and 1, so the command transport
    // keeps running for the other session.
    EXPECT_EQ(PairOf(cmd)->m_dwRefCount, 1u);
    EXPECT_EQ(PairOf(cmd)->m_dwSessType, 8u);

    // Type 8 leaves without naming its proxy: the pair ends with everything in it.
    m_factory.journal.clear();
    m_table.ReleaseTptPair(8, cmd, {});
    EXPECT_TRUE(m_table.Pairs().empty());
    // The command transport is disconnected before the instance, and the deletions on the next
    // turn keep that order.
    EXPECT_EQ(m_factory.journal, (Journal{"disconnect cmd1", "disconnect proxy2"})) << "nothing deleted yet";
    Turn();
    EXPECT_EQ(m_factory.journal,
              (Journal{"disconnect cmd1", "disconnect proxy2", "delete cmd1", "delete proxy2"}));

    // A pointer the table does not hold changes nothing.
    m_table.ReleaseTptPair(8, cmd, {});
    // By now cmd points to a deleted transport, so the release has to look the address up among
    // the pairs before using it. Not finding it is logged as an error; a null pointer gets a
    // different message.
    EXPECT_EQ(m_log.Count("CseTptManger::ReleaseTptPair Error", 3), 1u);
    m_table.ReleaseTptPair(8, nullptr, {});
    EXPECT_EQ(m_log.Count("CseTptManger::ReleaseTptPair Null", 1), 1u);
}

TEST_F(Sharing, ReleaseAtCountZeroIsRefused)
{
    CMmCommandTransport* cmd = Cmd(4, "mcs", 443, nullptr);
    CseTptPair* pair = PairOf(cmd);
    // Set by hand to reach the guard. Taking one from an unsigned zero would wrap to a huge count
    // and the pair would not end.
    pair->m_dwRefCount = 0;
    EXPECT_FALSE(pair->ReleaseCmdTpt(4));
    EXPECT_EQ(m_log.Count("m_dwRefCount", 3), 1u);
    // The refusal comes before the type bit is removed, so the mask is unchanged as well.
    EXPECT_EQ(pair->m_dwSessType, 4u);
    CseDataTptList list;
    // Restored to 1 so that the rest of the test works with an ordinary pair.
    pair->m_dwRefCount = 1;
    ASSERT_EQ(m_table.GetDataTpt(4, cmd, 1, 0x4, nullptr, list, nullptr, 0), CM_OK);
    pair->m_lstDataTptInst.front()->m_dwRefCount = 0;
    pair->RelDataTpt(list.front().pDataTpt, 4);
    // The log was not cleared, so this is the second such line: one from the pair and one from the
    // instance, which stays in the list.
    EXPECT_EQ(m_log.Count("m_dwRefCount", 3), 2u);
    EXPECT_EQ(pair->m_lstDataTptInst.size(), 1u);
    pair->RelDataTpt(nullptr, 4);
    EXPECT_EQ(m_log.Count("CseTptPair::RelDataTpt Error", 3), 1u);
}

// The kinds of the other connected proxies of the pair decide; one changing its protocol
// and unconnected ones do not count.
TEST_F(Sharing, DataTptConsisentByKindsOfThePair)
{
    struct Other {
        bool udp, tcp, rebuilding;
    };
    struct Row {
        std::vector<Other> others;
        bool udp, tcp;
        bool expected;
    };
    // In the first row the other proxy runs on UDP and the own one on TCP, which is inconsistent.
    // Marking the other as rebuilding, as in the fourth row, takes it out of the comparison. When
    // the others are themselves split between UDP and TCP, an own UDP connection cannot agree with
    // both.
    const Row rows[] = {
        {{{true, false, false}}, false, true, false},
        {{{true, false, false}}, true, false, true},
        {{{false, false, false}}, false, true, true},
        {{{true, false, true}}, false, true, true},
        {{{true, false, false}, {false, true, false}}, true, false, false},  // the others disagree
        {{}, false, false, true},
        {{{false, true, false}}, false, false, true},
    };
    for (size_t i = 0; i < std::size(rows); ++i) {
        const Row& r = rows[i];
        // A server name per row gives each its own pair, so proxies from earlier rows do not take
        // part in the comparison.
        CMmCommandTransport* cmd = Cmd(4, ("mcs" + std::to_string(i)).c_str(), 443, nullptr);
        CseDataTptList list;
        // The mask has one bit more than there are others: none gives 1, one gives 3, two give 7.
        // Each bit yields one new proxy, the first for the session itself and the rest for the
        // others.
        ASSERT_EQ(m_table.GetDataTpt(4, cmd, 1, (2u << r.others.size()) - 1, nullptr, list, nullptr, 0),
                  CM_OK);
        auto it = list.begin();
        CMmDataTransportProxy* own = it->pDataTpt;
        AsFake(own)->udp = r.udp;
        AsFake(own)->tcp = r.tcp;
        for (const Other& o : r.others) {
            ++it;
            AsFake(it->pDataTpt)->udp = o.udp;
            AsFake(it->pDataTpt)->tcp = o.tcp;
            AsFake(it->pDataTpt)->rebuilding = o.rebuilding;
        }
        EXPECT_EQ(m_table.DataTptConsisent(cmd, own), r.expected) << i;
    }
    // Missing arguments and unknown transports count as consistent.
    EXPECT_TRUE(m_table.DataTptConsisent(nullptr, nullptr));
    int other = 0;
    EXPECT_TRUE(m_table.DataTptConsisent(reinterpret_cast<CMmCommandTransport*>(&other),
                                         reinterpret_cast<CMmDataTransportProxy*>(&other)));
    // Both calls above return true, but just the one with null arguments logs; unknown transports
    // pass without this message.
    EXPECT_EQ(m_log.Count("pCmdTpt && pDataTpt", 3), 1u);
}

}  // namespace
