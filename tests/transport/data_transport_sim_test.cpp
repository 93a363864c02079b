// The data transport against the simulated MCS data side on loopback sockets: the
// connect and its options, the media STUN bind with integrity, trailers both ways and
// the echo; type 16 binds with its PDU and gets the answer. Timers run on the manual
// clock; socket events are waited for under a watchdog.

#include "transport/data_sim_fixture.h"

namespace {

using transporttest::DataSim;
using transporttest::kMcs;
using transporttest::CMmDataTransport;

// Each stage waits for a recorded callback before the next one starts: OnConnect at the owner,
// OnStunBindFinish at the manager, then an RTP entry for the echo. The echoed packet is compared
// by size, so trailer bytes left on it would fail the test.
TEST_F(DataSim, MediaOverUdpBindsAndEchoesWithTrailers)
{
    MakeMedia();
    m_dt->SetConnMode(CMmDataTransport::CONN_MODE_UDP);
    const CCmInetAddr udp(kMcs, m_host.MediaUdpPort());
    ASSERT_EQ(m_dt->Connect(udp, udp, udp, 0, 0, 0, "", 0, nullptr), CM_OK);
    ASSERT_TRUE(WaitTicking([&] { return Count(m_owner.Ops(), "OnConnect") > 0; }));
    // A failed ASSERT leaves the test, so calls holds at least one entry here. Index 0 is the
    // first callback the owner got, and for OnConnect its value is the connect result.
    ASSERT_EQ(m_owner.calls[0].value, CM_OK);
    EXPECT_EQ(m_dt->GetConnType(), 1u);
    ICmTransport* t = nullptr;
    ASSERT_EQ(m_dt->GetTransport(t), CM_OK);
    uint32_t tos = 0;
    EXPECT_EQ(t->GetOption(CM_OPT_TRANSPORT_TOS, &tos), CM_OK);
    // The test sets no TOS itself, so the value has to come from the connect. 0xB8 >> 2 is 46, the
    // DSCP of expedited forwarding.
    EXPECT_EQ(tos, 0xB8u);

    CCmMessageBlock bind(1, "\x10", 0, 1);
    m_dt->SendBindRequest(bind);
    ASSERT_TRUE(WaitTicking([&] { return Count(m_manager.Ops(), "OnStunBindFinish") > 0; }));
    // There is no second wait: by the time the manager has seen the bind finish, the owner must
    // already have had its answer, exactly once.
    EXPECT_EQ(Count(m_owner.Ops(), "OnMcsStunBindRespNew"), 1u);

    const std::string packet = Rtp(200);
    CCmMessageBlock media(static_cast<uint32_t>(packet.size()), packet.data(), 0,
                          static_cast<uint32_t>(packet.size()));
    ASSERT_EQ(m_dt->Send(media), CM_OK);
    ASSERT_TRUE(WaitTicking([&] { return Count(m_manager.Ops(), "RTP") > 0; }));
    for (const auto& c : m_manager.data) {
        if (c.op == "RTP") {
            EXPECT_EQ(c.bytes.size(), packet.size());
        }
    }
    // Comparing with a one-element vector also checks the count: one packet sent, one verdict.
    EXPECT_EQ(Verdicts(), std::vector<std::string>{"good"});
    EXPECT_EQ(m_log.Count("verify CRC cipher failed!"), 0u);
}

TEST_F(DataSim, BadTrailerOfTheServerDropsOnePacket)
{
    sim::DataSettings d;
    // The fault falls on the second packet, so the test can show that the one before it and the
    // one after it still get through.
    d.badTrailerOn = 2;
    m_conference.script.SetData(d);
    MakeMedia();
    m_dt->SetConnMode(CMmDataTransport::CONN_MODE_UDP);
    const CCmInetAddr udp(kMcs, m_host.MediaUdpPort());
    ASSERT_EQ(m_dt->Connect(udp, udp, udp, 0, 0, 0, "", 0, nullptr), CM_OK);
    ASSERT_TRUE(WaitTicking([&] { return Count(m_owner.Ops(), "OnConnect") > 0; }));
    CCmMessageBlock bind(1, "\x10", 0, 1);
    m_dt->SendBindRequest(bind);
    ASSERT_TRUE(WaitTicking([&] { return Count(m_manager.Ops(), "OnStunBindFinish") > 0; }));
    // The sizes double as packet identities. Each packet is settled before the next is sent, so
    // the bad trailer falls on the one of 41 bytes.
    for (size_t n : {size_t(40), size_t(41), size_t(42)}) {
        const std::string packet = Rtp(n);
        CCmMessageBlock media(static_cast<uint32_t>(n), packet.data(), 0, static_cast<uint32_t>(n));
        ASSERT_EQ(m_dt->Send(media), CM_OK);
        // n - 39 turns the sizes 40, 41 and 42 into the counts 1, 2 and 3. A packet ends either as
        // a log line or as an RTP entry, so their sum is what has to grow: after 41 it is one
        // delivery plus one failure, 2. Waiting for RTP entries alone would hang on the dropped
        // packet.
        ASSERT_TRUE(WaitTicking([&] { return Verdicts().size() >= n - 39 && m_log.Count("verify CRC") +
                                                                               Count(m_manager.Ops(), "RTP") >=
                                                                           n - 39; }));
    }
    EXPECT_EQ(m_log.Count("verify CRC cipher failed!", 3), 1u);
    std::vector<size_t> delivered;
    for (const auto& c : m_manager.data)
        if (c.op == "RTP") delivered.push_back(c.bytes.size());
    EXPECT_EQ(delivered, (std::vector<size_t>{40, 42}));
}

TEST_F(DataSim, MediaOverTcpWithPrefixesBindsAndEchoes)
{
    MakeMedia();
    m_dt->SetConnMode(CMmDataTransport::CONN_MODE_TCP);
    const CCmInetAddr tcp(kMcs, m_host.Port());
    ASSERT_EQ(m_dt->Connect(tcp, tcp, tcp, 0, 0, 0, "", 0, nullptr), CM_OK);
    ASSERT_TRUE(WaitTicking([&] { return Count(m_owner.Ops(), "OnConnect") > 0; }));
    ASSERT_EQ(m_owner.calls[0].value, CM_OK);
    // Checks only that the type differs from the 1 that the UDP tests expect; the TLS test expects
    // 4.
    EXPECT_NE(m_dt->GetConnType(), 1u);
    CCmMessageBlock bind(1, "\x10", 0, 1);
    m_dt->SendBindRequest(bind);
    ASSERT_TRUE(WaitTicking([&] { return Count(m_manager.Ops(), "OnStunBindFinish") > 0; }));
    // Both packets are sent without waiting for the first echo, so a small and a large one may
    // share the stream and must still come out as two packets.
    for (size_t n : {size_t(60), size_t(1200)}) {
        const std::string packet = Rtp(n);
        CCmMessageBlock media(static_cast<uint32_t>(n), packet.data(), 0, static_cast<uint32_t>(n));
        ASSERT_EQ(m_dt->Send(media), CM_OK);
    }
    ASSERT_TRUE(WaitTicking([&] { return Count(m_manager.Ops(), "RTP") >= 2; }));
    EXPECT_EQ(Verdicts(), (std::vector<std::string>{"good", "good"}));
    EXPECT_EQ(m_log.Count("verify CRC cipher failed!"), 0u);
}

TEST_F(DataSim, MediaOverTlsOnTheMapped443)
{
    // Called before MakeMedia and Connect, so that the TLS setup is in place when the transport is
    // built and dials port 443 instead of m_host.Port().
    UseTls();
    MakeMedia();
    m_dt->SetConnMode(CMmDataTransport::CONN_MODE_SSL);
    const CCmInetAddr ssl(kMcs, 443);
    ASSERT_EQ(m_dt->Connect(ssl, ssl, ssl, 0, 0, 0, "", 0, nullptr), CM_OK);
    ASSERT_TRUE(WaitTicking([&] { return Count(m_owner.Ops(), "OnConnect") > 0; }));
    ASSERT_EQ(m_owner.calls[0].value, CM_OK);
    EXPECT_EQ(m_dt->GetConnType(), 4u);
    CCmMessageBlock bind(1, "\x10", 0, 1);
    m_dt->SendBindRequest(bind);
    ASSERT_TRUE(WaitTicking([&] { return Count(m_manager.Ops(), "OnStunBindFinish") > 0; }));
    const std::string packet = Rtp(300);
    CCmMessageBlock media(300, packet.data(), 0, 300);
    ASSERT_EQ(m_dt->Send(media), CM_OK);
    ASSERT_TRUE(WaitTicking([&] { return Count(m_manager.Ops(), "RTP") > 0; }));
    EXPECT_EQ(Verdicts(), std::vector<std::string>{"good"});
}

// The transport is built here directly, with session type 16, and not by MakeMedia. Its bind is a
// whole PDU, and the answer comes to the owner as OnMCSBindDataChannel, not as a STUN bind report
// to the manager.
TEST_F(DataSim, TypeSixteenBindsWithItsPdu)
{
    m_dt = std::make_unique<CMmDataTransport>(CCmConnectionManager::Instance(), &m_manager, 16, 1, 1);
    m_dt->SetOwner(&m_owner, nullptr);
    m_dt->SetConnMode(CMmDataTransport::CONN_MODE_UDP);
    const CCmInetAddr udp(kMcs, m_host.UdpPort());
    ASSERT_EQ(m_dt->Connect(udp, udp, udp, 0, 0, 0, "", 0, nullptr), CM_OK);
    ASSERT_TRUE(WaitTicking([&] { return Count(m_owner.Ops(), "OnConnect") > 0; }));
    ASSERT_EQ(m_owner.calls[0].value, CM_OK);
    const std::string pdu = sim::Writer().U8(21).U32(0x40500002).U32(0x20500007).U32(1234).Take();
    CCmMessageBlock bind(static_cast<uint32_t>(pdu.size()), pdu.data(), 0, static_cast<uint32_t>(pdu.size()));
    m_dt->SendBindRequest(bind);
    ASSERT_TRUE(WaitTicking([&] { return Count(m_owner.Ops(), "OnMCSBindDataChannel") > 0; }));
    // The recording owner only stores the answer, so the test itself reports the success to the
    // transport, with the same 1234 that ends the PDU. The bound status is checked only after this
    // step.
    m_dt->OnDataTptBindSucceed(1234);
    EXPECT_EQ(m_dt->GetStatus(), CMmDataTransport::STATUS_BOUND);
}

}  // namespace
