// The client STUN keep-alive of a media data path on the scripted network and the
// manual clock: silence rules, reconnects, give-up, replacement of the transport, and
// the owner deleting the data transport from inside a report.

#include <gtest/gtest.h>

#include <memory>
#include <optional>

#include "stunconn/stunconn_support.h"
#include "support/log_capture.h"
#include "test_data_transport.h"

using namespace clientstun;
using _NEWCS_::CMmClientStun;

namespace {

constexpr uint32_t kGiveUp = 0x46004138;
constexpr uint32_t kUdpSilence = 65101;
constexpr int64_t kForever = 1'000'000'000;  // a connect that never finishes in a test

const CCmInetAddr kUdpAddr("192.0.2.10", 5004);
const CCmInetAddr kSslAddr("192.0.2.11", 443);
const CCmInetAddr kTcpAddr("192.0.2.12", 8443);

class ClientStun : public stunconn::ScriptedFixture {
protected:
    ~ClientStun() override
    {
        for (auto* t : m_made) t->ReleaseReference();
    }

    vq::CCmScriptedTransport* MakeTransport(bool aUdp)
    {
        auto* t = new vq::CCmScriptedTransport(m_thread.get(), aUdp ? 0x2 : 0x1, kUdpAddr);
        t->AddReference();
        m_made.push_back(t);
        return t;
    }
    // An owner whose own connection is made (not yet bound); the forced type names the
    // kind that connected: 1 UDP, 2 TCP, 3 SSL.
    std::unique_ptr<TestDataTransport> Owner(bool aUdp, uint32_t aAppType = 8, uint32_t aForce = 0)
    {
        auto owner = std::make_unique<TestDataTransport>(8, aAppType);
        owner->InitConnParam(kUdpAddr, kSslAddr, kTcpAddr);
        owner->Attach(MakeTransport(aUdp), aUdp, aForce ? aForce : (aUdp ? 1 : 2));
        return owner;
    }
    // Answers every binding request sent on a transport since the last look.
    static size_t AnswerRequests(vq::CCmScriptedTransport* aTrpt)
    {
        const bool udp = (aTrpt->GetType() & 0x2) != 0;
        size_t answered = 0;
        for (const std::string& bytes : aTrpt->TakeSent()) {
            auto seen = stunconn::Parse(bytes, udp);
            if (!seen || seen->msg.msgHdr.type != STUN_MSG_BindRequestMsg || aTrpt->IsDisconnected()) continue;
            aTrpt->InjectReceive(stunconn::Answer(seen->msg, udp));
            ++answered;
        }
        return answered;
    }
    // The owner's own bind request, answered: the path is bound.
    void BindOwn(TestDataTransport& aOwner)
    {
        auto* t = static_cast<vq::CCmScriptedTransport*>(aOwner.transport);
        ASSERT_EQ(aOwner.stun.SendStunBindRequest(t), CM_OK);
        ASSERT_EQ(AnswerRequests(t), 1u);
        ASSERT_EQ(aOwner.stun.GetStatus(), CMmClientStun::STATUS_BOUND);
    }
    // Answers the reconnect connector's checks until the owner has a replacement.
    void AnswerReconnect(TestDataTransport& aOwner, size_t aFinishes)
    {
        for (int round = 0; round < 20 && aOwner.finishes.size() < aFinishes; ++round) {
            for (auto* t : backend.Transports())
                if (!t->IsDisconnected()) AnswerRequests(t);
            Advance(100);
        }
    }
    // A bound stream path that went quiet for 30 s, with a reconnect transport handed over
    // as a connector would: binding, its one bind request sent.
    vq::CCmScriptedTransport* ReconnectStream(TestDataTransport& aOwner)
    {
        BindOwn(aOwner);
        Seconds(30);
        auto* t = MakeTransport(false);
        aOwner.stun.OnConnectIndication(CM_OK, t, aOwner.stun.GetConnector());
        return t;
    }
    void Seconds(int64_t aSeconds)
    {
        for (int64_t i = 0; i < aSeconds; ++i) Advance(1000);
    }

    std::vector<vq::CCmScriptedTransport*> m_made;
};

}  // namespace

TEST_F(ClientStun, SilenceRulesOfABoundPath)
{
    // From the binding on nothing is received; connects of a reconnect fail at once or
    // never finish.
    struct Case {
        const char* name;
        bool udp;
        CmResult connect;
        int64_t connectDelayMs;
        int64_t quietSec;
        int reconnects;
        std::vector<uint32_t> reasons;
        uint16_t status;
    } cases[] = {
        {"udp 14 s stays bound", true, CM_OK, kForever, 14, 0, {}, CMmClientStun::STATUS_BOUND},
        {"udp 15 s fails over", true, CM_OK, kForever, 15, 0, {kUdpSilence}, CMmClientStun::STATUS_IDLE},
        {"tcp 29 s stays bound", false, CM_OK, kForever, 29, 0, {}, CMmClientStun::STATUS_BOUND},
        {"tcp 30 s reconnects", false, CM_OK, kForever, 30, 1, {}, CMmClientStun::STATUS_RECONNECTING},
        // Failed reconnects are retried every 5 s until the 130 s rule ends the path.
        {"tcp 130 s, reconnects failing", false, 0x46064002, 0, 130, 20, {kGiveUp}, CMmClientStun::STATUS_IDLE},
        {"tcp 129 s, reconnects failing", false, 0x46064002, 0, 129, 20, {}, CMmClientStun::STATUS_RECONNECTING},
        // A reconnect that never reports: the silence rules still end the path.
        {"tcp 130 s, reconnect pending", false, CM_OK, kForever, 130, 1, {kGiveUp}, CMmClientStun::STATUS_IDLE},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        backend.SetDefaultConnect(c.connect, c.connectDelayMs);
        auto owner = Owner(c.udp);
        BindOwn(*owner);
        ASSERT_EQ(owner->finishes.size(), 1u);
        EXPECT_EQ(owner->finishes[0].connector, nullptr);
        EXPECT_EQ(owner->finishes[0].transport, nullptr);
        Seconds(c.quietSec);
        // At the give-up a retry may fall due in the same instant as the check.
        EXPECT_GE(owner->reconnects, c.reconnects);
        EXPECT_LE(owner->reconnects, c.reconnects + (c.reasons.empty() ? 0 : 1));
        EXPECT_EQ(owner->reasons, c.reasons);
        EXPECT_EQ(owner->stun.GetStatus(), c.status);
        // Given up means everything stopped: nothing more happens.
        if (!c.reasons.empty()) {
            Seconds(200);
            EXPECT_EQ(owner->reasons, c.reasons);
            EXPECT_EQ(owner->stun.GetConnector(), nullptr);
        }
    }
}

TEST_F(ClientStun, PacketsKeepThePathAndABindingRestartsTheWatch)
{
    backend.SetDefaultConnect(CM_OK, kForever);
    auto owner = Owner(true);
    Seconds(20);  // silence before the binding does not count
    BindOwn(*owner);
    auto* t = static_cast<vq::CCmScriptedTransport*>(owner->transport);
    for (int i = 0; i < 5; ++i) {
        Seconds(10);
        t->InjectReceive(std::string("\x80\x60rtp", 5));
    }
    Seconds(14);
    EXPECT_TRUE(owner->reasons.empty());
    EXPECT_EQ(owner->media.size(), 5u);
    Seconds(1);
    EXPECT_EQ(owner->reasons, std::vector<uint32_t>{kUdpSilence});
}

TEST_F(ClientStun, LostTransportReconnects)
{
    struct Case {
        bool udp;
        CmResult reason;
        int64_t afterMs;  // 0: given up at once
    } cases[] = {
        {true, 0x46064008, 5000}, {false, 0x46064008, 1000}, {false, 0x46064001, 1000},
        {true, 0x46064003, 0},    {false, 0x46064004, 0},    {true, 0x46064005, 0},
        {false, 0x46064011, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "udp " << c.udp << ", reason " << std::hex << c.reason);
        backend.SetDefaultConnect(CM_OK, kForever);
        const size_t attempts = backend.Attempts().size();
        auto owner = Owner(c.udp);
        BindOwn(*owner);
        auto* t = static_cast<vq::CCmScriptedTransport*>(owner->transport);
        t->InjectDisconnect(c.reason);
        EXPECT_TRUE(t->IsDisconnected());
        if (c.afterMs == 0) {
            EXPECT_EQ(owner->reasons, std::vector<uint32_t>{kGiveUp});
            EXPECT_EQ(owner->stun.GetStatus(), CMmClientStun::STATUS_IDLE);
            continue;
        }
        EXPECT_EQ(owner->stun.GetStatus(), CMmClientStun::STATUS_RECONNECTING);
        Advance(c.afterMs - 1);
        EXPECT_EQ(owner->reconnects, 0);
        Advance(1);
        EXPECT_EQ(owner->reconnects, 1);
        EXPECT_GT(backend.Attempts().size(), attempts);
        EXPECT_TRUE(owner->reasons.empty());
    }
}

TEST_F(ClientStun, CandidateOfAReconnect)
{
    struct Case {
        bool udp;
        uint32_t force;
        uint8_t flags;
        uint16_t tcpPort;
        std::vector<uint32_t> types;
        std::string host;
        uint16_t port;
    } cases[] = {
        {true, 1, 0, 8443, {0x20002}, "192.0.2.10", 5004},
        {false, 2, 0, 8443, {0x28000, 0x20001}, "192.0.2.12", 8443},
        {false, 3, 0, 8443, {0x20008, 0x20004}, "192.0.2.11", 443},
        {false, 0, 0x2, 8443, {0x20008, 0x20004}, "192.0.2.11", 443},
        {false, 0, 0, 8443, {0x28000, 0x20001}, "192.0.2.12", 8443},
        {false, 1, 0x2, 8443, {0x28000, 0x20001}, "192.0.2.12", 8443},  // a conflict: TCP
        {false, 7, 0, 8443, {0x28000, 0x20001}, "192.0.2.12", 8443},
        {false, 0, 0, 0, {}, "", 0},  // nothing to add
    };
    testsupport::LogCapture log;
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "udp " << c.udp << ", force " << c.force << ", flags " << int(c.flags));
        vq::CCmScriptedBackend net;
        vq::ScopedNetBackend use(net);
        net.SetDefaultConnect(CM_OK, kForever);
        log.Clear();
        TestDataTransport owner;
        owner.InitConnParam(kUdpAddr, CCmInetAddr("192.0.2.11", 8000), CCmInetAddr("192.0.2.12", c.tcpPort), c.flags);
        owner.Attach(MakeTransport(c.udp), c.udp, c.force);
        owner.stun.Reconnect();
        Pump();
        std::vector<uint32_t> types;
        for (const auto& a : net.Attempts()) {
            types.push_back(a.type);
            EXPECT_EQ(std::string(a.address.GetIpDisplayName()), c.host);
            EXPECT_EQ(a.address.GetPort(), c.port);
            EXPECT_EQ(a.attribute, 1u);
        }
        EXPECT_EQ(types, c.types);
        EXPECT_EQ(log.Count("conflict, bUdp=0, dwForceConnType1", 3), (!c.udp && c.force == 1) ? 1u : 0u);
        EXPECT_EQ(owner.stun.GetStatus(), CMmClientStun::STATUS_RECONNECTING);
    }
}

TEST_F(ClientStun, ReconnectReplacesTheTransport)
{
    // The reconnect connector wins; the owner takes its connector and transport over.
    struct Case {
        bool udp;
        uint32_t app;
        const char* label;
    } cases[] = {{true, 4, "[Video]"}, {false, 2, "[Audio]"}, {false, 8, ""}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.udp ? "udp" : "tcp");
        vq::CCmScriptedBackend net;
        vq::ScopedNetBackend use(net);
        auto owner = Owner(c.udp, c.app);
        BindOwn(*owner);
        auto* old = static_cast<vq::CCmScriptedTransport*>(owner->transport);
        old->InjectDisconnect(0x46064008);
        Seconds(5);
        ASSERT_EQ(owner->reconnects, 1);
        for (int round = 0; round < 20 && owner->finishes.size() < 2; ++round) {
            for (auto* t : net.Transports())
                if (!t->IsDisconnected()) AnswerRequests(t);
            Advance(100);
        }
        ASSERT_EQ(owner->finishes.size(), 2u);
        const auto& finish = owner->finishes[1];
        ASSERT_NE(finish.connector, nullptr);
        ASSERT_NE(finish.transport, nullptr);
        auto* replacement = static_cast<vq::CCmScriptedTransport*>(finish.transport);
        EXPECT_EQ(owner->transport, finish.transport);
        EXPECT_EQ(owner->connector, finish.connector);
        EXPECT_EQ(replacement->GetSink(), static_cast<ICmTransportSink*>(owner.get()));
        EXPECT_FALSE(replacement->IsDisconnected());
        EXPECT_EQ(std::string(replacement->GetLabel()), c.label);
        EXPECT_EQ(owner->stun.GetTransport(), nullptr);
        EXPECT_EQ(owner->stun.GetConnector(), nullptr);
        EXPECT_EQ(owner->stun.GetStatus(), CMmClientStun::STATUS_BOUND);
        // After a connector's win the STUN object sends no bind request of its own.
        EXPECT_EQ(owner->stun.SendStunBindRequest(replacement), CM_OK);
        EXPECT_TRUE(owner->stun.IsClientBindFinish());
        replacement->TakeSent();
        // The binding restarted the watch, and the new path is watched like the first.
        const int64_t rule = c.udp ? 15 : 30;
        Seconds(rule - 1);
        EXPECT_TRUE(owner->reasons.empty());
        EXPECT_EQ(owner->reconnects, 1);
        EXPECT_TRUE(replacement->TakeSent().empty());
        Seconds(1);
        EXPECT_EQ(c.udp ? owner->reasons.size() : size_t(owner->reconnects), c.udp ? 1u : 2u);
    }
}

TEST_F(ClientStun, UdpBindRequestsOfAReconnectAndTheirAnswer)
{
    backend.SetDefaultConnect(CM_OK, kForever);
    auto owner = Owner(true);
    BindOwn(*owner);
    owner->stun.Reconnect();
    // The reconnect transport arrives as a connector would hand it over.
    auto* t = MakeTransport(true);
    owner->stun.OnConnectIndication(CM_OK, t, owner->stun.GetConnector());
    EXPECT_EQ(owner->stun.GetStatus(), CMmClientStun::STATUS_BINDING);
    EXPECT_EQ(owner->stun.GetPreStatus(), CMmClientStun::STATUS_RECONNECTING);
    EXPECT_EQ(t->GetSink(), static_cast<ICmTransportSink*>(&owner->stun));
    std::vector<int64_t> sentAt;
    std::string id;
    std::optional<stunconn::Seen> last;
    const int64_t start = Now();
    for (int64_t ms = 0; ms <= 3200; ms += 10) {
        for (const std::string& bytes : t->TakeSent()) {
            last = stunconn::Parse(bytes, true);
            ASSERT_TRUE(last && last->intact && last->useCandidate());
            if (id.empty()) id = last->id();
            EXPECT_EQ(last->id(), id);
            sentAt.push_back(Now() - start);
        }
        Advance(10);
    }
    EXPECT_EQ(sentAt, (std::vector<int64_t>{0, 50, 150, 350, 750, 1550, 3150}));
    t->InjectReceive(stunconn::Answer(last->msg, true));
    ASSERT_EQ(owner->finishes.size(), 2u);
    EXPECT_EQ(owner->finishes[1].transport, t);
    EXPECT_EQ(owner->transport, t);
    Advance(10'000);
    EXPECT_TRUE(t->TakeSent().empty());  // the bind timer stopped with the binding
}

TEST_F(ClientStun, SixtySecondsWithoutABindingReconnectAgain)
{
    backend.SetDefaultConnect(CM_OK, kForever);
    auto owner = Owner(false);
    auto* t = ReconnectStream(*owner);
    ASSERT_EQ(owner->reconnects, 1);
    ASSERT_EQ(owner->stun.GetStatus(), CMmClientStun::STATUS_BINDING);
    EXPECT_EQ(t->TakeSent().size(), 1u);  // one bind request; streams resend nothing
    Seconds(59);
    EXPECT_EQ(owner->reconnects, 1);
    EXPECT_TRUE(t->TakeSent().empty());
    Seconds(1);
    EXPECT_EQ(owner->reconnects, 2);
    EXPECT_TRUE(t->IsDisconnected());
    EXPECT_EQ(t->LocalDisconnectReason(), 0x46064010u);
    EXPECT_EQ(owner->stun.GetStatus(), CMmClientStun::STATUS_RECONNECTING);
    Seconds(40);  // 130 s after the last packet
    EXPECT_EQ(owner->reasons, std::vector<uint32_t>{kGiveUp});
}

TEST_F(ClientStun, ConnectorSuccessCancelsAPendingRetry)
{
    backend.SetDefaultConnect(CM_OK, kForever);
    auto owner = Owner(false);
    BindOwn(*owner);
    static_cast<vq::CCmScriptedTransport*>(owner->transport)->InjectDisconnect(0x46064008);
    ASSERT_EQ(owner->stun.GetStatus(), CMmClientStun::STATUS_RECONNECTING);  // retry in 1 s
    auto* t = MakeTransport(false);
    owner->stun.OnConnectIndication(CM_OK, t, nullptr);
    Seconds(5);
    EXPECT_EQ(owner->reconnects, 0);
    EXPECT_FALSE(t->IsDisconnected());
    EXPECT_EQ(owner->stun.GetTransport(), t);
}

TEST_F(ClientStun, PathWaitingForItsReconnectIsStillGivenUp)
{
    // The reconnect's connects never finish; the silence rules end the path anyway.
    struct Case {
        const char* name;
        bool udp;
        bool bound;
        int64_t lostAtSec;
        int64_t endSec;
        uint32_t reason;
    } cases[] = {
        {"udp, bound", true, true, 3, 15, kUdpSilence},
        {"tcp, lost before its first binding", false, false, 0, 130, kGiveUp},
    };
    backend.SetDefaultConnect(CM_OK, kForever);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto owner = Owner(c.udp);
        if (c.bound) BindOwn(*owner);
        Seconds(c.lostAtSec);
        static_cast<vq::CCmScriptedTransport*>(owner->transport)->InjectDisconnect(0x46064008);
        Seconds(c.endSec - c.lostAtSec - 1);
        EXPECT_EQ(owner->reconnects, 1);
        EXPECT_TRUE(owner->reasons.empty());
        Seconds(1);
        EXPECT_EQ(owner->reasons, std::vector<uint32_t>{c.reason});
    }
}

TEST_F(ClientStun, ReceivedMessages)
{
    backend.SetDefaultConnect(CM_OK, kForever);
    auto owner = Owner(true);
    auto* t = static_cast<vq::CCmScriptedTransport*>(owner->transport);
    // Not STUN: 0, and the flag stays clear.
    CCmMessageBlock rtp(4, "\x80\x60\x00\x01", 0, 4);
    EXPECT_EQ(owner->stun.ProcessMessage(rtp, t), 0);
    EXPECT_FALSE(owner->stun.IsReceiveStunMessage());
    // A message that fails its checks while binding changes nothing.
    ASSERT_EQ(owner->stun.SendStunBindRequest(t), CM_OK);
    auto request = stunconn::Parse(t->TakeSent().at(0), true);
    ASSERT_TRUE(request);
    const std::string errorAnswer = stunconn::Answer(request->msg, true, kPeerPwd, 0x0111);
    t->InjectReceive(errorAnswer);
    EXPECT_TRUE(owner->stun.IsReceiveStunMessage());
    EXPECT_EQ(owner->stun.GetStatus(), CMmClientStun::STATUS_BINDING);
    EXPECT_EQ(owner->reconnects, 0);
    t->InjectReceive(stunconn::Answer(request->msg, true));
    ASSERT_EQ(owner->stun.GetStatus(), CMmClientStun::STATUS_BOUND);
    // Bound: a forged or undecodable message is dropped; an authentic failure reconnects.
    t->InjectReceive(stunconn::Answer(request->msg, true, "guessed-password", 0x0111));
    t->InjectReceive(std::string("\x01\x01\x00\x08short", 9));
    EXPECT_EQ(owner->reconnects, 0);
    EXPECT_EQ(owner->stun.GetStatus(), CMmClientStun::STATUS_BOUND);
    t->InjectReceive(errorAnswer);
    EXPECT_EQ(owner->reconnects, 1);
    EXPECT_EQ(owner->stun.GetStatus(), CMmClientStun::STATUS_RECONNECTING);
}

TEST_F(ClientStun, RequestCount)
{
    auto owner = Owner(true);
    auto* t = static_cast<vq::CCmScriptedTransport*>(owner->transport);
    for (int i = 0; i < 3; ++i) ASSERT_EQ(owner->stun.SendStunBindRequest(t), CM_OK);
    EXPECT_EQ(owner->stun.GetStunRequestCount(), 3u);
    EXPECT_EQ(owner->stun.GetStunRequestCount(), 0u);
    // A reconnect connector's requests count too: a UDP item sends two at once.
    owner->stun.Reconnect();
    Pump();
    ASSERT_EQ(backend.Transports().size(), 1u);
    ASSERT_EQ(owner->stun.SendStunBindRequest(t), CM_OK);
    EXPECT_EQ(owner->stun.GetStunRequestCount(), 3u);
    EXPECT_EQ(owner->stun.GetStunRequestCount(), 0u);
}

TEST_F(ClientStun, FirstConnectionThroughTheOwnersConnector)
{
    TestDataTransport owner(8, 4);
    owner.InitConnParam(kUdpAddr, kSslAddr, kTcpAddr);
    owner.Connect(0x20002, kUdpAddr, 1);
    AnswerReconnect(owner, 1);
    ASSERT_EQ(owner.finishes.size(), 1u);
    EXPECT_EQ(owner.finishes[0].connector, nullptr);  // on the owner's own transport
    EXPECT_EQ(owner.finishes[0].transport, nullptr);
    EXPECT_EQ(owner.connectResult, CM_OK);
    EXPECT_EQ(owner.stun.GetStatus(), CMmClientStun::STATUS_BOUND);
    EXPECT_TRUE(owner.stun.IsCandidateMatchedSuccess());
    auto* t = static_cast<vq::CCmScriptedTransport*>(owner.transport);
    t->TakeSent();
    EXPECT_EQ(owner.stun.SendStunBindRequest(t), CM_OK);
    EXPECT_TRUE(t->TakeSent().empty());
    // A second finish only keeps the check going.
    owner.stun.OnStunBindFinish();
    EXPECT_EQ(owner.finishes.size(), 1u);
    Seconds(15);
    EXPECT_EQ(owner.reasons, std::vector<uint32_t>{kUdpSilence});
}

TEST_F(ClientStun, ANewConnectionAfterAGiveUpBindsAgain)
{
    auto owner = Owner(true);
    BindOwn(*owner);
    Seconds(15);
    ASSERT_EQ(owner->reasons.size(), 1u);
    owner->Attach(MakeTransport(true), true, 1);
    BindOwn(*owner);
    EXPECT_EQ(owner->finishes.size(), 2u);
    Seconds(15);
    EXPECT_EQ(owner->reasons.size(), 2u);  // watched again
}

TEST_F(ClientStun, OwnerMayDeleteItselfInsideAReport)
{
    // Each report is the last thing the STUN object does: run under the address
    // sanitizer, any use afterwards fails.
    backend.SetDefaultConnect(CM_OK, kForever);
    {  // a give-up from the check timer
        auto owner = Owner(true);
        BindOwn(*owner);
        owner->onReport = [&] { owner.reset(); };
        Seconds(16);
        EXPECT_EQ(owner, nullptr);
    }
    {  // a reconnect from the check timer
        auto owner = Owner(false);
        BindOwn(*owner);
        owner->onReport = [&] { owner.reset(); };
        Seconds(31);
        EXPECT_EQ(owner, nullptr);
    }
    {  // a reconnect from a received message
        auto owner = Owner(true);
        auto* t = static_cast<vq::CCmScriptedTransport*>(owner->transport);
        ASSERT_EQ(owner->stun.SendStunBindRequest(t), CM_OK);
        auto request = stunconn::Parse(t->TakeSent().at(0), true);
        ASSERT_TRUE(request);
        t->InjectReceive(stunconn::Answer(request->msg, true));
        ASSERT_EQ(owner->stun.GetStatus(), CMmClientStun::STATUS_BOUND);
        owner->onReport = [&] { owner.reset(); };
        t->InjectReceive(stunconn::Answer(request->msg, true, kPeerPwd, 0x0111));
        EXPECT_EQ(owner, nullptr);
    }
    {  // a finished binding on a reconnect stream carrying two answers in one read
        auto owner = Owner(false);
        auto* t = ReconnectStream(*owner);
        auto request = stunconn::Parse(t->TakeSent().at(0), false);
        ASSERT_TRUE(request);
        owner->onReport = [&] { owner.reset(); };
        const std::string answer = stunconn::Answer(request->msg, false);
        t->InjectReceive(answer + answer);
        EXPECT_EQ(owner, nullptr);
    }
    {  // a lost reconnect transport that ends the path
        auto owner = Owner(false);
        auto* t = ReconnectStream(*owner);
        owner->onReport = [&] { owner.reset(); };
        t->InjectDisconnect(0x46064004);
        EXPECT_EQ(owner, nullptr);
    }
}

TEST_F(ClientStun, NoSecretInTheLog)
{
    testsupport::LogCapture log;
    log.Clear();  // lines logged before the capture are handed over to it
    {
        auto owner = Owner(false);
        BindOwn(*owner);
        Seconds(31);
    }
    ASSERT_GT(log.Lines().size(), 0u);
    for (const auto& line : log.Lines()) {
        EXPECT_EQ(line.text.find(kLocalPwd), std::string::npos) << line.text;
        EXPECT_EQ(line.text.find(kPeerPwd), std::string::npos) << line.text;
    }
    EXPECT_EQ(log.Count("recv nothing in 30 seconds, need reconnect, TCP link"), 1u);
}
