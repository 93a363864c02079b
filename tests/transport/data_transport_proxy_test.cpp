// The data-transport proxy on scripted transports and the manual clock: when multi-TCP
// starts and with which forced type, the rebuild timer, where each bind answer goes,
// the round-robin sends, hidden and reported losses, the deferred deletion of
// transports dropped inside their own callbacks, options and queries.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "proxy_support.h"

namespace transporttest {
namespace {

// These flag words are given to MakeScripted and so decide the kind of wire a transport sees. The
// start table shows their effect on multi-TCP: a kTcp16 main gives forced type 2, a kSsl16 main
// gives 3, and a kUdp16 main does not start it.
constexpr uint32_t kTcp16 = CMmSessionTransport::kTypeTcp16;
constexpr uint32_t kUdp16 = CMmSessionTransport::kTypeUdp16;
constexpr uint32_t kSsl16 = CMmSessionTransport::kTypeSsl16;
// Flags of a stream kind the data transport counts as connection type 3.
constexpr uint32_t kOther3 = 0x74020030;
constexpr uint64_t kConf = 1234;
constexpr uint32_t kSevId = 7;

// The lengths are 24 and 16 bytes. A PDU 215 answer built with this pair must leave the same pair,
// joined by sim::KeyRecord, on the transport that is bound by it.
const std::string kKey24(24, 'k');
const std::string kIv16(16, 'v');

// The fixture plays both neighbours of the proxy: the session, through m_manager.onUp, and the
// network, through one scripted wire per transport. A test calls Make, then StartMulti, then
// injects bind answers or losses on the wires and moves the manual clock. Calls run on the test's
// thread, so their effects can be checked on the next line.
class ProxyTest : public TransportFixture {
protected:
    // The hook reads m_proxy when it is called, not when it is installed, so it can be set here
    // although the proxy is made later by Make.
    ProxyTest()
    {
        // The proxy's transports get no connector here: each connect result is handed
        // to them by the test.
        m_manager.onUp = [this](const UpCall& c) {
            // The probe runs inside each call up, and the result is only counted here. The
            // destructor turns the count into a failure, so a test needs no check of its own.
            m_upUnderMutex += MutexHeldElsewhere() ? 1 : 0;
            // The bind is sent from inside the connect report, so the proxy has to accept a call
            // back into itself while it is still reporting. A failed connect is not answered with
            // a bind.
            if (c.op == "OnConnect" && c.value == CM_OK && m_sessionBinds) {
                const std::string pdu = BindPdu();
                CCmMessageBlock b(uint32_t(pdu.size()), pdu.data(), 0, uint32_t(pdu.size()));
                m_proxy->SendBindRequest(b);
            }
        };
    }
    ~ProxyTest() override
    {
        // The order matters. The proxy goes first, Pump then runs the deletions it put off, and
        // only after that may the pending count be checked and the wires' references be given up.
        m_proxy.reset();
        m_stranger.reset();
        Pump();
        EXPECT_EQ(CMmDataTransportProxy::PendingDeletions(), 0u);
        EXPECT_EQ(m_upUnderMutex, 0) << "the manager was called with the proxy's mutex held";
        for (auto* t : m_transports) t->ReleaseReference();
    }

    // The defaults, app type 2 and multi support 1, are a pair with which multi-TCP starts once
    // the main transport connects over a stream. Passing 0 for aMulti gives a single-transport
    // proxy. SetInfo comes before Connect, as the connect handling depends on it.
    CMmDataTransportProxy& Make(uint32_t aApp = 2, int32_t aMulti = 1)
    {
        m_proxy = std::make_unique<CMmDataTransportProxy>(nullptr, &m_manager, 16, aApp, 1);
        m_proxy->SetInfo(0, kConf, aMulti, 42);
        const CCmInetAddr a("192.0.2.7", 8000);
        // Without a connection manager the main transport starts no connector.
        m_proxy->Connect(a, a, a, 0, 0, 0, "", 0, nullptr);
        return *m_proxy;
    }
    // Main and Extra ask the proxy anew at each call, so the result is null after a loss and a
    // different object after a rebuild. Take a copy before a drop if the old pointer is still
    // needed.
    CMmDataTransport* Main() { return m_proxy->MainDataTp(); }
    CMmDataTransport* Extra(uint32_t i) { return m_proxy->ExtendDataTp(i); }

    // Wraps a new wire around a transport and reports success to it, as a connector would.
    // Assigning through m_wire[aDt] replaces an old entry, which also covers a rebuilt transport
    // that lands at the address of a deleted one.
    vq::CCmScriptedTransport* ConnectOn(CMmDataTransport* aDt, uint32_t aType)
    {
        auto* t = MakeScripted(aType);
        m_transports.push_back(t);
        m_wire[aDt] = t;
        aDt->OnConnectIndication(CM_OK, t, nullptr);
        return t;
    }
    // The lookup with at() throws when aDt never went through ConnectOn, so answering an
    // unconnected or null transport fails the test instead of adding an empty entry.
    void Answer(CMmDataTransport* aDt, const std::string& aBytes) { m_wire.at(aDt)->InjectReceive(aBytes); }
    // Empty slots are skipped, which lets StartMulti also serve when no extras were made. The
    // extras get TCP wires whatever the main transport uses, so a test with an SSL main can tell
    // the two apart.
    void ConnectExtras()
    {
        for (uint32_t i = 0; i < CMmDataTransportProxy::MAX_DATA_TP_NUM; ++i)
            if (Extra(i)) ConnectOn(Extra(i), kTcp16);
    }
    // The main transport over aType and, when multi-TCP started, the three extras.
    void StartMulti(uint32_t aMainType = kTcp16)
    {
        ConnectOn(Main(), aMainType);
        ConnectExtras();
    }
    // A successful answer to an extra is finished by the proxy itself, and the first one finished
    // also starts the rebuild timer.
    void BindExtra(uint32_t i) { Answer(Extra(i), BindAnswer(0)); }
    // The answer goes up; the session confirms as it does.
    void BindMain()
    {
        // Two steps are needed because this kind of answer is passed up and leaves the main
        // transport unbound. Only the confirmation puts it into the bound set, so the order of
        // BindExtra and BindMain calls is the order of the round robin.
        Answer(Main(), BindAnswer(0));
        m_proxy->OnDataTptBindSucceed(kSevId, kConf, Main());
    }
    // One step of 5000 ms is one tick of the rebuild timer: three steps with a transport missing
    // leave the count at 3. The clock moves step by step so that each tick is handled before the
    // next.
    void Ticks(int n)
    {
        for (int i = 0; i < n; ++i) Advance(5000);
    }
    // The try is made on a second thread because a mutex its owner may lock again would look free
    // to the thread that holds it. The probe unlocks on the thread that locked, and join makes its
    // result visible here.
    bool MutexHeldElsewhere()
    {
        bool taken = false;
        std::thread probe([&] {
            taken = m_proxy->Mutex().TryLock() == CM_OK;
            if (taken) m_proxy->Mutex().UnLock();
        });
        probe.join();
        return !taken;
    }
    // The packet is 64 bytes long and ends in the fill byte. SentOn relies on both to recognise
    // it. The string p outlives the call that uses its bytes.
    CmResult SendOne(char aFill)
    {
        const std::string p = MediaPacket(64, aFill);
        CCmMessageBlock b(uint32_t(p.size()), p.data(), CCmMessageBlock::DONT_DELETE, uint32_t(p.size()));
        return m_proxy->SendMultiMediaData(&b, 0);
    }
    // Which wire each send went to, by fill byte.
    std::string SentOn(CMmDataTransport* aDt)
    {
        // TakeSent empties the wire's record, so each call reports just the sends since the
        // previous one. The length test leaves out bind PDUs, and byte 63 is the last of the
        // packet. Sends 'a' and 'c' on one wire come back as "ac".
        std::string fills;
        for (const std::string& s : m_wire.at(aDt)->TakeSent())
            if (s.size() == 64) fills.push_back(s[63]);
        return fills;
    }
    // Clears the binds and earlier packets on each wire, so that later checks see only what the
    // test sends from here on.
    void DropSent()
    {
        for (auto& [dt, t] : m_wire) t->TakeSent();
    }

    ProxyManager m_manager;
    std::unique_ptr<CMmDataTransportProxy> m_proxy;
    std::unique_ptr<CMmDataTransport> m_stranger;
    // The keys serve for lookup and may belong to transports already deleted, so they must not be
    // dereferenced unless the transport is known to live. The wires themselves stay valid, as the
    // fixture keeps a reference on them.
    std::map<const CMmDataTransport*, vq::CCmScriptedTransport*> m_wire;
    // Holds each wire made by ConnectOn, including those replaced in m_wire, so the destructor can
    // release one reference for each.
    std::vector<vq::CCmScriptedTransport*> m_transports;
    // Set to false before the main transport connects to see what the extras do when no bind has
    // been kept for them.
    bool m_sessionBinds = true;
    int m_upUnderMutex = 0;
};

// --- when multi-TCP starts ---

struct StartCase {
    uint32_t appType;
    // Passed to SetInfo as the session's permission for several connections. With 0 the proxy
    // stays with its main transport even when the app type and the wire would allow more.
    int32_t support;
    uint32_t mainType;
    bool multi;
    // The type the extras are forced to. It stays 0 when multi-TCP does not start.
    uint32_t forced;
};

class ProxyStartTest : public ProxyTest, public ::testing::WithParamInterface<StartCase> {};

// Checks the first connect in order: one report up, the decision about multi-TCP, the slots, the
// bind on the main wire, and then either plain sends or the extras' own binds.
TEST_P(ProxyStartTest, FirstConnectOfTheMainTransport)
{
    const StartCase& c = GetParam();
    Make(c.appType, c.support);
    ConnectOn(Main(), c.mainType);
    ASSERT_EQ(m_manager.UpOps(), std::vector<std::string>{"OnConnect"});
    EXPECT_EQ(m_manager.up[0].proxy, ProxyManager::Face(m_proxy.get()));
    EXPECT_EQ(m_manager.up[0].isCmd, 0u);
    EXPECT_EQ(m_proxy->IsMultiSend(), c.multi);
    EXPECT_EQ(m_proxy->ForceConnType(), c.forced);
    for (uint32_t i = 0; i < CMmDataTransportProxy::MAX_DATA_TP_NUM; ++i)
        EXPECT_EQ(Extra(i) != nullptr, c.multi) << i;
    // The session's bind went out on the main transport and is kept for the extras.
    EXPECT_EQ(m_wire.at(Main())->TakeSent(), std::vector<std::string>{BindPdu()});
    EXPECT_EQ(m_proxy->BindMessage(), BindPdu());
    if (!c.multi) {
        // Every send goes to the main transport, bound or not.
        EXPECT_EQ(SendOne('a'), CM_OK);
        EXPECT_EQ(SentOn(Main()), "a");
        return;
    }
    ConnectExtras();
    for (uint32_t i = 0; i < CMmDataTransportProxy::MAX_DATA_TP_NUM; ++i)
        EXPECT_EQ(m_wire.at(Extra(i))->TakeSent(), std::vector<std::string>{BindPdu()}) << i;
    // The extras have connected and sent the kept bind, yet the list of calls up has not grown.
    // Their connects are the proxy's own business.
    EXPECT_EQ(m_manager.UpOps(), std::vector<std::string>{"OnConnect"});
}

// The first four rows start multi-TCP and each later row breaks one or more conditions: a UDP
// main, support 0, or an app type of 4, 16 or 1. Among the starting rows only the SSL main forces
// type 3. The connection type 3 wire forces 2, like TCP.
INSTANTIATE_TEST_SUITE_P(
    Conditions, ProxyStartTest,
    ::testing::Values(StartCase{2, 1, kTcp16, true, 2}, StartCase{64, 1, kTcp16, true, 2},
                      StartCase{2, 1, kSsl16, true, 3}, StartCase{2, 1, kOther3, true, 2},
                      StartCase{2, 1, kUdp16, false, 0}, StartCase{2, 0, kTcp16, false, 0},
                      StartCase{4, 1, kTcp16, false, 0}, StartCase{16, 1, kSsl16, false, 0},
                      StartCase{1, 1, kTcp16, false, 0}));

// A failed first connect goes up with its error code and the main transport stays in its slot.
// This differs from the failed reconnect of a rebuilt main, which is deleted and not reported.
TEST_F(ProxyTest, FailedFirstConnectIsReportedAndNothingMore)
{
    Make();
    Main()->OnConnectIndication(CM_ERROR_NETWORK_CONNECT_ERROR, nullptr, nullptr);
    ASSERT_EQ(m_manager.UpOps(), std::vector<std::string>{"OnConnect"});
    EXPECT_EQ(m_manager.up[0].value, CM_ERROR_NETWORK_CONNECT_ERROR);
    EXPECT_FALSE(m_proxy->IsMultiSend());
    EXPECT_NE(Main(), nullptr);
    EXPECT_EQ(Extra(0), nullptr);
}

// With no bind from the session there is nothing to keep. Each of the three extras trips the check
// once when it connects, which makes the count 3.
TEST_F(ProxyTest, ExtraConnectingBeforeAnyBindGetsAnEmptyBind)
{
    m_sessionBinds = false;
    Make();
    StartMulti();
    EXPECT_EQ(m_log.Count("Failed: !m_bind_mess.empty()", 3), 3u);
}

// --- the rebuild timer ---

struct RebuildCase {
    const char* name;
    bool bindMain;
    int bindExtras;     // extras 0..n-1 are confirmed
    bool dropMain;      // lost after the binds
    int dropExtra;      // -1: none
    int dropExtra2;     // -1: none
    int ticks;
    int count;          // m_iNoEnoughTpCount afterwards
    bool mainThere;
    int extrasThere;    // non-null extra slots afterwards
    int stillMissing;   // an extra slot still empty afterwards; -1: none asked
};

class ProxyRebuildTest : public ProxyTest, public ::testing::WithParamInterface<RebuildCase> {};

// Builds the state from the row with binds first, then drops, then ticks. The transports rebuilt
// by the timer are not connected here, so they count as present but unbound.
TEST_P(ProxyRebuildTest, CountedTicksRebuildOneMissingTransport)
{
    const RebuildCase& c = GetParam();
    Make();
    StartMulti();
    // The first finish by the proxy starts the timer; extra 0 is always confirmed.
    BindExtra(0);
    ASSERT_TRUE(m_proxy->IsRebuildTimerOn());
    for (int i = 1; i < c.bindExtras; ++i) BindExtra(uint32_t(i));
    if (c.bindMain) BindMain();
    std::vector<CMmDataTransport*> lost;
    if (c.dropMain) lost.push_back(Main());
    if (c.dropExtra >= 0) lost.push_back(Extra(uint32_t(c.dropExtra)));
    if (c.dropExtra2 >= 0) lost.push_back(Extra(uint32_t(c.dropExtra2)));
    // Each loss arrives through the wire, as a real one would, and empties the slot of its
    // transport at once.
    for (CMmDataTransport* dt : lost) m_wire.at(dt)->InjectDisconnect(CM_ERROR_NETWORK_CONNECT_ERROR);
    // Hidden from the session while something stays bound.
    EXPECT_EQ(m_manager.CountUp("OnDisconnect"), 0u);
    Ticks(c.ticks);
    // The count rises by one per tick while fewer than four transports are bound. It returns to 0
    // when a rebuild happens, so it shows how far the next rebuild is away.
    EXPECT_EQ(m_proxy->NoEnoughTpCount(), c.count);
    EXPECT_EQ(Main() != nullptr, c.mainThere);
    int extras = 0;
    for (uint32_t i = 0; i < CMmDataTransportProxy::MAX_DATA_TP_NUM; ++i) extras += Extra(i) ? 1 : 0;
    EXPECT_EQ(extras, c.extrasThere);
    if (c.stillMissing >= 0) {
        EXPECT_EQ(Extra(uint32_t(c.stillMissing)), nullptr);
    }
    EXPECT_EQ(m_manager.CountUp("OnDisconnect"), 0u);
}

// With the main and extra 1 lost, tick 4 rebuilds the main and resets the count, ticks 5 and 6
// bring it to 2, and tick 8 rebuilds the extra. The main goes before the extras, and among extras
// the lowest index goes first. When each slot is filled but some are unbound, nothing is rebuilt
// and the count just runs on: six ticks give 6.
INSTANTIATE_TEST_SUITE_P(
    Table, ProxyRebuildTest,
    ::testing::Values(
        RebuildCase{"FourBoundChangeNothing", true, 3, false, -1, -1, 8, 0, true, 3, -1},
        RebuildCase{"ThreeTicksAreNotEnough", true, 3, false, 2, -1, 3, 3, true, 2, 2},
        RebuildCase{"FourthTickRebuildsTheExtra", true, 3, false, 2, -1, 4, 0, true, 3, -1},
        RebuildCase{"MainMissingIsRebuilt", true, 3, true, -1, -1, 4, 0, true, 3, -1},
        RebuildCase{"MainFirstThenTheExtra", true, 3, true, 1, -1, 4, 0, true, 2, 1},
        RebuildCase{"OneRebuildPerFourTicks", true, 3, true, 1, -1, 8, 0, true, 3, -1},
        RebuildCase{"CountGoesOnAfterARebuild", true, 3, true, 1, -1, 6, 2, true, 2, 1},
        RebuildCase{"TwoExtrasLowestIndexFirst", true, 3, false, 0, 2, 4, 0, true, 2, 2},
        RebuildCase{"PresentButUnboundIsNotRebuilt", true, 2, false, -1, -1, 6, 6, true, 3, -1},
        RebuildCase{"OneBoundOthersPresent", false, 1, false, -1, -1, 5, 5, true, 3, -1}),
    [](const ::testing::TestParamInfo<RebuildCase>& i) { return std::string(i.param.name); });

// The rebuilt extra gets the bind that the proxy kept from the session's first one, and its answer
// is finished by the proxy. The session's calls therefore stay at the first connect and the main
// transport's first answer.
TEST_F(ProxyTest, RebuiltExtraIsBoundByTheProxyWithTheKeptBind)
{
    Make();
    StartMulti();
    BindExtra(0);
    BindExtra(1);
    BindExtra(2);
    BindMain();
    m_wire.at(Extra(1))->InjectDisconnect(CM_ERROR_NETWORK_CONNECT_ERROR);
    ASSERT_EQ(Extra(1), nullptr);
    Ticks(4);
    ASSERT_NE(Extra(1), nullptr);
    ConnectOn(Extra(1), kTcp16);
    EXPECT_EQ(m_wire.at(Extra(1))->TakeSent(), std::vector<std::string>{BindPdu()});
    BindExtra(1);
    EXPECT_EQ(m_proxy->BoundSet().size(), 4u);
    EXPECT_EQ(m_manager.UpOps(), (std::vector<std::string>{"OnConnect", "OnMCSBindDataChannel"}));
}

// A rebuilt main transport is treated like an extra: its connect is not reported, the proxy sends
// the kept bind, and a failure deletes it. The three bound extras keep the proxy running
// meanwhile.
TEST_F(ProxyTest, RebuiltMainIsReboundAndItsFailedConnectDeletesIt)
{
    Make();
    StartMulti();
    for (uint32_t i = 0; i < 3; ++i) BindExtra(i);
    BindMain();
    m_wire.at(Main())->InjectDisconnect(CM_ERROR_NETWORK_CONNECT_ERROR);
    ASSERT_EQ(Main(), nullptr);
    Ticks(4);
    ASSERT_NE(Main(), nullptr);
    // A failed reconnect of the rebuilt main transport deletes it; the timer tries again.
    Main()->OnConnectIndication(CM_ERROR_NETWORK_CONNECT_ERROR, nullptr, nullptr);
    EXPECT_EQ(Main(), nullptr);
    EXPECT_EQ(m_log.Count("reconnect for main DataTp"), 1u);
    // The rebuild had set the count back to 0, so the next attempt needs four full ticks again.
    Ticks(4);
    ASSERT_NE(Main(), nullptr);
    ConnectOn(Main(), kTcp16);
    EXPECT_EQ(m_wire.at(Main())->TakeSent(), std::vector<std::string>{BindPdu()});
    // The session hears neither reconnect; a PDU 215 of the rebuilt main is finished here.
    Answer(Main(), BindAnswer(0, true));
    EXPECT_EQ(m_proxy->BoundSet().size(), 4u);
    EXPECT_EQ(m_manager.UpOps(), (std::vector<std::string>{"OnConnect", "OnMCSBindDataChannel"}));
}

// A second Connect starts over with a new main transport and no bound set, kept bind, extras or
// timer. The count alone survives: one of four bound for two ticks makes 2, and four more ticks
// leave it at 2 because the timer is off.
TEST_F(ProxyTest, ConnectOnARunningProxyDropsEverythingButTheCount)
{
    Make();
    StartMulti();
    BindExtra(0);
    Ticks(2);
    ASSERT_EQ(m_proxy->NoEnoughTpCount(), 2);
    const CCmInetAddr a("192.0.2.7", 8000);
    m_proxy->Connect(a, a, a, 0, 0, 0, "", 0, nullptr);
    EXPECT_FALSE(m_proxy->IsMultiSend());
    EXPECT_FALSE(m_proxy->IsRebuildTimerOn());
    EXPECT_TRUE(m_proxy->BoundSet().empty());
    EXPECT_EQ(m_proxy->BindMessage(), "");
    for (uint32_t i = 0; i < 3; ++i) EXPECT_EQ(Extra(i), nullptr);
    EXPECT_NE(Main(), nullptr);
    EXPECT_EQ(m_proxy->NoEnoughTpCount(), 2);
    Ticks(4);
    EXPECT_EQ(m_proxy->NoEnoughTpCount(), 2);
}

// --- where the bind answers go ---

enum class Target { MainTimerOff, MainTimerOn, Extra, ExtraMultiOff, Stranger };
// The three ways an answer reaches the proxy. Each is a separate callback, and the first two carry
// a PDU while the last carries a plain result code.
enum class Event { Pdu22, Pdu215, Stun };

// The target says who got the answer and in which state the proxy is: the timer off or on for the
// main transport, multi mode on or reset for an extra, or a transport the proxy does not own.
struct BindCase {
    Event event;
    Target target;
    const char* expect;  // an op of the manager, "finished" or "not found"
};

class ProxyBindTest : public ProxyTest, public ::testing::WithParamInterface<BindCase> {};

// The proxy's callbacks are called directly instead of through a wire, so that an answer can also
// come from a transport the proxy no longer knows or never knew.
TEST_P(ProxyBindTest, AnswerTakesItsWay)
{
    const BindCase& c = GetParam();
    Make();
    StartMulti();
    // Extra 1 starts the timer so that extra 0 stays unbound for the rows that test it.
    if (c.target == Target::MainTimerOn) BindExtra(1);
    // The pointer is taken before Reset below. Afterwards the proxy does not find this transport
    // any more, and that is the state under test.
    CMmDataTransport* dt = Extra(0);
    if (c.target == Target::MainTimerOff || c.target == Target::MainTimerOn) dt = Main();
    if (c.target == Target::ExtraMultiOff) m_proxy->Reset();
    if (c.target == Target::Stranger) {
        m_stranger = std::make_unique<CMmDataTransport>(nullptr, &m_manager, 16, 2, 1);
        dt = m_stranger.get();
    }
    // The sizes are noted first because the state differs between rows: with the timer on, extra 1
    // is already in the bound set, and the connect has already gone up.
    const size_t boundBefore = m_proxy->BoundSet().size();
    const size_t upBefore = m_manager.up.size();
    std::string bytes = c.event == Event::Pdu215 ? BindAnswer(0, true, 5, kKey24, kIv16) : BindAnswer(0);
    // The callbacks take the answer without its first byte, so both the pointer and the two
    // lengths are moved by one. A wire gets the whole answer.
    CCmMessageBlock block(uint32_t(bytes.size() - 1), bytes.data() + 1, CCmMessageBlock::DONT_DELETE,
                          uint32_t(bytes.size() - 1));
    switch (c.event) {
        case Event::Pdu22:
            m_proxy->OnMCSBindDataChannel(&block, dt);
            break;
        case Event::Pdu215:
            m_proxy->OnMcsBindRespNew(&block, dt);
            break;
        case Event::Stun:
            m_proxy->OnMcsStunBindRespNew(0, dt);
            break;
    }
    const std::string expect = c.expect;
    const std::vector<CMmDataTransport*> bound = m_proxy->BoundSet();
    // Finished means that nothing went up and the transport joined the end of the bound set. The
    // timer runs afterwards, whether or not it did before.
    if (expect == "finished") {
        EXPECT_EQ(m_manager.up.size(), upBefore);
        ASSERT_EQ(bound.size(), boundBefore + 1);
        EXPECT_EQ(bound.back(), dt);
        EXPECT_TRUE(dt->HasBinded());
        EXPECT_TRUE(m_proxy->IsRebuildTimerOn());
        // Only PDU 215 carries keys here, so the CRC and new-key flags are checked for that event
        // alone.
        if (c.event == Event::Pdu215) {
            EXPECT_EQ(dt->m_bCrcEnabled, 1u);
            EXPECT_EQ(dt->m_bNewKeyEnabled, 1u);
            EXPECT_EQ(dt->m_strNewKey, sim::KeyRecord(kKey24, kIv16));
        }
        return;
    }
    // Also when the answer is passed up, the transport stays unbound and outside the set, because
    // that step waits for the session's confirmation.
    EXPECT_EQ(bound.size(), boundBefore);
    EXPECT_FALSE(dt->HasBinded());
    if (expect == "not found") {
        EXPECT_EQ(m_manager.up.size(), upBefore);
        EXPECT_EQ(m_log.Count("not found, pDataTpt=", 3), 1u);
        return;
    }
    ASSERT_EQ(m_manager.up.size(), upBefore + 1);
    EXPECT_EQ(m_manager.up.back().op, expect);
    EXPECT_EQ(m_manager.up.back().proxy, ProxyManager::Face(m_proxy.get()));
    EXPECT_EQ(m_manager.up.back().dataTp, dt);
}

// The main transport's PDU 22 goes up whether the timer runs or not, while its PDU 215 and STUN
// answers go up only with the timer off. An extra is finished in all three cases, and a transport
// that is not found causes neither a call up nor a bind.
INSTANTIATE_TEST_SUITE_P(
    Table, ProxyBindTest,
    ::testing::Values(BindCase{Event::Pdu22, Target::MainTimerOff, "OnMCSBindDataChannel"},
                      BindCase{Event::Pdu22, Target::MainTimerOn, "OnMCSBindDataChannel"},
                      BindCase{Event::Pdu22, Target::Extra, "finished"},
                      BindCase{Event::Pdu22, Target::ExtraMultiOff, "not found"},
                      BindCase{Event::Pdu22, Target::Stranger, "not found"},
                      BindCase{Event::Pdu215, Target::MainTimerOff, "OnMcsBindRespNew"},
                      BindCase{Event::Pdu215, Target::MainTimerOn, "finished"},
                      BindCase{Event::Pdu215, Target::Extra, "finished"},
                      BindCase{Event::Pdu215, Target::ExtraMultiOff, "not found"},
                      BindCase{Event::Pdu215, Target::Stranger, "not found"},
                      BindCase{Event::Stun, Target::MainTimerOff, "OnMcsStunBindRespNew"},
                      BindCase{Event::Stun, Target::MainTimerOn, "finished"},
                      BindCase{Event::Stun, Target::Extra, "finished"},
                      BindCase{Event::Stun, Target::ExtraMultiOff, "not found"},
                      BindCase{Event::Stun, Target::Stranger, "not found"}));

// A refusal, by PDU or by STUN result, empties the slot and logs one error. A PDU cut short logs
// its own message, and the transport stays. Extra 2 shows both: it survives the cut PDU and goes
// with the refusal after it.
TEST_F(ProxyTest, RefusedAndUndecodableAnswersOfExtras)
{
    Make();
    StartMulti();
    // Earlier steps may have logged errors too, so the test compares against this number: plus 1
    // after the first refusal and plus 2 after the second.
    const size_t errors = m_log.Count("Error", 3);
    // Refused: the extra goes; undecodable: it stays unbound and is not rebuilt.
    Answer(Extra(0), BindAnswer(0x2A));
    EXPECT_EQ(Extra(0), nullptr);
    EXPECT_EQ(m_log.Count("Error", 3), errors + 1);
    Answer(Extra(1), BindAnswer(0).substr(0, 6));
    EXPECT_NE(Extra(1), nullptr);
    EXPECT_EQ(m_log.Count("Failed: res == CM_OK", 3), 1u);
    Answer(Extra(2), BindAnswer(0, true).substr(0, 10));
    EXPECT_EQ(m_log.Count("decode failed", 3), 1u);
    m_proxy->OnMcsStunBindRespNew(0x46004001, Extra(2));
    EXPECT_EQ(Extra(2), nullptr);
    EXPECT_EQ(m_log.Count("Error", 3), errors + 2);
    EXPECT_TRUE(m_proxy->BoundSet().empty());
    EXPECT_FALSE(m_proxy->IsRebuildTimerOn());
    EXPECT_EQ(m_manager.UpOps(), std::vector<std::string>{"OnConnect"});
}

// Shows that an extra bound first changes the main transport's path. The bound set then lists
// extra 0 before the main one, in the order in which they were finished.
TEST_F(ProxyTest, MainAnswerAfterAnExtraFinishedIsFinishedByTheProxy)
{
    Make();
    StartMulti();
    BindExtra(0);
    // The timer already runs, so the main transport's PDU 215 never reaches the session.
    Answer(Main(), BindAnswer(0, true));
    EXPECT_EQ(m_manager.UpOps(), std::vector<std::string>{"OnConnect"});
    EXPECT_TRUE(Main()->HasBinded());
    EXPECT_EQ(m_proxy->BoundSet(), (std::vector<CMmDataTransport*>{Extra(0), Main()}));
    // The facade learns the main connection type only from the session's confirmation.
    EXPECT_EQ(m_proxy->MultipleDataTransport()->GetTptType(), 0u);
}

// --- sending ---

TEST_F(ProxyTest, RoundRobinOverTheBoundSetInConfirmationOrder)
{
    // The bound set is extra 0, then main. Sends 0 to 3 taken modulo 2 go to extra 0, main, extra
    // 0, main, which gives "ac" and "bd".
    Make();
    StartMulti();
    BindExtra(0);
    BindMain();
    DropSent();
    for (char f : {'a', 'b', 'c', 'd'}) EXPECT_EQ(SendOne(f), CM_OK);
    EXPECT_EQ(SentOn(Extra(0)), "ac");
    EXPECT_EQ(SentOn(Main()), "bd");
    EXPECT_EQ(m_proxy->MultipleDataTransport()->GetTptType(), uint32_t(CMmDataTransport::CONN_TYPE_TCP));

    // A member of the set that is not bound fails its one send; the next moves on.
    m_proxy->AddBindDataTpt(Extra(1));
    // The repeated add is refused, so the set stays at three. Adding does not bind the transport,
    // and this is how an unbound member gets into the set.
    m_proxy->AddBindDataTpt(Extra(1));
    EXPECT_EQ(m_log.Count("add same data tpt, size=3", 3), 1u);
    EXPECT_EQ(SendOne('e'), CM_OK);                 // 4 % 3: main
    EXPECT_EQ(SendOne('f'), CM_ERROR_FAILURE);      // 5 % 3: extra 1, unbound
    EXPECT_EQ(SendOne('g'), CM_OK);                 // 6 % 3: extra 0
    EXPECT_EQ(m_log.Count("bBind=0", 3), 1u);
    EXPECT_EQ(SentOn(Main()), "e");
    EXPECT_EQ(SentOn(Extra(1)), "");
    EXPECT_EQ(SentOn(Extra(0)), "g");

    // A bound one cannot be added twice.
    m_proxy->AddBindDataTpt(Main());
    EXPECT_EQ(m_log.Count("Failed: !pDataTpt->HasBinded()", 3), 1u);
    m_proxy->AddBindDataTpt(nullptr);
    EXPECT_EQ(m_log.Count("Failed: NULL != pDataTpt", 3), 1u);
}

// Losses are taken away one by one until nothing is bound. The sends between them show that the
// remaining set is used at once, and the last loss is the one that reaches the session.
TEST_F(ProxyTest, LossesHiddenUntilTheLastBoundOneIsReportedOnce)
{
    Make();
    StartMulti();
    BindExtra(0);
    BindExtra(1);
    BindMain();
    DropSent();
    // [E0, E1, M]: after E0 goes the counter decides, not the last transport used.
    EXPECT_EQ(SendOne('a'), CM_OK);
    m_wire.at(Extra(0))->InjectDisconnect(CM_ERROR_NETWORK_CONNECT_ERROR);
    EXPECT_EQ(Extra(0), nullptr);
    EXPECT_EQ(SendOne('b'), CM_OK);  // 1 % 2: main
    EXPECT_EQ(SendOne('c'), CM_OK);  // 2 % 2: extra 1
    EXPECT_EQ(SentOn(Main()), "b");
    EXPECT_EQ(SentOn(Extra(1)), "c");
    CMmDataTransport* main = Main();
    m_wire.at(main)->InjectDisconnect(CM_ERROR_NETWORK_CONNECT_ERROR);
    m_wire.at(Extra(2))->InjectDisconnect(CM_ERROR_NETWORK_CONNECT_ERROR);  // never bound
    EXPECT_EQ(m_manager.CountUp("OnDisconnect"), 0u);
    EXPECT_EQ(SendOne('d'), CM_OK);
    EXPECT_EQ(SentOn(Extra(1)), "d");
    // The code differs from the one used for the earlier losses, so the report is seen to carry
    // the reason of the last loss.
    m_wire.at(Extra(1))->InjectDisconnect(0x1234);
    ASSERT_EQ(m_manager.CountUp("OnDisconnect"), 1u);
    EXPECT_EQ(m_manager.up.back().value, 0x1234u);
    EXPECT_EQ(m_manager.up.back().proxy, ProxyManager::Face(m_proxy.get()));
    EXPECT_FALSE(m_proxy->IsMultiSend());
    EXPECT_FALSE(m_proxy->IsRebuildTimerOn());
    EXPECT_EQ(Main(), nullptr);
    EXPECT_EQ(SendOne('e'), CM_ERROR_FAILURE);
    // Eight ticks would be enough for two rebuilds. The main slot staying empty shows that the
    // timer has really stopped.
    Ticks(8);
    EXPECT_EQ(Main(), nullptr);
}

// Without multi-TCP there is nothing to hide behind, so one loss ends the proxy's connection and
// goes up with its reason, here 5.
TEST_F(ProxyTest, SingleModeLossDisconnectsTheProxy)
{
    Make(2, 0);
    ConnectOn(Main(), kTcp16);
    BindMain();
    // A stranger's loss still disconnects a single-mode proxy, after the failed check.
    m_stranger = std::make_unique<CMmDataTransport>(nullptr, &m_manager, 16, 2, 1);
    m_proxy->OnDisconnect(5, m_stranger.get());
    EXPECT_EQ(m_log.Count("Failed: pDataTpt == m_dataTp", 3), 1u);
    EXPECT_EQ(Main(), nullptr);
    ASSERT_EQ(m_manager.CountUp("OnDisconnect"), 1u);
    EXPECT_EQ(m_manager.up.back().value, 5u);
}

// --- transports dropped inside their own callbacks ---

TEST_F(ProxyTest, DroppedInsideTheirCallbacksAreDeletedOnALaterTurn)
{
    Make();
    StartMulti();
    BindExtra(0);
    BindMain();
    struct Drop {
        const char* how;
        CMmDataTransport* dt;
    };
    // The transports and wires are fetched before the drops, since the slots are empty afterwards.
    CMmDataTransport* failed = Extra(1);
    CMmDataTransport* refused = Extra(2);
    CMmDataTransport* lost = Extra(0);
    vq::CCmScriptedTransport* lostWire = m_wire.at(lost);
    vq::CCmScriptedTransport* refusedWire = m_wire.at(refused);
    // The failed connect comes from the transport's own connect result.
    failed->OnConnectIndication(CM_ERROR_NETWORK_CONNECT_ERROR, nullptr, nullptr);
    refusedWire->InjectReceive(BindAnswer(0x2A));
    lostWire->InjectDisconnect(CM_ERROR_NETWORK_CONNECT_ERROR);
    // Reading the dropped transports is allowed only because the thread has not been pumped yet.
    // After Pump these pointers must not be used.
    for (Drop d : {Drop{"failed connect", failed}, Drop{"refused bind", refused}, Drop{"loss", lost}}) {
        // Out of the slots and the set at once, disconnected, and still alive.
        for (uint32_t i = 0; i < 3; ++i) EXPECT_NE(Extra(i), d.dt) << d.how;
        for (CMmDataTransport* b : m_proxy->BoundSet()) EXPECT_NE(b, d.dt) << d.how;
        EXPECT_EQ(d.dt->IsConnected(), 0u) << d.how;
        EXPECT_EQ(d.dt->GetStatus(), CMmDataTransport::STATUS_IDLE) << d.how;
    }
    EXPECT_TRUE(refusedWire->IsDisconnected());
    // One pending deletion for each of the failed connect, the refused bind and the loss. Each was
    // dropped while its own callback was still on the stack, so deleting it there would have
    // pulled the object from under the running code.
    EXPECT_EQ(CMmDataTransportProxy::PendingDeletions(), 3u);
    Pump();
    EXPECT_EQ(CMmDataTransportProxy::PendingDeletions(), 0u);
    EXPECT_EQ(m_proxy->BoundSet(), std::vector<CMmDataTransport*>{Main()});
}

// The proxy disappears while the main transport's loss callback is still running through it. The
// transport is therefore left for a later turn, which the count of 1 shows before Pump and 0 after
// it.
TEST_F(ProxyTest, ManagerDeletingTheProxyInsideTheLossReport)
{
    Make(2, 0);
    ConnectOn(Main(), kTcp16);
    CMmDataTransport* main = Main();
    // Replaces the fixture's hook, which uses m_proxy and must not run once the proxy is gone.
    m_manager.onUp = [this](const UpCall& c) {
        if (c.op == "OnDisconnect") m_proxy.reset();
    };
    m_wire.at(main)->InjectDisconnect(CM_ERROR_NETWORK_CONNECT_ERROR);
    EXPECT_EQ(m_proxy, nullptr);
    EXPECT_EQ(CMmDataTransportProxy::PendingDeletions(), 1u);
    Pump();
    EXPECT_EQ(CMmDataTransportProxy::PendingDeletions(), 0u);
}

// --- options, queries, commands ---

TEST_F(ProxyTest, QueriesWithNothingConnected)
{
    Make();
    // The odd start values here and below show that a query which fails leaves the caller's
    // variable as it was.
    uint32_t force = 77;
    EXPECT_FALSE(m_proxy->GetForceConnType(&force));
    EXPECT_EQ(force, 77u);
    uint32_t value = 9;
    // Setting an option succeeds with nothing connected, whereas reading one fails because no
    // transport can answer.
    EXPECT_EQ(m_proxy->SetOption(CM_OPT_TRANSPORT_TOS, &value), CM_OK);
    EXPECT_EQ(m_proxy->GetOption(CM_OPT_TRANSPORT_TOS, &value), CM_ERROR_FAILURE);
    EXPECT_EQ(m_proxy->IsConnected(), 0u);
    EXPECT_FALSE(m_proxy->HasBinded());
    uint8_t type = 0xEE;
    EXPECT_EQ(m_proxy->GetTransptType(&type), CM_ERROR_FAILURE);
    EXPECT_EQ(type, 0xEE);
    EXPECT_FALSE(m_proxy->TcpConnType());
    EXPECT_FALSE(m_proxy->UdpConnType());
    EXPECT_FALSE(m_proxy->TheSameConnType(true));
    MmStConnInfo info;
    info.m_wPort = 3;
    uint32_t flow = 5;
    m_proxy->GetConnInfoFlowType(info, flow);
    EXPECT_EQ(info.m_wPort, 3u);
    EXPECT_EQ(flow, 5u);
    EXPECT_EQ(m_proxy->IsReceiveStunMessage(), 0u);
    // The five hits are the sum over the queries above. A query added before this line may change
    // the number.
    EXPECT_EQ(m_log.Count("Failed: FALSE", 3), 5u);
    EXPECT_FALSE(m_proxy->IsGoProxy());
    EXPECT_FALSE(m_proxy->IsProxyConnected());
    EXPECT_EQ(m_proxy->GetStunRequestCount(), 0u);
    EXPECT_EQ(m_proxy->RebuildProtChanging(), 0u);
    EXPECT_FALSE(m_proxy->IsSameDataTpt(Main()));
    EXPECT_EQ(m_proxy->GetAppDataType(), 2u);

    // Commands go to the pair's command transport, which there is none of here.
    CCmMessageBlock cmd(1, "\x05", 0, 1);
    EXPECT_EQ(m_proxy->DispatchCommand(cmd), CM_ERROR_FAILURE);
    EXPECT_EQ(m_log.Count("Failed: NULL != cmd_tpt", 3), 1u);
    // The failed command still asked the manager once for the matching command transport, and that
    // lookup is the one call up.
    EXPECT_EQ(m_manager.UpOps(), std::vector<std::string>{"find_corresponding_cmd_tpt"});
    EXPECT_EQ(m_proxy->SendMultiMediaData(nullptr, 0), CM_ERROR_FAILURE);
    EXPECT_EQ(m_log.Count("Failed: aData", 3), 1u);
}

// The main wire is SSL and the extras are TCP, so each answer shows which transport gave it: type
// 3 and force 3 for the main, type 1 and force 2 for an extra.
TEST_F(ProxyTest, OptionsAndQueriesOnConnectedTransports)
{
    Make();
    StartMulti(kSsl16);
    uint32_t tos = 0x28;
    EXPECT_EQ(m_proxy->SetOption(CM_OPT_TRANSPORT_TOS, &tos), CM_OK);
    // Reads the option back from each wire, which shows that one call on the proxy reached the
    // main transport and the three extras.
    for (const auto& [dt, t] : m_wire) {
        uint32_t v = 0;
        EXPECT_EQ(t->GetStoredOption(CM_OPT_TRANSPORT_TOS, v), CM_OK);
        EXPECT_EQ(v, 0x28u);
    }
    auto flagsOf = [](vq::CCmScriptedTransport* t) {
        uint32_t f = 0;
        t->GetOption(CM_OPT_TRANSPORT_TRAN_TYPE, &f);
        return f;
    };
    const uint32_t extraFlags = flagsOf(m_wire.at(Extra(0)));
    uint32_t flags = 0;
    EXPECT_EQ(m_proxy->GetOption(CM_OPT_TRANSPORT_TRAN_TYPE, &flags), CM_OK);
    EXPECT_EQ(flags, flagsOf(m_wire.at(Main())));  // the main transport answers, not an extra
    EXPECT_NE(flags, extraFlags);
    EXPECT_TRUE(m_proxy->TcpConnType());
    EXPECT_FALSE(m_proxy->UdpConnType());
    uint8_t type = 0;
    EXPECT_EQ(m_proxy->GetTransptType(&type), CM_OK);
    EXPECT_EQ(type, 3u);
    // The test for the same transport looks among the extras and does not count the main one.
    EXPECT_TRUE(m_proxy->IsSameDataTpt(Extra(2)));
    EXPECT_FALSE(m_proxy->IsSameDataTpt(Main()));

    uint32_t force = 0;
    BindExtra(1);
    EXPECT_TRUE(m_proxy->GetForceConnType(&force));
    EXPECT_EQ(force, 2u);  // the main one is unbound: the first bound extra answers
    BindMain();
    EXPECT_TRUE(m_proxy->GetForceConnType(&force));
    EXPECT_EQ(force, 3u);
    EXPECT_TRUE(m_proxy->HasBinded());
    EXPECT_EQ(m_proxy->Rebuild(CCmInetAddr(), CCmInetAddr(), CCmInetAddr(), 0, 0, 0, nullptr, nullptr, 0, ""),
              CM_ERROR_FAILURE);
    EXPECT_EQ(m_log.Count("create Data channel, when multiple tcp, don't need rebuild"), 1u);

    // After the main transport is lost, an extra answers the queries.
    m_wire.at(Main())->InjectDisconnect(CM_ERROR_NETWORK_CONNECT_ERROR);
    EXPECT_EQ(m_proxy->GetOption(CM_OPT_TRANSPORT_TRAN_TYPE, &flags), CM_OK);
    EXPECT_EQ(flags, extraFlags);
    EXPECT_EQ(m_proxy->GetTransptType(&type), CM_OK);
    EXPECT_EQ(type, 1u);
}

// Keys and mode go to the main transport and the extras alike. The check flags go to the one
// transport named in the call, and a transport the proxy does not own is left untouched.
TEST_F(ProxyTest, KeysModeAndFlagsReachTheRightTransports)
{
    Make();
    StartMulti();
    m_proxy->SetDataCRCInfo(kKey24, kIv16, kKey24, kIv16);
    EXPECT_TRUE(Main()->HasCrcModule());
    for (uint32_t i = 0; i < 3; ++i) EXPECT_TRUE(Extra(i)->HasCrcModule()) << i;
    EXPECT_EQ(m_proxy->SetConnMode(CMmDataTransport::CONN_MODE_TCP), CM_OK);
    for (uint32_t i = 0; i < 3; ++i) EXPECT_EQ(Extra(i)->GetConnMode(), uint32_t(CMmDataTransport::CONN_MODE_TCP));
    EXPECT_EQ(Main()->GetConnMode(), uint32_t(CMmDataTransport::CONN_MODE_TCP));
    m_proxy->SetEnabledCrcCheck(Extra(1));
    m_proxy->SetEnabledNewKeyCheck("nk", Main());
    m_stranger = std::make_unique<CMmDataTransport>(nullptr, &m_manager, 16, 2, 1);
    m_proxy->SetEnabledCrcCheck(m_stranger.get());
    EXPECT_EQ(Extra(1)->m_bCrcEnabled, 1u);
    EXPECT_EQ(Main()->m_bNewKeyEnabled, 1u);
    EXPECT_EQ(Main()->m_strNewKey, "nk");
    EXPECT_EQ(m_stranger->m_bCrcEnabled, 0u);
}

// The session gives its host's mode before its first Connect, when the proxy has no
// transport yet: the transports made afterwards connect in that mode.
TEST_F(ProxyTest, ModeGivenBeforeConnectReachesTheTransportsMadeLater)
{
    for (uint32_t mode : {uint32_t(CMmDataTransport::CONN_MODE_TCP), uint32_t(CMmDataTransport::CONN_MODE_SSL)}) {
        m_wire.clear();
        // Make cannot be used here, because the mode has to be given between SetInfo and Connect,
        // while there is no transport yet.
        m_proxy = std::make_unique<CMmDataTransportProxy>(nullptr, &m_manager, 16, 2, 1);
        m_proxy->SetInfo(0, kConf, 1, 42);
        EXPECT_EQ(m_proxy->SetConnMode(mode), CM_OK);
        const CCmInetAddr a("192.0.2.7", 8000);
        m_proxy->Connect(a, a, a, 0, 0, 0, "", 0, nullptr);
        ASSERT_NE(Main(), nullptr);
        EXPECT_EQ(Main()->GetConnMode(), mode);
        StartMulti();
        for (uint32_t i = 0; i < 3; ++i) {
            ASSERT_NE(Extra(i), nullptr) << i;
            EXPECT_EQ(Extra(i)->GetConnMode(), mode) << i;
        }
    }
}

// These reports need no connected or bound transport. The manager records the three link values 1,
// 2, 3 as 123, which also shows their order.
TEST_F(ProxyTest, PassedUpWithTheProxy)
{
    Make();
    m_proxy->OnStunBindReconnect();
    m_proxy->OnMcsDownLinkStatus(1, 2, 3);
    UpLinkNetFeedBackInfo info{};
    m_proxy->OnMcsUplinkNetFeedBack(info);
    ASSERT_EQ(m_manager.UpOps(),
              (std::vector<std::string>{"OnStunBindReconnect", "OnMcsDownLinkStatus", "OnMcsUplinkNetFeedBack"}));
    EXPECT_EQ(m_manager.up[1].value, 123u);
    for (const UpCall& c : m_manager.up) EXPECT_EQ(c.proxy, ProxyManager::Face(m_proxy.get()));
}

// The added reference keeps the facade alive after its proxy is destroyed. The two sends, the
// command and the two option calls each log the missing proxy, hence 5, while Disconnect still
// succeeds. The reference is given back at the end.
TEST_F(ProxyTest, FacadeOutlivingItsProxyRefuses)
{
    Make();
    CMmMultipleDataTransport* facade = m_proxy->MultipleDataTransport();
    facade->AddReference();
    m_proxy.reset();
    CCmMessageBlock b(1, "x", 0, 1);
    EXPECT_EQ(facade->SendData(b), CM_ERROR_FAILURE);
    EXPECT_EQ(facade->SendData(&b, 0), CM_ERROR_FAILURE);
    EXPECT_EQ(facade->SendCommand(&b), CM_ERROR_FAILURE);
    uint32_t v = 0;
    EXPECT_EQ(facade->SetOption(1, &v), CM_ERROR_FAILURE);
    EXPECT_EQ(facade->GetOption(1, &v), CM_ERROR_FAILURE);
    EXPECT_EQ(m_log.Count("Failed: m_pDataTransportProxy", 3), 5u);
    EXPECT_EQ(facade->OpenWithSink(nullptr), CM_ERROR_FAILURE);
    EXPECT_EQ(facade->GetSink(), nullptr);
    EXPECT_EQ(facade->Disconnect(3), CM_OK);
    EXPECT_EQ(facade->GetDetailError(), 0u);
    facade->ReleaseReference();
}

// --- sends racing teardown ---

TEST_F(ProxyTest, SendersRaceLossesDeletionsAndRebuilds)
{
    Make();
    StartMulti();
    for (uint32_t i = 0; i < 3; ++i) BindExtra(i);
    BindMain();
    std::atomic<bool> stop{false};
    std::atomic<uint64_t> sent{0};
    std::vector<std::thread> senders;
    // Stops and joins the senders however the test body ends.
    struct Join {
        std::atomic<bool>& stop;
        std::vector<std::thread>& threads;
        // The guard is declared after the flag and the threads, so it runs before they are
        // destroyed, also when an ASSERT leaves the test early. A std::thread destroyed while
        // still joinable would end the process. The joinable() test makes it harmless after the
        // normal join below.
        ~Join()
        {
            stop.store(true);
            for (auto& t : threads)
                if (t.joinable()) t.join();
        }
    } join{stop, senders};
    for (int s = 0; s < 4; ++s)
        senders.emplace_back([&, s] {
            const std::string p = MediaPacket(64, char('a' + s));
            while (!stop.load()) {
                CCmMessageBlock b(uint32_t(p.size()), p.data(), CCmMessageBlock::DONT_DELETE, uint32_t(p.size()));
                // Only successful sends are counted, since a send may fail while the set is
                // changing. The wait below therefore measures real progress.
                if (m_proxy->SendMultiMediaData(&b, 0) == CM_OK) sent.fetch_add(1);
                m_proxy->UdpConnType();
            }
        });
    // The senders get through some sends in every round (under a watchdog).
    auto waitSends = [&](uint64_t aAtLeast) {
        // The deadline uses the real clock, because the manual clock stands still while this
        // thread waits.
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (sent.load() < aAtLeast && std::chrono::steady_clock::now() < until) std::this_thread::yield();
        return sent.load() >= aAtLeast;
    };
    for (int round = 0; round < 12; ++round) {
        // The target is computed once before the wait, so each round asks for eight further
        // successful sends.
        ASSERT_TRUE(waitSends(sent.load() + 8)) << round;
        const uint32_t i = uint32_t(round % 3);
        // Rounds 3, 7 and 11 also drop the main transport. Taken modulo 3 they pair it with extras
        // 0, 1 and 2 in turn, so twelve rounds cover each pair once.
        const bool mainToo = round % 4 == 3;
        m_wire.at(Extra(i))->InjectDisconnect(CM_ERROR_NETWORK_CONNECT_ERROR);
        if (mainToo) m_proxy->DeleteDataTransport(Main());
        // The main transport first, then the extra, each after four counted ticks.
        Ticks(mainToo ? 8 : 4);
        ASSERT_NE(Main(), nullptr) << round;
        ASSERT_NE(Extra(i), nullptr) << round;
        if (mainToo) {
            ConnectOn(Main(), kTcp16);
            // PDU 215 is used because the proxy finishes it for a rebuilt main transport. A PDU 22
            // would go up and wait for the session's confirmation.
            Answer(Main(), BindAnswer(0, true));
        }
        ConnectOn(Extra(i), kTcp16);
        BindExtra(i);
    }
    // The senders must have ended before the final counts are read and before the fixture destroys
    // the proxy they use.
    stop.store(true);
    for (auto& t : senders) t.join();
    EXPECT_EQ(m_proxy->BoundSet().size(), 4u);
    Pump();
    EXPECT_EQ(CMmDataTransportProxy::PendingDeletions(), 0u);
    // A round drops at most two of the four bound transports, so the last bound one is never lost
    // and nothing is reported.
    EXPECT_EQ(m_manager.CountUp("OnDisconnect"), 0u);
}

}  // namespace
}  // namespace transporttest
