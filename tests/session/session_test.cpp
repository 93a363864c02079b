/*
 * Exercises one client session without a live server: the state it holds after construction, the
 * calls that do no more than log or return a fixed result, its reports to the sink, its timers and
 * its destruction. Tests build a CompletedSession, usually over a RecordingSink, act on it, then
 * read its public fields, the sink's call list and the captured log. Construction writes log lines
 * of its own, so tests that look at later lines either clear the capture first or start it after
 * the session exists. The timer test moves a manual clock and turns its thread by hand, so no real
 * time has to pass.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <type_traits>

#include "completed_session.h"
#include "dorn/clock.h"
#include "dorn/thread.h"
#include "recording_sink.h"
#include "security/new_mult_media_encrypt.h"
#include "session/client_session.h"
#include "support/log_capture.h"
#include "vq/net_backend.h"
#include "vq/scripted_backend.h"

namespace {

using _NEWCS_::CMmClientSession;
using sessiontest::CompletedSession;
using sessiontest::RecordingSink;
using testsupport::FreshLogCapture;

// One row of the defaults table. Integers, flags and pointers are all widened to uint64_t so that
// a single loop can compare them; the name serves only to label a failure.
struct FieldCase {
    const char* field;
    uint64_t value;
    uint64_t expected;
};

TEST(ClientSession, NewSessionHoldsItsDefaultsAndReportsNothing)
{
    // The capture has to exist before the session, because the lines counted at the end are
    // written during construction.
    FreshLogCapture log;
    RecordingSink sink;
    // No manager lives at this address. The test needs the session to keep the pointer without
    // following it, both while it is built and while it is destroyed.
    auto* manager = reinterpret_cast<_NEWCS_::CMmClientSessionManager*>(uintptr_t{0x1000});
    CompletedSession s(8, &sink, manager);

    // The values are copied here, right after construction, so nothing later in the test can alter
    // them. Pointers are cast because braces accept no implicit pointer to integer conversion, and
    // m_lServerType passes through int64_t so that a negative value would show up as a huge one
    // instead of being cut to 32 bits.
    const FieldCase cases[] = {
        {"m_dwSessionStatus", s.m_dwSessionStatus.load(), 8},
        {"m_dwConnType", s.m_dwConnType, 3},
        {"m_wSslGatewayPort", s.m_wSslGatewayPort, 443},
        {"m_dwRequiredVer", s.m_dwRequiredVer, 0x3040200},
        {"m_dwClientVer", s.m_dwClientVer, 0x1f0001},
        {"m_dwOptEnableCRC", s.m_dwOptEnableCRC, 1},
        {"m_cSessionType", s.m_cSessionType, 8},
        {"m_app_data_type", s.m_app_data_type, 2},
        {"m_pSink", uintptr_t(s.m_pSink), uintptr_t(&sink)},
        {"m_pClientSessionManager", uintptr_t(s.m_pClientSessionManager), 0x1000},
        {"m_pCmdTransport", uintptr_t(s.m_pCmdTransport), 0},
        {"m_pMccTransport made", uintptr_t(s.m_pMccTransport != nullptr), 1},
        {"m_pDecryption", uintptr_t(s.m_pDecryption), 0},
        {"m_lServerType", uint64_t(int64_t(s.m_lServerType)), 0},
        {"m_bReconnect", s.m_bReconnect, 0},
        {"m_dwReconnectCount", s.m_dwReconnectCount, 0},
        {"m_dwViewOnlyRetryCount", s.m_dwViewOnlyRetryCount, 0},
        {"m_cEncryptType", s.m_cEncryptType, 0},
        {"m_wBoSequence", s.m_wBoSequence, 0},
        {"m_wSequence", s.m_wSequence, 0},
        {"m_dwMgrSequence", s.m_dwMgrSequence, 0},
        {"m_dwBoHost", s.m_dwBoHost, 0},
        {"m_bBoJoin", s.m_bBoJoin, 0},
        {"m_dwRejectTimes", s.m_dwRejectTimes, 0},
        {"m_lpRandomNum", uintptr_t(s.m_lpRandomNum), 0},
        {"m_dwRandomNumLen", s.m_dwRandomNumLen, 0},
        {"m_dwConfParamA", s.m_dwConfParamA, 0},
        {"m_dwConfParamB", s.m_dwConfParamB, 0},
        {"m_llConfId", s.m_llConfId, 0},
        {"m_dwServerVer", s.m_dwServerVer.load(), 0},
        {"m_llSessConfId", s.m_llSessConfId, 0},
        {"m_pszMCCAddr", uintptr_t(s.m_pszMCCAddr), 0},
        {"m_pszMCSAddr", uintptr_t(s.m_pszMCSAddr), 0},
        {"m_wMCSPort", s.m_wMCSPort, 0},
        {"m_wMCCPort", s.m_wMCCPort, 0},
        {"m_wUdpPort", s.m_wUdpPort, 0},
        {"m_lpTicket", uintptr_t(s.m_lpTicket), 0},
        {"m_dwTicketLen", s.m_dwTicketLen, 0},
        {"m_UserID", s.m_UserID, 0},
        {"m_dwSessionId", s.m_dwSessionId, 0},
        {"m_dwSkipMcc", s.m_dwSkipMcc, 0},
        {"m_dwLastReason", s.m_dwLastReason, 0},
        {"m_dwDetailError", s.m_dwDetailError, 0},
        {"bConnectMCC", s.bConnectMCC, 0},
        {"m_dwOptMccHttp", s.m_dwOptMccHttp, 0},
        {"m_pszMcsIp", uintptr_t(s.m_pszMcsIp), 0},
        {"m_lpLocationID", uintptr_t(s.m_lpLocationID), 0},
        {"m_dwLocationIDLen", s.m_dwLocationIDLen, 0},
        {"m_cOptHybrid", s.m_cOptHybrid, 0},
        {"m_cOptRoomFlag", s.m_cOptRoomFlag, 0},
        {"m_dwOptValue15", s.m_dwOptValue15, 0},
        {"m_cGatewayMode", s.m_cGatewayMode, 0},
        {"ExtTimes", s.ExtTimes, 0},
        {"m_dwSvcDataCount", s.m_dwSvcDataCount, 0},
        {"m_dwDmz", s.m_dwDmz, 0},
        {"delayJoinMcs", s.delayJoinMcs, 0},
        {"bJoinConfirmed", s.bJoinConfirmed, 0},
        {"m_dwFeatures", s.m_dwFeatures, 0},
        {"m_reserveInfo.m_dwTokenTag", s.m_reserveInfo.m_dwTokenTag, 0},
        {"m_reserveInfo.m_dwSecondValue", s.m_reserveInfo.m_dwSecondValue, 0},
        {"dwCerPendingStatus", s.dwCerPendingStatus, 0},
        {"dwUdpStunFail", s.dwUdpStunFail, 0},
        {"m_dwFeatureToggle", s.m_dwFeatureToggle, 0},
        {"m_bViewonly", s.m_bViewonly, 0},
        {"m_MCCURLListIndex", s.m_MCCURLListIndex, 0},
        {"forceReconnectTcp", s.forceReconnectTcp, 0},
        {"m_UDPKeepAliveFailCount", s.m_UDPKeepAliveFailCount, 0},
        {"reference count", s.GetReference(), 0},
    };
    // EXPECT rather than ASSERT lets the loop go on after a mismatch, so one run names every field
    // that differs.
    for (const auto& c : cases) EXPECT_EQ(c.value, c.expected) << c.field;

    // Strings are listed by address to avoid copying them. A string that is not listed here or
    // above is not covered by this test.
    const CCmString* texts[] = {&s.m_strMcsMediaAddr,
                                &s.m_strSslGatewayAddr,
                                &s.m_strSPALocationId,
                                &s.m_strProxyGatewayAddr,
                                &s.m_strDmzAddr,
                                &s.m_strIcePwd,
                                &s.m_strIceUfrag,
                                &s.m_strPeer_IcePwd,
                                &s.m_strPeer_IceUfrag,
                                &s.m_strVideoIcePwd,
                                &s.m_strVideoIceUfrag,
                                &s.m_strVideoPeer_IcePwd,
                                &s.m_strVideoPeer_IceUfrag,
                                &s.m_dataCRC_Key,
                                &s.m_dataCRC_IVEn,
                                &s.m_dataCRC_keyDe,
                                &s.m_dataCRC_IVDe,
                                &s.m_strCertKey,
                                &s.m_strLocationPool,
                                &s.m_strLocationRtt,
                                &s.m_strMccUrl,
                                &s.m_reserveInfo.m_strFirstText,
                                &s.m_reserveInfo.m_strSecondText};
    for (const CCmString* text : texts) EXPECT_TRUE(text->empty());
    EXPECT_TRUE(s.m_vecReconnectTime.empty());
    EXPECT_TRUE(s.m_lstDataTpt.empty());
    EXPECT_TRUE(s.m_mpLocationIdMCCDNS.empty());
    EXPECT_TRUE(s.m_mpLocationIdRTT.empty());
    EXPECT_TRUE(s.m_MCCURLList.empty());
    for (int32_t position : s.m_MCCURLListSubIndex) EXPECT_EQ(position, 0);
    for (const CCmTimerWrapperID* timer :
         {&s.m_timerReconnect, &s.m_timerResponse, &s.m_timerStunCount, &s.m_timerMccUrl})
        EXPECT_FALSE(timer->IsScheduled());
    // A successful TryLock shows that construction left the mutex free. It is unlocked again
    // before the session goes out of scope, since a mutex must not be destroyed while held.
    EXPECT_EQ(s.m_mutexDataTpt.TryLock(), CM_OK);
    EXPECT_EQ(s.m_mutexDataTpt.UnLock(), CM_OK);

    EXPECT_TRUE(sink.m_calls.empty());
    EXPECT_TRUE(s.m_unbuiltCalls.empty());
    EXPECT_EQ(log.Count("sess_type: 8", 1), 1u);
    // The session's line and its MCC transport's.
    EXPECT_EQ(log.Count("CMmMccTransport::CMmMccTransport", 1), 1u);
    // The total is pinned as well as the two texts, so an extra log line in either constructor
    // fails here and the last captured line is printed.
    EXPECT_EQ(log.Lines().size(), 2u) << log.Lines().back().text;
}

TEST(ClientSession, ApplicationDataTypesFollowTheSessionType)
{
    struct Case {
        uint8_t sessionType;
        uint32_t appDataType;
        bool refused;
    };
    // Five single-bit session types have a data type; for instance 32 gives 0x18, which is two
    // bits. Any other value tried leaves the field at 0 and logs a refusal. The value 12 is 4 and
    // 8 together, which shows that a combination is not taken as two types.
    const Case cases[] = {
        {4, 4, false}, {8, 2, false}, {16, 1, false}, {32, 0x18, false}, {64, 0x60, false},
        {0, 0, true},  {2, 0, true},  {12, 0, true},  {255, 0, true},
    };
    for (const auto& c : cases) {
        // A new capture for each case keeps the refusal count at 0 or 1 instead of adding up over
        // the loop.
        FreshLogCapture log;
        RecordingSink sink;
        CompletedSession s(c.sessionType, &sink, nullptr);
        // The cast to unsigned makes the failure message print a number; a uint8_t would be
        // streamed as a character.
        EXPECT_EQ(s.m_app_data_type, c.appDataType) << unsigned(c.sessionType);
        const std::string refusal = "m_cSessionType = " + std::to_string(c.sessionType);
        EXPECT_EQ(log.Count(refusal, 3), c.refused ? 1u : 0u) << unsigned(c.sessionType);
        EXPECT_TRUE(sink.m_calls.empty());
    }
}

TEST(ClientSession, SharedFieldsAreAtomic)
{
    CompletedSession s(8, nullptr, nullptr);
    // These two checks run at compile time: turning either field back into a plain integer stops
    // the build before any test runs.
    static_assert(std::is_same_v<decltype(s.m_dwSessionStatus), std::atomic<uint32_t>>);
    static_assert(std::is_same_v<decltype(s.m_dwServerVer), std::atomic<uint32_t>>);
    EXPECT_TRUE(s.m_dwSessionStatus.is_lock_free());

    // The session's thread moves the status and the server version while a sender and the
    // thread proxy read them; every value read is one that was written.
    std::atomic<bool> bad{false};
    // The reader may run before the first write, so the constructed values, status 8 and version
    // 0, must also lie in the accepted sets. The two fields are judged separately, as nothing ties
    // a status to the version written beside it. Findings go into an atomic flag that the main
    // thread checks later.
    std::thread reader([&] {
        for (int i = 0; i < 20000; ++i) {
            uint32_t status = s.m_dwSessionStatus.load();
            uint32_t version = s.m_dwServerVer.load();
            if (status < 1 || status > 8 || (version != 0 && version != 0x3040200)) bad = true;
        }
    });
    for (int i = 0; i < 20000; ++i) {
        // The status runs through 1 to 8 and starts over: i = 0 writes 1, i = 7 writes 8, i = 8
        // writes 1 again. The version alternates between 0 and 0x3040200.
        s.m_dwSessionStatus = 1 + i % 8;
        s.m_dwServerVer = i % 2 ? 0x3040200 : 0;
    }
    // The join comes before the flag is read and before the session leaves scope, since the reader
    // holds references to both.
    reader.join();
    EXPECT_FALSE(bad);
}

TEST(ClientSession, SmallOperationsOfTheSession)
{
    FreshLogCapture log;
    RecordingSink sink;
    CompletedSession s(16, &sink, nullptr);
    log.Clear();

    EXPECT_EQ(s.GetSplited(), 0);
    EXPECT_EQ(s.SendReserved(), 0);
    // Stop is called twice to show that it can be repeated: each call adds a log line and the
    // status stays at its initial 8.
    s.Stop();
    s.Stop();
    EXPECT_EQ(log.Count("CMmClientSession::Stop Not Use, this = ", 3), 2u);
    EXPECT_EQ(s.m_dwSessionStatus, 8u);

    // Defaults the session does not override.
    CCmMessageBlock block(8);
    EXPECT_EQ(s.SendData(4, nullptr, 1, false), int(CM_ERROR_FAILURE));
    EXPECT_EQ(s.SetQosParam(MmQosControlPara{}, CMmSID(1)), int(CM_ERROR_FAILURE));
    EXPECT_EQ(s.ClearQosParam(1, CMmSID(1)), int(CM_ERROR_FAILURE));
    EXPECT_EQ(s.SetQosOption(1, 2, nullptr, 0), int(CM_ERROR_FAILURE));
    // A result of 0 does not mean that the value was kept: the field is still 0 after this call.
    // SetLocationQALPool below behaves the same way and leaves the pool string empty.
    EXPECT_EQ(s.SetFeatureToggle(0xFFFF), 0);
    EXPECT_EQ(s.m_dwFeatureToggle, 0u);
    char pool[] = "<1:a>";
    EXPECT_EQ(s.SetLocationQALPool(pool, 5), 0);
    EXPECT_TRUE(s.m_strLocationPool.empty());

    EXPECT_TRUE(sink.m_calls.empty());
    EXPECT_TRUE(s.m_unbuiltCalls.empty());
}

TEST(ClientSession, EachReferenceCallLogsAndStillCounts)
{
    // Static because a member function of a local class cannot use the automatic variables of the
    // enclosing function.
    static std::atomic<int> destroyed{0};
    struct Counted final : CompletedSession {
        using CompletedSession::CompletedSession;
        ~Counted() override { ++destroyed; }
    };
    FreshLogCapture log;
    RecordingSink sink;
    // Allocated with new because the release that brings the count to 0 deletes the object. On the
    // stack it would be destroyed twice.
    auto* s = new Counted(4, &sink, nullptr);
    log.Clear();

    // The count starts at 0, so the first call returns 1 and the creator holds no reference by
    // default.
    EXPECT_EQ(s->AddReference(), 1u);
    EXPECT_EQ(s->AddReference(), 2u);
    EXPECT_EQ(s->ReleaseReference(), 1u);
    EXPECT_EQ(log.Count("CMmClientSession::AddReference Not Use AutoPtr, this = ", 3), 2u);
    EXPECT_EQ(log.Count("CMmClientSession::ReleaseReference Not Use AutoPtr, this = ", 3), 1u);
    EXPECT_EQ(destroyed, 0);

    // Through the interface the same slots are reached.
    IMmClientSession* handle = s;
    // The count goes from 1 to 0 here, which runs the destructor. From this line on both s and
    // handle dangle, so the remaining checks use the counter, the log and the sink.
    EXPECT_EQ(static_cast<CMmClientSession*>(handle)->ReleaseReference(), 0u);
    EXPECT_EQ(destroyed, 1);
    EXPECT_EQ(log.Count("ReleaseReference Not Use AutoPtr", 3), 2u);
    EXPECT_TRUE(sink.m_calls.empty());
}

// Destruction sends nothing and calls no sink operation, with every owned buffer filled.
TEST(ClientSession, DestructionIsSilent)
{
    // The backend is installed before the session is built and outlives it, so a connection
    // attempted at any point in the session's life would be recorded.
    vq::CCmScriptedBackend backend;
    vq::ScopedNetBackend install(backend);
    FreshLogCapture log;
    RecordingSink sink;
    {
        // The inner block ends the session while the sink, the log and the backend are still there
        // to be examined.
        CompletedSession s(32, &sink, nullptr);
        ASSERT_EQ(s.SetOpt(11, const_cast<char*>("mcs.example")), 0);
        ASSERT_EQ(s.SetOpt(16, const_cast<char*>("ID=1:RTT=5")), 0);
        // The raw arrays belong to the session once assigned; nothing in the test frees them. They
        // are made with new[], so they have to be released with delete[].
        s.m_lpTicket = new uint8_t[3]{1, 2, 3};
        s.m_dwTicketLen = 3;
        s.m_lpRandomNum = new uint8_t[5]{'a', 'b', 'c', 'd', 0};
        // The length is 4 although five bytes are allocated: the closing zero is not counted.
        s.m_dwRandomNumLen = 4;
        s.m_pszMCCAddr = new char[4]{'m', 'c', 'c', 0};
        s.m_pszMCSAddr = new char[4]{'m', 'c', 's', 0};
        s.m_MCCURLList.push_back({"a", "b"});
        s.m_mpLocationIdRTT["1"] = 5;
        s.m_mpLocationIdMCCDNS["1"] = {"a"};
        s.m_dataCRC_Key = CCmString(24, 'k');
        s.m_pDecryption = new CNewMultMediaEncrypt();
        // Status and session id are moved off their defaults of 8 and 0, so the silence is checked
        // for a session that is no longer fresh.
        s.m_dwSessionStatus = 7;
        s.m_dwSessionId = 0x10000001;
        // Cleared as the last step of the block, so that whatever the log holds afterwards was
        // written by destruction.
        log.Clear();
    }
    EXPECT_TRUE(sink.m_calls.empty());
    EXPECT_TRUE(backend.Attempts().empty());
    EXPECT_TRUE(backend.Transports().empty());
    // The destructor's line, the MCC transport's disconnect and deletion; nothing else.
    const std::vector<std::string> expected = {
        "CMmClientSession::~CMmClientSession sess_type: 32, cmd_tpt: 0000000000000000, this = ",
        "CMmClientSession::Disconnect SessionType = 32, conf id = 0, this = ",
        "CMmMccTransport::Disconnect reason = 0",
        "CMmMccTransport::~CMmMccTransport",
        "CMmMccTransport::Disconnect reason = 0",
    };
    std::vector<std::string> texts = log.texts();
    // The sizes must match before the loop, which uses one index for both lists. An extra line
    // would otherwise read past the end of the expected texts.
    ASSERT_EQ(texts.size(), expected.size());
    // Lines are compared in order but by substring, because several end in an object address that
    // changes from run to run. The transport's disconnect line is expected twice, before and after
    // its destructor's line.
    for (size_t i = 0; i < texts.size(); ++i) EXPECT_NE(texts[i].find(expected[i]), std::string::npos) << texts[i];
    EXPECT_EQ(
        log.Count("CMmClientSession::~CMmClientSession sess_type: 32, cmd_tpt: 0000000000000000, this = ", 1),
        1u);
}

// A session created without a sink reports to nobody: each report is logged and dropped.
TEST(ClientSession, ReportsWithoutASinkAreLoggedAndDropped)
{
    FreshLogCapture log;
    CompletedSession orphan(8, nullptr, nullptr);
    // NotifySink takes the reporting method's name, a pointer to a sink member and that member's
    // arguments. Without a sink the name is used for the log line and the member is not called.
    orphan.NotifySink("CMmClientSession::OnBindSuccess", &IMmClientSessionSink::OnSessionStatus, 7u,
                      MM_SESSION_STATUS_DATA_BOUND);
    EXPECT_EQ(log.Count("[QAL-SESSION]CMmClientSession::OnBindSuccess m_pSink: Null", 2), 1u);

    RecordingSink sink;
    CompletedSession s(8, &sink, nullptr);
    log.Clear();
    s.NotifySink("CMmClientSession::OnBindSuccess", &IMmClientSessionSink::OnSessionStatus, 7u,
                 MM_SESSION_STATUS_DATA_BOUND);
    s.NotifySink("CMmClientSession::OnTPSecurityCertification",
                 &IMmClientSessionSink::OnSecurityCertification, 1, CCmString("pem"));
    // The recorded list fixes order and arguments: 7 and the bound status, which is 55005. For the
    // certificate report it holds just the number, so the text passed along is not checked here.
    EXPECT_EQ(sink.m_calls,
              (std::vector<std::string>{"OnSessionStatus(7, 55005)", "OnSecurityCertification(1)"}));
    EXPECT_EQ(log.Count("m_pSink: Null"), 0u);
}

TEST(ClientSession, TimersAreKnownByIdentity)
{
    CompletedSession s(8, nullptr, nullptr);
    CCmTimerWrapperID foreign;
    // A timer is recognised by its address, not by its state: none of the four is scheduled here.
    // A timer of the same type outside the session gives None, and so does null.
    EXPECT_EQ(s.WhichTimer(&s.m_timerReconnect), CMmClientSession::Timer::Reconnect);
    EXPECT_EQ(s.WhichTimer(&s.m_timerResponse), CMmClientSession::Timer::Response);
    EXPECT_EQ(s.WhichTimer(&s.m_timerStunCount), CMmClientSession::Timer::StunCount);
    EXPECT_EQ(s.WhichTimer(&s.m_timerMccUrl), CMmClientSession::Timer::MccUrl);
    EXPECT_EQ(s.WhichTimer(&foreign), CMmClientSession::Timer::None);
    EXPECT_EQ(s.WhichTimer(nullptr), CMmClientSession::Timer::None);

    // A timer that is none of the four is ignored.
    FreshLogCapture log;
    RecordingSink sink;
    // The sink is attached after construction and, being declared later, is destroyed before the
    // session. This relies on the session making no sink call while it is destroyed.
    s.m_pSink = &sink;
    s.OnTimer(&foreign);
    EXPECT_TRUE(log.Lines().empty());
    EXPECT_TRUE(sink.m_calls.empty());
    EXPECT_TRUE(s.m_unbuiltCalls.empty());
    EXPECT_EQ(s.m_dwSessionStatus, 8u);
}

// No timer of a session fires once it is destroyed, whichever of the four was running.
TEST(ClientSession, NoTimerFiresAfterDestruction)
{
    static int fired = 0;
    struct Probe final : CompletedSession {
        using CompletedSession::CompletedSession;
        // Counts the call first and then lets the session handle the timer as usual, so the test
        // sees real timer handling and not a bare counter.
        void OnTimer(CCmTimerWrapperID* timer) override
        {
            ++fired;
            CompletedSession::OnTimer(timer);
        }
    };
    // Declared before the thread so that it is in place when the thread is created and is still
    // there when the thread is destroyed.
    dorn::ScopedManualClock clock;
    std::unique_ptr<ACmThread> thread(ACmThread::CreatePumpedThread("session", 9401));
    // Moves time one second at a time with a heartbeat after each step, so timers come due at
    // their own second instead of all in one jump.
    auto seconds = [&](int n) {
        for (int i = 0; i < n; ++i) {
            clock->AdvanceMillis(1000);
            thread->HeartBeat();
        }
    };

    // Held by a plain pointer so that the test can choose the moment of deletion while timers are
    // still running.
    auto* s = new Probe(8, nullptr, nullptr);
    ASSERT_EQ(s->m_timerStunCount.Schedule(s, CCmTimeValue(30, 0)), CM_OK);
    ASSERT_EQ(s->m_timerResponse.Schedule(s, CCmTimeValue(120, 0)), CM_OK);
    // The last argument makes the timer fire once. Repeating every 2 seconds, it would have fired
    // 15 times within the 30 seconds below.
    ASSERT_EQ(s->m_timerReconnect.Schedule(s, CCmTimeValue(2, 0), 1), CM_OK);
    ASSERT_EQ(s->m_timerMccUrl.Schedule(s, CCmTimeValue(2, 0), 1), CM_OK);
    // Both 2-second timers fire at second 2 and the STUN timer at second 30, which makes three;
    // the response timer is not due before second 120.
    seconds(30);
    EXPECT_EQ(fired, 3);  // reconnect, MCC URL, STUN count

    // The two one-shot timers have run out, so they are armed again to be pending when the session
    // is deleted.
    ASSERT_EQ(s->m_timerReconnect.Schedule(s, CCmTimeValue(2, 0), 1), CM_OK);
    ASSERT_EQ(s->m_timerMccUrl.Schedule(s, CCmTimeValue(2, 0), 1), CM_OK);
    delete s;
    // 240 seconds is longer than each interval in use, 2, 30 and 120. A timer left registered
    // would therefore come due in this stretch and call into a deleted object.
    seconds(240);
    EXPECT_EQ(fired, 3);
}

}  // namespace
