/*
 * Checks the way from the host to the session: the calls on the client session interface of
 * CMmSessionThreadProxy. Control calls are posted to the session thread and the many-argument
 * sends to the send thread, so they copy their buffers and answer before the session has acted;
 * block sends, getters and argument checks are answered on the caller's thread. A FakeSession
 * journals what it receives with a thread tag, and a test must Drain the right thread before it
 * reads the journal. Later tests cover leaving, refused posts, masked passwords and a destroy with
 * sends queued.
 */
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "api/proxy_fixture.h"
#include "dorn/result.h"
#include "dorn/trace.h"
#include "security/conf_ticket_format.h"
#include "security/new_mult_media_encrypt.h"

namespace proxytest {
namespace {

using Calls = ProxyTest;

// Keeps the lines that end in suffix, in their order, and cuts the suffix off: with "@task",
// "JoinChannel(0, 0, 0)@task" becomes "JoinChannel(0, 0, 0)".
std::vector<std::string> WithSuffix(const std::vector<std::string>& lines, const std::string& suffix)
{
    std::vector<std::string> out;
    // The size is compared first, because the subtraction on an unsigned size would wrap for a
    // line shorter than the suffix.
    for (const auto& line : lines)
        if (line.size() >= suffix.size() && line.compare(line.size() - suffix.size(), suffix.size(), suffix) == 0)
            out.push_back(line.substr(0, line.size() - suffix.size()));
    return out;
}

// Each call as the host makes it, on buffers it scribbles over right after, and what the
// session receives. Posted calls arrive on the session thread in the host's order, the
// posted sends on the send thread.
TEST_F(Calls, EachCallReachesTheSessionWithItsOwnCopiesOnItsThread)
{
    IMmClientSession* proxy = CreateSplit(16);
    struct Row {
        const char* name;
        std::function<int(IMmClientSession&)> call;
        const char* received;  // null: nothing reaches the session
        // Rows that expect nothing hold an empty text here and not null, since a std::string is
        // built from it for those rows too.
        const char* thread;
    };
    CMmReserveInfo reserve(1, 2, "first", "second");
    // A null pointer that comes with a length arrives as empty: the null ticket with 5 is received
    // with length 0, and the null command with 4 has no bytes. A buffer changed after its call
    // must arrive as it was.
    const Row rows[] = {
        {"join",
         [](IMmClientSession& p) {
             char addr[] = "10.0.0.1";
             uint8_t ticket[] = {1, 2, 3}, reserved[] = {4}, random[] = {5, 6};
             int r = p.JoinSession(addr, 443, 1, ticket, 3, reserved, 1, random, 2, 7, 8, 9);
             // Overwrites the eight characters but not the terminator, so the buffer stays a valid
             // text that no longer matches the expected address.
             std::memset(addr, 'x', sizeof(addr) - 1);
             std::memset(ticket, 0xEE, sizeof(ticket));
             return r;
         },
         "JoinSession(10.0.0.1, 443, 1, 010203, 3, 04, 0506, 7, 8, 9)", "task"},
        {"join with nulls",
         [](IMmClientSession& p) { return p.JoinSession(nullptr, 443, 0, nullptr, 5, nullptr, 0, nullptr, 3, 0, 0, 0); },
         "JoinSession(, 443, 0, , 0, , , 0, 0, 0)", "task"},
        {"breakout join",
         [](IMmClientSession& p) {
             char addr[] = "10.0.0.2";
             uint8_t ticket[] = {9};
             uint8_t random[] = {8};
             return p.JoinBoSession(addr, 80, 2, ticket, 1, nullptr, 0, 11, 12, random, 1, 1, 2, 3);
         },
         "JoinBoSession(10.0.0.2, 80, 2, 09, , 11, 12, 08, 1, 2, 3)", "task"},
        {"join request", [](IMmClientSession& p) { return p.SendJoinRequestToMcs(); }, "SendJoinRequestToMcs()", "task"},
        {"join channel", [](IMmClientSession& p) { return p.JoinChannel(1, 2, 3); }, "JoinChannel(1, 2, 3)", "task"},
        {"leave channel", [](IMmClientSession& p) { return p.LeaveChannel(4, 5, 6); }, "LeaveChannel(4, 5, 6)", "task"},
        {"command",
         [](IMmClientSession& p) {
             uint8_t bytes[] = {0xAA, 0xBB};
             int r = p.SendCommand(5, 2, 2, bytes, 9);
             bytes[0] = 0;
             return r;
         },
         "SendCommand(5, 2, aabb, 9)", "task"},
        {"play command",
         [](IMmClientSession& p) {
             uint8_t bytes[] = {0xCC};
             return p.SendPlayCommand(6, 3, 1, bytes, 10);
         },
         "SendPlayCommand(6, 3, cc, 10)", "task"},
        {"null command", [](IMmClientSession& p) { return p.SendCommand(5, 2, 4, nullptr, 9); },
         "SendCommand(5, 2, , 9)", "task"},
        {"qos param",
         [](IMmClientSession& p) {
             MmQosControlPara para;
             para.m_dwValues[0] = 21;
             para.m_dwValues[3] = 24;
             return p.SetQosParam(para, CMmSID(0x10000001));
         },
         "SetQosParam(21, 24, 268435457)", "task"},
        {"clear qos", [](IMmClientSession& p) { return p.ClearQosParam(3, CMmSID(7)); }, "ClearQosParam(3, 7)", "task"},
        {"qos option",
         [](IMmClientSession& p) {
             uint8_t value[] = {1, 2, 3};
             return p.SetQosOption(4, 5, value, 3);
         },
         "SetQosOption(4, 5, 010203)", "task"},
        {"role", [](IMmClientSession& p) { return p.ChangeRole(8, 2); }, "ChangeRole(8, 2)", "task"},
        {"option 3, four bytes",
         [](IMmClientSession& p) {
             // The four bytes are copied as they lie in memory, hence 04030201 on a little-endian
             // machine.
             uint32_t value = 0x01020304;
             return p.SetOpt(3, &value);
         },
         "SetOpt(3, 04030201)", "task"},
        {"option 14, one byte",
         [](IMmClientSession& p) {
             // Option 14 takes a single byte, so 0x11 and the two after it must not appear.
             uint8_t value[4] = {0x7F, 0x11, 0x22, 0x33};
             return p.SetOpt(14, value);
         },
         "SetOpt(14, 7f)", "task"},
        {"option 18, text and terminator",
         [](IMmClientSession& p) {
             // A text option is copied with its terminator: abc is 3 + 1 = 4 bytes, 61626300.
             char text[] = "abc";
             int r = p.SetOpt(18, text);
             text[0] = 'z';
             return r;
         },
         "SetOpt(18, 61626300)", "task"},
        {"option 25, the whole record", [&](IMmClientSession& p) { return p.SetOpt(25, &reserve); },
         "SetOpt(25, 1, 2, first, second)", "task"},
        {"rebuild",
         [](IMmClientSession& p) {
             MmRebuildRequest request;
             request.m_dwUserId = 31;
             request.m_dwFlowType = 2;
             return p.RebuildDataTpt(request);
         },
         "RebuildDataTpt(31, 2)", "task"},
        {"server type",
         [](IMmClientSession& p) {
             p.SetServerType(1);
             return 0;
         },
         "SetServerType(1)", "task"},
        {"sdp offer", [](IMmClientSession& p) { return p.SendSDPOffer("v=0"); }, "SendSDPOffer(v=0)", "task"},
        {"client info", [](IMmClientSession& p) { return p.SendClientInfo("info"); }, "SendClientInfo(info)", "task"},
        {"location pool",
         [](IMmClientSession& p) {
             // The pool is cut by the given length of 4, not at the terminator, so XX must not
             // reach the session.
             char pool[] = "poolXX";
             return p.SetLocationQALPool(pool, 4);
         },
         "SetLocationQALPool(pool)", "task"},
        {"view only", [](IMmClientSession& p) { return p.SetViewonly(true); }, "SetViewonly(1)", "task"},
        {"send",
         [](IMmClientSession& p) {
             uint8_t data[] = {1, 2, 3};
             int r = p.SendData(CMmSID(3), 4, 5, 6, 7, 3, data, 8, 9);
             data[0] = 0;
             return r;
         },
         "SendData(3, 4, 5, 6, 7, 010203, 8, 9)", "send"},
        {"send new",
         [](IMmClientSession& p) {
             uint8_t data[] = {4};
             return p.SendDataNew(CMmSID(3), 4, 5, 6, 7, 1, data, 8, 9, 10);
         },
         "SendDataNew(3, 4, 5, 6, 7, 04, 8, 9, 10)", "send"},
        {"block send",
         [](IMmClientSession& p) {
             uint8_t data[] = {0xAB, 0xCD};
             // Block sends go straight through on the calling thread, which is why the received
             // line carries the main tag. DONT_DELETE is needed because the bytes are on the
             // stack.
             CCmMessageBlock block(2, reinterpret_cast<const char*>(data), CCmMessageBlock::DONT_DELETE, 2);
             return p.SendData(block, 1, true);
         },
         "SendData(block)(abcd, 1, 1)", "main"},
        {"byte send",
         [](IMmClientSession& p) {
             uint8_t data[] = {0xEF};
             return p.SendData(1, data, 2, false);
         },
         "SendData(block)(ef, 2, 0)", "main"},
        {"reserved send", [](IMmClientSession& p) { return p.SendReserved(); }, nullptr, ""},
        {"feature toggle", [](IMmClientSession& p) { return p.SetFeatureToggle(5); }, nullptr, ""},
        {"leave", [](IMmClientSession& p) { return p.LeaveSession(1, 2); }, "LeaveSession(1, 2)", "task"},
    };
    // The table's order matters at its end: LeaveSession comes last, since sends and joins are
    // refused after it.
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        m_shared.journal.Clear();
        // Posted sends answer with the send before (the fake's first answers 1).
        const int sendsBefore = SessionOf(proxy)->m_sendCounter.load();
        EXPECT_EQ(row.call(*proxy), std::string(row.thread) == "send" ? sendsBefore : 0);
        // Without both drains a call might still be queued when the journal is read, and then land
        // in the next row.
        Drain(CMmSessionThreadProxy::kTaskThreadType);
        Drain(CMmSessionThreadProxy::kSendThreadType);
        const auto lines = m_shared.journal.Lines();
        if (!row.received) {
            // The streamed text is evaluated only on failure, when there is a first line to show.
            EXPECT_TRUE(lines.empty()) << lines.front();
            continue;
        }
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_EQ(lines[0], std::string(row.received) + "@" + row.thread);
    }
    EXPECT_EQ(m_log.Count("Failed: _p"), 0u);
}

TEST_F(Calls, PostedCallsKeepTheHostsOrder)
{
    IMmClientSession* proxy = CreateSplit(16);
    std::vector<std::string> expected;
    for (uint32_t i = 0; i < 50; ++i) {
        proxy->JoinChannel(i, 0, 0);
        expected.push_back("JoinChannel(" + std::to_string(i) + ", 0, 0)");
        uint8_t data[] = {uint8_t(i)};
        // The loop number goes into the fifth argument, so that the order of the sends can be read
        // from the journal.
        proxy->SendDataNew(1, 0, 0, 0, uint16_t(i), 1, data, 0, 0, 0);
    }
    Drain(CMmSessionThreadProxy::kTaskThreadType);
    Drain(CMmSessionThreadProxy::kSendThreadType);
    const auto lines = m_shared.journal.Lines();
    // Two threads write to one journal, so their lines mix; only the order within one thread is
    // fixed, and the two are checked apart.
    EXPECT_EQ(WithSuffix(lines, "@task"), expected);
    const auto sends = WithSuffix(lines, "@send");
    ASSERT_EQ(sends.size(), 50u);
    // For i = 7 this looks for ", 7, ", the fifth argument; the data byte prints as 07 and does
    // not match.
    for (uint32_t i = 0; i < 50; ++i) EXPECT_NE(sends[i].find(", " + std::to_string(i) + ", "), std::string::npos);
}

TEST_F(Calls, TheOptionLengthTable)
{
    char text[] = "hello";
    // Besides plain byte counts there are two special values: one for an option copied as a whole
    // record, and one for options outside the table, such as 7, for which SetOpt fails in the next
    // test. The 6 is hello with its terminator.
    const std::pair<std::vector<uint32_t>, int32_t> rows[] = {
        {{3, 4, 5, 10, 15, 22, 23, 24, 29, 45, 48}, 4},
        {{14, 36, 42}, 1},
        {{11, 16, 18, 19}, 6},
        {{25}, _NEWCS_::kWholeRecord},
        {{0, 1, 2, 6, 7, 9, 12, 13, 17, 20, 21, 26, 30, 43, 44, 46, 47, 49, 100}, _NEWCS_::kNotInTable},
    };
    for (const auto& [options, length] : rows)
        for (uint32_t option : options) EXPECT_EQ(_NEWCS_::GetOptValLen(option, text), length) << option;
}

TEST_F(Calls, ResultsOfRefusedAndDirectCalls)
{
    IMmClientSession* proxy = CreateSplit(16);
    FakeSession* session = SessionOf(proxy);
    uint32_t value = 1;
    struct Row {
        const char* name;
        std::function<int()> call;
        int result;
        const char* line;
    };
    // Starts non-empty, so that the empty text written when no key has arrived can be seen at
    // buffer[0].
    char buffer[8] = "xxxxxxx";
    void* bufferPointer = buffer;
    void* nullBuffer = nullptr;
    uint8_t byte = 1;
    // Asking for 42 is no error when the buffer is null or no key is there: both give 0 and differ
    // only in the log line. The byte send answers with the null pointer code even when it is the
    // length that is 0.
    const Row rows[] = {
        {"option outside the table", [&] { return proxy->SetOpt(7, &value); }, int(CM_ERROR_FAILURE), "Error, Opt: 7"},
        {"option without a value", [&] { return proxy->SetOpt(3, nullptr); }, int(CM_ERROR_FAILURE),
         "lpVal: 0, Opt: 3"},
        {"get another option", [&] { return proxy->GetOpt(3, &bufferPointer); }, int(CM_ERROR_FAILURE),
         "Not Supported, Opt: 3"},
        {"get 42 without a pointer", [&] { return proxy->GetOpt(42, nullptr); }, int(CM_ERROR_FAILURE),
         "Failed: value"},
        {"get 42 into no buffer", [&] { return proxy->GetOpt(42, &nullBuffer); }, 0, "Failed: pCerKey"},
        {"get 42 before any key", [&] { return proxy->GetOpt(42, &bufferPointer); }, 0, "Opt: 42, dwLen=0"},
        {"byte send, no bytes", [&] { return proxy->SendData(4, nullptr, 1, false); }, int(CM_ERROR_NULL_POINTER),
         "Failed: lpData"},
        {"byte send, no length", [&] { return proxy->SendData(0, &byte, 1, false); }, int(CM_ERROR_NULL_POINTER),
         "Failed: dwLength > 0"},
        {"offer without text", [&] { return proxy->SendSDPOffer(nullptr); }, int(CM_ERROR_NULL_POINTER),
         "Failed: pszSDPOffer"},
        {"client info without text", [&] { return proxy->SendClientInfo(nullptr); }, int(CM_ERROR_NULL_POINTER),
         "Failed: pszClientInfo"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        m_log.Clear();
        EXPECT_EQ(row.call(), row.result);
        EXPECT_EQ(m_log.Count(row.line), 1u);
    }
    EXPECT_EQ(buffer[0], '\0');
    // Draining first makes the empty journal mean that nothing was posted, not just that it has
    // not run yet.
    Drain(CMmSessionThreadProxy::kTaskThreadType);
    EXPECT_TRUE(m_shared.journal.Lines().empty());

    // Direct answers on the host's thread.
    session->m_dwServerVer = 77;
    EXPECT_EQ(proxy->GetServerVer(), 77u);
    session->m_blockResult = 0x46064001;
    uint8_t data[] = {1};
    EXPECT_EQ(proxy->SendData(1, data, 1, false), 0x46064001);
    uint8_t ticket[] = {0, 1, 2, 3, 4, 5, 6, 7};
    // The expected values come from calling the ticket and encryption classes directly, so the
    // proxy is held to their answers without fixed numbers in the test.
    uint8_t version = 0, expectedVersion = 0;
    EXPECT_EQ(proxy->GetTicketVersion(ticket, sizeof(ticket), version),
              CMediaConfTicketFormat::GetVersion(ticket, sizeof(ticket), expectedVersion));
    EXPECT_EQ(version, expectedVersion);
    uint8_t iv[16] = {}, expectedIv[16] = {};
    uint32_t ivLength = 0, expectedLength = 0;
    uint8_t seed[] = {9, 9};
    EXPECT_EQ(proxy->CreateIV(seed, 2, 1, 2, 3, iv, ivLength),
              CNewMultMediaEncrypt::CreateIV(seed, 2, 1, 2, 3, expectedIv, &expectedLength));
    EXPECT_EQ(ivLength, expectedLength);
    EXPECT_EQ(std::memcmp(iv, expectedIv, sizeof(iv)), 0);
}

TEST_F(Calls, PostedSendsAnswerWithTheSendBefore)
{
    IMmClientSession* proxy = CreateSplit(16);
    uint8_t data[] = {1};
    // The fake session answers its sends with 1, 2, 3, ...
    EXPECT_EQ(proxy->SendDataNew(1, 0, 0, 0, 0, 1, data, 0, 0, 0), 0);
    // The result is stored when the send thread has run the send; without this drain the next call
    // might still answer 0.
    Drain(CMmSessionThreadProxy::kSendThreadType);
    EXPECT_EQ(proxy->SendDataNew(1, 0, 0, 0, 0, 1, data, 0, 0, 0), 1);
    Drain(CMmSessionThreadProxy::kSendThreadType);
    // The other posted form continues the same series and gives the fake's second answer.
    EXPECT_EQ(proxy->SendData(1, 0, 0, 0, 0, 1, data, 0, 0), 2);
    Drain(CMmSessionThreadProxy::kSendThreadType);
    // All data transports bound: the next answer starts again at 0.
    OnSessionThread([&] { SessionOf(proxy)->Sink()->OnSessionStatus(1, 55005); });
    Settle();
    // Without the restart this would be 3, the fake's answer to the third send.
    EXPECT_EQ(proxy->SendDataNew(1, 0, 0, 0, 0, 1, data, 0, 0, 0), 0);
}

TEST_F(Calls, AfterLeaveSessionSendsAndJoinsAreRefusedAndOtherCallsStillGo)
{
    IMmClientSession* proxy = CreateSplit(16);
    EXPECT_EQ(proxy->LeaveSession(0, 3), 0);
    uint8_t data[] = {1};
    CCmMessageBlock block(1, reinterpret_cast<const char*>(data), CCmMessageBlock::DONT_DELETE, 1);
    char addr[] = "10.0.0.1";
    const std::pair<const char*, std::function<int()>> refused[] = {
        {"block", [&] { return proxy->SendData(block, 1, false); }},
        {"bytes", [&] { return proxy->SendData(1, data, 1, false); }},
        {"posted", [&] { return proxy->SendData(1, 0, 0, 0, 0, 1, data, 0, 0); }},
        {"posted new", [&] { return proxy->SendDataNew(1, 0, 0, 0, 0, 1, data, 0, 0, 0); }},
        {"join", [&] { return proxy->JoinSession(addr, 1, 0, nullptr, 0, nullptr, 0, nullptr, 0, 0, 0, 0); }},
        {"breakout join",
         [&] { return proxy->JoinBoSession(addr, 1, 0, nullptr, 0, nullptr, 0, 0, 0, nullptr, 0, 0, 0, 0); }},
    };
    for (const auto& [name, call] : refused) {
        SCOPED_TRACE(name);
        m_log.Clear();
        EXPECT_EQ(call(), int(CM_ERROR_FAILURE));
        EXPECT_EQ(m_log.Count("Stopped", 3), 1u);
    }
    // The byte form's own checks come first.
    EXPECT_EQ(proxy->SendData(1, nullptr, 1, false), int(CM_ERROR_NULL_POINTER));
    EXPECT_EQ(proxy->JoinChannel(1, 2, 3), 0);
    Drain(CMmSessionThreadProxy::kTaskThreadType);
    Drain(CMmSessionThreadProxy::kSendThreadType);
    // Only the leave and the later channel call are in the journal, so none of the refused calls
    // got into a queue.
    EXPECT_EQ(m_shared.journal.Lines(), (std::vector<std::string>{"LeaveSession(0, 3)@task", "JoinChannel(1, 2, 3)@task"}));
}

TEST_F(Calls, TheOfferLineMasksEveryIcePassword)
{
    IMmClientSession* proxy = CreateSplit(16);
    // One password stands at session level and one under the audio line. Both begin with secret,
    // so a single search in the loop below finds either.
    const std::string offer =
        "v=0\r\na=ice-ufrag:frag1\r\na=ice-pwd:secretOne\r\nm=audio 9 RTP\r\na=ice-pwd:secretTwo\r\n";
    EXPECT_EQ(proxy->SendSDPOffer(offer.c_str()), 0);
    const std::string line = m_log.Find("strSDP=");
    EXPECT_NE(line.find("a=ice-pwd:***\r\nm=audio 9 RTP\r\na=ice-pwd:***\r\n, this = "), std::string::npos) << line;
    EXPECT_NE(line.find("a=ice-ufrag:frag1"), std::string::npos);
    for (const auto& logged : m_log.texts()) EXPECT_EQ(logged.find("secret"), std::string::npos) << logged;
    Drain(CMmSessionThreadProxy::kTaskThreadType);
    // Masking is for the log only: the session must get the offer whole, passwords included.
    EXPECT_EQ(m_shared.journal.Lines(), std::vector<std::string>{"SendSDPOffer(" + offer + ")@task"});
}

TEST_F(Calls, ASendWhosePostIsRefusedGivesThePostsResult)
{
    IMmClientSession* proxy = CreateSplit(16);
    MmVqCleanup();
    uint8_t data[] = {1};
    const int result = proxy->SendDataNew(1, 0, 0, 0, 0, 1, data, 0, 0, 0);
    // A posted first send would answer 0, as no result is there yet, so the non-zero value comes
    // from the refused post.
    EXPECT_NE(result, 0);
    EXPECT_EQ(m_log.Count("DoSend, SendDataEvt, res: " + std::to_string(result)), 1u);
    EXPECT_NE(proxy->JoinChannel(1, 2, 3), 0);
    EXPECT_EQ(MMDestroyClientSession(16, Slot(proxy)), 0);
    // Deleted directly and not through OnSessionThread as in the next test, because posts are
    // refused after the cleanup. The pointer is set to null so that nothing uses the deleted
    // manager.
    delete CMmSessionThreadProxy::s_pSessManager;
    CMmSessionThreadProxy::s_pSessManager = nullptr;
}

TEST_F(Calls, UtilityTracesAndAssertionsOfThreeCalls)
{
    dorn::ScopedTraceCapture traces;
    m_shared.refuseAll = true;
    IMmClientSession* proxy = CreateSplit(16);
    char pool[] = "p";
    // The three calls answer 0 because posting succeeds; the assertions come later, when the
    // events run on the session thread, hence the drain before the counts.
    EXPECT_EQ(proxy->SendJoinRequestToMcs(), 0);
    EXPECT_EQ(proxy->SetLocationQALPool(pool, 1), 0);
    EXPECT_EQ(proxy->SetViewonly(false), 0);
    Drain(CMmSessionThreadProxy::kTaskThreadType);
    EXPECT_EQ(traces.Count("CMmSessionThreadProxy::SendJoinRequestToMcs this="), 1u);
    EXPECT_EQ(traces.Count("CMmSessionThreadProxy::SetLocationQALPool this="), 1u);
    // SetViewonly traces under the name SetUserLevel, so this is the line to look for.
    EXPECT_EQ(traces.Count("CMmSessionThreadProxy::SetUserLevel this="), 1u);
    size_t assertions = 0;
    // Searching with rfind at position 0 matches only at the start of the text, and the comparison
    // adds 0 or 1.
    for (const auto& text : traces.Texts()) assertions += text.rfind("MmSessionThreadProxy:", 0) == 0;
    EXPECT_EQ(assertions, 3u);
    EXPECT_EQ(traces.Count(" Assert failed: _p"), 3u);
    EXPECT_EQ(MMDestroyClientSession(16, Slot(proxy)), 0);
    OnSessionThread([] {
        delete CMmSessionThreadProxy::s_pSessManager;
        CMmSessionThreadProxy::s_pSessManager = nullptr;
    });
}

// The host floods both send forms while the session thread works and a reader asks for
// the server version; the destroy comes with sends still queued: none reaches the
// session after it was removed (TearDown counts them).
TEST_F(Calls, StressSendFloodThenDestroyWithSendsQueued)
{
    // Repeated because the overlap of the destroy with queued sends depends on timing; the rounds
    // make 20,000 sends in all.
    for (int round = 0; round < 5; ++round) {
        IMmClientSession* proxy = CreateSplit(16);
        FakeSession* session = SessionOf(proxy);
        std::atomic<bool> done{false};
        // Reads the last send result over and over while the send thread stores it, so that field
        // has to be atomic.
        std::thread reader([&] {
            while (!done) (void)static_cast<CMmSessionThreadProxy*>(proxy)->m_dwLastSendResult.load();
        });
        uint8_t payload[200] = {};
        for (int i = 0; i < 2000; ++i) {
            // This form is queued for the send thread, while the block send below runs at once on
            // this one, so the two can be inside the session together.
            proxy->SendDataNew(1, 0, 1, 0, uint16_t(i), sizeof(payload), payload, 0, 0, 0);
            CCmMessageBlock block(sizeof(payload), reinterpret_cast<const char*>(payload), CCmMessageBlock::DONT_DELETE,
                                  sizeof(payload));
            proxy->SendData(block, 1, false);
            if (i % 100 == 0) proxy->JoinChannel(uint32_t(i), 0, 0);
            (void)proxy->GetServerVer();
        }
        done = true;
        // The reader has to end before the destroy, since it goes on reading through the proxy
        // pointer.
        reader.join();
        EXPECT_EQ(MMDestroyClientSession(16, Slot(proxy)), 0);
        // Read after the destroy, so the fake session must outlive its removal.
        EXPECT_TRUE(session->m_bRemoved.load());
    }
}

}  // namespace
}  // namespace proxytest
