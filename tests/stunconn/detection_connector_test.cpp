// The connectivity-detection connector on the scripted network and the manual clock:
// the schedules of its checks, nomination by priority, fallback types, name resolution,
// all-failed, cancel.

#include <gtest/gtest.h>

#include <algorithm>
#include <map>

#include "stunconn_support.h"
#include "support/log_capture.h"

using namespace stunconn;

namespace {

// Result expected when the checks themselves give up or when there was nothing to start. A failed
// connection attempt is reported with its own code instead, such as 0x46064002 below.
constexpr CmResult kFailed = CM_ERROR_FAILURE;

// Helpers for driving the connector by hand. A test starts an owner, takes the requests a
// transport has sent, injects the answers, and pumps or advances the clock to let the connector
// react. Looking at sent messages consumes them, so a second look shows just what went out in
// between, and many checks below depend on that.
class Connector : public ScriptedFixture {
protected:
    // What went out on a transport since the last look, parsed.
    std::vector<Seen> Sent(vq::CCmScriptedTransport* t)
    {
        // A message that does not parse fails the test without stopping it and is left out of the
        // result, so callers should check the size before indexing.
        std::vector<Seen> out;
        const bool isUdp = (t->GetType() & 0x2) != 0;
        for (const std::string& bytes : t->TakeSent()) {
            auto seen = Parse(bytes, isUdp);
            EXPECT_TRUE(seen && seen->intact);
            if (seen) out.push_back(*seen);
        }
        return out;
    }
    // Bit 0x2 of the type marks UDP: 0x20002 has it, while 0x20001, 0x20004 and 0x20008 do not.
    static bool IsUdp(vq::CCmScriptedTransport* t) { return (t->GetType() & 0x2) != 0; }
    // Answers every request in `seen` on the transport.
    void AnswerAll(vq::CCmScriptedTransport* t, const std::vector<Seen>& seen)
    {
        // The answers are all injected before the single pump, so the connector gets them at the
        // same clock time. What it sends in response is waiting for the next look at the
        // transport.
        for (const Seen& s : seen) t->InjectReceive(Answer(s.msg, IsUdp(t)));
        Pump();
    }
    // Advances the clock in steps and notes the times at which each transport sent, and
    // how many messages.
    std::vector<std::pair<int64_t, size_t>> Watch(vq::CCmScriptedTransport* t, int64_t untilMs, int64_t step,
                                                  const std::function<bool()>& stop = {})
    {
        // Times are seen with the resolution of the step, so a send due at 50 is noted as 50 only
        // if the step divides it. The messages are counted and discarded here, so they cannot be
        // answered afterwards. The stop condition is tested after the step has been recorded.
        std::vector<std::pair<int64_t, size_t>> times;
        while (Now() < untilMs) {
            Advance(step);
            const size_t n = t->TakeSent().size();
            if (n) times.push_back({Now(), n});
            if (stop && stop()) break;
        }
        return times;
    }
    // Starts the owner with one UDP record; its transport, connected.
    vq::CCmScriptedTransport* StartUdp(FakeDataTransport& owner)
    {
        // The STUN parameters must be in place before the start, because without them a connected
        // transport sends no checks.
        owner.InitStun();
        owner.connector->AddConnection(0x20002, CCmInetAddr("192.0.2.10", 5004));
        EXPECT_EQ(owner.Start(), CM_OK);
        Pump();
        auto transports = Transports();
        // Only an EXPECT is possible in a function that returns a value, since a gtest ASSERT
        // needs a void one. The null return passes the failure on, and callers assert on it.
        EXPECT_EQ(transports.size(), 1u);
        return transports.empty() ? nullptr : transports[0];
    }
    std::vector<uint32_t> AttemptTypes()
    {
        std::vector<uint32_t> types;
        for (const auto& a : backend.Attempts()) types.push_back(a.type);
        return types;
    }
};

}  // namespace

// With no answers at all, two requests go out at once and eleven more follow, which makes the 13
// counted at the end. The gaps are 50 ms four times, then double from 100 up to 6400 ms, for
// example 100 from 200 to 300 and 6400 from 6500 to 12900.
TEST_F(Connector, UdpDetectionScheduleAndGiveUp)
{
    FakeDataTransport owner;
    vq::CCmScriptedTransport* t = StartUdp(owner);
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(t->TakeSent().size(), 2u);  // two requests at once
    // No stop condition is given, so the watch runs on past the last request at 12900. The exact
    // comparison then also proves that nothing is sent during the final wait.
    const auto times = Watch(t, 26'000, 10);
    const std::vector<std::pair<int64_t, size_t>> expected = {{50, 1},   {100, 1},  {150, 1},   {200, 1},
                                                              {300, 1},  {500, 1},  {900, 1},   {1700, 1},
                                                              {3300, 1}, {6500, 1}, {12900, 1}};
    EXPECT_EQ(times, expected);
    EXPECT_EQ(owner.indications, 1);
    EXPECT_EQ(owner.result, kFailed);
    EXPECT_EQ(owner.transport, nullptr);
    EXPECT_TRUE(t->IsDisconnected());
    EXPECT_EQ(owner.connector->GetStunRequestCount(), 13u);
}

// The winning path has two stages: both detection requests must be answered before one nomination
// goes out, and only the answer to that nomination gives the owner its transport.
TEST_F(Connector, UdpWinsAfterDetectionAndNomination)
{
    FakeDataTransport owner;
    vq::CCmScriptedTransport* t = StartUdp(owner);
    ASSERT_NE(t, nullptr);
    auto detect = Sent(t);
    ASSERT_EQ(detect.size(), 2u);
    // One answer is not enough on UDP.
    AnswerAll(t, {detect[0]});
    EXPECT_TRUE(Sent(t).empty());
    AnswerAll(t, {detect[1]});
    auto nomination = Sent(t);
    ASSERT_EQ(nomination.size(), 1u);
    EXPECT_TRUE(nomination[0].useCandidate());
    // Detection alone must not be reported as success, since the nomination is still unanswered
    // here.
    EXPECT_EQ(owner.indications, 0);

    AnswerAll(t, nomination);
    EXPECT_EQ(owner.indications, 1);
    EXPECT_EQ(owner.result, CM_OK);
    EXPECT_EQ(owner.transport, t);
    EXPECT_EQ(owner.requestor, static_cast<ICmAcceptorConnectorId*>(owner.connector));
    // The owner has to see the pre-finish step before the connect indication, and the
    // bind-finished step exactly once.
    EXPECT_TRUE(owner.preFinishBeforeIndication);
    EXPECT_EQ(owner.bindFinished, 1);
    EXPECT_FALSE(t->IsDisconnected());
    // Nothing more goes out on the won path, and no second indication follows.
    Advance(30'000);
    EXPECT_TRUE(Sent(t).empty());
    EXPECT_EQ(owner.indications, 1);
}

// The nomination is sent once at the start and repeated after gaps of 50, 100, 200, 400 and 800
// ms, giving 50, 150, 350, 750 and 1550. After the last one the item waits another 4800 ms and
// gives up at 6350.
TEST_F(Connector, UdpNominationScheduleAndGiveUp)
{
    FakeDataTransport owner;
    vq::CCmScriptedTransport* t = StartUdp(owner);
    ASSERT_NE(t, nullptr);
    AnswerAll(t, Sent(t));
    // Resends must carry this same id, so they are repeats of one request and not new nominations.
    std::string nominationId = Sent(t).at(0).id();
    // Only the nominations count here; detection requests go on beside them.
    std::vector<int64_t> resends;
    const int64_t start = Now();
    // The loop leaves as soon as the transport is disconnected, so the time checked after it is
    // the moment of giving up, to within one 10 ms step. The 7000 limit only keeps a failing test
    // from running forever.
    while (Now() - start < 7'000 && !t->IsDisconnected()) {
        Advance(10);
        for (const Seen& s : Sent(t))
            if (s.useCandidate()) {
                EXPECT_EQ(s.id(), nominationId);
                resends.push_back(Now() - start);
            }
    }
    EXPECT_EQ(resends, (std::vector<int64_t>{50, 150, 350, 750, 1550}));
    EXPECT_EQ(Now() - start, 6350);
    EXPECT_EQ(owner.indications, 1);
    EXPECT_EQ(owner.result, kFailed);
}

// Three bad messages are dropped without failing the item or using up the outstanding requests:
// the genuine answers to the same two requests are still accepted afterwards.
TEST_F(Connector, ForgedAnswersDoNotEndTheItem)
{
    FakeDataTransport owner;
    vq::CCmScriptedTransport* t = StartUdp(owner);
    ASSERT_NE(t, nullptr);
    auto detect = Sent(t);
    // This answer matches a real request, but its integrity is computed with the wrong password.
    t->InjectReceive(Answer(detect[0].msg, true, "guessed-password"));
    // The length is given explicitly because the data starts with a NUL byte, at which a plain C
    // string would end. Four header bytes and the five letters make 9.
    t->InjectReceive(std::string("\x00\x01\x00\x00short", 9));
    // The password is right this time, but the message type is an indication, which must not count
    // as a response.
    t->InjectReceive(Answer(detect[1].msg, true, kPeerPwd, STUN_MSG_BindIndicationMsg));
    Pump();
    EXPECT_EQ(owner.indications, 0);
    EXPECT_FALSE(t->IsDisconnected());
    AnswerAll(t, detect);
    AnswerAll(t, Sent(t));
    EXPECT_EQ(owner.indications, 1);
    EXPECT_EQ(owner.result, CM_OK);
}

// InitStun is left out on purpose. The connection is made, but no check can be sent, so the item
// can neither win nor be reported within these 100 ms.
TEST_F(Connector, WithoutStunParametersNothingWins)
{
    FakeDataTransport owner;
    owner.connector->AddConnection(0x20001, CCmInetAddr("192.0.2.10", 443));
    owner.Start();
    Advance(100);
    ASSERT_EQ(Transports().size(), 1u);
    EXPECT_TRUE(Transports()[0]->TakeSent().empty());
    EXPECT_EQ(owner.indications, 0);
}

// A type with bit 0x40000 starts two attempts, with that bit removed from both. For example
// 0x60008 gives 0x20008 and then 0x20004, while 0x68000 gives 0x28000 and then 0x20001. Types
// without the bit give one attempt of the same type.
TEST_F(Connector, FallbackTypesAndRetryPeriods)
{
    struct Case {
        uint32_t type;
        std::vector<uint32_t> attempts;
        uint32_t retryMs;
    } cases[] = {
        {0x20001, {0x20001}, 300},
        {0x60008, {0x20008, 0x20004}, 200},
        {0x68000, {0x28000, 0x20001}, 300},
        {0x20008, {0x20008}, 200},
    };
    for (const Case& c : cases) {
        // A fresh backend for each case makes its attempt list start empty, so the types can be
        // compared as a whole.
        vq::CCmScriptedBackend net;
        vq::ScopedNetBackend use(net);
        {
            FakeDataTransport owner;
            owner.InitStun();
            CCmTimeValue delay = CCmTimeValue::FromUsec(7'000'000);  // has no effect
            owner.connector->AddConnection(c.type, CCmInetAddr("192.0.2.10", 443), &delay, 3);
            owner.Start();
            Pump();
            std::vector<uint32_t> types;
            for (const auto& a : net.Attempts()) {
                types.push_back(a.type);
                // The attribute passed with the record must reach the fallback attempt as well as
                // the first one.
                EXPECT_EQ(a.attribute, 3u);
            }
            EXPECT_EQ(types, c.attempts) << std::hex << c.type;
            // The period is asked for the type as it was added, fallback bit included, and not for
            // the types of the attempts.
            EXPECT_EQ(CCmStunDetectionConnector::RetryPeriodMs(c.type), c.retryMs);
            EXPECT_EQ(owner.connector->IsGoProxy(), true);
        }
        // The owner is gone by now, but a released connector is deleted on a later timer run.
        // Pumping here lets that happen while this case's backend still exists.
        Pump();
    }
    EXPECT_EQ(CCmStunDetectionConnector::RetryPeriodMs(0x20002), 50u);  // never 0
}

// Of two detected streams the one with the higher priority nominates at once. The other holds back
// while that nomination is open and is disconnected when the first one wins.
TEST_F(Connector, StreamNominationGoesByPriority)
{
    FakeDataTransport owner;
    owner.InitStun();
    owner.connector->AddConnection(0x60008, CCmInetAddr("192.0.2.10", 443));  // items 1 (TLS) and 2 (proxy)
    owner.Start();
    Pump();
    auto transports = Transports();
    ASSERT_EQ(transports.size(), 2u);
    // Transports are told apart by type, so the test does not depend on the order in which the
    // backend lists them.
    vq::CCmScriptedTransport* top = transports[0]->GetType() == 0x20008 ? transports[0] : transports[1];
    vq::CCmScriptedTransport* second = top == transports[0] ? transports[1] : transports[0];
    auto topDetect = Sent(top);
    auto secondDetect = Sent(second);
    ASSERT_EQ(topDetect.size(), 1u);  // streams send one detection request
    ASSERT_EQ(secondDetect.size(), 1u);

    // Priority 2 is detected first: it waits one retry period instead of nominating.
    AnswerAll(second, secondDetect);
    EXPECT_TRUE(Sent(second).empty());
    AnswerAll(top, topDetect);
    auto topNomination = Sent(top);
    ASSERT_EQ(topNomination.size(), 1u);
    EXPECT_TRUE(topNomination[0].useCandidate());
    // While priority 1 nominates, priority 2 keeps retrying without sending.
    Advance(200);
    Advance(200);
    EXPECT_TRUE(Sent(second).empty());

    AnswerAll(top, topNomination);
    EXPECT_EQ(owner.indications, 1);
    EXPECT_EQ(owner.result, CM_OK);
    EXPECT_EQ(owner.transport, top);
    EXPECT_TRUE(second->IsDisconnected());
    EXPECT_FALSE(top->IsDisconnected());
    EXPECT_TRUE(owner.connector->IsProxyConnected());
}

// A nominating item blocks the lower ones only while it lives. Once its transport drops, the next
// retry of the waiting item sends the nomination.
TEST_F(Connector, LowerPriorityNominatesWhenTheTopOneFails)
{
    FakeDataTransport owner;
    owner.InitStun();
    owner.connector->AddConnection(0x60008, CCmInetAddr("192.0.2.10", 443));
    owner.Start();
    Pump();
    auto transports = Transports();
    vq::CCmScriptedTransport* top = transports[0]->GetType() == 0x20008 ? transports[0] : transports[1];
    vq::CCmScriptedTransport* second = top == transports[0] ? transports[1] : transports[0];
    AnswerAll(top, Sent(top));
    // This look also empties the queue of the top transport and confirms that its nomination is
    // open before the second item is detected.
    ASSERT_EQ(Sent(top).size(), 1u);  // nominating
    AnswerAll(second, Sent(second));
    Advance(200);
    EXPECT_TRUE(Sent(second).empty());
    top->InjectDisconnect(0x46064008);
    Pump();
    // The loss of one item is not reported while another can still win.
    EXPECT_EQ(owner.indications, 0);
    Advance(200);
    auto nomination = Sent(second);
    ASSERT_EQ(nomination.size(), 1u);
    EXPECT_TRUE(nomination[0].useCandidate());
    AnswerAll(second, nomination);
    EXPECT_EQ(owner.indications, 1);
    EXPECT_EQ(owner.transport, second);
}

// A detected UDP item behind a stream that has not answered waits one period of 50 ms and then
// nominates. It does not wait for the stream to fail, because only an open nomination holds it
// back longer.
TEST_F(Connector, UdpRetryPeriodHasAFloor)
{
    FakeDataTransport owner;
    owner.InitStun();
    owner.connector->AddConnection(0x20001, CCmInetAddr("192.0.2.10", 443));  // priority 1, never detected
    owner.connector->AddConnection(0x20002, CCmInetAddr("192.0.2.10", 5004));
    owner.Start();
    Pump();
    vq::CCmScriptedTransport* udpT = nullptr;
    for (auto* t : Transports())
        if (IsUdp(t)) udpT = t;
    ASSERT_NE(udpT, nullptr);
    AnswerAll(udpT, Sent(udpT));
    Pump();
    for (const Seen& s : Sent(udpT)) EXPECT_FALSE(s.useCandidate());
    // The 49 ms and then 1 ms pin the period exactly: no nomination one millisecond early, and one
    // when it is due. Ordinary detection requests may be resent at 50 ms too, so only messages
    // with the candidate flag are judged.
    Advance(49);
    for (const Seen& s : Sent(udpT)) EXPECT_FALSE(s.useCandidate());
    Advance(1);
    auto sent = Sent(udpT);
    EXPECT_TRUE(std::any_of(sent.begin(), sent.end(), [](const Seen& s) { return s.useCandidate(); }));
}

// Streams give up after the same kind of limits as UDP: 25700 ms for detection and 6350 ms for
// nomination. Each limit is approached to one millisecond before and then crossed, so a shift in
// either direction fails the test.
TEST_F(Connector, StreamChecksGiveUp)
{
    // Detection never answered: the item gives up.
    {
        FakeDataTransport owner;
        owner.InitStun();
        owner.connector->AddConnection(0x20001, CCmInetAddr("192.0.2.10", 443));
        owner.Start();
        Pump();
        Advance(25'699);
        EXPECT_EQ(owner.indications, 0);
        Advance(1);
        EXPECT_EQ(owner.indications, 1);
        EXPECT_EQ(owner.result, kFailed);
    }
    Pump();
    // Nomination never answered: the item gives up and clears the way.
    {
        FakeDataTransport owner;
        owner.InitStun();
        owner.connector->AddConnection(0x20001, CCmInetAddr("192.0.2.11", 443));
        owner.Start();
        Pump();
        // Both blocks use the fixture's backend, so the newest transport is taken instead of the
        // first.
        vq::CCmScriptedTransport* t = Transports().back();
        AnswerAll(t, Sent(t));
        ASSERT_EQ(Sent(t).size(), 1u);
        Advance(6'349);
        EXPECT_EQ(owner.indications, 0);
        Advance(1);
        EXPECT_EQ(owner.indications, 1);
        EXPECT_EQ(owner.result, kFailed);
        EXPECT_TRUE(t->IsDisconnected());
    }
}

// The lookups are held back until released, which shows what each address family starts. IPv6
// starts only the UDP record and the 0x20004 attempt of the 0x60008 record. IPv4 starts
// everything, so the total grows from two attempts to six.
TEST_F(Connector, ResolvesIpv6ThenIpv4)
{
    backend.ScriptDns("media.example", AF_INET6, CM_OK, {"2001:db8::7"}, true);
    backend.ScriptDns("media.example", AF_INET, CM_OK, {"198.51.100.7"}, true);
    FakeDataTransport owner;
    owner.InitStun();
    owner.connector->AddConnection(0x20002, CCmInetAddr("media.example", 5004));
    owner.connector->AddConnection(0x60008, CCmInetAddr("media.example", 443));
    owner.connector->AddConnection(0x20001, CCmInetAddr("media.example", 80));
    owner.Start();
    Advance(100);
    // While both lookups are out, no attempt may be made with the bare host name.
    EXPECT_TRUE(backend.Attempts().empty());

    backend.ReleaseDns("media.example", AF_INET6);
    Pump();
    auto attempts = backend.Attempts();
    ASSERT_EQ(AttemptTypes(), (std::vector<uint32_t>{0x20002, 0x20004}));
    for (const auto& a : attempts) EXPECT_EQ(a.address.GetType(), CM_ADDR_TYPE_IPV6);
    EXPECT_EQ(attempts[0].address.GetPort(), 5004);
    EXPECT_EQ(attempts[1].address.GetPort(), 443);

    backend.ReleaseDns("media.example", AF_INET);
    Pump();
    attempts = backend.Attempts();
    ASSERT_EQ(AttemptTypes(), (std::vector<uint32_t>{0x20002, 0x20004, 0x20002, 0x20008, 0x20004, 0x20001}));
    // Entries 0 and 1 are the IPv6 attempts checked above, so the IPv4 ones begin at 2. The last
    // of them, at 5, belongs to the port 80 record.
    for (size_t i = 2; i < attempts.size(); ++i) {
        EXPECT_EQ(attempts[i].address.GetType(), CM_ADDR_TYPE_IPV4);
        EXPECT_EQ(attempts[i].address.GetIpDisplayName(), "198.51.100.7");
    }
    EXPECT_EQ(attempts[5].address.GetPort(), 80);
}

// When neither family resolves, the attempts are made with the host name itself as the address.
// They are started once and not once per family, so the two records give three attempts.
TEST_F(Connector, BothLookupsFailingConnectsUnresolved)
{
    backend.ScriptDns("gone.example", AF_INET6, 0x46064006, {});
    backend.ScriptDns("gone.example", AF_INET, 0x46064006, {});
    FakeDataTransport owner;
    owner.InitStun();
    owner.connector->AddConnection(0x20002, CCmInetAddr("gone.example", 5004));
    owner.connector->AddConnection(0x60008, CCmInetAddr("gone.example", 443));
    owner.Start();
    Pump();
    EXPECT_EQ(AttemptTypes(), (std::vector<uint32_t>{0x20002, 0x20008, 0x20004}));
    for (const auto& a : backend.Attempts()) EXPECT_EQ(a.address.GetIpDisplayName(), "gone.example");
}

TEST_F(Connector, AllFailedIsReportedOnceAndOnlyWhenNothingIsPending)
{
    backend.ScriptDns("media.example", AF_INET6, CM_OK, {"2001:db8::7"});
    backend.ScriptDns("media.example", AF_INET, CM_OK, {"198.51.100.7"}, true);
    // From here on connections fail with this code after 10 ms, so advancing by 20 is enough to
    // see a failure.
    backend.SetDefaultConnect(0x46064002, 10);
    FakeDataTransport owner;
    owner.InitStun();
    owner.connector->AddConnection(0x20002, CCmInetAddr("media.example", 5004));
    owner.Start();
    Advance(20);
    ASSERT_EQ(backend.Attempts().size(), 1u);  // the IPv6 item, failed by now
    EXPECT_EQ(owner.indications, 0);           // the IPv4 lookup is still out

    backend.ReleaseDns("media.example", AF_INET);
    Pump();
    EXPECT_EQ(backend.Attempts().size(), 2u);
    EXPECT_EQ(owner.indications, 0);
    Advance(20);
    EXPECT_EQ(owner.indications, 1);
    // The owner gets the code of the failed connection here, not the general failure used when
    // checks run out.
    EXPECT_EQ(owner.result, 0x46064002u);
    Advance(30'000);
    EXPECT_EQ(owner.indications, 1);
}

// An empty run starts successfully and then fails on the next pump. The owner can therefore rely
// on not being called back from inside its own start call.
TEST_F(Connector, NothingToStartStillReportsOnceButNotInsideTheStart)
{
    FakeDataTransport owner;
    owner.InitStun();
    EXPECT_EQ(owner.Start(), CM_OK);
    EXPECT_EQ(owner.indications, 0);
    Pump();
    EXPECT_EQ(owner.indications, 1);
    EXPECT_EQ(owner.result, kFailed);
    Advance(1000);
    EXPECT_EQ(owner.indications, 1);
}

// A null timeout is refused with an error before any attempt is made, even though a record is
// there to connect.
TEST_F(Connector, StartNeedsATimeout)
{
    FakeDataTransport owner;
    owner.connector->AddConnection(0x20001, CCmInetAddr("192.0.2.10", 443));
    EXPECT_EQ(owner.connector->StartDetectionConnect(&owner, nullptr), CM_ERROR_NULL_POINTER);
    Pump();
    EXPECT_TRUE(backend.Attempts().empty());
}

TEST_F(Connector, CancelStopsEverything)
{
    backend.ScriptDns("media.example", AF_INET6, CM_OK, {"2001:db8::7"});
    backend.ScriptDns("media.example", AF_INET, CM_OK, {"198.51.100.7"}, true);
    FakeDataTransport owner;
    owner.InitStun();
    owner.connector->AddConnection(0x20002, CCmInetAddr("media.example", 5004));
    owner.Start();
    Pump();
    vq::CCmScriptedTransport* t = Transports().at(0);
    auto detect = Sent(t);
    owner.connector->CancelConnect(CM_OK);
    // The transport is closed within the cancel call itself, before any pump.
    EXPECT_TRUE(t->IsDisconnected());
    // The IPv4 answer arrives after the cancel. It must not start a second attempt, so the count
    // stays at the one made for IPv6.
    backend.ReleaseDns("media.example", AF_INET);
    Advance(30'000);
    EXPECT_EQ(backend.Attempts().size(), 1u);
    EXPECT_EQ(owner.indications, 0);
    EXPECT_EQ(owner.bindFinished, 0);
}

// The application type picks the local ports: 2, 16 and 64 share 52000 to 52049, while 4, 8 and 32
// share 52100 to 52199. Type 1 gets 0 and 0 although the range is enabled. Both attempts of the
// record must carry the same range.
TEST_F(Connector, PortRangeByAppType)
{
    struct Case {
        uint32_t appType, first, last;
    } cases[] = {{2, 52000, 52049}, {16, 52000, 52049}, {64, 52000, 52049}, {4, 52100, 52199},
                 {8, 52100, 52199}, {32, 52100, 52199}, {1, 0, 0}};
    for (const Case& c : cases) {
        vq::CCmScriptedBackend net;
        vq::ScopedNetBackend use(net);
        {
            FakeDataTransport owner(8, c.appType);
            owner.connector->EnableLocalPortRange(true);
            owner.connector->AddConnection(0x60008, CCmInetAddr("192.0.2.10", 443));
            owner.Start();
            Pump();
            auto attempts = net.Attempts();
            ASSERT_EQ(attempts.size(), 2u);
            for (const auto& a : attempts) {
                EXPECT_EQ(a.portFirst, c.first) << c.appType;
                EXPECT_EQ(a.portLast, c.last) << c.appType;
            }
        }
        Pump();
    }
}

// Dropping the last reference does not delete the connector inside the call. Its destructor runs
// in the next pump, which is seen from its log lines: none right after the release, two after the
// pump. The run that was started ends without any indication to the sink.
TEST_F(Connector, ReleasedConnectorGoesOnALaterTimerRun)
{
    testsupport::LogCapture log;
    log.Clear();  // lines kept from before the capture
    auto* connector = new CCmStunDetectionConnector(8, 1, 2, 8, nullptr);
    connector->AddReference();
    connector->AddConnection(0x20001, CCmInetAddr("192.0.2.10", 443));
    FakeDataTransport sink;
    CCmTimeValue timeout = CCmTimeValue::FromUsec(1'000'000);
    connector->StartDetectionConnect(&sink, &timeout);
    connector->ReleaseReference();
    EXPECT_EQ(log.Count("CCmStunDetectionConnector::~CCmStunDetectionConnector"), 0u);
    Pump();
    EXPECT_EQ(log.Count("CCmStunDetectionConnector::~CCmStunDetectionConnector"), 2u);
    Advance(100);
    EXPECT_EQ(sink.indications, 0);
}

namespace {

// A connector of a misbehaving library: it reports its failure twice.
class TwiceFailingConnector final : public ICmConnector, public CCmReferenceControlMutilThread,
                                    CCmTimerWrapperIDSink {
public:
    // Both bases declare the reference methods, so these forwards tie the interface's calls to the
    // one real counter.
    uint32_t AddReference() override { return CCmReferenceControlMutilThread::AddReference(); }
    uint32_t ReleaseReference() override { return CCmReferenceControlMutilThread::ReleaseReference(); }
    bool IsConnector() override { return true; }
    uint32_t GetDetailErrorCount() override { return 0; }
    int32_t GetDetailError(CCmConnDetailError*, uint32_t) override { return 0; }
    CmResult SetOption(uint32_t, void*) override { return CM_OK; }
    CmResult AsycConnect(ICmAcceptorConnectorSink* aSink, const CCmInetAddr&, CCmTimeValue*, CCmInetAddr*) override
    {
        m_pSink = aSink;
        // The failure comes from a timer after 1000 microseconds, so it arrives after this call
        // has returned, as with a real connection. The addresses and timeout are ignored.
        return m_timer.Schedule(this, CCmTimeValue::FromUsec(1000), 1);
    }
    CmResult CancelConnect(CmResult) override
    {
        // Clearing the sink matters as well as stopping the timer: a cancel made from inside the
        // first report also silences the second.
        m_pSink = nullptr;
        return m_timer.Cancel();
    }

private:
    // The destructor is private so that the object ends through its reference count and not by a
    // direct delete or on the stack.
    ~TwiceFailingConnector() override = default;
    void OnTimer(CCmTimerWrapperID*) override
    {
        if (m_pSink) m_pSink->OnConnectIndication(0x46064002, nullptr, this);
        // The sink is tested again because the first report may have led to a cancel, which sets
        // it to null.
        if (m_pSink) m_pSink->OnConnectIndication(0x46064002, nullptr, this);
    }
    ICmAcceptorConnectorSink* m_pSink = nullptr;
    CCmTimerWrapperID m_timer;
};

// TCP connections fail twice each; others go to the scripted backend.
class TwiceFailingTcp final : public vq::INetBackend {
public:
    explicit TwiceFailingTcp(vq::CCmScriptedBackend& aOther) : m_other(aOther) {}
    CmResult CreateConnector(uint32_t aType, uint32_t aAttribute, ICmConnector*& aConnector) override
    {
        // Types with bit 0x2 are UDP and go to the scripted backend, so they get normal scripted
        // transports.
        if (aType & 0x2) return m_other.CreateConnector(aType, aAttribute, aConnector);
        aConnector = new TwiceFailingConnector;
        // The connector is handed out with one reference already taken, which the caller has to
        // release.
        aConnector->AddReference();
        return CM_OK;
    }
    void Resolve(const std::string& aHost, int aFamily, ResolveDone aDone) override
    {
        m_other.Resolve(aHost, aFamily, std::move(aDone));
    }

private:
    vq::CCmScriptedBackend& m_other;
};

}  // namespace

// Two items run and the TCP one reports its failure twice after 1 ms. If both reports were
// counted, two failures for two items would look like the end of the run, and the owner would be
// told of failure while UDP could still win.
TEST_F(Connector, AnItemFailsOnlyOnce)
{
    TwiceFailingTcp net(backend);
    vq::ScopedNetBackend use(net);
    FakeDataTransport owner;
    owner.InitStun();
    owner.connector->AddConnection(0x20001, CCmInetAddr("192.0.2.10", 443));
    owner.connector->AddConnection(0x20002, CCmInetAddr("192.0.2.10", 5004));
    owner.Start();
    Advance(5);
    // The UDP item still runs: a double-counted failure would have ended the run.
    EXPECT_EQ(owner.indications, 0);
    // The failing connector creates no scripted transport, so the first one in the list is the UDP
    // item's.
    vq::CCmScriptedTransport* t = Transports().at(0);
    AnswerAll(t, Sent(t));
    Advance(50);  // priority 2 nominates after its retry period
    std::vector<Seen> nomination;
    // Detection requests may be resent during the 50 ms, so the nomination is picked out by its
    // flag.
    for (const Seen& s : Sent(t))
        if (s.useCandidate()) nomination.push_back(s);
    ASSERT_EQ(nomination.size(), 1u);
    AnswerAll(t, nomination);
    EXPECT_EQ(owner.indications, 1);
    EXPECT_EQ(owner.result, CM_OK);
}
