// Rebuilds of a data connection against the simulated MCS data side on loopback
// sockets: the engine's bind forms as the server reads them, its resends and time-outs
// on the manual clock, the answers and the hand-over (CRC options, the old connection
// closed, data both ways on the new one), the protocol change, and the engine's end.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "transport/data_sim_fixture.h"
#include "transport/rebuild_engine.h"
#include "vq/transport_options.h"

namespace {

using transporttest::CMmDataTransport;
using transporttest::kMcs;

constexpr uint32_t kUser = 0x40500002;
constexpr uint32_t kSession = 0x20500007;
constexpr uint64_t kSessionConf = 0x1000004D2ull;  // needs all 64 bits; its low word is 1234
constexpr uint32_t kVersion = 0x1F0001;

// The tests read three witnesses: the events the simulated server recorded, the calls m_manager
// received, and the lines in m_log. All three grow over a whole test, so a test that loops over
// cases either clears them at the top of a case or counts against a baseline taken there.
class RebuildSim : public transporttest::DataSim {
protected:
    void TearDown() override
    {
        // The references taken by Current() go first, while the rest of the fixture still stands.
        // The turns in Pump() come last, so that work left over by the base teardown still gets to
        // run.
        for (ICmTransport* t : m_held) t->ReleaseReference();
        DataSim::TearDown();
        Pump();  // the engine goes on a later turn
    }
    void Pump()
    {
        // Two turns and not one: what the first turn puts off to a later one can run in the
        // second.
        m_thread->HeartBeat();
        m_thread->HeartBeat();
    }
    void Advance(int64_t aMillis)
    {
        // Moving the clock does not run the thread by itself here; the turns that follow let the
        // timers now due fire before the caller looks at the result.
        m_clock->AdvanceMillis(aMillis);
        Pump();
    }
    void Stage(const std::function<void(sim::DataSettings&)>& aChange)
    {
        // Reads, changes and writes back the whole settings, so a field the lambda leaves alone
        // keeps its value from an earlier call. A case that depends on a field has to set it, even
        // to its default.
        sim::DataSettings d = m_conference.script.Data();
        aChange(d);
        m_conference.script.SetData(d);
    }
    static MmBindChannelInfo Info(bool aToken, bool aProtChange)
    {
        MmBindChannelInfo info;
        info.m_UserId = kUser;
        info.m_SessionId = kSession;
        info.m_llSessionConfId = kSessionConf;
        info.m_dwClientVersion = kVersion;
        // This stays 8 for every caller, also in the bind-form cases that build a transport of
        // session type 16; there the expected bytes differ although this value does not.
        info.m_dwSessionType = 8;
        info.m_bProtChange = aProtChange ? 1 : 0;
        info.m_bTokenForm = aToken ? 1 : 0;
        return info;
    }
    // A media transport connected in aMode and bound (STUN, then the bind success).
    void BoundMedia(uint32_t aMode)
    {
        // Cleared so that m_owner.calls[0] below is the connect report of this connection, and so
        // that both waits count from zero when a case loop comes through here again.
        m_owner.calls.clear();
        m_manager.data.clear();
        MakeMedia();
        m_dt->SetConnMode(aMode);
        // One address serves as all three kinds, so whichever kind the mode picks goes to the port
        // chosen here: the media port for UDP, the host's ordinary port for a stream.
        const CCmInetAddr addr(kMcs, aMode == CMmDataTransport::CONN_MODE_UDP ? m_host.MediaUdpPort() : m_host.Port());
        ASSERT_EQ(m_dt->Connect(addr, addr, addr, 0, 0, 0, "", 0, nullptr), CM_OK);
        ASSERT_TRUE(WaitTicking([&] { return Count(m_owner.Ops(), "OnConnect") > 0; }));
        ASSERT_EQ(m_owner.calls[0].value, CM_OK);
        CCmMessageBlock bind(1, "\x10", 0, 1);
        m_dt->SendBindRequest(bind);
        ASSERT_TRUE(WaitTicking([&] { return Count(m_manager.Ops(), "OnStunBindFinish") > 0; }));
        // The bind success is handed in by the test and not read from the server. The old
        // connection therefore gets bound even when the server is already staged to refuse or
        // ignore the rebuild's bind, as with result 7 in the protocol-change test.
        m_dt->OnDataTptBindSucceed(1234);
        ASSERT_EQ(m_dt->GetStatus(), CMmDataTransport::STATUS_BOUND);
    }
    CmResult StartRebuild(uint32_t aForce, uint8_t aEncType, const MmBindChannelInfo& aInfo,
                          const char* aTcpHost = kMcs)
    {
        const CCmInetAddr udp(kMcs, m_host.MediaUdpPort());
        // Only the TCP address takes the host from the caller, which lets a test aim a forced TCP
        // rebuild at an address where the connect is refused. The TLS address is port 443 and not
        // a port of the simulated host.
        const CCmInetAddr tcp(aTcpHost, m_host.Port());
        const CCmInetAddr ssl(kMcs, 443);
        return m_dt->Rebuild(udp, ssl, tcp, aEncType, aForce, 0, nullptr, &aInfo, 0, "");
    }
    // The kept transport, with a reference the fixture releases.
    ICmTransport* Current()
    {
        ICmTransport* t = nullptr;
        if (m_dt->GetTransport(t) != CM_OK) return nullptr;
        // GetTransport hands the pointer out without a reference. Taking one here keeps the old
        // connection readable after the hand-over has let go of it, which the Alive(old) checks
        // need.
        t->AddReference();
        m_held.push_back(t);
        return t;
    }
    static uint32_t Alive(ICmTransport* aTransport)
    {
        // The 7 is neither answer a test expects, so an option call that writes nothing cannot
        // pass for alive or closed.
        uint32_t alive = 7;
        aTransport->GetOption(CM_OPT_TRANSPORT_ALIVE, &alive);
        return alive;
    }
    std::vector<sim::Event> Events(const std::string& aKind)
    {
        std::vector<sim::Event> out;
        // Returns copies in recorded order. The result is a snapshot, which is why the waiting
        // lambdas call this again on each try.
        for (const sim::Event& e : m_conference.record.Events())
            if (e.kind == aKind) out.push_back(e);
        return out;
    }
    static std::string Field(const sim::Event& aEvent, const std::string& aName)
    {
        // The first field of that name wins. A missing field gives an empty string and so looks
        // the same as an empty one.
        for (const auto& [name, value] : aEvent.fields)
            if (name == aName) return value;
        return {};
    }
    // Binds the server received on the engine's connection: the first whole, each
    // resend of a UDP one as a datagram it no longer reads as a bind.
    size_t BindsSeen()
    {
        // 210 and 216 are the type bytes of the two media bind forms. In the UDP time-out case
        // this comes to 1 whole bind plus 999 dropped datagrams on the same connection, 1000 in
        // all.
        const auto first = Events("bind-pdu");
        if (first.empty()) return 0;
        size_t n = first.size();
        for (const sim::Event& e : Events("dropped"))
            if (e.connection == first[0].connection && e.what == "unknown" &&
                (Field(e, "first") == "210" || Field(e, "first") == "216"))
                ++n;
        return n;
    }
    uint32_t EngineConnection()
    {
        // Takes the first bind in the record, so binds of an earlier case must have been cleared
        // away. 0 means that no bind has arrived yet, which a waiting test uses as its condition.
        const auto binds = Events("bind-pdu");
        return binds.empty() ? 0 : binds[0].connection;
    }
    const transporttest::DataCall* Report()
    {
        // Gives the first report, or null when there is none, so callers wait for Reports() > 0
        // before they follow the pointer. It points into m_manager.data and is gone once that list
        // is cleared.
        for (const auto& c : m_manager.data)
            if (c.op == "OnRebuildResult") return &c;
        return nullptr;
    }
    size_t Reports() { return Count(m_manager.Ops(), "OnRebuildResult"); }

    // Each entry owns one reference, released in TearDown. A transport asked for twice is listed
    // twice and released twice.
    std::vector<ICmTransport*> m_held;
};

TEST_F(RebuildSim, WithoutAnAnswerUdpResendsAThousandTimesAndAStreamWaitsFifteenSeconds)
{
    struct Case {
        const char* name;
        uint32_t force;
        uint8_t encType;
        size_t binds;
        int64_t stepMs;
        int steps;  // the report follows the last one, not the one before
    };
    // UDP sends the first bind at once and one more on each of the first 999 steps of 200 ms; the
    // 1000th step, at 200 s, brings the report instead of a bind. The stream sends a single bind
    // and gives up on the 15th step of 1 s.
    const Case cases[] = {
        {"udp", 1, 0, 1000, 200, 1000},
        {"stream", 2, 2, 1, 1000, 15},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        m_conference.record.Clear();
        m_manager.data.clear();
        m_log.Clear();
        Stage([](sim::DataSettings& d) { d.rebindUnanswered = true; });
        // An owner without a connection of its own: nothing else runs on the clock.
        MakeMedia();
        const MmBindChannelInfo info = Info(false, false);
        ASSERT_EQ(StartRebuild(c.force, c.encType, info), CM_OK);
        // The clock stands still from the first bind on: the timer started at this time.
        ASSERT_TRUE(WaitTicking([&] { return m_log.Count("istcp=") > 0; }));
        ASSERT_TRUE(Wait([&] { return BindsSeen() == 1; }));
        for (int step = 1; step < c.steps; ++step) {
            Advance(c.stepMs);
            const size_t expected = std::min<size_t>(c.binds, size_t(step) + 1);
            // The clock is manual but the datagrams cross real sockets, so each step waits until
            // the server has read its bind. After step 3 on UDP the count must be 4; the stream
            // stays at 1 throughout.
            ASSERT_TRUE(Wait([&] { return BindsSeen() == expected; })) << "step " << step;
        }
        EXPECT_EQ(Reports(), 0u);
        Advance(c.stepMs);
        ASSERT_EQ(Reports(), 1u);
        EXPECT_EQ(Report()->value, CM_ERROR_FAILURE);
        EXPECT_EQ(Report()->kind, 0xFFu);
        EXPECT_EQ(Report()->user, kUser);
        EXPECT_EQ(m_dt->RebuildEngine(), nullptr);
        EXPECT_EQ(BindsSeen(), c.binds);
        EXPECT_EQ(m_log.Count("inteltimes=", 2), 1u);
        // The transport goes, and the turns it may still need are run, before the next case clears
        // the log and starts counting.
        m_dt.reset();
        Pump();
    }
}

TEST_F(RebuildSim, AnAnswerHandsTheBoundConnectionOver)
{
    const std::string key(24, 'n');
    const std::string iv(16, 'i');
    struct Case {
        const char* name;
        // With 5 the transport ends up with both its CRC flag and its new-key flag set; with 0
        // both stay clear.
        uint32_t flags;  // 0: the server answers 22
        uint32_t mode;
        uint32_t force;
        uint8_t encType;
    };
    const Case cases[] = {
        {"22 on udp", 0, CMmDataTransport::CONN_MODE_UDP, 1, 0},
        {"215 with crc and a new key on tcp", 5, CMmDataTransport::CONN_MODE_TCP, 2, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        m_conference.record.Clear();
        m_manager.data.clear();
        // The settings outlast a case, so each field that matters is written for both, the key and
        // IV included even where the answer is a 22.
        Stage([&](sim::DataSettings& d) {
            d.rebindUnanswered = false;
            d.bindFlags = c.flags;
            d.newKey = key;
            d.newIv = iv;
        });
        BoundMedia(c.mode);
        ICmTransport* old = Current();
        ASSERT_NE(old, nullptr);
        const uint32_t oldType = m_dt->GetConnType();
        // The engine is gone only on a later turn of the thread, not inside its report.
        size_t destroyedAtReport = 99;
        // The starting 99 matches no real count here, so the check further down also fails if this
        // callback was not run at all.
        m_manager.onRebuildResult = [&] { destroyedAtReport = m_log.Count("~CMmRebuildEngine"); };
        // The log is not cleared between these cases, so the engine destroyed in the first one is
        // still counted in the second. The checks compare with this baseline and not with zero.
        const size_t destroyedBefore = m_log.Count("~CMmRebuildEngine");
        if (c.mode == CMmDataTransport::CONN_MODE_TCP) {
            // The old stream left a unit half read: its prefix promises 50 bytes, 10 came.
            std::string partial = sim::Writer().U16(50).Take() + std::string(10, 'p');
            CCmMessageBlock block(static_cast<uint32_t>(partial.size()), partial.data(), 0,
                                  static_cast<uint32_t>(partial.size()));
            // The old stream now holds 12 bytes and waits for 40 more. If they outlived the
            // hand-over, the first 40 bytes from the new connection would be taken as the rest of
            // that unit, and the media check below would not get its packet back.
            m_dt->OnReceive(block, old);
        }
        const MmBindChannelInfo info = Info(false, false);
        ASSERT_EQ(StartRebuild(c.force, c.encType, info), CM_OK);
        ASSERT_TRUE(WaitTicking([&] { return Reports() > 0; }));
        // The callback refers to a local of this loop pass, so it is removed before that local
        // goes out of scope.
        m_manager.onRebuildResult = nullptr;
        EXPECT_EQ(destroyedAtReport, destroyedBefore);
        // These turns are the later ones on which the engine is destroyed; the count must rise by
        // exactly one after them.
        Pump();
        EXPECT_EQ(m_log.Count("~CMmRebuildEngine"), destroyedBefore + 1);
        EXPECT_EQ(Report()->value, CM_OK);
        // A success without a protocol change carries the same 0xFF as a failure, so the kind
        // alone does not tell the two apart; the value does.
        EXPECT_EQ(Report()->kind, 0xFFu);
        EXPECT_EQ(m_dt->GetConnType(), oldType);  // no protocol change: not classified again

        ICmTransport* now = Current();
        ASSERT_NE(now, nullptr);
        // The reference held on the old transport keeps its address from being used again, so two
        // different pointers really mean two transports.
        EXPECT_NE(now, old);
        EXPECT_EQ(Alive(old), 0u);
        EXPECT_EQ(Alive(now), 1u);
        // Starts at 7, so the 0 expected for the next option has to come from the call. The three
        // options after it are expected to be refused by the new transport.
        uint32_t value = 7;
        EXPECT_EQ(now->GetOption(CM_OPT_TRANSPORT_132, &value), CM_OK);
        EXPECT_EQ(value, 0u);
        for (uint32_t option : {uint32_t(CM_OPT_TRANSPORT_TOS), uint32_t(CM_OPT_TRANSPORT_RCV_BUF_LEN),
                                uint32_t(CM_OPT_TRANSPORT_SND_BUF_LEN)})
            EXPECT_NE(now->GetOption(option, &value), CM_OK) << option;
        // The label starts non-empty for the same reason: an empty result shows that the call
        // wrote it.
        CCmString label = "x";
        now->GetOption(CM_OPT_TRANSPORT_LABEL, &label);
        EXPECT_EQ(label, "");

        CCmString gotKey;
        CCmString gotIv;
        now->GetOption(CM_OPT_TRANSPORT_CRC_KEY, &gotKey);
        now->GetOption(CM_OPT_TRANSPORT_CRC_IV, &gotIv);
        uint32_t crcOn = 0;
        if (c.flags) {
            EXPECT_EQ(m_dt->m_bCrcEnabled, 1u);
            EXPECT_EQ(m_dt->m_bNewKeyEnabled, 1u);
            // The transport keeps the record whole: 44 bytes for a 24-byte key and a 16-byte IV,
            // so 4 more than the two together. The connection's options hold the key and the IV
            // separately.
            EXPECT_EQ(m_dt->m_strNewKey, sim::KeyRecord(key, iv));
            EXPECT_EQ(m_dt->m_strNewKey.size(), 44u);
            EXPECT_EQ(now->GetOption(CM_OPT_TRANSPORT_CRC_ENABLE, &crcOn), CM_OK);
            EXPECT_EQ(crcOn, 1u);
            EXPECT_EQ(gotKey, key);
            EXPECT_EQ(gotIv, iv);
        } else {
            EXPECT_EQ(m_dt->m_bCrcEnabled, 0u);
            EXPECT_EQ(m_dt->m_bNewKeyEnabled, 0u);
            EXPECT_NE(now->GetOption(CM_OPT_TRANSPORT_CRC_ENABLE, &crcOn), CM_OK);
            EXPECT_EQ(gotKey, "");
        }
        // BoundMedia cleared the list before the first connect, so this counts that connect and
        // the rebuild together.
        EXPECT_EQ(Count(m_manager.Ops(), "OnDataConnInfo"), 1u);

        // Media both ways on the new connection, trailers checked at both ends.
        const std::string packet = Rtp(120);
        CCmMessageBlock media(static_cast<uint32_t>(packet.size()), packet.data(), 0,
                              static_cast<uint32_t>(packet.size()));
        ASSERT_EQ(m_dt->Send(media), CM_OK);
        ASSERT_TRUE(WaitTicking([&] { return Count(m_manager.Ops(), "RTP") > 0; }));
        for (const auto& call : m_manager.data)
            if (call.op == "RTP") {
                EXPECT_EQ(call.bytes, packet);
            }
        bool echoedOnNew = false;
        // The packet coming back does not show which connection carried it. The server's echo
        // event does, and one on the engine's connection is required.
        for (const sim::Event& e : Events("echo")) echoedOnNew |= e.connection == EngineConnection();
        EXPECT_TRUE(echoedOnNew);
        EXPECT_EQ(m_log.Count("verify CRC cipher failed!"), 0u);
        m_dt->Disconnect(0);
        m_dt.reset();
        Pump();
    }
}

TEST_F(RebuildSim, SendsFromAnotherThreadDuringTheHandOver)
{
    BoundMedia(CMmDataTransport::CONN_MODE_TCP);
    ICmTransport* old = Current();
    ASSERT_NE(old, nullptr);
    std::atomic<bool> stop{false};
    // The test raises granted and the sender raises tried. The sender idles once the two are
    // equal, which spreads its packets over the steps of the rebuild and keeps it from flooding
    // the sockets.
    std::atomic<int> granted{0};
    std::atomic<int> tried{0};
    const std::string packet = Rtp(80);
    // A media thread sends while the session thread swaps the connection: each send goes
    // out whole on the one or the other. It sends what the test grants, a few a step.
    std::thread sender([&] {
        while (!stop.load()) {
            if (tried.load() >= granted.load()) {
                std::this_thread::yield();
                continue;
            }
            CCmMessageBlock media(static_cast<uint32_t>(packet.size()), packet.data(), 0,
                                  static_cast<uint32_t>(packet.size()));
            m_dt->Send(media);
            ++tried;
        }
    });
    const MmBindChannelInfo info = Info(false, false);
    // No fatal assertion may stand between the start of the thread and its join: it would return
    // from the test, and destroying a std::thread that is still joinable terminates the program.
    // The outcomes are kept in started, reported and drained and asserted after the join.
    const CmResult started = StartRebuild(2, 2, info);
    bool reported = false;
    // At most 400 steps of 50 ms, 20 s on the manual clock. That is beyond the 15 s a stream waits
    // for its answer, so a time-out would show up here as a report with a failure value.
    for (int step = 0; step < 400 && !reported; ++step) {
        granted += 2;
        reported = Wait([&] { return Reports() > 0; }, 20);
        if (!reported) m_clock->AdvanceMillis(50);
    }
    // A few more, now on the new connection.
    granted += 5;
    // Waits until the sender has used up its grants before it is stopped. Stopped earlier, it
    // could leave without having sent anything on the new connection, and the echo awaited below
    // would not come.
    const bool drained = Wait([&] { return tried.load() >= granted.load(); });
    stop = true;
    sender.join();
    ASSERT_EQ(started, CM_OK);
    ASSERT_TRUE(reported);
    ASSERT_TRUE(drained);
    EXPECT_EQ(Report()->value, CM_OK);
    EXPECT_NE(Current(), old);
    ASSERT_TRUE(Wait([&] {
        for (const sim::Event& e : Events("echo"))
            if (e.connection == EngineConnection()) return true;
        return false;
    }));
    // Every packet the server read, on either connection, had its trailer intact.
    for (const std::string& verdict : Verdicts()) EXPECT_EQ(verdict, "good");
    m_dt->Disconnect(0);
}

TEST_F(RebuildSim, TheBindFormsAsTheServerReadsThem)
{
    // The token forms carry the full 64-bit conference id as decimal text, 4294968530. The other
    // two carry only its low 32 bits as a number, 1234, so the id chosen shows at once which way a
    // form went.
    const std::string decimal = std::to_string(kSessionConf);
    // The tail that both media forms share; the two forms of type 16 end right after the
    // conference id.
    const auto reserve = [](sim::Writer& w) { w.U32(7).U32(0).Text("").Text(""); };
    struct Case {
        const char* name;
        uint8_t sessionType;
        uint32_t appType;
        bool token;
        std::string bytes;
    };
    sim::Writer w216;
    w216.U8(216).U32(kUser).U32(kSession).Text(decimal).U32(2).U32(kVersion);
    reserve(w216);
    sim::Writer w210;
    w210.U8(210).U32(kUser).U32(kSession).U32(1234).U32(2).U32(kVersion);
    reserve(w210);
    const Case cases[] = {
        {"media with the token form", 8, 2, true, w216.Take()},
        {"media", 8, 2, false, w210.Take()},
        {"type 16 with the token form", 16, 1, true,
         sim::Writer().U8(196).U32(kUser).U32(kSession).Text(decimal).Take()},
        {"type 16", 16, 1, false, sim::Writer().U8(21).U32(kUser).U32(kSession).U32(1234).Take()},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        m_conference.record.Clear();
        m_manager.data.clear();
        // Built here and not through MakeMedia because the session type and the next argument vary
        // from case to case, and the bind form varies with them.
        m_dt = std::make_unique<CMmDataTransport>(CCmConnectionManager::Instance(), &m_manager, c.sessionType,
                                                  c.appType, 1);
        m_dt->SetOwner(&m_owner, nullptr);
        const MmBindChannelInfo info = Info(c.token, false);
        // Media goes to the media port over UDP; type 16 offers its TCP and TLS kinds.
        ASSERT_EQ(StartRebuild(c.sessionType == 16 ? 0 : 1, 0, info), CM_OK);
        ASSERT_TRUE(WaitTicking([&] { return Reports() > 0; }));
        EXPECT_EQ(Report()->value, CM_OK);
        const auto binds = Events("bind-pdu");
        ASSERT_EQ(binds.size(), 1u);
        // The bind is compared byte for byte, so a field added, dropped, reordered or written in
        // another width fails the case.
        EXPECT_EQ(binds[0].what, sim::ToHex(c.bytes));
        if (c.sessionType == 16) {
            // Packaged kinds only: the server never took the connection for a media one.
            for (const sim::Event& e : Events("kind")) EXPECT_NE(e.connection, binds[0].connection) << e.what;
        }
        m_dt.reset();
        Pump();
    }
}

TEST_F(RebuildSim, APduOtherThanTheAnswerReachesTheOwnersReceivePath)
{
    Stage([](sim::DataSettings& d) { d.rebindUnanswered = true; });
    BoundMedia(CMmDataTransport::CONN_MODE_UDP);
    // Cleared after the first connection is up, so that the first bind in the record is the
    // engine's and EngineConnection() names the new connection.
    m_conference.record.Clear();
    const MmBindChannelInfo info = Info(false, false);
    ASSERT_EQ(StartRebuild(1, 0, info), CM_OK);
    ASSERT_TRUE(WaitTicking([&] { return EngineConnection() != 0; }));
    // The server's own Binding request on the new connection is answered by the owner's
    // STUN half, on that connection.
    m_host.SendStunRequests();
    ASSERT_TRUE(Wait([&] {
        for (const sim::Event& e : Events("stun"))
            if (e.connection == EngineConnection() && e.what == "response") return true;
        return false;
    }));
    // With its bind unanswered the engine is still waiting. The STUN request was served on its
    // connection without being taken for the answer and without ending the rebuild.
    EXPECT_EQ(Reports(), 0u);
    EXPECT_NE(m_dt->RebuildEngine(), nullptr);
}

TEST_F(RebuildSim, TheProtocolChangeFlag)
{
    struct Case {
        const char* name;
        uint32_t bindResult;
        CmResult result;
        uint32_t kind;
    };
    const Case cases[] = {
        {"success reports the new connection's kind", 0, CM_OK, 1},
        {"failure gives the old connection up", 7, CM_ERROR_FAILURE, 0xFF},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        m_conference.record.Clear();
        m_manager.data.clear();
        m_owner.calls.clear();
        m_log.Clear();
        // Staged before the old connection is set up, which is possible because BoundMedia does
        // not take its bind result from the server.
        Stage([&](sim::DataSettings& d) { d.bindResult = c.bindResult; });
        BoundMedia(CMmDataTransport::CONN_MODE_UDP);
        ICmTransport* old = Current();
        ASSERT_NE(old, nullptr);
        const MmBindChannelInfo info = Info(false, true);
        ASSERT_EQ(StartRebuild(2, 2, info), CM_OK);
        // The flag is raised as soon as the rebuild starts and has to be down again once the
        // result has been reported, for a success and for a failure alike.
        EXPECT_TRUE(m_dt->RebuildProtChanging());
        ASSERT_TRUE(WaitTicking([&] { return Reports() > 0; }));
        EXPECT_FALSE(m_dt->RebuildProtChanging());
        EXPECT_EQ(Report()->value, c.result);
        EXPECT_EQ(Report()->kind, c.kind);
        EXPECT_EQ(Alive(old), 0u);
        if (c.result == CM_OK) {
            // The old connection was UDP and the rebuild was forced to TCP. With the
            // protocol-change flag the transport classifies itself anew; without it the type would
            // have stayed as it was.
            EXPECT_EQ(m_dt->GetConnType(), uint32_t(CMmDataTransport::CONN_TYPE_TCP));
        } else {
            EXPECT_EQ(m_log.Count("error, disconnect", 3), 1u);
            EXPECT_EQ(m_log.Count("failed, retcode=7", 3), 1u);
            // The loss path of the old connection ran: the STUN half took it over.
            EXPECT_GE(m_log.Count("CMmDataTransport::OnDisconnect"), 1u);
        }
        m_dt->Disconnect(0);
        m_dt.reset();
        Pump();
    }
}

TEST_F(RebuildSim, EachFailureIsReportedOnce)
{
    struct Case {
        const char* name;
        const char* tcpHost;
        sim::DataSettings::Drop drop;
        uint32_t bindResult;
        const char* line;
    };
    // One failure for each stage: during the connect, after it while the answer is awaited, and in
    // the answer itself. The last column is a log text that belongs to that stage.
    const Case cases[] = {
        {"connect refused", "127.0.0.9", sim::DataSettings::kKeep, 0, "Conn Error: "},
        {"connection lost before the answer", kMcs, sim::DataSettings::kClose, 0, "pTransport: "},
        {"answer with a refusal", kMcs, sim::DataSettings::kKeep, 9, "failed, retcode=9"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        m_manager.data.clear();
        m_log.Clear();
        // All three fields are written in each case; otherwise the dropped connection of the
        // second case would also hit the third.
        Stage([&](sim::DataSettings& d) {
            d.drop = c.drop;
            d.dropAfter = 1;
            d.bindResult = c.bindResult;
        });
        MakeMedia();
        const MmBindChannelInfo info = Info(false, false);
        // The start succeeds even where the connect will be refused; the failure arrives later and
        // only through the report.
        ASSERT_EQ(StartRebuild(2, 2, info, c.tcpHost), CM_OK);
        ASSERT_TRUE(WaitTicking([&] { return Reports() > 0; }));
        // Further turns before the count, so that a second report put off to a later turn would be
        // seen.
        Pump();
        EXPECT_EQ(Reports(), 1u);
        EXPECT_EQ(Report()->value, CM_ERROR_FAILURE);
        EXPECT_EQ(Report()->kind, 0xFFu);
        EXPECT_GE(m_log.Count(c.line), 1u);
        EXPECT_EQ(m_dt->RebuildEngine(), nullptr);
        m_dt.reset();
        Pump();
    }
}

TEST_F(RebuildSim, OneEngineAtATimeAndDisconnectEndsItWithoutAReport)
{
    Stage([](sim::DataSettings& d) { d.rebindUnanswered = true; });
    MakeMedia();
    const MmBindChannelInfo info = Info(false, false);
    ASSERT_EQ(StartRebuild(1, 0, info), CM_OK);
    _NEWCS_::CMmRebuildEngine* engine = m_dt->RebuildEngine();
    ASSERT_NE(engine, nullptr);
    // A second start while an engine runs also returns CM_OK but changes nothing: the same engine
    // stays, and the single log line checked below shows that no second bind run began.
    EXPECT_EQ(StartRebuild(1, 0, info), CM_OK);
    EXPECT_EQ(m_dt->RebuildEngine(), engine);
    ASSERT_TRUE(WaitTicking([&] { return m_log.Count("istcp=") > 0; }));
    EXPECT_EQ(m_log.Count("istcp="), 1u);
    EXPECT_EQ(m_log.Count("IntelEngine: ", 2), 1u);

    const size_t destroyed = m_log.Count("~CMmRebuildEngine");
    m_dt->Disconnect(0);
    // Disconnect detaches the engine at once, but its destructor runs only on a later turn, as the
    // two counts around Pump() show.
    EXPECT_EQ(m_dt->RebuildEngine(), nullptr);
    EXPECT_EQ(m_log.Count("~CMmRebuildEngine"), destroyed);
    Pump();
    EXPECT_EQ(m_log.Count("~CMmRebuildEngine"), destroyed + 1);
    const size_t firings = m_log.Count("intimes=");
    // 250 s is more than the 200 s after which an unanswered UDP rebuild reports. A timer that had
    // survived the disconnect would have logged a firing or reported a failure by then.
    for (int i = 0; i < 250; ++i) Advance(1000);
    EXPECT_EQ(m_log.Count("intimes="), firings);
    EXPECT_EQ(Reports(), 0u);
}

}  // namespace
