/*
 * Exercises transports and connectors end to end against echo servers on loopback, from the dial
 * through sending and receiving to the close. A connector made for a type code dials
 * asynchronously and hands its verdict, with a transport on success, to a recorder. A sink is then
 * attached to that transport and gathers what arrives. Callbacks are waited for by pumping the
 * test's own thread, which is the one that dialled, so each test first pumps until a condition
 * holds. To show that something does not happen, it lets the thread settle before it looks at the
 * counters.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "dorn/clock.h"
#include "dorn/message_block.h"
#include "vq/connection_manager.h"
#include "vq/inet_addr.h"
#include "vq/net_result.h"
#include "vq/port_map.h"
#include "vq/transport_options.h"
#include "vq_support.h"

namespace {

namespace asio = boost::asio;
using vqtest::ConnectRecorder;
using vqtest::EchoServer;
using vqtest::Frame;
using vqtest::TransportRecorder;

// The block is given a pointer to the string's own storage and DONT_DELETE. Many callers pass a
// temporary, so those bytes last only until the call is over, and the transport may not rely on
// them later.
CmResult Send(ICmTransport* aTransport, const std::string& aBytes)
{
    CCmMessageBlock block(static_cast<uint32_t>(aBytes.size()), aBytes.data(), CCmMessageBlock::DONT_DELETE,
                          static_cast<uint32_t>(aBytes.size()));
    return aTransport->SendData(block);
}

class TransportTest : public ::testing::Test {
protected:
    // Connects and waits for the verdict; the connector is released afterwards.
    void Connect(uint32_t aType, const CCmInetAddr& aAddr, ConnectRecorder& aRecorder)
    {
        // The verdict must come from a later turn of the loop, not from inside AsycConnect, so
        // calls is still 0 right after the call. The connector is kept until the verdict is in,
        // because releasing it earlier drops the connect, as
        // NothingFollowsCancelOrReleaseOfAConnector shows.
        ICmConnector* connector = nullptr;
        ASSERT_EQ(CCmConnectionManager::Instance()->CreateConnectionClient(aType, connector), CM_OK);
        ASSERT_EQ(connector->AsycConnect(&aRecorder, aAddr), CM_OK);
        EXPECT_EQ(aRecorder.calls, 0) << "the verdict came inside AsycConnect";
        ASSERT_TRUE(m_thread.PumpUntil([&] { return aRecorder.calls > 0; }));
        connector->ReleaseReference();
    }
    void Connect(uint32_t aType, uint16_t aPort, ConnectRecorder& aRecorder)
    {
        Connect(aType, CCmInetAddr("127.0.0.1", aPort), aRecorder);
    }

    vqtest::PumpedThread m_thread;
};

// framedOnWire is true for packaged TCP only: a byte stream needs a frame to mark where each PDU
// ends, while a datagram carries its own boundary.
struct KindCase {
    const char* name;
    uint32_t type;
    EchoServer::Kind server;
    uint32_t reported;  // option 107
    bool framedOnWire;
};

TEST_F(TransportTest, ConnectsSendsReceivesAndDisconnectsForEachKind)
{
    // The reported type is not the requested one: 0x74020002 comes back as 0x70000002, and both
    // 0x20001 and 0x28000 come back as 0x1.
    const std::vector<KindCase> cases = {
        {"udp raw", 0x20002, EchoServer::Kind::Udp, 0x2, false},
        {"udp packaged", 0x74020002, EchoServer::Kind::Udp, 0x70000002, false},
        {"tcp raw", 0x20001, EchoServer::Kind::Tcp, 0x1, false},
        {"tcp to a given port", 0x28000, EchoServer::Kind::Tcp, 0x1, false},
        {"tcp packaged", 0x74000001, EchoServer::Kind::Tcp, 0x70000001, true},
    };
    for (const KindCase& c : cases) {
        SCOPED_TRACE(c.name);
        EchoServer server(c.server);
        ConnectRecorder connected;
        Connect(c.type, server.Port(), connected);
        ASSERT_EQ(connected.result, CM_OK);
        ICmTransport* t = connected.transport;
        ASSERT_NE(t, nullptr);

        // Both start at 0, a value that none of the checks below accepts, so an option that was
        // not written cannot pass.
        uint32_t type = 0, alive = 0;
        EXPECT_EQ(t->GetOption(CM_OPT_TRANSPORT_TRAN_TYPE, &type), CM_OK);
        EXPECT_EQ(type, c.reported);
        EXPECT_EQ(t->GetOption(CM_OPT_TRANSPORT_ALIVE, &alive), CM_OK);
        EXPECT_EQ(alive, 1u);
        CCmInetAddr peer;
        EXPECT_EQ(t->GetOption(CM_OPT_TRANSPORT_PEER_ADDR2, &peer), CM_OK);
        EXPECT_EQ(peer.GetPort(), server.Port());

        TransportRecorder sink;
        ASSERT_EQ(t->OpenWithSink(&sink), CM_OK);
        EXPECT_EQ(Send(t, "hello"), CM_OK);
        EXPECT_EQ(Send(t, "world!"), CM_OK);
        // "hello" and "world!" are 5 and 6 bytes, 11 together. Once they have come back, the
        // server must have received both in full, which lets Received() be compared below without
        // another wait.
        ASSERT_TRUE(m_thread.PumpUntil([&] { return sink.Bytes() >= 11; }));
        // The mask picks the packaged types: 0x74000001 & 0x70000000 is 0x70000000, while 0x20001
        // gives 0. Raw TCP may join or split the two sends, so there only the joined bytes are
        // compared.
        if (c.type & 0x70000000) {
            EXPECT_EQ(sink.blocks, (std::vector<std::string>{"hello", "world!"})) << "one PDU per block";
        } else {
            EXPECT_EQ(sink.bytes, "helloworld!");
        }
        EXPECT_EQ(server.Received(), c.framedOnWire ? Frame("hello") + Frame("world!") : "helloworld!");

        EXPECT_EQ(t->Disconnect(0), CM_OK);
        EXPECT_EQ(t->Disconnect(0), CM_OK) << "a second Disconnect is harmless";
        // After a local close sending is refused with an error of its own, not with the
        // would-block code that asks for a retry.
        EXPECT_EQ(Send(t, "late"), CM_ERROR_NETWORK_NOT_CONNECTED);
        EXPECT_EQ(t->GetOption(CM_OPT_TRANSPORT_ALIVE, &alive), CM_OK);
        EXPECT_EQ(alive, 0u);
        // The peer closes too; what the closed socket still reports is queued by now.
        server.CloseClients();
        ASSERT_TRUE(m_thread.Settle());
        EXPECT_EQ(sink.disconnects, 0) << "no OnDisconnect after a local Disconnect";
    }
}

TEST_F(TransportTest, PeerCloseReportsOnceAndLocalCloseReportsNothing)
{
    EchoServer server(EchoServer::Kind::Tcp);
    ConnectRecorder a, b;
    Connect(0x74000001, server.Port(), a);
    Connect(0x74000001, server.Port(), b);
    ASSERT_EQ(a.result, CM_OK);
    ASSERT_EQ(b.result, CM_OK);
    TransportRecorder sinkA, sinkB;
    a.transport->OpenWithSink(&sinkA);
    b.transport->OpenWithSink(&sinkB);
    // A connect can succeed from the listen queue before the server accepts it. Both connections
    // have to be accepted before CloseClients() can close them.
    ASSERT_TRUE(m_thread.PumpUntil([&] { return server.Accepted() == 2; }));

    // b sends and closes at once: its echo must not reach the sink.
    EXPECT_EQ(Send(b.transport, "bye"), CM_OK);
    b.transport->Disconnect(0);
    server.CloseClients();
    // The sink of a is the signal that the server's close has arrived. The sink of b must stay
    // silent, since its side closed first.
    ASSERT_TRUE(m_thread.PumpUntil([&] { return sinkA.disconnects > 0; }));
    ASSERT_TRUE(m_thread.Settle());  // both sockets are closed: all they report is queued
    EXPECT_EQ(sinkA.disconnects, 1);
    EXPECT_EQ(sinkA.reason, CM_ERROR_NETWORK_PEER_CLOSED);
    EXPECT_EQ(sinkB.disconnects, 0);
    EXPECT_TRUE(sinkB.blocks.empty());
}

// Two ways to give up a pending connect: CancelConnect, after which the caller still owns the
// connector and releases it at the end, and dropping the only reference.
TEST_F(TransportTest, NothingFollowsCancelOrReleaseOfAConnector)
{
    EchoServer server(EchoServer::Kind::Tcp);
    ConnectRecorder cancelled, released;
    ICmConnector* c1 = nullptr;
    ICmConnector* c2 = nullptr;
    ASSERT_EQ(CCmConnectionManager::Instance()->CreateConnectionClient(0x20001, c1), CM_OK);
    ASSERT_EQ(CCmConnectionManager::Instance()->CreateConnectionClient(0x20001, c2), CM_OK);
    ASSERT_EQ(c1->AsycConnect(&cancelled, CCmInetAddr("127.0.0.1", server.Port())), CM_OK);
    ASSERT_EQ(c2->AsycConnect(&released, CCmInetAddr("127.0.0.1", server.Port())), CM_OK);
    c1->CancelConnect(0);
    c2->ReleaseReference();
    // A third connect to the same server, started after them, is the sentinel: once its
    // verdict is in, theirs would have come too.
    ConnectRecorder sentinel;
    Connect(0x20001, server.Port(), sentinel);
    EXPECT_EQ(sentinel.result, CM_OK);
    ASSERT_TRUE(m_thread.Settle());
    EXPECT_EQ(cancelled.calls, 0);
    EXPECT_EQ(released.calls, 0);
    c1->ReleaseReference();
}

TEST_F(TransportTest, ASinkMayReleaseTheTransportInsideOnReceive)
{
    EchoServer server(EchoServer::Kind::Tcp);
    ConnectRecorder connected;
    Connect(0x74000001, server.Port(), connected);
    ASSERT_EQ(connected.result, CM_OK);
    ICmTransport* t = connected.transport;
    // Cleared so that the recorder does not release the transport a second time after the sink has
    // done so.
    connected.transport = nullptr;  // the sink holds the only reference now
    TransportRecorder sink;
    int received = 0;
    sink.onReceive = [&](ICmTransport* aTransport) {
        // Only the first call releases. If another PDU were delivered, it would be counted and
        // fail the test below without a second release of the same reference.
        if (++received == 1) {
            aTransport->Disconnect(0);
            aTransport->ReleaseReference();
        }
    };
    ASSERT_EQ(t->OpenWithSink(&sink), CM_OK);
    // Three PDUs in a burst (mostly one segment): none after the release is delivered.
    EXPECT_EQ(Send(t, "a"), CM_OK);
    EXPECT_EQ(Send(t, "b"), CM_OK);
    EXPECT_EQ(Send(t, "c"), CM_OK);
    ASSERT_TRUE(m_thread.PumpUntil([&] { return received > 0; }));
    ASSERT_TRUE(m_thread.Settle());  // the socket closed inside the sink: nothing more is read
    EXPECT_EQ(received, 1);
    EXPECT_EQ(sink.disconnects, 0);
}

TEST_F(TransportTest, OpenWithSinkAgainHandsTheTransportToTheNewSink)
{
    EchoServer server(EchoServer::Kind::Udp);
    ConnectRecorder connected;
    Connect(0x20002, server.Port(), connected);
    ASSERT_EQ(connected.result, CM_OK);
    TransportRecorder first, second;
    ASSERT_EQ(connected.transport->OpenWithSink(&first), CM_OK);
    EXPECT_EQ(Send(connected.transport, "one"), CM_OK);
    // The echo of "one" has to arrive before the handover; otherwise it could land in the second
    // sink.
    ASSERT_TRUE(m_thread.PumpUntil([&] { return first.Bytes() == 3; }));
    ASSERT_EQ(connected.transport->OpenWithSink(&second), CM_OK);
    EXPECT_EQ(connected.transport->GetSink(), &second);
    EXPECT_EQ(Send(connected.transport, "two"), CM_OK);
    ASSERT_TRUE(m_thread.PumpUntil([&] { return second.Bytes() == 3; }));
    EXPECT_EQ(first.blocks, (std::vector<std::string>{"one"}));
    EXPECT_EQ(second.blocks, (std::vector<std::string>{"two"}));
    // A null sink is refused as an argument error.
    EXPECT_EQ(connected.transport->OpenWithSink(nullptr), CM_ERROR_NULL_POINTER);
}

TEST_F(TransportTest, FourThreadsSendWhileTheOwnerReceives)
{
    EchoServer server(EchoServer::Kind::Tcp);
    ConnectRecorder connected;
    Connect(0x74000001, server.Port(), connected);
    ASSERT_EQ(connected.result, CM_OK);
    ICmTransport* t = connected.transport;
    TransportRecorder sink;
    ASSERT_EQ(t->OpenWithSink(&sink), CM_OK);

    constexpr int kThreads = 4;
    constexpr int kPerThread = 400;
    std::atomic<int> refused{0};
    std::vector<std::thread> senders;
    for (int i = 0; i < kThreads; ++i) {
        senders.emplace_back([&, i] {
            for (int n = 0; n < kPerThread; ++n) {
                // Sender 2's PDU number 17 is "2:17:" followed by 200 letters c. The prefix gives
                // sender and order, the fixed tail shows whether the PDU arrived whole.
                std::string pdu = std::to_string(i) + ":" + std::to_string(n) + ":" + std::string(200, char('a' + i));
                CmResult rv;
                // A refused PDU is offered again until it is taken, so a full queue may delay it
                // but must not lose it or let a later one of the same sender pass.
                while ((rv = Send(t, pdu)) == CM_ERROR_NETWORK_WOULD_BLOCK) {
                    ++refused;
                    std::this_thread::yield();
                }
                ASSERT_EQ(rv, CM_OK);
            }
        });
    }
    // The owner has to go on receiving while the senders run, because a refused sender loops until
    // there is room. Joining them first could therefore wait for ever. The target is 4 times 400,
    // 1600 PDUs.
    bool all = m_thread.PumpUntil(
        [&] {
            std::lock_guard<std::mutex> lock(sink.mutex);
            return sink.blocks.size() >= size_t(kThreads * kPerThread);
        },
        20000);
    // Joined before the assertion: ASSERT_TRUE returns from the test, and destroying a thread that
    // is still joinable terminates the process.
    for (auto& s : senders) s.join();
    ASSERT_TRUE(all);
    // Every PDU arrives whole, and each sender's PDUs in its order.
    std::map<int, int> next;
    for (const std::string& pdu : sink.blocks) {
        // stoi stops at the colon, so "2:17:ccc" gives 2 and then 17. A sender not seen before
        // starts at 0 in the map, so its first PDU must be number 0.
        int who = std::stoi(pdu.substr(0, pdu.find(':')));
        int seq = std::stoi(pdu.substr(pdu.find(':') + 1));
        EXPECT_EQ(seq, next[who]++) << "sender " << who;
        // For "2:17:" the second colon is at index 4, so the expected size is 4 + 1 + 200 = 205.
        EXPECT_EQ(pdu.size(), pdu.find(':', pdu.find(':') + 1) + 1 + 200);
    }
}

TEST_F(TransportTest, AFullBufferRefusesWithWouldBlockAndOnSendFollows)
{
    EchoServer server(EchoServer::Kind::Tcp);
    ConnectRecorder connected;
    Connect(0x20001, server.Port(), connected);
    ASSERT_EQ(connected.result, CM_OK);
    ICmTransport* t = connected.transport;
    TransportRecorder sink;
    ASSERT_EQ(t->OpenWithSink(&sink), CM_OK);
    // The server must hold the connection before its reading is switched off.
    ASSERT_TRUE(m_thread.PumpUntil([&] { return server.Accepted() == 1; }));
    server.SetReading(false);

    // Each chunk its own letter: what the peer gets shows order and completeness.
    auto chunk = [](int i) { return std::string(64 * 1024, char('a' + i % 26)); };
    std::string expected;
    CmResult rv = CM_OK;
    int sent = 0;
    // The limit of 5000 chunks, about 312 MiB, only stops a transport that never refuses. On a
    // refusal sent stays at the index of the refused chunk, which is therefore not in expected.
    for (; sent < 5000; ++sent) {
        rv = Send(t, chunk(sent));
        if (rv != CM_OK) break;
        expected += chunk(sent);
    }
    ASSERT_EQ(rv, CM_ERROR_NETWORK_WOULD_BLOCK);
    EXPECT_EQ(sink.sends, 0) << "OnSend never inside SendData";
    // Echo goes off before reading resumes, so that the queued megabytes are collected by the
    // server and not sent back to the client.
    server.SetEcho(false);
    server.SetReading(true);
    ASSERT_TRUE(m_thread.PumpUntil([&] { return sink.sends > 0; }, 20000));
    EXPECT_EQ(sink.sends, 1);
    // The chunk refused above is sent again under the same index, so the letters continue without
    // a gap and expected matches the whole stream.
    EXPECT_EQ(Send(t, chunk(sent)), CM_OK);
    expected += chunk(sent);
    ASSERT_TRUE(m_thread.PumpUntil([&] { return server.Received().size() >= expected.size(); }, 20000));
    EXPECT_TRUE(server.Received() == expected) << "bytes lost, doubled or reordered in the queue";
}

TEST_F(TransportTest, ConnectFailuresArriveLaterWithTheirCodes)
{
    EchoServer server(EchoServer::Kind::Tcp);
    uint16_t closedPort = 0;
    {
        // The kernel picks a port for this server, and leaving the scope gives it up, so that a
        // dial to it is refused.
        EchoServer gone(EchoServer::Kind::Tcp);
        closedPort = gone.Port();
    }
    struct Case {
        const char* name;
        uint32_t type;
        uint16_t port;
        CmResult expected;
    };
    const std::vector<Case> cases = {
        {"tcp to port 0", 0x20001, 0, CM_ERROR_NETWORK_BAD_TYPE},
        {"tls through a proxy that is not configured", 0x74000004, server.Port(), CM_ERROR_NETWORK_PROXY_UNAVAILABLE},
        {"nobody listening", 0x20001, closedPort, CM_ERROR_NETWORK_CONNECT_ERROR},
    };
    // Connect() asserts that AsycConnect itself returned CM_OK and that no verdict came inside it.
    // Even a port of 0, which could be rejected on the spot, must thus be reported through the
    // callback.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ConnectRecorder r;
        Connect(c.type, c.port, r);
        EXPECT_EQ(r.calls, 1);
        EXPECT_EQ(r.result, c.expected);
        EXPECT_EQ(r.transport, nullptr);
        ASSERT_NE(r.requestor, nullptr);
    }
    ICmConnector* none = nullptr;
    // A type that cannot be served at all is refused when the connector is created, and the output
    // pointer stays null.
    EXPECT_EQ(CCmConnectionManager::Instance()->CreateConnectionClient(0x70010000, none), CM_ERROR_NETWORK_BAD_TYPE);
    EXPECT_EQ(none, nullptr);
}

TEST_F(TransportTest, WorkOnAThreadWithoutThreadObjectFailsNotInitialized)
{
    ICmConnector* connector = nullptr;
    ASSERT_EQ(CCmConnectionManager::Instance()->CreateConnectionClient(0x20001, connector), CM_OK);
    ConnectRecorder r;
    CmResult rv = 0;
    // A bare std::thread has no thread object of the library behind it. The refusal is the return
    // value here, not a later verdict, and the join makes rv readable.
    std::thread([&] { rv = connector->AsycConnect(&r, CCmInetAddr("127.0.0.1", 9)); }).join();
    EXPECT_EQ(rv, CM_ERROR_NOT_INITIALIZED);
    connector->ReleaseReference();
}

TEST_F(TransportTest, UserDataGoesFirstWhenTheTypeAsksForIt)
{
    EchoServer server(EchoServer::Kind::Tcp);
    server.SetEcho(false);
    CCmInetAddr addr("127.0.0.1", server.Port());
    addr.SetUserData("GET /\r\nHTTP/1.1\r\n\r\n");
    addr.Lock();
    ConnectRecorder r;
    // 0x70000101 is the packaged TCP type 0x70000001 with the bit 0x100 added, which asks for the
    // user data to be sent first.
    Connect(0x70000101, addr, r);
    ASSERT_EQ(r.result, CM_OK);
    EXPECT_EQ(Send(r.transport, "pdu"), CM_OK);
    // The preamble is 19 bytes (5, 2, 8 and 4) and the framed "pdu" 7, which makes 26. The
    // preamble goes out bare; only the PDU is framed.
    ASSERT_TRUE(m_thread.PumpUntil([&] { return server.Received().size() >= 26; }));
    EXPECT_EQ(server.Received(), "GET /\r\nHTTP/1.1\r\n\r\n" + Frame("pdu"));

    // Without 0x100 the user data stays unsent.
    EchoServer plain(EchoServer::Kind::Tcp);
    plain.SetEcho(false);
    CCmInetAddr addr2("127.0.0.1", plain.Port());
    addr2.SetUserData("PREAMBLE");
    ConnectRecorder r2;
    Connect(0x70000001, addr2, r2);
    ASSERT_EQ(r2.result, CM_OK);
    EXPECT_EQ(Send(r2.transport, "pdu"), CM_OK);
    // 7 bytes are the framed PDU alone. Had the user data been sent, they would start with
    // "PREAMBL" and the comparison would fail.
    ASSERT_TRUE(m_thread.PumpUntil([&] { return plain.Received().size() >= 7; }));
    EXPECT_EQ(plain.Received(), Frame("pdu"));
}

// A connection that sent a preamble and ends before anything came back was refused by the
// gateway; once an answer came, its end is an ordinary peer close.
TEST_F(TransportTest, AnEndBeforeAnyAnswerToThePreambleIsARefusal)
{
    struct Case {
        bool answered;
        CmResult reason;
    };
    for (const Case& c : {Case{false, CM_ERROR_NETWORK_GATEWAY_REJECTED}, Case{true, CM_ERROR_NETWORK_PEER_CLOSED}}) {
        EchoServer server(EchoServer::Kind::Tcp);
        // With echo on, the server returns the preamble itself, and that counts as the answer.
        server.SetEcho(c.answered);
        CCmInetAddr addr("127.0.0.1", server.Port());
        addr.SetUserData("GET /\r\n\r\n");
        addr.Lock();
        ConnectRecorder r;
        Connect(0x101, addr, r);
        ASSERT_EQ(r.result, CM_OK);
        TransportRecorder sink;
        r.transport->OpenWithSink(&sink);
        // The answer must have reached the sink before the server closes, or the two cases could
        // not be told apart.
        if (c.answered) {
            ASSERT_TRUE(m_thread.PumpUntil([&] { return !sink.blocks.empty(); }));
        }
        // "GET /" and two line ends are 9 bytes. Waiting for them makes sure the connection ends
        // after the preamble has arrived, not before.
        ASSERT_TRUE(m_thread.PumpUntil([&] { return server.Received().size() >= 9; }));
        server.CloseClients();
        ASSERT_TRUE(m_thread.PumpUntil([&] { return sink.disconnects > 0; }));
        EXPECT_EQ(sink.reason, c.reason) << c.answered;
    }
}

TEST_F(TransportTest, TheLocalPortRangeIsBoundOrTheConnectFails)
{
    EchoServer server(EchoServer::Kind::Udp);
    // A port that is free now, and the same port held by another socket.
    asio::io_context io;
    // Stays open until the end of the test, so its port remains taken. The probe below closes with
    // its scope and leaves behind a port number that has just become free.
    asio::ip::udp::socket holder(io, asio::ip::udp::endpoint(asio::ip::udp::v4(), 0));
    const uint32_t busy = holder.local_endpoint().port();
    uint32_t free = 0;
    {
        asio::ip::udp::socket probe(io, asio::ip::udp::endpoint(asio::ip::udp::v4(), 0));
        free = probe.local_endpoint().port();
    }
    struct Case {
        const char* name;
        // First and last are the same port in both cases. A range of one leaves no other port to
        // fall back on, so a port in use has to fail the connect.
        uint32_t first, last;
        CmResult expected;
    };
    const std::vector<Case> cases = {
        {"a free port", free, free, CM_OK},
        {"the only port is taken", busy, busy, CM_ERROR_NETWORK_NO_LOCAL_PORT},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ICmConnector* connector = nullptr;
        ASSERT_EQ(CCmConnectionManager::Instance()->CreateConnectionClient(0x20002, connector), CM_OK);
        uint32_t first = c.first, last = c.last;
        // The range belongs to the connector and is set before the dial, so this test cannot use
        // the Connect() helper.
        EXPECT_EQ(connector->SetOption(CM_OPT_CONNECTOR_PORT_FIRST, &first), CM_OK);
        EXPECT_EQ(connector->SetOption(CM_OPT_CONNECTOR_PORT_LAST, &last), CM_OK);
        ConnectRecorder r;
        ASSERT_EQ(connector->AsycConnect(&r, CCmInetAddr("127.0.0.1", server.Port())), CM_OK);
        // Even a lack of local ports arrives as a verdict: AsycConnect has already returned CM_OK.
        ASSERT_TRUE(m_thread.PumpUntil([&] { return r.calls > 0; }));
        EXPECT_EQ(r.result, c.expected);
        if (r.result == CM_OK) {
            TransportRecorder sink;
            r.transport->OpenWithSink(&sink);
            EXPECT_EQ(Send(r.transport, "x"), CM_OK);
            ASSERT_TRUE(m_thread.PumpUntil([&] { return sink.Bytes() > 0; }));
            // The source port the server saw on the echoed datagram proves that the port was
            // really bound, not just stored as an option.
            EXPECT_EQ(server.LastPeerPort(), c.first);
            r.transport->Disconnect(0);
        }
        connector->ReleaseReference();
    }
}

TEST_F(TransportTest, OptionsAreAppliedOrKeptForTheirCallers)
{
    EchoServer server(EchoServer::Kind::Udp);
    ConnectRecorder r;
    Connect(0x20002, server.Port(), r);
    ASSERT_EQ(r.result, CM_OK);
    ICmTransport* t = r.transport;
    // One variable for each value, because SetOption and GetOption take a pointer to it. The
    // numeric options use uint32_t; the key, the IV and the label use CCmString.
    uint32_t tos = 0xB8, rcv = 0x20000, zero = 0, one = 1;
    EXPECT_EQ(t->SetOption(CM_OPT_TRANSPORT_TOS, &tos), CM_OK);
    EXPECT_EQ(t->SetOption(CM_OPT_TRANSPORT_RCV_BUF_LEN, &rcv), CM_OK);
    EXPECT_EQ(t->SetOption(CM_OPT_TRANSPORT_132, &zero), CM_OK);
    EXPECT_EQ(t->SetOption(CM_OPT_TRANSPORT_CRC_ENABLE, &one), CM_OK);
    CCmString key(24, 'k'), iv(16, 'i');
    EXPECT_EQ(t->SetOption(CM_OPT_TRANSPORT_CRC_KEY, &key), CM_OK);
    EXPECT_EQ(t->SetOption(CM_OPT_TRANSPORT_CRC_IV, &iv), CM_OK);
    CCmString label("[Audio]");
    EXPECT_EQ(t->SetOption(CM_OPT_TRANSPORT_LABEL, &label), CM_OK);
    // The value is read back into a fresh variable, so the comparison shows what the transport
    // kept and not what the test passed in.
    uint32_t value = 0;
    EXPECT_EQ(t->GetOption(CM_OPT_TRANSPORT_TOS, &value), CM_OK);
    EXPECT_EQ(value, 0xB8u);
    CCmString text;
    EXPECT_EQ(t->GetOption(CM_OPT_TRANSPORT_CRC_KEY, &text), CM_OK);
    EXPECT_EQ(text, key);
    EXPECT_EQ(t->GetOption(CM_OPT_TRANSPORT_LABEL, &text), CM_OK);
    EXPECT_EQ(text, "[Audio]");
    // An option number the transport does not know is an error and not silently accepted.
    EXPECT_EQ(t->SetOption(9999, &value), CM_ERROR_INVALID_ARG);
}

TEST_F(TransportTest, PortMapRedirectsTheDialledPort)
{
    struct Case {
        // Where ok is false, from and to are the same: a rejected text must leave no entry, and a
        // port without an entry maps to itself. 70000 is rejected as it exceeds 65535, the largest
        // port.
        const char* text;
        bool ok;
        uint16_t from, to;
    };
    const std::vector<Case> cases = {
        {"443=14443", true, 443, 14443},
        {"443=14443,80=8080", true, 80, 8080},
        {"443=0", false, 443, 443},
        {"443", false, 443, 443},
        {"x=1", false, 443, 443},
        {"70000=1", false, 443, 443},
    };
    // The map is a single instance that connects in this process consult. It is cleared before
    // each case and at the end; an entry left behind would redirect later dials to port 443.
    vq::CCmPortMap& map = vq::CCmPortMap::Instance();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        map.Clear();
        EXPECT_EQ(map.Load(c.text), c.ok);
        EXPECT_EQ(map.Map(c.from), c.to);
    }
    EchoServer server(EchoServer::Kind::Tcp);
    map.Clear();
    // The server listens on a port the kernel chose, and the test dials 443. A connect that
    // succeeds must therefore have gone through the map.
    map.Set(443, server.Port());
    ConnectRecorder r;
    Connect(0x20001, 443, r);
    EXPECT_EQ(r.result, CM_OK);
    map.Clear();
}

}  // namespace
