/*
 * Checks how a session's callbacks travel through CMmSessionThreadProxy to the host. Ordinary
 * callbacks hop over the forward thread to the main thread, received media data and 251 commands
 * reach the host directly on the session thread, and send-ready reports also arrive on the send
 * thread. The host journals a callback with its arguments and a thread tag, and the tests compare
 * these lines once Settle or Drain has moved the queues on. Later tests close the path with
 * LeaveSession, Stop and destroy, and check which callbacks still come through.
 */
#include <algorithm>
#include <cstring>
#include <functional>
#include <list>
#include <string>
#include <vector>

#include "api/proxy_fixture.h"
#include "dorn/result.h"

namespace proxytest {
namespace {

// Counts over the whole process, so a test compares it with the value read at its start. It is
// atomic because the deletion may happen on another thread than the test's.
std::atomic<int> g_stormProxiesDeleted{0};

class StormProxy : public CMmSessionThreadProxy {
public:
    using CMmSessionThreadProxy::CMmSessionThreadProxy;
    ~StormProxy() override { ++g_stormProxiesDeleted; }
};

class Callbacks : public ProxyTest {
protected:
    // The proxy as its session sees it, called on the session thread.
    void Emit(IMmClientSession* proxy, const std::function<void(IMmClientSessionSink&)>& fn)
    {
        // The cast goes through the concrete proxy because the client session interface given to
        // the host is not the sink interface; the proxy implements both.
        IMmClientSessionSink* sink = static_cast<CMmSessionThreadProxy*>(proxy);
        // Both fn and sink are captured by reference, so the function must have run before
        // OnSessionThread returns.
        OnSessionThread([&] { fn(*sink); });
    }
    std::vector<std::string> HostLines()
    {
        // Several threads write to one journal, so the lines of one callback can come in either
        // order. Sorting makes them comparable; a test about order has to read the journal
        // directly.
        auto lines = m_host.m_journal.Lines();
        std::sort(lines.begin(), lines.end());
        return lines;
    }
};

// Every sink operation as the session makes it, on sources it changes right after the
// call, and what the host sees, on which thread.
TEST_F(Callbacks, EachCallbackReachesTheHostAsACopyOnItsThread)
{
    IMmClientSession* proxy = CreateSplit(16);
    using Lines = std::vector<std::string>;
    struct Row {
        const char* name;
        std::function<void(IMmClientSessionSink&)> emit;
        Lines host;  // sorted
    };
    // Several sources are overwritten right after the call, so a proxy that kept only a pointer
    // would show up as wrong text or bytes. An empty list expects that nothing reaches the host.
    const Row rows[] = {
        {"join", [](IMmClientSessionSink& s) { s.OnSessionJoin(1, 2, 3, 4, 5); }, {"OnSessionJoin(1, 2, 3, 4, 5)@main"}},
        {"leave", [](IMmClientSessionSink& s) { s.OnSessionLeave(6, 7, 8, 9); }, {"OnSessionLeave(6, 7, 8, 9)@main"}},
        {"roster",
         [](IMmClientSessionSink& s) {
             CMmRosterInfo list[2] = {CMmRosterInfo(11, MEDIA_TYPE_NONE, MEDIA_STATUS_NONE, "a", 1, {}),
                                      CMmRosterInfo(12, MEDIA_TYPE_NONE, MEDIA_STATUS_NONE, "b", 2, {})};
             s.OnRosterChanged(3, list, 2);
             // A CSI added after the call must not appear in the host's line, which stays /11|/12.
             // The copy therefore has to include the media object, not just the list entries.
             list[0].GetRosterMedia()->UpdateMediaCSI(99);
         },
         {"OnRosterChanged(3, 2, /11|/12)@main"}},
        {"roster, none", [](IMmClientSessionSink& s) { s.OnRosterChanged(3, nullptr, 2); }, {}},
        {"channel join", [](IMmClientSessionSink& s) { s.OnChannelJoinConfirm(1, 2); },
         {"OnChannelJoinConfirm(1, 2)@main"}},
        {"channel leave", [](IMmClientSessionSink& s) { s.OnChannelLeaveNotify(3, 4); },
         {"OnChannelLeaveNotify(3, 4)@main"}},
        {"channels",
         [](IMmClientSessionSink& s) {
             CMmChannelInfo list[1] = {CMmChannelInfo(1, 21, 3, "desc", 2)};
             s.OnChannelChanged(5, 6, list, 1);
             list[0] = CMmChannelInfo();
         },
         {"OnChannelChanged(5, 6, 1, 21/desc/2)@main"}},
        {"channels, count 0",
         [](IMmClientSessionSink& s) {
             CMmChannelInfo list[1];
             s.OnChannelChanged(5, 6, list, 0);
         },
         {}},
        {"subscribe", [](IMmClientSessionSink& s) { s.OnChannelSubscribe(7, 8); }, {"OnChannelSubscribe(7, 8)@main"}},
        {"command",
         [](IMmClientSessionSink& s) {
             // The zero in the middle shows that the length of 3 counts and not a terminator: the
             // bytes arrive as 610063.
             char bytes[] = {'a', '\0', 'c'};
             s.OnReceiveCommand(7, 3, bytes);
             bytes[0] = 'z';
         },
         {"OnReceiveCommand(7, 3, 610063)@main"}},
        {"command 251",
         [](IMmClientSessionSink& s) {
             // A first byte of 251, fb in hex, takes the command straight to the host on the
             // session thread instead of over the main thread.
             char bytes[] = {char(251), 1};
             s.OnReceiveCommand(7, 2, bytes);
         },
         {"OnReceiveCommand(7, 2, fb01)@task"}},
        {"command of length 0",
         [](IMmClientSessionSink& s) {
             // With length 0 the first byte must not be looked at: although it is 251, the command
             // takes the ordinary way to the main thread.
             char bytes[] = {char(251)};
             s.OnReceiveCommand(7, 0, bytes);
         },
         {"OnReceiveCommand(7, 0, )@main"}},
        {"command without bytes", [](IMmClientSessionSink& s) { s.OnReceiveCommand(7, 3, nullptr); }, {}},
        {"data",
         [](IMmClientSessionSink& s) {
             uint8_t d[] = {1, 2};
             s.OnReceiveData(1, 2, 3, 4, 2, d);
         },
         {"OnReceiveData(1, 2, 3, 4, 0102)@task"}},
        {"video",
         [](IMmClientSessionSink& s) {
             uint8_t d[] = {3};
             s.OnReceiveVideoData(1, 2, 3, 4, 5, 1, d, 0);
         },
         {"OnReceiveVideoData(1, 2, 3, 4, 5, 03, 0)@task"}},
        {"rtcp",
         [](IMmClientSessionSink& s) {
             uint8_t d[] = {4};
             s.OnReceiveRTCPData(1, d, 2);
         },
         {"OnReceiveRTCPData(04, 2)@task"}},
        {"rtp",
         [](IMmClientSessionSink& s) {
             uint8_t d[] = {5};
             s.OnReceiveRTPData(1, d, 3);
         },
         {"OnReceiveRTPData(05, 3)@task"}},
        {"status", [](IMmClientSessionSink& s) { s.OnSessionStatus(1, 55000); }, {"OnSessionStatus(1, 55000)@main"}},
        {"encryption",
         [](IMmClientSessionSink& s) {
             MmSessionEncryptInfoEx info;
             info.m_nKeyVersion = 3;
             info.m_strRandom = "rnd";
             info.m_strIV = "iv";
             info.m_dwSixthValue = 6;
             s.OnMcsEncryptInfo(&info);
             info.m_strRandom = "changed";
         },
         {"OnMcsEncryptInfo(3, rnd, iv, 6)@main"}},
        {"perf",
         [](IMmClientSessionSink& s) {
             StPerfRept r{7, 8};
             s.OnPerfRept(&r);
         },
         {"OnPerfRept(7, 8)@main"}},
        {"perf, none", [](IMmClientSessionSink& s) { s.OnPerfRept(nullptr); }, {}},
        {"bandwidth",
         [](IMmClientSessionSink& s) {
             StRecvStatus st;
             st.m_dwValue = 9;
             st.m_wValues[5] = 10;
             st.m_byValue = 11;
             s.OnBandwidthAdjust(&st);
         },
         {"OnBandwidthAdjust(9, 10, 11)@main"}},
        {"bandwidth, none", [](IMmClientSessionSink& s) { s.OnBandwidthAdjust(nullptr); }, {}},
        {"transport type", [](IMmClientSessionSink& s) { s.OnNotifyDataTransptType(2, true, false); },
         {"OnNotifyDataTransptType(2, 1, 0)@main"}},
        {"transport connected", [](IMmClientSessionSink& s) { s.OnNotifyDataTransptConnected(9, true); },
         {"OnSendDataVRX(9)@send"}},
        {"transport reconnect", [](IMmClientSessionSink& s) { s.OnNotifyDataTransptReconnect(); },
         {"OnNotifyDataTransptReconnect()@main"}},
        {"mcs",
         [](IMmClientSessionSink& s) {
             char addr[] = "1.2.3.4";
             MmMCSInfo info{addr, 99, 443};
             s.OnMCSInfo(&info);
             addr[0] = '9';
         },
         {"OnMCSInfo(1.2.3.4, 7, 443)@main"}},
        {"mcs, none", [](IMmClientSessionSink& s) { s.OnMCSInfo(nullptr); }, {"OnMCSInfo(, 0, 0)@main"}},
        {"mcc, none", [](IMmClientSessionSink& s) { s.OnMCCInfo(nullptr); }, {"OnMCCInfo(, 0, 80)@main"}},
        {"mcc",
         [](IMmClientSessionSink& s) {
             // With a record the port 8080 is passed on; without one, as in the row above, the
             // host gets an empty address and port 80, where the MCS form gives 0.
             char addr[] = "mcc.example";
             MmMCCInfo info{addr, 2, 8080};
             s.OnMCCInfo(&info);
         },
         {"OnMCCInfo(mcc.example, 11, 8080)@main"}},
        {"uplink",
         [](IMmClientSessionSink& s) {
             UpLinkNetFeedBackInfo i;
             i.m_dwValues[0] = 1;
             i.m_dwValues[3] = 4;
             s.OnUplinkNetFeedBack(i);
         },
         {"OnUplinkNetFeedBack(1, 4)@main"}},
        {"rebuild", [](IMmClientSessionSink& s) { s.OnRebuildResult(5, -2); }, {"OnRebuildResult(5, -2)@main"}},
        {"downlink report",
         [](IMmClientSessionSink& s) {
             MmDownLinkNetStatusForSvc st;
             st.m_dwValues[0] = 1;
             st.m_dwV1Values[1] = 7;
             s.OnDownlinkStatusRept(st, 2, 3);
         },
         {"OnDownlinkStatusRept(1, 7, 2, 3)@main"}},
        {"downlink ex", [](IMmClientSessionSink& s) { s.OnDownLinkStatusEx(1, 2, 3); },
         {"OnDownLinkStatusEx(1, 2, 3)@main"}},
        {"send ready", [](IMmClientSessionSink& s) { s.OnSendDataNew(4); },
         {"OnSendDataNew(4)@main", "OnSendDataVRX(4)@send"}},
        {"connection info",
         [](IMmClientSessionSink& s) {
             MmStConnInfo info;
             info.m_wPort = 5004;
             info.m_strAddr = "10.1.1.1";
             s.OnDataConnInfo(info, 2);
         },
         {"OnDataConnInfo(5004, 10.1.1.1, 2)@main"}},
        {"answer", [](IMmClientSessionSink& s) { s.OnSDPAnswer("v=0\r\na=ice-pwd:pw\r\n"); },
         {"OnSDPAnswer(v=0\r\na=ice-pwd:pw\r\n)@main"}},
        {"answer, none", [](IMmClientSessionSink& s) { s.OnSDPAnswer(nullptr); }, {}},
        {"certificate", [](IMmClientSessionSink& s) { s.OnSecurityCertification(1, CCmString("PEMKEY")); },
         {"OnSecurityCertification(1, PEMKEY)@main"}},
        {"public address",
         [](IMmClientSessionSink& s) {
             char addr[] = "5.6.7.8";
             MmSessionClientPubAddrInfo info{addr, 1, 1000};
             s.OnClientPubAddrInfo(&info);
         },
         {"OnClientPubAddrInfo(5.6.7.8, 7, 1000)@main"}},
        {"connection status", [](IMmClientSessionSink& s) { s.OnConnStatus(CCmString("ok")); },
         {"OnConnStatus(ok)@main"}},
        {"user info",
         [](IMmClientSessionSink& s) {
             char* info = nullptr;
             uint32_t length = 0;
             // The host's answer 7 comes back from the same call, so this callback has to run
             // directly on the session thread; a posted one could not return it.
             EXPECT_EQ(s.GetUserInfo(&info, &length), 7);
         },
         {"GetUserInfo()@task"}},
        {"never heard",
         [](IMmClientSessionSink& s) {
             s.OnReceiveReserved();
             s.OnNotifyReserved();
             s.OnSendData();
             s.OnDataPathSwitched(1);
             s.OnDownLinkStatus(1, 2);
             s.OnSendDataVRX(3);
         },
         {}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // Cleared per row, whereas the log runs on, so the log counts after the loop cover the
        // whole table.
        m_host.m_journal.Clear();
        Emit(proxy, row.emit);
        Settle();
        EXPECT_EQ(HostLines(), row.host);
    }
    // The last certificate key is what GetOpt(42) gives.
    char key[MM_SESSION_OPT_CERT_KEY_BUFFER_SIZE];
    void* buffer = key;
    EXPECT_EQ(proxy->GetOpt(42, &buffer), 6);
    EXPECT_STREQ(key, "PEMKEY");
    // The answer is logged with its ICE password masked.
    EXPECT_EQ(m_log.Count("strSDPAnswer=v=0\r\na=ice-pwd:***\r\n"), 1u);
    EXPECT_EQ(m_log.Count("a=ice-pwd:pw"), 0u);
    EXPECT_EQ(m_log.Count("Failed: pPerfRept"), 1u);
    EXPECT_EQ(m_log.Count("Failed: pRecvStatPDU"), 1u);
    EXPECT_EQ(m_log.Count("Failed: pszSDPAnswer"), 1u);
    EXPECT_EQ(m_log.Count("OnRosterChanged Error", 3), 1u);
    EXPECT_EQ(m_log.Count("OnChannelChanged Error", 3), 1u);
}

TEST_F(Callbacks, TwoHopCallbacksKeepTheSessionsOrderAnd251CommandsOvertake)
{
    IMmClientSession* proxy = CreateSplit(16);
    // The main thread is not pumped while the session reports: everything waits there.
    Emit(proxy, [](IMmClientSessionSink& s) {
        char plain[] = {'x'};
        char urgent[] = {char(251)};
        s.OnSessionStatus(1, 55000);
        s.OnReceiveCommand(1, 1, plain);
        s.OnChannelJoinConfirm(2, 3);
        s.OnReceiveCommand(2, 1, urgent);
        s.OnSessionJoin(0, 0, 1, 2, 0);
    });
    Settle();
    // The unsorted journal is compared here. Command 2 was reported fourth but comes first, since
    // the other four wait until Settle pumps the main thread; 78 is the byte x in hex.
    EXPECT_EQ(m_host.m_journal.Lines(),
              (std::vector<std::string>{"OnReceiveCommand(2, 1, fb)@task", "OnSessionStatus(1, 55000)@main",
                                        "OnReceiveCommand(1, 1, 78)@main", "OnChannelJoinConfirm(2, 3)@main",
                                        "OnSessionJoin(0, 0, 1, 2, 0)@main"}));
}

TEST_F(Callbacks, ALongCertificateKeyIsNeverKept)
{
    IMmClientSession* proxy = CreateSplit(16);
    Emit(proxy, [](IMmClientSessionSink& s) { s.OnSecurityCertification(0, CCmString("SHORT")); });
    Settle();
    // Exactly the limit of 16384 characters is one too many, as the terminator needs a place in
    // the buffer as well.
    const std::string tooLong(CMmSessionThreadProxy::kMaxCertKeyBytes, 'K');
    Emit(proxy, [&](IMmClientSessionSink& s) { s.OnSecurityCertification(0, CCmString(tooLong)); });
    Settle();
    EXPECT_EQ(m_log.Count("key too long, length=16384", 3), 1u);
    EXPECT_EQ(m_log.Count(tooLong), 0u);
    // Filled with 0x7f instead of zero, so that text without a written terminator would not
    // compare equal to SHORT.
    std::vector<char> key(MM_SESSION_OPT_CERT_KEY_BUFFER_SIZE, '\x7f');
    void* buffer = key.data();
    // The refused key leaves the previous one in place: 5 is the length of SHORT.
    EXPECT_EQ(proxy->GetOpt(42, &buffer), 5);
    EXPECT_STREQ(key.data(), "SHORT");
    // The longest key that fits is kept whole, with its terminator inside the buffer.
    const std::string longest(CMmSessionThreadProxy::kMaxCertKeyBytes - 1, 'L');
    Emit(proxy, [&](IMmClientSessionSink& s) { s.OnSecurityCertification(0, CCmString(longest)); });
    Settle();
    // The limit less one gives 16383, which with the terminator makes 16384.
    EXPECT_EQ(proxy->GetOpt(42, &buffer), int(longest.size()));
    EXPECT_EQ(key.back(), '\0');
    // An empty key that arrives empties it.
    Emit(proxy, [](IMmClientSessionSink& s) { s.OnSecurityCertification(0, CCmString()); });
    Settle();
    EXPECT_EQ(proxy->GetOpt(42, &buffer), 0);
}

// The three gates: at the source (LeaveSession, Stop), on the forward thread (Stop's
// marker), at the delivering half (the flag, the sink).
TEST_F(Callbacks, AfterLeaveSessionOnlyTheUngatedCallbacksGoOn)
{
    IMmClientSession* proxy = CreateSplit(16);
    EXPECT_EQ(proxy->LeaveSession(0, 0), 0);
    Settle();
    m_host.m_journal.Clear();
    m_log.Clear();
    Emit(proxy, [](IMmClientSessionSink& s) {
        s.OnSessionLeave(1, 2, 3, 4);
        s.OnSessionStatus(1, 55000);
        uint8_t d[] = {1};
        s.OnReceiveRTPData(1, d, 1);
        // The null list is refused before the leave check: it logs its own error and is not among
        // the four Leaved lines.
        s.OnRosterChanged(1, nullptr, 0);
        char addr[] = "5.6.7.8";
        MmSessionClientPubAddrInfo info{addr, 7, 1};
        s.OnClientPubAddrInfo(&info);
        // Not stopped at the source: it travels on to the delivering half, whose OnSendDataVRX_m
        // line is the fourth Leaved.
        s.OnNotifyDataTransptConnected(3, false);
        s.GetUserInfo(nullptr, nullptr);
    });
    Settle();
    // The direct question and the public address are not held back by the leave, so these two
    // still arrive.
    EXPECT_EQ(HostLines(), (std::vector<std::string>{"GetUserInfo()@task", "OnClientPubAddrInfo(5.6.7.8, 7, 1)@main"}));
    EXPECT_EQ(m_log.Count("Leaved", 2), 4u);  // leave, status, rtp at the source; the send-ready half
    EXPECT_EQ(m_log.Count("OnSendDataVRX_m Leaved"), 1u);
    EXPECT_EQ(m_log.Count("OnRosterChanged Error"), 1u);
    // A rejoin is refused.
    char addr[] = "10.0.0.1";
    EXPECT_EQ(proxy->JoinSession(addr, 1, 0, nullptr, 0, nullptr, 0, nullptr, 0, 0, 0, 0), int(CM_ERROR_FAILURE));
}

TEST_F(Callbacks, StopsGatesOnTheForwardAndMainThreads)
{
    IMmClientSession* proxy = CreateSplit(16);
    auto* p = static_cast<CMmSessionThreadProxy*>(proxy);
    // In front of Stop's marker on the forward thread: forwarded, then dropped by the
    // half once Stop has finished.
    Emit(proxy, [](IMmClientSessionSink& s) { s.OnSessionJoin(1, 1, 1, 1, 1); });
    // Only the forward thread is drained, so the join now waits in the main thread's queue while
    // Stop runs.
    Drain(CMmSessionThreadProxy::kForwardThreadType);
    proxy->Stop();
    // Behind the marker: dropped on the forward thread.
    MmSessionClientPubAddrInfo info{"1.1.1.1", 7, 1};
    // The public address callback passes the source even after a leave, as the test above shows,
    // so it gets as far as the forward thread and meets the marker there.
    OnSessionThread([&] { p->OnClientPubAddrInfo(&info); });
    Settle();
    EXPECT_TRUE(m_host.m_journal.Lines().empty());
    EXPECT_EQ(m_log.Count("OnSessionJoin_m m_pSink: Null", 2), 1u);
    EXPECT_EQ(m_log.Count("_NEWCS_::OnClientPubAddrInfoNotifyEvent::OnEventFire Another Thread, Stoped", 2), 1u);
    EXPECT_EQ(p->m_bForwardStopped, 1u);
}

TEST_F(Callbacks, AfterAFailedStopTheStandardHalvesDropAndThreeStillCallTheHost)
{
    IMmClientSession* proxy = CreateSplit(16);
    auto* p = static_cast<CMmSessionThreadProxy*>(proxy);
    // Queued on the main thread before the Stop.
    Emit(proxy, [](IMmClientSessionSink& s) {
        s.OnSessionJoin(1, 1, 1, 1, 1);
        s.OnSecurityCertification(1, CCmString("K"));
        MmSessionClientPubAddrInfo info{"2.2.2.2", 7, 2};
        s.OnClientPubAddrInfo(&info);
        s.OnConnStatus(CCmString("up"));
    });
    // Moves all four into the main thread's queue before the stop is tried; they are delivered
    // only by the Settle below.
    Drain(CMmSessionThreadProxy::kForwardThreadType);
    // A Stop on the session thread cannot wait for itself: it fails and keeps the sink.
    OnSessionThread([&] { EXPECT_NE(p->StopSession(), 0u); });
    // The sink survives, so a null sink cannot be what holds the callbacks back; the join is
    // dropped as Leaved, while the other three go through.
    EXPECT_NE(p->m_pSink.load(), nullptr);
    Settle();
    EXPECT_EQ(HostLines(), (std::vector<std::string>{"OnClientPubAddrInfo(2.2.2.2, 7, 2)@main", "OnConnStatus(up)@main",
                                                     "OnSecurityCertification(1, K)@main"}));
    EXPECT_EQ(m_log.Count("OnSessionJoin_m Leaved", 2), 1u);
}

// The session reports 10,000 numbered statuses with direct data and send-ready reports
// while the host pumps, then the host destroys: the numbers arrive in order, nothing
// reaches the host after the destroy, the proxy goes once.
TEST_F(Callbacks, StormThenDestroy)
{
    // Installed before CreateSplit, as the maker decides which class the new proxy has.
    torvel::api::SetThreadProxyMaker(
        [](uint8_t type, IMmClientSessionSink* sink) { return new StormProxy(type, sink); });
    const int deletedBefore = g_stormProxiesDeleted.load();
    IMmClientSession* proxy = CreateSplit(16);
    auto* p = static_cast<CMmSessionThreadProxy*>(proxy);
    std::vector<uint32_t> seen;
    bool ordered = true;
    // A gap and a repeat both count as disorder: after 4 only 5 is accepted. The vector needs no
    // lock, because statuses are delivered on the main thread, the one that pumps in the loop
    // below.
    m_host.m_onStatus = [&](uint32_t code) {
        if (!seen.empty() && code != seen.back() + 1) ordered = false;
        seen.push_back(code);
    };
    constexpr uint32_t kCount = 10'000;
    // Posted and not run through OnSessionThread, since this thread has to pump while the session
    // reports.
    dorn::PostFunction(Thread(CMmSessionThreadProxy::kTaskThreadType)->GetEventQueue(), [p] {
        uint8_t d[] = {1, 2, 3};
        for (uint32_t i = 0; i < kCount; ++i) {
            p->OnSessionStatus(1, i);
            p->OnReceiveRTPData(3, d, 1);
            if (i % 10 == 0) p->OnSendDataNew(1);
        }
    });
    // Pump until half has arrived (a watchdog ends a broken run).
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (seen.size() < kCount / 2 && std::chrono::steady_clock::now() < deadline) {
        MmVqHeartBeat();
        std::this_thread::yield();
    }
    // Ends the test here if the loop ran out of time; it also makes seen.front() below valid.
    ASSERT_GE(seen.size(), kCount / 2);
    EXPECT_EQ(MMDestroyClientSession(16, Slot(proxy)), 0);
    // From here on a host call counts as a failure, and Settle runs what was still queued so that
    // a late one would show.
    m_host.m_bPoisoned = true;
    Settle();
    EXPECT_TRUE(ordered);
    EXPECT_EQ(seen.front(), 0u);
    EXPECT_EQ(m_host.m_afterPoison.load(), 0);
    EXPECT_EQ(g_stormProxiesDeleted.load() - deletedBefore, 1);
    // The handler refers to locals of this test, while m_host belongs to the fixture and outlives
    // them.
    m_host.m_onStatus = nullptr;
}

}  // namespace
}  // namespace proxytest
