// The session's data road against the simulated conference: proxies from the sharing,
// connect, bind, the bound report, rebuilds, and the negotiation that precedes a media
// session's data transports.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "data_road_support.h"
#include "sim/wire.h"

namespace {

using _NEWCS_::CMmClientSession;
using _NEWCS_::CMmDataTransportProxy;
using sessiontest::DataRoadFixture;

// The ICE password in here is also searched for in the log by OfferIsLoggedWithoutItsIcePassword;
// if it is changed, the search text there must change too, or that test passes without checking
// anything.
constexpr const char* kOffer =
    "v=0\r\no=client 1 1 IN IP4 127.0.0.1\r\nm=audio 9 RTP/AVP 0\r\na=ice-ufrag:cliufrag\r\n"
    "a=ice-pwd:client-ice-password-0123\r\n";

// Works on its own copy of the list, so the recorded calls stay complete for counts made later. A
// call is dropped when it begins with the prefix, not when it merely contains it.
std::vector<std::string> Without(std::vector<std::string> aCalls, const std::string& aPrefix)
{
    std::erase_if(aCalls, [&](const std::string& c) { return c.rfind(aPrefix, 0) == 0; });
    return aCalls;
}

// The number is the simulated conference's session id, 0x20500007, in decimal. In these tests code
// 55004 goes with a sent bind request and 55005 with the bound state.
std::string Status(uint32_t aCode) { return "OnSessionStatus(542113799, " + std::to_string(aCode) + ")"; }

class DataRoad : public DataRoadFixture {
protected:
    // A media session joined, offered, answered and bound.
    CMmClientSession& Bound(uint8_t aType)
    {
        // The order is fixed: the offer needs the command transport from Joined, the answers build
        // the data transports, and only then is there something for the clock to connect and bind.
        // Since a reference is returned, failures here are expectations and do not stop the
        // calling test.
        auto& s = Joined(aType);
        EXPECT_EQ(s.SendSDPOffer(kOffer), 0);
        ExchangeCommands();
        EXPECT_TRUE(AdvanceUntil([&] { return s.m_dwSessionStatus == 7; }));
        return s;
    }
};

// Type 16 needs no offer: the tail of the join answer builds its single proxy directly and moves
// the status from 4 to 5. Connecting and binding then take it to 7.
TEST_F(DataRoad, TypeSixteenFromTheJoinAnswerToBound)
{
    auto& s = Joined(16);
    s.OnJoinType16Tail();
    ASSERT_EQ(s.m_lstDataTpt.size(), 1u);
    EXPECT_EQ(s.m_dwSessionStatus, 5u);
    ASSERT_TRUE(AdvanceUntil([&] { return s.m_dwSessionStatus == 7; }));
    // The bind request is reported before the connection kind, and the bound report comes last.
    // The kind is 1 here, where the media sessions below report 0 for UDP.
    const std::vector<std::string> golden{Status(55004), "OnNotifyDataTransptType(1, 0, 0)", "OnDataConnInfo(0, 8)",
                                          Status(55005)};
    EXPECT_EQ(Calls(), golden);
}

// The host's order from its offer on; the STUN-finish notices of each proxy come between
// and are checked apart.
class MediaGoldenOrder : public DataRoad, public ::testing::WithParamInterface<uint8_t> {};

// Follows a media session from its offer to bound and pins the order of what the host hears. Types
// 32 and 64 have an audio and a video proxy, so they bind twice and report two flows, yet the
// bound report comes once, after both flows.
TEST_P(MediaGoldenOrder, OfferAnswerBindAndBoundReportsInOrder)
{
    const uint8_t type = GetParam();
    Bound(type);
    const bool two = type == 32 || type == 64;
    std::vector<std::string> golden{"OnSDPAnswer()", Status(55004)};
    if (two) golden.push_back(Status(55004));
    golden.push_back("OnNotifyDataTransptType(0, 0, 1)");
    // The flow numbers a host sees for each session type, in the order they are reported. The
    // rebuild tests use the same numbers to name a proxy.
    const std::vector<uint32_t> flows = type == 4 ? std::vector<uint32_t>{200}
                                        : type == 8  ? std::vector<uint32_t>{1}
                                        : type == 32 ? std::vector<uint32_t>{201, 202}
                                                     : std::vector<uint32_t>{203, 204};
    for (uint32_t f : flows) golden.push_back("OnDataConnInfo(8000, " + std::to_string(f) + ")");
    golden.push_back(Status(55005));
    EXPECT_EQ(Without(Calls(), "OnNotifyDataTransptConnected"), golden);
    // What was filtered out must be one connected notice per flow. Type 64 has 7 calls in the
    // golden list and 2 flows, so 9 calls in all; a doubled or lost notice shows up here although
    // the order check ignores it.
    EXPECT_EQ(Calls().size() - golden.size(), flows.size());
    // The simulator reads 220 with the IV first.
    const std::string crc = "in 220 sessionType=" + std::to_string(type) + " flag=1 iv=<16 bytes> key=<24 bytes>";
    EXPECT_EQ(m_conference.record.Lines().at(0), crc);
    EXPECT_EQ(m_session->m_strMcsMediaAddr, "127.0.0.4");
    // The "De" pair is the server's, taken from its answer. The client's own pair, the one in the
    // request checked above, is kept in other members.
    EXPECT_EQ(m_session->m_dataCRC_keyDe, m_conference.script.Mcs().crcKey);
    EXPECT_EQ(m_session->m_dataCRC_IVDe, m_conference.script.Mcs().crcIv);

    // A confirmation while bound reaches the proxy only.
    const size_t before = Calls().size();
    m_session->OnMCSStunBindDataChannel(0, m_session->m_lstDataTpt.front(), nullptr);
    EXPECT_EQ(Calls().size(), before);
}

INSTANTIATE_TEST_SUITE_P(Types, MediaGoldenOrder, ::testing::Values(4, 8, 32, 64));

// The offer does reach the log, with its password masked. Both halves are needed: the first proves
// that the line was written, the second that no other line carries the password.
TEST_F(DataRoad, OfferIsLoggedWithoutItsIcePassword)
{
    auto& s = Joined(8);
    ASSERT_EQ(s.SendSDPOffer(kOffer), 0);
    EXPECT_NE(m_log.Find("a=ice-pwd:***"), "");
    for (const std::string& line : m_log.texts()) EXPECT_EQ(line.find("client-ice-password"), std::string::npos);
}

// Walks one session through the key exchange that goes ahead of an offer. With the option on, each
// offer sends message 220 with the client's key and then 252 with the offer; with it off, only 252
// is sent.
TEST_F(DataRoad, CrcNegotiation)
{
    auto& s = Joined(8);
    s.m_dwOptEnableCRC = 0;
    ASSERT_EQ(s.SendSDPOffer(kOffer), 0);
    ASSERT_EQ(m_cmd->m_sent.size(), 1u);
    EXPECT_EQ(m_cmd->m_sent[0].substr(0, 2), "fc");  // 252 alone
    EXPECT_NE(m_log.Find("ignored due to data CRC disabled"), "");
    m_cmd->m_sent.clear();

    // The server's key before any offer is kept; the offer's own key is made once.
    s.m_dwOptEnableCRC = 1;
    // A nonzero flag stores the server's key and IV even though this session has not yet sent a
    // key of its own.
    s.OnMCSDataCRCAnswer(1, "server-key", "server-iv");
    EXPECT_EQ(s.m_dataCRC_keyDe, "server-key");
    ASSERT_EQ(s.SendSDPOffer(kOffer), 0);
    EXPECT_TRUE(s.m_dataCRC_keyDe.empty());  // emptied until the next answer
    // Copies, so that they can be compared with the members after later offers have had the chance
    // to change them.
    const CCmString key = s.m_dataCRC_Key, iv = s.m_dataCRC_IVEn;
    EXPECT_EQ(key.size(), 24u);
    EXPECT_EQ(iv.size(), 16u);
    // Repeating an offer must not make a new key, or the server could be left holding one the
    // client no longer uses.
    ASSERT_EQ(s.SendSDPOffer(kOffer), 0);
    EXPECT_EQ(s.m_dataCRC_Key, key);
    EXPECT_EQ(s.m_dataCRC_IVEn, iv);
    // Two offers with two messages each, so the key messages are at 0 and 2.
    ASSERT_EQ(m_cmd->m_sent.size(), 4u);
    EXPECT_EQ(m_cmd->m_sent[0], m_cmd->m_sent[2]);  // the same 220 again
    // Rebuilds the whole key message byte for byte: type, session type 8, flag 1, a zero, then IV
    // and key as texts. Swapping the last two would still give a message of the same length, which
    // is why the bytes are compared and not just the size.
    const std::string expected = sim::Writer().U8(220).U16(8).U32(1).U16(0).Text(iv).Text(key).Take();
    EXPECT_EQ(m_cmd->m_sent[0], testsupport::ToHex(expected.data(), expected.size()));

    // Flag 0 clears all four; the next offer makes a new key.
    s.OnMCSDataCRCAnswer(0, "k", "i");
    // The client's pair goes as well as the server's, although the answer carried texts: flag 0
    // outweighs what comes with it.
    for (const CCmString* t : {&s.m_dataCRC_Key, &s.m_dataCRC_IVEn, &s.m_dataCRC_keyDe, &s.m_dataCRC_IVDe})
        EXPECT_TRUE(t->empty());
    ASSERT_EQ(s.SendSDPOffer(kOffer), 0);
    EXPECT_NE(s.m_dataCRC_Key, key);
}

TEST_F(DataRoad, OfferWithoutTransportOrText)
{
    auto& s = Joined(8);
    EXPECT_EQ(s.SendSDPOffer(nullptr), static_cast<int>(CM_ERROR_NULL_POINTER));
    s.m_pCmdTransport = nullptr;
    EXPECT_EQ(s.SendSDPOffer(kOffer), static_cast<int>(CM_ERROR_NULL_POINTER));
    // Put back so that the teardown's LeaveTransports finds the command transport the session was
    // given.
    s.m_pCmdTransport = m_cmd;
}

// The settings that steer a new proxy's connection type, and the type it must be created with.
struct ConnTypeCase {
    const char* name;
    uint32_t managerForced, managerSaved;
    uint8_t encrypt;
    uint32_t udpStunFail;
    uint8_t forceTcp;
    uint32_t expected;
};

// A forced type of the manager beats its saved one: 2 over 1 gives 2. Encrypt type 4 and a forced
// TCP reconnect both turn 1 into 3. A failed UDP STUN check gives 3 only while nothing is forced;
// with 2 forced it stays 2.
TEST_F(DataRoad, ForcedConnectionTypeOfNewProxies)
{
    const ConnTypeCase cases[] = {
        {"free", 0, 0, 0, 0, 0, 0},
        {"manager forced", 2, 1, 0, 0, 0, 2},
        {"manager saved", 0, 1, 0, 0, 0, 1},
        {"encrypt type 4", 1, 0, 4, 0, 0, 3},
        {"stun failed, free", 0, 0, 0, 1, 0, 3},
        {"stun failed, forced tcp", 2, 0, 0, 1, 0, 2},
        {"force reconnect tcp", 1, 0, 0, 0, 1, 3},
    };
    auto& s = Joined(8);
    for (const ConnTypeCase& c : cases) {
        SCOPED_TRACE(c.name);
        // One session serves all rows, so each input is written every time, even when it is 0;
        // otherwise the previous row would decide the result.
        m_mgr->m_dwForceDataConnType = c.managerForced;
        m_mgr->m_dwSavedDataConnType = c.managerSaved;
        s.m_cEncryptType = c.encrypt;
        s.dwUdpStunFail = c.udpStunFail;
        s.forceReconnectTcp = c.forceTcp;
        // The build of the row before has moved the status on, so it is set back to the joined
        // state for this one.
        s.m_dwSessionStatus = 4;
        s.BuildDataTpt();
        ASSERT_EQ(s.m_lstDataTpt.size(), 1u);
        EXPECT_EQ(s.m_lstDataTpt.front()->ForceConnType(), c.expected);
        // A second build on a full list changes nothing.
        s.BuildDataTpt();
        EXPECT_EQ(s.m_lstDataTpt.size(), 1u);
        // Gives up the data proxies and the command transport together, which is why a new command
        // transport is fetched before the next row.
        s.LeaveTransports();
        uint32_t created = 0;
        s.m_pCmdTransport = m_mgr->m_TptManager.GetCmdTpt(8, "127.0.0.4", 443, m_mgr.get(), &created, 0);
        m_cmd = m_factory.m_last;
        Pump();
    }
}

// A session type, the value that chooses between the two request forms, and the exact bytes
// expected.
struct BindCase {
    uint8_t type;
    uint32_t second;
    std::string expected;
};

// The conference id 4294967297 is 2^32 + 1. The older forms, 21 and 196's counterpart 210, have
// room for 32 bits and send 1; a nonzero second value selects 196 or 216, which carry the full
// number as decimal text.
TEST_F(DataRoad, BindRequestForms)
{
    const uint32_t user = 0x40500002, session = 0x20500007;
    const std::string resv = sim::Writer().U32(6).U32(0).Text("").Text("").Take();
    const BindCase cases[] = {
        {16, 0, sim::Writer().U8(21).U32(user).U32(session).U32(1).Take()},
        {16, 1, sim::Writer().U8(196).U32(user).U32(session).Text("4294967297").Take()},
        {8, 0, sim::Writer().U8(210).U32(user).U32(session).U32(1).U32(2).U32(0x1F0001).Raw(resv).Take()},
        {8, 1, sim::Writer().U8(216).U32(user).U32(session).Text("4294967297").U32(2).U32(0x1F0001).Raw(resv).Take()},
    };
    for (const BindCase& c : cases) {
        SCOPED_TRACE(std::to_string(c.type) + "/" + std::to_string(c.second));
        auto& s = Joined(c.type);
        s.m_llSessConfId = 4294967297ull;
        s.m_reserveInfo.m_dwSecondValue = c.second;
        // Each kind of session builds its proxy by its own route, as the join tail is for type 16
        // alone.
        if (c.type == 16)
            s.OnJoinType16Tail();
        else
            s.BuildDataTpt();
        ASSERT_EQ(s.m_lstDataTpt.size(), 1u);
        m_sink.m_calls.clear();
        // Called directly, without waiting for a connection. The request is stored in the proxy,
        // so its bytes can be read back without any traffic.
        s.SendBindChannelRequest(s.m_lstDataTpt.front());
        EXPECT_EQ(s.m_lstDataTpt.front()->BindMessage(), c.expected);
        EXPECT_EQ(Calls(), std::vector<std::string>{Status(55004)});
        s.LeaveTransports();
        CMmClientSessionRemove();
        Pump();
    }
}

// A rebuild request with the session status it arrives in; one of the three values is wrong in
// each row.
struct RebuildCase {
    const char* name;
    uint32_t status;
    uint32_t user;
    uint32_t flow;
    int expected;
};

// A request must find the session bound, name its user and name one of its flows. Type 64 owns 203
// and 204, so 201, which belongs to type 32, is refused just like the unknown 7.
TEST_F(DataRoad, RebuildRequestsThatAreRefused)
{
    auto& s = Bound(64);
    const uint32_t user = s.m_UserID;
    const RebuildCase cases[] = {
        {"not bound", 6, user, 203, int(CM_ERROR_FAILURE)},
        {"other user", 7, user + 1, 203, int(CM_ERROR_FAILURE)},
        {"flow of another session type", 7, user, 201, int(CM_ERROR_FAILURE)},
        {"unknown flow", 7, user, 7, int(CM_ERROR_FAILURE)},
    };
    for (const RebuildCase& c : cases) {
        SCOPED_TRACE(c.name);
        m_sink.m_calls.clear();
        // Written over a session that is really bound, so that the status is the sole reason for
        // the first refusal.
        s.m_dwSessionStatus = c.status;
        MmRebuildRequest r;
        r.m_dwUserId = c.user;
        r.m_dwFlowType = c.flow;
        EXPECT_EQ(s.RebuildDataTpt(r), c.expected);
        // A refusal is returned and also reported, with the session's own user id. That holds for
        // the row in which the request names another user, user + 1.
        EXPECT_EQ(Calls(), std::vector<std::string>{"OnRebuildResult(" + std::to_string(user) + ", 1174421505)"});
    }
}

// A protocol change saves the other kind in the manager and rebuilds every session.
TEST_F(DataRoad, ProtocolChangeSavesTheOtherKindAndRecoversEverySession)
{
    struct Case {
        const char* name;
        uint32_t forced;
        uint32_t saved;
    };
    const Case cases[] = {{"udp to tcp", 0, 2}, {"tcp to free", 2, 0}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        m_mgr->m_dwForceDataConnType = c.forced;
        // Neither row expects 1 at the end, so both prove that the saved type was written. With
        // nothing forced, this 1 is also the type the first row's proxies start with.
        m_mgr->m_dwSavedDataConnType = 1;
        auto& s = Joined(8);
        // Needed by the row that forces TCP, as the answer's TCP port is kept only with this bit.
        s.m_dwFeatureToggle = 1u << 29;
        ASSERT_EQ(s.SendSDPOffer("v=0\r\n"), 0);
        ExchangeCommands();
        ASSERT_TRUE(AdvanceUntil([&] { return s.m_dwSessionStatus == 7; }));
        m_sink.m_calls.clear();
        MmRebuildRequest r;
        r.m_dwUserId = s.m_UserID;
        r.m_dwFlowType = 1;
        r.m_dwChangeProtocol = 1;
        EXPECT_EQ(s.RebuildDataTpt(r), 0);
        EXPECT_EQ(m_mgr->m_dwSavedDataConnType, c.saved);
        EXPECT_TRUE(s.m_lstDataTpt.empty());
        // The leave, with reason 65002, is all the host hears; no rebuild result is reported
        // although the call returned 0.
        EXPECT_EQ(Calls(), std::vector<std::string>{"OnSessionLeave(65002, 0, 542113799, 0)"});
        // The session has left, so the next row starts with a new one.
        CMmClientSessionRemove();
        Pump();
    }
}

// Without a protocol change the session stays, and the request is passed on to the proxy that
// carries flow 1. Returning 0 means that the rebuild was accepted; its outcome arrives later
// through OnRebuildResult.
TEST_F(DataRoad, RebuildOfABoundProxyGoesToTheProxy)
{
    auto& s = Bound(8);
    m_sink.m_calls.clear();
    MmRebuildRequest r;
    r.m_dwUserId = s.m_UserID;
    r.m_dwFlowType = 1;
    EXPECT_EQ(s.RebuildDataTpt(r), 0);
    EXPECT_EQ(m_log.Find("CMmClientSession::RebuildImpl").empty(), false);
    // The manager hands the outcome to the session, which reports it with the kind.
    s.OnRebuildResult(0, 1);
    // The list holds only what OnRebuildResult reported, so it also shows that RebuildDataTpt was
    // silent. The second argument, 1, comes back as the connection kind, ahead of the result.
    EXPECT_EQ(Calls(), (std::vector<std::string>{"OnNotifyDataTransptType(1, 0, 1)",
                                                 "OnRebuildResult(" + std::to_string(s.m_UserID) + ", 0)"}));
}

// Kept as it is: a refused bind leaves without a report of its own; the host hears the
// leave.
TEST_F(DataRoad, RefusedBindLeaves)
{
    auto& s = Joined(16);
    s.OnJoinType16Tail();
    m_sink.m_calls.clear();
    // A nonzero result in the bind confirmation stands for a refusal. The session drops its
    // proxies within this very call, before any pumping.
    s.OnMCSStunBindDataChannel(65001, s.m_lstDataTpt.front(), nullptr);
    EXPECT_TRUE(s.m_lstDataTpt.empty());
    for (const std::string& c : Calls()) EXPECT_EQ(c.find("OnSessionStatus"), std::string::npos) << c;
    EXPECT_NE(m_log.Find("CMmClientSession::SilentLeave"), "");
}

}  // namespace

namespace {

class DataAddresses : public sessiontest::DataRoadFixture {
protected:
    std::vector<std::string> AttemptsAfterBuild(_NEWCS_::CMmClientSession& s)
    {
        s.m_dwSessionStatus = 4;
        s.BuildDataTpt();
        Pump();
        std::vector<std::string> out;
        for (const auto& a : m_backend.Attempts())
            out.push_back(std::to_string(a.type) + " " + a.address.GetIpDisplayName() + ":" +
                          std::to_string(a.address.GetPort()));
        return out;
    }
};

// A change to a joined session and the address its build must then try.
struct AddressCase {
    const char* name;
    std::function<void(_NEWCS_::CMmClientSession&)> setup;
    uint32_t kind;  // low bits of the connect type: 2 UDP, 1 TCP, 8 TLS
    std::string address;  // host:port, or :port where the transport picks the host
};

// The address each kind of connection is attempted to, by feature bits and gateway.
TEST_F(DataAddresses, ChosenByFeatureBitsAndGateway)
{
    // Makes a setup step for one conference id. The two gateways have different ports, 8443 and
    // 9443, so the port alone tells which was chosen: id 9999 takes the proxy gateway and 10000
    // the SSL gateway from the answer.
    auto gateway = [](uint64_t conf) {
        return [conf](_NEWCS_::CMmClientSession& s) {
            s.m_cGatewayMode = 1;
            s.m_lServerType = 1;
            s.m_llConfId = conf;
            s.m_strSPALocationId = "spa";
            s.m_strProxyGatewayAddr = "127.0.0.5:8443";
            s.m_strSslGatewayAddr = "127.0.0.6";
            s.m_wSslGatewayPort = 9443;
        };
    };
    // Nothing is forced in these rows, so a build may try several kinds of connection, and each
    // row looks only at the kind it names. Bit 29 decides about the TCP port and bit 24 about the
    // media address; a set bit 24 with no address falls back to the server's own.
    const AddressCase cases[] = {
        {"plain udp", [](auto&) {}, 2, "127.0.0.4:8000"},
        {"no bit 29: tcp port cleared", [](auto& s) { s.m_wSdpTcpPort = 4000; }, 1, "127.0.0.4:0"},
        {"bit 29: the answer's tcp port",
         [](auto& s) {
             s.m_wSdpTcpPort = 4000;
             s.m_dwFeatureToggle = 1u << 29;
         },
         1, "127.0.0.4:4000"},
        {"bit 24: the answer's media address",
         [](auto& s) {
             s.m_strMcsMediaAddr = "127.0.0.9";
             s.m_dwFeatureToggle = 1u << 24;
         },
         2, "127.0.0.9:8000"},
        {"bit 24 without an address", [](auto& s) { s.m_dwFeatureToggle = 1u << 24; }, 2, "127.0.0.4:8000"},
        // Through a gateway only the port shows the session's choice.
        {"gateway, small conference: the proxy gateway", gateway(9999), 8, ":8443"},
        {"gateway, large conference: the answer's ssl gateway", gateway(10000), 8, ":9443"},
    };
    for (const AddressCase& c : cases) {
        SCOPED_TRACE(c.name);
        auto& s = Joined(8);
        c.setup(s);
        std::vector<std::string> seen;
        s.m_dwSessionStatus = 4;
        s.BuildDataTpt();
        Pump();
        for (const auto& a : m_backend.Attempts())
            if ((a.type & 0xF) == c.kind)
                seen.push_back(a.address.GetIpDisplayName() + ":" + std::to_string(a.address.GetPort()));
        ASSERT_FALSE(seen.empty());
        // The backend keeps its attempts from row to row, so earlier rows may be in the list too.
        // The last one of the wanted kind belongs to the build just made.
        const std::string& last = seen.back();
        if (c.address[0] == ':')
            EXPECT_EQ(last.substr(last.find(':')), c.address);
        else
            EXPECT_EQ(last, c.address);
        // The cleared port is stored in the session itself and not merely left out of the attempt.
        if (c.kind == 1 && !(s.m_dwFeatureToggle & (1u << 29))) {
            EXPECT_EQ(s.m_wSdpTcpPort, 0);
        }
        s.LeaveTransports();
        CMmClientSessionRemove();
        Pump();
    }
}

}  // namespace

namespace {

// Covers the periodic report on how many STUN requests were sent, in the case where there is
// nothing worth reporting.
class StunCount : public sessiontest::DataRoadFixture {};

// The few requests of a connect make a quiet period: nothing is sent.
TEST_F(StunCount, QuietPeriodSendsNothing)
{
    auto& s = Joined(8);
    ASSERT_EQ(s.SendSDPOffer("v=0\r\n"), 0);
    ExchangeCommands();
    ASSERT_TRUE(AdvanceUntil([&] { return s.m_dwSessionStatus == 7; }));
    // Removes the offer's messages, so that anything found afterwards was sent by the count
    // update.
    m_cmd->m_sent.clear();
    s.UpdateStunRequestCount();
    EXPECT_TRUE(m_cmd->m_sent.empty());
    EXPECT_EQ(m_log.Find("Current count of Stun request"), "");
}

}  // namespace

namespace {

// Shows that the audio and the video proxy are each given their own ICE credentials, by making
// just one of the two sets valid.
class IceSets : public sessiontest::DataRoadFixture {};

// Only the set the simulator knows passes its STUN check, so the proxy that binds shows
// which set it was given.
TEST_F(IceSets, AudioAndVideoSetsGoToTheirProxies)
{
    struct Case {
        uint8_t type;
        bool audioRight;
        uint32_t boundApp;
    };
    // For each type, the proxy that must bind when the audio or the video set is the right one.
    // With type 32 the audio proxy has app type 16 and the video proxy 8; with type 64 they are 64
    // and 32.
    const Case cases[] = {{32, true, 16}, {32, false, 8}, {64, true, 64}, {64, false, 32}};
    const sim::McsSettings mcs = m_conference.script.Mcs();
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.type) + (c.audioRight ? " audio" : " video"));
        auto& s = Joined(c.type);
        auto right = c.audioRight ? s.AudioIceSet() : s.VideoIceSet();
        auto wrong = c.audioRight ? s.VideoIceSet() : s.AudioIceSet();
        // The sets hold pointers to the session's own strings, passwords at 0 and 2 and user
        // fragments at 1 and 3, so writing through them sets what the build will read. No offer is
        // exchanged here, so no answer replaces them.
        for (int i : {0, 2}) *right[i] = mcs.icePwd, *wrong[i] = "not-the-password-at-all";
        for (int i : {1, 3}) *right[i] = mcs.iceUfrag, *wrong[i] = "nobody";
        s.BuildDataTpt();
        ASSERT_EQ(s.m_lstDataTpt.size(), 2u);
        // The result is not needed, as the loop below checks both proxies: the right one must have
        // bound and the wrong one must not. The limit is 100 steps of 50 milliseconds.
        AdvanceUntil([&] { return s.GetDataTptByAppDataType(c.boundApp)->HasBinded(); }, 100);
        for (CMmDataTransportProxy* p : s.m_lstDataTpt)
            EXPECT_EQ(p->HasBinded(), p->GetAppDataType() == c.boundApp) << p->GetAppDataType();
        s.LeaveTransports();
        CMmClientSessionRemove();
        Pump();
    }
}

}  // namespace

namespace {

// Covers two sessions that share one data proxy, where the second comes to it after it has been
// bound.
class Reuse : public sessiontest::DataRoadFixture {};

// A session whose proxies come bound from another session of the same server is bound
// inside its build, without a bind request of its own.
TEST_F(Reuse, BoundProxiesOfAnotherSessionReachBoundAtOnce)
{
    auto& first = Joined(8);
    ASSERT_EQ(first.SendSDPOffer("v=0\r\n"), 0);
    ExchangeCommands();
    ASSERT_TRUE(AdvanceUntil([&] { return first.m_dwSessionStatus == 7; }));
    CMmDataTransportProxy* shared = first.m_lstDataTpt.front();

    // A sink of its own keeps the second session's reports apart from those of the first.
    sessiontest::RecordingSink sink;
    _NEWCS_::CMmClientSession* other = nullptr;
    m_mgr->AddSession(4, &sink, &other);
    other->m_app_data_type = first.m_app_data_type;  // the app type the first session's proxy carries
    // Borrowed from the first session and not fetched through the sharing, so it has to be handed
    // back by hand below.
    other->m_pCmdTransport = first.m_pCmdTransport;
    other->m_wUdpPort = first.m_wUdpPort;
    other->m_dwSessionId = 9;
    other->m_dwSessionStatus = 4;
    const std::string bindBefore = shared->BindMessage();
    other->BuildDataTpt();
    ASSERT_EQ(other->m_lstDataTpt.size(), 1u);
    EXPECT_EQ(other->m_lstDataTpt.front(), shared);
    // Bound as soon as the build returns, with neither a pump nor a clock step in between.
    EXPECT_EQ(other->m_dwSessionStatus, 7u);
    EXPECT_EQ(sink.m_calls.back(), "OnSessionStatus(9, 55005)");
    for (const std::string& c : sink.m_calls) EXPECT_EQ(c.find("55004"), std::string::npos);
    // Sending a bind request would have replaced the message stored in the proxy, so an unchanged
    // one confirms what the missing 55004 says.
    EXPECT_EQ(shared->BindMessage(), bindBefore);
    // Both borrowed things are taken away before the removal, so that ending the second session
    // does not release what the first still uses and leaves by itself at teardown.
    other->m_pCmdTransport = nullptr;
    {
        // The list is guarded by this mutex. The inner block ends the lock before the session that
        // owns it is removed.
        CCmMutexGuardT<CCmMutexThread> guard(other->m_mutexDataTpt);
        other->m_lstDataTpt.clear();
    }
    m_mgr->RemoveSession(&other);
}

}  // namespace

namespace {

// Covers sending over more than one TCP connection, which depends on what the server's version
// supports.
class MultiTcp : public sessiontest::DataRoadFixture {};

// Extra TCP transports need a server new enough; session type 64 needs a newer one.
TEST_F(MultiTcp, SupportFollowsTheServerVersion)
{
    struct Case {
        uint8_t type;
        uint32_t app;
        uint32_t version;
        bool multi;
    };
    // Each limit is tested from both sides: one below it must give a single connection, the limit
    // itself must allow several. The version 0x3080200 is enough for type 8 but not for type 64,
    // which needs 0x7090000.
    const Case cases[] = {
        {8, 2, 0x3080200 - 1, false},
        {8, 2, 0x3080200, true},
        {64, 64, 0x7090000 - 1, false},
        {64, 64, 0x7090000, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.type) + " " + std::to_string(c.version));
        auto& s = Joined(c.type);
        // Set before the offer, because the answers build the proxy, and it has to know the
        // version by then.
        s.m_dwServerVer = c.version;
        s.m_dwFeatureToggle = 1u << 29;
        // Forces TCP, with bit 29 set so that the answer's TCP port is kept.
        m_mgr->m_dwForceDataConnType = 2;
        ASSERT_EQ(s.SendSDPOffer("v=0\r\n"), 0);
        ExchangeCommands();
        ASSERT_TRUE(AdvanceUntil([&] { return s.m_dwSessionStatus == 7; }));
        EXPECT_EQ(s.GetDataTptByAppDataType(c.app)->IsMultiSend(), c.multi);
        s.LeaveTransports();
        CMmClientSessionRemove();
        Pump();
    }
}

}  // namespace

namespace {

// Sends a packet after a full negotiation, so a key or IV that went to the wrong side or in the
// wrong order shows up as a failed check.
class Trailers : public sessiontest::DataRoadFixture {};

// The negotiated keys reach the data transport's trailers: the simulator verifies the
// client's trailer and echoes the packet back.
TEST_F(Trailers, NegotiatedKeysProtectMediaBothWays)
{
    auto& s = Joined(8);
    ASSERT_EQ(s.SendSDPOffer("v=0\r\n"), 0);
    ExchangeCommands();
    ASSERT_TRUE(AdvanceUntil([&] { return s.m_dwSessionStatus == 7; }));
    // A packet of 200 bytes whose first two bytes form the start of an RTP header: version 2, then
    // payload type 96 with the marker bit clear.
    std::string rtp(200, 'r');
    rtp[0] = char(0x80);
    rtp[1] = char(0x60);
    CCmMessageBlock media(uint32_t(rtp.size()), rtp.data(), 0, uint32_t(rtp.size()));
    ASSERT_EQ(s.m_lstDataTpt.front()->SendMultiMediaData(&media, 8), CM_OK);
    Pump();
    std::vector<std::string> verdicts;
    for (const sim::Event& e : m_conference.record.Events())
        if (e.kind == "trailer") verdicts.push_back(e.what);
    // One packet, one verdict. A second entry would mean that the packet was sent twice, and an
    // empty list that it carried no trailer the simulator looked at.
    EXPECT_EQ(verdicts, std::vector<std::string>{"good"});
    // The echo comes back to the session's side.
    EXPECT_EQ(std::count(m_delivered.begin(), m_delivered.end(), "OnMcsVRXDataRecv"), 1);
    // The echo is protected with the server's key, so this covers the receiving direction, as the
    // verdict above covers sending.
    EXPECT_EQ(m_log.Count("verify CRC cipher failed!"), 0u);
}

}  // namespace
