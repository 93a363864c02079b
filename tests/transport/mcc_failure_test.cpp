/*
 * Drives the MCC transport through refused calls, failed channel creation, unusable URL values and
 * channel events after a connect, and checks what reaches the session, the channels and the log. A
 * case usually connects m_transport through the fixture, then plays the library's part by calling
 * OnConnect, OnReceive, OnDisconnect or OnSend itself. m_owner records what the session hears,
 * m_backend hands out and counts channels, and m_scripted lists the dial attempts. These records
 * add up over a case, so setup results are cleared before the calls under test.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "dorn/trace.h"
#include "mcc_test_support.h"
#include "support/log_capture.h"
#include "vq/net_result.h"

namespace {

using mcctest::Bytes;
using mcctest::FakeChannel;
using mcctest::Length;

class MccFailureTest : public mcctest::FakeChannelTest {};

TEST_F(MccFailureTest, MissingAddressOrTicketChangesNothing)
{
    std::string address = "mcc.example";
    std::string ticket = "TICKET";
    ASSERT_EQ(Connect(), CM_OK);
    // The accepted Connect has already recorded its own 54000 status; without this clear the check
    // for an empty record below would fail.
    m_owner.sink.m_calls.clear();
    // Each of the three calls lacks one argument: the address, then the ticket, then the address
    // again through the longer breakout overload. They are turned down before the request under
    // way is touched.
    EXPECT_EQ(m_transport->Connect(nullptr, 80, 16, Bytes(ticket), Length(ticket), nullptr, 0, nullptr, nullptr, 0, 0),
              0x46004006u);
    EXPECT_EQ(m_transport->Connect(address.data(), 80, 16, nullptr, 0, nullptr, 0, nullptr, nullptr, 0, 0),
              0x46004006u);
    EXPECT_EQ(m_transport->Connect(0, 0, nullptr, 80, 16, Bytes(ticket), Length(ticket), nullptr, 0, nullptr,
                                   nullptr, 0, 0, 0),
              0x46004006u);
    EXPECT_TRUE(m_owner.sink.m_calls.empty());  // no 54000
    EXPECT_EQ(m_backend.creations, 1);
    EXPECT_EQ(Channel(0)->disconnects, 0);  // the request under way stays
    EXPECT_EQ(m_transport->GetHttpChannel(), Channel(0));
}

TEST_F(MccFailureTest, UnknownSessionTypeDropsTheOldRequestAndOpensNothing)
{
    ASSERT_EQ(Connect(), CM_OK);
    m_owner.sink.m_calls.clear();
    // The last argument is the session type. The first Connect's channel is given up before the
    // type is turned down, so the caller ends with no request at all rather than with the old one.
    EXPECT_EQ(Connect(0, "mcc.example", 2), 0x46004001u);
    // The status goes out even though the request then fails, unlike the calls with a missing
    // argument, which return before it.
    EXPECT_EQ(m_owner.sink.m_calls, std::vector<std::string>{"OnSessionStatus(7, 54000)"});
    EXPECT_EQ(Channel(0)->disconnects, 1);
    // The count left is the backend's own reference, so the transport has let go of the channel.
    EXPECT_EQ(Channel(0)->References(), 1u);
    EXPECT_EQ(m_backend.creations, 1);
    EXPECT_EQ(m_transport->GetHttpChannel(), nullptr);
}

TEST_F(MccFailureTest, ChannelCreationFailures)
{
    struct Case {
        int32_t serverType;
        bool breakout;
        int refuse;  // which creation is refused
        const char* line;
        bool firstHeld;  // channel 1 of the race stays held
    };
    // Server type 1 without breakout makes two channels, so it has two creations to refuse and a
    // numbered message for each. A breakout request makes one channel under either server type, so
    // only its first creation can be refused.
    const Case cases[] = {
        {0, false, 1, "Error creating Http client", false},
        {1, false, 1, "Error creating Http client1", false},
        {1, false, 2, "Error creating Http client2", true},
        {0, true, 1, "BO, Error creating Http client", false},
        {1, true, 1, "BO, Error creating Http client", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        m_owner.serverType = c.serverType;
        Make();
        // The capture lives for one round. The last two rows expect the same text once each, so a
        // capture shared by all rounds would count 2 in the last one.
        testsupport::FreshLogCapture log;
        m_backend.refuseCreation = {c.refuse};
        EXPECT_EQ(c.breakout ? ConnectBreakout() : Connect(), 0x46004001u);
        EXPECT_EQ(log.Count(std::string("CMmMccTransport::Connect ") + c.line, 3), 1u);
        EXPECT_EQ(m_transport->GetHttpChannel(), nullptr);
        EXPECT_EQ(m_transport->GetHttpChannel2(), nullptr);
        // In the {1, false, 2} row channel 1 was made before the refusal and stays in its slot,
        // while the main slot and slot 2 are empty.
        EXPECT_EQ(m_transport->GetHttpChannel1() != nullptr, c.firstHeld);
        // Both channels of a race are made before either is opened, so a refused second creation
        // leaves channel 1 unopened.
        for (FakeChannel* channel : m_backend.channels) EXPECT_EQ(channel->opens, 0);
        EXPECT_TRUE(m_owner.calls.empty());
        // The transport goes first because it can still hold channel 1. The backend is then reset,
        // since each row counts its refused creation from 1 again.
        m_transport.reset();
        m_backend.Forget();
        m_backend.refuseCreation.clear();
    }
}

// A value that would break the request line is refused by the URL parser: nothing is
// dialled, and no line names the value.
TEST_F(MccFailureTest, UnsafeValuesAreRefusedBeforeAnyConnection)
{
    // With the fake channels off, a value that got past the parser would show up as a dial attempt
    // in m_scripted.
    m_backend.fake = false;
    // A space would end the target early in the request line and CR LF would end the line itself;
    // the other two are control bytes.
    const char* bad[] = {" ", "\x01", "\x7f", "\r\n"};
    enum Field { kAddress, kTicket, kLocation, kMcs, kToken };
    // The enumerators run from 0 to 4 without gaps, so this covers 5 fields, 4 bad strings and 2
    // kinds of request: 40 combinations. A new field has to go between the two ends to be covered.
    for (int field = kAddress; field <= kToken; ++field) {
        for (const char* b : bad) {
            for (int breakout = 0; breakout < 2; ++breakout) {
                SCOPED_TRACE("field " + std::to_string(field) + (breakout ? " breakout" : ""));
                testsupport::FreshLogCapture log;
                dorn::ScopedTraceCapture trace;
                // The bad bytes sit in the middle, where trimming the ends would not remove them,
                // and a log line that cut the value short at them would still show SECRET.
                const std::string secret = std::string("SECRET") + b + "VALUE";
                std::string address = field == kAddress ? "mcc" + secret : "mcc.example";
                std::string ticket = field == kTicket ? secret : "TICKET";
                std::string location = field == kLocation ? secret : "LOC";
                CCmString mcs = field == kMcs ? secret : "10.0.0.1";
                std::string token = field == kToken ? secret : "TOK";
                const CmResult rv =
                    breakout ? m_transport->Connect(0, 1, address.data(), 80, 16, Bytes(ticket), Length(ticket),
                                                    Bytes(location), Length(location), &mcs, Bytes(token),
                                                    Length(token), 0, 0)
                             : m_transport->Connect(address.data(), 80, 16, Bytes(ticket), Length(ticket),
                                                    Bytes(location), Length(location), &mcs, Bytes(token),
                                                    Length(token), 0);
                EXPECT_EQ(rv, 0x46004001u);
                // The plain text is also part of the breakout text, so only the breakout rounds
                // prove which of the two messages was logged.
                EXPECT_EQ(log.Count(breakout ? "BO, Error creating url" : "Error creating url", 3), 1u);
                EXPECT_EQ(m_backend.creations, 0);
                EXPECT_TRUE(m_scripted.Attempts().empty());
                EXPECT_EQ(log.Count("SECRET"), 0u) << log.Find("SECRET");
                EXPECT_EQ(trace.Count("SECRET"), 0u);
            }
        }
    }
}

TEST_F(MccFailureTest, SendNeedsTheMainChannelAndPassesItsResultOn)
{
    CCmMessageBlock block(5, "Waker", CCmMessageBlock::DONT_DELETE, 5);
    // Before any Connect there is no main channel, and Send answers with the same code as a
    // missing argument.
    EXPECT_EQ(m_transport->Send(block), 0x46004006u);
    // Otherwise the owner's own "Waker" would go out on connect, and the single entry expected in
    // sent could not be put down to Send.
    m_owner.sendWaker = false;
    ASSERT_EQ(Connect(), CM_OK);
    m_transport->OnConnect(CM_OK, Channel(0), 0);
    Channel(0)->sendResult = CM_ERROR_NETWORK_WOULD_BLOCK;
    // The channel's would-block result comes back unchanged, so the caller has to handle it; the
    // transport does not turn it into success.
    EXPECT_EQ(m_transport->Send(block), CM_ERROR_NETWORK_WOULD_BLOCK);
    EXPECT_EQ(Channel(0)->sent, std::vector<std::string>{"Waker"});
}

TEST_F(MccFailureTest, ChannelEventsAfterTheConnect)
{
    ASSERT_EQ(Connect(), CM_OK);
    FakeChannel* channel = Channel(0);
    m_transport->OnConnect(CM_OK, channel, 0);
    // Drops the connect report, so the list compared at the end holds only the later events.
    m_owner.calls.clear();

    // The answer, with the status the main channel read.
    channel->statusCode = 200;
    CCmMessageBlock answer(7, "mcs=1.2", CCmMessageBlock::DONT_DELETE, 7);
    m_transport->OnReceive(answer, channel, nullptr);
    EXPECT_EQ(m_owner.body, "mcs=1.2");

    // A loss carries the channel's detail and leaves the channel held.
    channel->detailError = 5;
    m_transport->OnDisconnect(CM_ERROR_NETWORK_PEER_CLOSED, channel);
    // Without a channel there is nowhere to read a detail from, so this report carries 0 where the
    // one before carried 5.
    m_transport->OnDisconnect(CM_ERROR_NETWORK_PEER_CLOSED, nullptr);
    EXPECT_EQ(m_transport->GetHttpChannel(), channel);
    EXPECT_EQ(channel->disconnects, 0);

    // The channel asking for more data ends the request.
    m_transport->OnSend(channel, nullptr);
    EXPECT_EQ(m_transport->GetHttpChannel(), nullptr);
    EXPECT_EQ(channel->disconnects, 1);
    EXPECT_EQ(channel->References(), 1u);
    const std::string peer = std::to_string(CM_ERROR_NETWORK_PEER_CLOSED);
    EXPECT_EQ(m_owner.calls, (std::vector<std::string>{"OnReceiveMCCResponse(200)",
                                                        "OnDisconnect(" + peer + ", null, 5)",
                                                        "OnDisconnect(" + peer + ", null, 0)",
                                                        "OnDisconnect(" + std::to_string(0x46004138) + ", null, 0)"}));
}

TEST_F(MccFailureTest, NoLogLineCarriesTheUrlTheBodyOrTheTicket)
{
    testsupport::FreshLogCapture log;
    dorn::ScopedTraceCapture trace;
    m_owner.optMccHttp = 1;
    std::string address = "mcc.example";
    std::string ticket = "TICKETSECRET";
    std::string token = "TOKENSECRET";
    // Two rounds, each with a normal and a breakout request, make four requests, two of them
    // view-only.
    for (uint8_t viewOnly = 0; viewOnly < 2; ++viewOnly) {
        ASSERT_EQ(m_transport->Connect(address.data(), 80, 4, Bytes(ticket), Length(ticket), nullptr, 0, nullptr,
                                       Bytes(token), Length(token), viewOnly),
                  CM_OK);
        // Reporting the channel as connected makes the transport send, so lines logged on that
        // path are captured too.
        m_transport->OnConnect(CM_OK, m_transport->GetHttpChannel(), 0);
        ASSERT_EQ(m_transport->Connect(0, 1, address.data(), 80, 4, Bytes(ticket), Length(ticket), nullptr, 0,
                                       nullptr, Bytes(token), Length(token), 1, viewOnly),
                  CM_OK);
    }
    // The two Post lines checked next contain this text as well, so 6 is those 2 plus one for each
    // of the 4 requests.
    EXPECT_EQ(log.Count("strMCCAddr = ******", 1), 6u);
    EXPECT_EQ(log.Count("CMmMccTransport:Connect, ViewOnly,Post,strMCCAddr = ******", 1), 2u);
    // Plain HTTP is the host's choice: one warning per request.
    EXPECT_EQ(log.Count("MCC request over plain HTTP", 2), 4u);
    // SECRET is part of both the ticket and the token, qmvmv is the path for session type 4, and
    // the last two are keys from the query and the form body.
    for (const char* secret : {"SECRET", "qmvmv", "joinmcc", "ticket="}) {
        EXPECT_EQ(log.Count(secret), 0u) << log.Find(secret);
        EXPECT_EQ(trace.Count(secret), 0u);
    }
}

// The form body is wiped where it lies when a new one replaces it.
TEST_F(MccFailureTest, FormBodyIsCleansedWhenReplaced)
{
    std::string address = "mcc.example";
    // The long ticket makes the first body 245 bytes, so the 46-byte body that follows fits in the
    // same buffer.
    std::string ticket(200, 'T');
    ASSERT_EQ(m_transport->Connect(address.data(), 80, 4, Bytes(ticket), Length(ticket), nullptr, 0, nullptr,
                                   nullptr, 0, 1),
              CM_OK);
    const std::string& body = m_transport->GetPostBody();
    const size_t oldSize = body.size();
    // Kept from before the second Connect, to look at the old bytes where they lay.
    const char* bytes = body.data();
    ASSERT_GT(oldSize, 200u);
    std::string shortTicket = "S";
    ASSERT_EQ(m_transport->Connect(address.data(), 80, 4, Bytes(shortTicket), Length(shortTicket), nullptr, 0,
                                   nullptr, nullptr, 0, 1),
              CM_OK);
    // Has to hold before the reads below: had the string moved to another buffer, bytes would
    // point at freed memory.
    ASSERT_EQ(m_transport->GetPostBody().data(), bytes);  // the same buffer
    const size_t newSize = m_transport->GetPostBody().size();
    EXPECT_EQ(std::string(bytes, newSize), "ticket=S&mcsip=&viewonly=1&joinmcc=mcc.example");
    // The tail runs from 46 up to 245, so 199 bytes that held the old ticket and the keys after it
    // must now be zero.
    EXPECT_EQ(std::string(bytes + newSize, oldSize - newSize), std::string(oldSize - newSize, '\0'));
}

TEST_F(MccFailureTest, WithoutASessionTheFormattersStopOrSkipItsKeys)
{
    _NEWCS_::CMmMccTransport alone(CCmChannelManager::Instance(), nullptr);
    std::string address = "mcc.example";
    std::string url = "https://mcc.example";
    std::string ticket = "TICKET";
    testsupport::FreshLogCapture log;
    // FormatTicket appends to the URL it is given. Without a session it logs the fact, leaves out
    // the keys that depend on one and still succeeds, while the view-only and breakout formatters
    // fail.
    EXPECT_EQ(alone.FormatTicket(url, 16, Bytes(ticket), Length(ticket), nullptr, nullptr, 0, nullptr, 0), CM_OK);
    EXPECT_EQ(url, "https://mcc.example/qmvns.smi?ticket=TICKET&mcsip=");
    EXPECT_EQ(log.Count("ClientSess: Null", 3), 1u);
    std::string out;
    EXPECT_EQ(alone.FormatViewOnlyTicket(out, 16, Bytes(ticket), Length(ticket), nullptr, nullptr, 0, nullptr, 0, 1,
                                         url),
              0x46004001u);
    // The first formatter has added its query to url, so it is set back before the next use.
    url = "https://mcc.example";
    EXPECT_EQ(alone.FormatBOTicket(url, 16, Bytes(ticket), Length(ticket), nullptr, 0, 1, nullptr, 0, nullptr, 0, 0,
                                   0),
              0x46004001u);
    EXPECT_EQ(log.Count("Failed: m_pClientSession", 3), 2u);
    EXPECT_EQ(alone.Connect(address.data(), 80, 16, Bytes(ticket), Length(ticket), nullptr, 0, nullptr, nullptr, 0, 0),
              CM_OK);  // no session to report to, no option 10: HTTPS
    // The formatters only build text; the one channel comes from Connect.
    EXPECT_EQ(m_backend.creations, 1);
}

TEST_F(MccFailureTest, ReconnectFlagsAndReferences)
{
    EXPECT_EQ(m_transport->IsReconnect(), 0u);
    m_transport->IsReconnect(1);
    EXPECT_EQ(m_transport->IsReconnect(), 1u);
    m_transport->NeetToConnectAnotherMCC(1);
    // The count goes back to 1 and not to 0, because the release that reaches 0 deletes the
    // object, and m_transport still owns this one.
    EXPECT_EQ(m_transport->AddReference(), 1u);
    EXPECT_EQ(m_transport->AddReference(), 2u);
    EXPECT_EQ(m_transport->ReleaseReference(), 1u);
    // The library's last release deletes the transport.
    auto* counted = new _NEWCS_::CMmMccTransport(CCmChannelManager::Instance(), &m_owner);
    counted->AddReference();
    // The pointer must not be used after this line.
    EXPECT_EQ(counted->ReleaseReference(), 0u);
    EXPECT_TRUE(_NEWCS_::CMmMccTransport::IsSSLCertError(12037));
    EXPECT_TRUE(_NEWCS_::CMmMccTransport::IsSSLCertError(12170));
    // 12039 lies between the two accepted codes, so the check is not a plain range from 12037 to
    // 12170.
    EXPECT_FALSE(_NEWCS_::CMmMccTransport::IsSSLCertError(12039));
    EXPECT_FALSE(_NEWCS_::CMmMccTransport::IsSSLCertError(0));
}

}  // namespace
