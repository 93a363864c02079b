// A session in status 7 over a bound data-transport proxy on a scripted UDP transport and
// a recording command transport: which send forms go out in which state, the bytes they
// put on the wire, the thinned failure lines, and the server's notices and data as the
// sink hears them.

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "../transport/proxy_support.h"
#include "completed_session.h"
#include "foundation/pdu/command_pdus.h"
#include "foundation/pdu/data_pdus.h"
#include "foundation/pdu/notice_pdus.h"
#include "transport/mcc_transport.h"
#include "manager_fakes.h"
#include "recording_sink.h"
#include "security/new_mult_media_encrypt.h"
#include "sim/wire.h"
#include "support/hex.h"
#include "support/log_capture.h"

namespace sessiontest {
namespace {

using transporttest::BindAnswer;
using transporttest::BindPdu;
using transporttest::ProxyManager;

constexpr uint32_t kUser = 0x40500002;
constexpr uint32_t kSession = 0x20500007;
constexpr uint32_t kFailure = CM_ERROR_FAILURE;
constexpr uint32_t kNull = CM_ERROR_NULL_POINTER;
constexpr uint32_t kInvalid = CM_ERROR_INVALID_ARG;
constexpr uint32_t kNotJoined = CM_ERROR_NOT_JOINED;

std::string Hex(const std::string& bytes)
{
    return testsupport::ToHex(bytes.data(), bytes.size());
}

std::unique_ptr<CCmMessageBlock> Block(const std::string& bytes)
{
    return std::make_unique<CCmMessageBlock>(uint32_t(bytes.size()), bytes.data(), 0, uint32_t(bytes.size()));
}

// Bytes after the type byte, as a decoder sees them.
std::unique_ptr<CCmMessageBlock> Body(const std::string& pdu)
{
    return Block(pdu.substr(1));
}

// One command of the media reference script of the crypto tests; its hex answer.
std::string RunReference(const std::string& arguments)
{
    // The arguments reach the shell without quotes, so a value must hold no blanks or shell
    // characters. The callers pass names, plain numbers and hex text.
    const std::string command =
        "/usr/bin/python3 " + testsupport::SourcePath("tests/crypto/media_reference.py") + " " + arguments;
    std::string output;
    FILE* pipe = popen(command.c_str(), "r");
    EXPECT_NE(pipe, nullptr) << command;
    // EXPECT_NE records the failure but does not return, so the null pipe has to be stopped here
    // before fread uses it.
    if (!pipe) return output;
    char buffer[4096];
    size_t got;
    while ((got = fread(buffer, 1, sizeof buffer, pipe)) > 0) output.append(buffer, got);
    // pclose waits for the script and returns its exit state, so a script that fails also fails
    // the test and not only its output.
    EXPECT_EQ(pclose(pipe), 0) << command;
    while (!output.empty() && (output.back() == '\n' || output.back() == '\r')) output.pop_back();
    // The line end has been cut off by now, so the hex can be compared directly or put into the
    // next command, as the key is.
    return output;
}

// Brings a proxy by hand to the point where a session may send through it, then ties a session to
// it with plain pointers. Tests read what went out with DataSent for the wire and CmdSent for the
// command transport. The destructor has to undo the ties before anything is destroyed.
class SendTest : public transporttest::TransportFixture {
protected:
    explicit SendTest(uint8_t sessionType = 8, uint32_t appType = 2)
    {
        // Must be in place before OnConnectIndication below, because the bind request goes out
        // from inside the OnConnect report. The lambda reads m_proxy only when it runs, so it may
        // be set before the proxy exists.
        m_manager.onUp = [this](const transporttest::UpCall& c) {
            if (c.op == "OnConnect" && c.value == CM_OK) {
                const std::string pdu = BindPdu();
                CCmMessageBlock b(uint32_t(pdu.size()), pdu.data(), 0, uint32_t(pdu.size()));
                m_proxy->SendBindRequest(b);
            }
        };
        m_proxy = std::make_unique<_NEWCS_::CMmDataTransportProxy>(nullptr, &m_manager, sessionType, appType, 1);
        m_proxy->SetInfo(0, 1234, 0, kUser);
        const CCmInetAddr a("192.0.2.7", 8000);
        m_proxy->Connect(a, a, a, 0, 0, 0, "", 0, nullptr);
        m_wire = transporttest::MakeScripted(_NEWCS_::CMmSessionTransport::kTypeUdp16);
        m_proxy->MainDataTp()->OnConnectIndication(CM_OK, m_wire, nullptr);
        // The bind answer may come only after the connect report above, which is what sends the
        // request it answers.
        m_wire->InjectReceive(BindAnswer(0));
        m_proxy->OnDataTptBindSucceed(7, 1234, m_proxy->MainDataTp());
        // Throws away what the binding put on the wire, so that a test's first DataSent shows only
        // its own packets.
        m_wire->TakeSent();

        m_session = std::make_unique<CompletedSession>(sessionType, &m_sink, nullptr);
        // The data forms refuse to send in other states; the gate table below shows it for 6 and
        // 8.
        m_session->m_dwSessionStatus = _NEWCS_::CMmClientSession::STATUS_DATA_BOUND;
        m_session->m_lstDataTpt.push_back(m_proxy.get());
        m_session->m_pCmdTransport = &m_cmd;
        m_session->m_UserID = kUser;
        m_session->m_dwSessionId = kSession;
        // The upper and lower halves differ so that a test can tell which one is used: the key
        // reference below takes the lower half, 0x33334444.
        m_session->m_llConfId = 0x1111222233334444ull;
        m_session->m_llSessConfId = 0x55556666ull;
        m_session->bJoinConfirmed = 1;
    }
    ~SendTest() override
    {
        // The list and the command pointer are emptied first, so that the session ends without
        // reaching objects it was only lent. The session goes before the proxy, and the wire's
        // reference is given back last, after the pump.
        m_session->m_lstDataTpt.clear();
        m_session->m_pCmdTransport = nullptr;
        m_session.reset();
        m_proxy.reset();
        Pump();
        m_wire->ReleaseReference();
    }

    std::vector<std::string> DataSent()
    {
        // Taking empties the record, so a second call shows only what was sent since the first.
        std::vector<std::string> out;
        for (const std::string& s : m_wire->TakeSent()) out.push_back(Hex(s));
        return out;
    }
    std::vector<std::string> CmdSent()
    {
        std::vector<std::string> out = std::move(m_cmd.m_sent);
        // A moved-from vector may still hold something, so it is emptied explicitly; otherwise old
        // commands could show up in the next call.
        m_cmd.m_sent.clear();
        return out;
    }

    ProxyManager m_manager;
    std::unique_ptr<_NEWCS_::CMmDataTransportProxy> m_proxy;
    // A plain pointer whose reference the destructor releases by hand.
    vq::CCmScriptedTransport* m_wire = nullptr;
    FakeCmdTpt m_cmd{&m_manager, nullptr, "cmd"};
    RecordingSink m_sink;
    std::unique_ptr<CompletedSession> m_session;
    testsupport::FreshLogCapture m_log;
};

// Session type 4 on a proxy of app type 4, the pair that carries flow type 200.
class SendTest4 : public SendTest {
protected:
    SendTest4() : SendTest(4, 4) {}
};

// Session type 32 on a proxy of app type 8, the pair that carries flow type 201.
class SendTest32 : public SendTest {
protected:
    SendTest32() : SendTest(32, 8) {}
};

// ---- gating ----

struct GateCase {
    // One state of the session and what the seven send forms must return in it, in the order of
    // the calls in the test.
    const char* what;
    uint32_t status;
    uint8_t joined;
    uint8_t delayed;
    bool cmd;
    // SendCommand, SendPlayCommand, ChangeRole, JoinChannel, SendClientInfo, SendData(33), SendDataNew
    uint32_t results[7];
};

TEST_F(SendTest, EachFormAnswersByStatusJoinFlagsAndCommandTransport)
{
    // The status stops only the two data forms, and the join flags stop only SendCommand and
    // ChangeRole. A missing command transport stops the five command forms and leaves data alone.
    // The last row breaks several rules at once and so shows the order of the checks: SendCommand
    // misses the transport first, while ChangeRole looks at the join first.
    const GateCase cases[] = {
        {"ready", 7, 1, 0, true, {0, 0, 0, 0, 0, 0, 0}},
        {"status 6", 6, 1, 0, true, {0, 0, 0, 0, 0, kFailure, kFailure}},
        {"not joined", 7, 0, 0, true, {kNotJoined, 0, kNotJoined, 0, 0, 0, 0}},
        {"join request held back", 7, 1, 1, true, {kNotJoined, 0, kNotJoined, 0, 0, 0, 0}},
        {"no command transport", 7, 1, 0, false, {kNull, kNull, kNull, kNull, kNull, 0, 0}},
        {"idle and alone", 8, 0, 1, false, {kNull, kNull, kNotJoined, kNull, kNull, kFailure, kFailure}},
    };
    uint8_t command[] = {1, 2, 3};
    uint8_t payload[40] = {0x80, 0x60};
    for (const GateCase& c : cases) {
        m_session->m_dwSessionStatus = c.status;
        m_session->bJoinConfirmed = c.joined;
        m_session->delayJoinMcs = c.delayed;
        m_session->m_pCmdTransport = c.cmd ? &m_cmd : nullptr;
        // The entries of a braced list are evaluated from left to right, so the calls run in the
        // order of the results column.
        const uint32_t got[7] = {
            uint32_t(m_session->SendCommand(9, 1, 3, command, 5)),
            uint32_t(m_session->SendPlayCommand(9, 1, 3, command, 5)),
            uint32_t(m_session->ChangeRole(kUser, 2)),
            uint32_t(m_session->JoinChannel(kUser, 3, 4)),
            uint32_t(m_session->SendClientInfo("os=linux")),
            uint32_t(m_session->SendData(uint32_t(sizeof payload), reinterpret_cast<const char*>(payload), 1)),
            uint32_t(m_session->SendDataNew(9, 0, 1, 0, 0, sizeof payload, payload, 0, 0, 0)),
        };
        for (int i = 0; i < 7; ++i) EXPECT_EQ(got[i], c.results[i]) << c.what << ", form " << i;
    }
    EXPECT_TRUE(m_session->m_unbuiltCalls.empty());
}

TEST_F(SendTest, FlowTypesOfSendDataNew)
{
    uint8_t payload[20] = {};
    // Type 8 takes flow type 1 only; 201 (app type 8) and a type outside the table are refused.
    EXPECT_EQ(m_session->SendDataNew(9, 0, 1, 0, 0, 20, payload, 0, 0, 0), 0);
    EXPECT_EQ(uint32_t(m_session->SendDataNew(9, 0, 201, 0, 0, 20, payload, 0, 0, 0)), kFailure);
    EXPECT_EQ(uint32_t(m_session->SendDataNew(9, 0, 77, 0, 0, 20, payload, 0, 0, 0)), kFailure);
    // The counted line names flow type 77, so it belongs to the last call alone. It shows app type
    // 0 for a flow type outside the table, beside the 2 of this proxy.
    EXPECT_EQ(m_log.Count("flow_type, 77, sess_type: 8, app_data_type: 0, m_app_data_type: 2", 3), 1u);
    // Session type 64 sends through SendData only, whatever its flow type.
    CompletedSession s64(64, &m_sink, nullptr);
    // Status 7 is set so that the refusals below cannot come from the status.
    s64.m_dwSessionStatus = 7;
    EXPECT_EQ(uint32_t(s64.SendDataNew(9, 0, 204, 0, 0, 20, payload, 0, 0, 0)), kFailure);
    EXPECT_EQ(uint32_t(s64.SendDataNew(9, 0, 203, 0, 0, 20, payload, 0, 0, 0)), kFailure);
    EXPECT_EQ(m_log.Count("Failed: FALSE", 3), 2u);
    EXPECT_EQ(uint32_t(s64.SendDataNew(9, 0, 201, 0, 0, 20, payload, 0, 0, 0)), kFailure);
    // The count stays at 2: flow type 201 is refused too, but on a path that does not write this
    // line, unlike 204 and 203.
    EXPECT_EQ(m_log.Count("Failed: FALSE", 3), 2u);
}

TEST_F(SendTest4, FlowTypeOfAnotherSessionTypeIsRefused)
{
    uint8_t payload[20] = {};
    // The same flow type goes out on session type 32 further down, so the refusal depends on the
    // session and not on the number.
    EXPECT_EQ(uint32_t(m_session->SendDataNew(9, 0, 201, 0, 0, 20, payload, 0, 0, 0)), kFailure);
    EXPECT_EQ(m_session->SendDataNew(9, 0, 200, 0, 0, 20, payload, 0, 0, 0), 0);
}

// ---- bytes on the wire ----

TEST_F(SendTest, CommandFormsOnTheCommandTransport)
{
    uint8_t command[] = {'a', 'b', 'c'};
    ASSERT_EQ(m_session->SendCommand(0x99, 4, 3, command, 0x1234), 0);
    ASSERT_EQ(m_session->SendPlayCommand(0x98, 5, 3, command, 0x4321), 0);
    ASSERT_EQ(m_session->ChangeRole(0x77, 3), 0);
    ASSERT_EQ(m_session->JoinChannel(kUser, 0x66, 0xAABBCCDD), 0);
    ASSERT_EQ(m_session->LeaveChannel(kUser, 0x65, 0x01020304), 0);
    const std::string text = "user=alice@example.com;os=linux";
    ASSERT_EQ(m_session->SendClientInfo(text.c_str()), 0);
    // The values differ from field to field, so two swapped fields would show. The command number,
    // given second, is written ahead of the id given first. JoinChannel writes 0 in the place
    // where LeaveChannel writes 0x55556666, the m_llSessConfId of the fixture.
    const std::vector<std::string> want = {
        Hex(sim::Writer().U8(76).U8(4).U32(0x99).U32(0).U16(0x1234).Text("abc").U32(kSession).Take()),
        Hex(sim::Writer().U8(51).U8(5).U32(0x98).U32(0).U16(0x4321).Text("abc").U32(kSession).Take()),
        Hex(sim::Writer().U8(19).U32(kSession).U32(0x77).U32(0).U32(3).Take()),
        Hex(sim::Writer().U8(15).U32(kSession).U32(0x66).U32(kUser).U32(0).U32(0xAABBCCDD).Take()),
        Hex(sim::Writer().U8(17).U32(kSession).U32(0x65).U32(kUser).U32(0x55556666).U32(0x01020304).Take()),
        Hex(sim::Writer().U8(230).U32(8).Text(text).Take()),
    };
    EXPECT_EQ(CmdSent(), want);
    // The log shows the text with its address masked; the PDU carries it whole.
    EXPECT_EQ(m_log.Count("alice@example.com"), 0u);
    // Proves that the text was logged at all; without this line the zero count above could also
    // mean that nothing was written.
    EXPECT_EQ(m_log.Count("strClientInfo=user="), 1u);
    EXPECT_TRUE(DataSent().empty());
}

TEST_F(SendTest, OverlongCommandsAndForeignChannelRequestsSendNothing)
{
    // 65535 bytes are one too many for both command forms. The call at the end of the test sends
    // 65534, the longest that is accepted.
    std::vector<uint8_t> big(65535, 'x');
    EXPECT_EQ(uint32_t(m_session->SendCommand(1, 1, uint32_t(big.size()), big.data(), 0)), kInvalid);
    EXPECT_EQ(uint32_t(m_session->SendPlayCommand(1, 1, uint32_t(big.size()), big.data(), 0)), kInvalid);
    EXPECT_EQ(uint32_t(m_session->JoinChannel(kUser + 1, 3, 0)), kFailure);
    EXPECT_EQ(uint32_t(m_session->LeaveChannel(kUser + 1, 3, 0)), kFailure);
    // One line from the join and one from the leave: a request for a user other than the session's
    // own is refused before anything is sent.
    EXPECT_EQ(m_log.Count("Failed: UserID == m_UserID", 3), 2u);
    EXPECT_TRUE(CmdSent().empty());
    EXPECT_EQ(m_session->SendCommand(1, 1, uint32_t(big.size() - 1), big.data(), 0), 0);
    EXPECT_EQ(CmdSent().size(), 1u);
}

TEST_F(SendTest, VoipDataInTheClearAndEncryptedAfterTheHeader)
{
    // Each byte holds its own index, so a shifted or cut payload cannot pass for the right one.
    std::string payload(60, '\0');
    for (size_t i = 0; i < payload.size(); ++i) payload[i] = char(i);
    auto* bytes = reinterpret_cast<uint8_t*>(payload.data());
    ASSERT_EQ(m_session->SendDataNew(0x31, 0, 1, 0, 0, 60, bytes, 0x0005, 0x0007, 0), 0);
    // Builds the expected packet: 19 bytes of fields, 4 bytes of length, then the payload. The
    // flags sit at offset 7 (1 + 1 + 4 + 1) and the payload starts at 23; the checks further down
    // cut the packet at these places.
    const auto packed = [](uint16_t flags, const std::string& p) {
        return Hex(sim::Writer()
                       .U8(72).U8(1).U32(0x31).U8(0).U16(flags).U16(7).U16(0).U16(0).U32(0)
                       .U32(uint32_t(p.size())).Raw(p).Take());
    };
    EXPECT_EQ(DataSent(), std::vector<std::string>{packed(0x0005, payload)});

    MmSessionEncryptInfoEx info;
    info.m_nKeyVersion = 2;
    info.m_strRandom = "server-random-text";
    info.m_strIV = std::string(16, 'i');
    // Both numbers go into the key, so they must be set before InitEncryptEx. The reference script
    // gets them as meeting=11 and site=22.
    m_session->m_dwConfParamA = 11;
    m_session->m_dwConfParamB = 22;
    ASSERT_EQ(m_session->InitEncryptEx(&info), 0);
    ASSERT_EQ(m_session->SendDataNew(0x31, 0, 1, 0, 0, 60, bytes, 0x0005, 0x0007, 0), 0);
    // Read as raw bytes and not through DataSent, because the checks cut the packet by byte
    // offsets.
    const std::vector<std::string> sent = m_wire->TakeSent();
    ASSERT_EQ(sent.size(), 1u);
    const std::string& pdu = sent[0];
    // Flags gain 0x100; the first 17 payload bytes stay clear.
    EXPECT_EQ(Hex(pdu.substr(7, 2)), "0105");
    const std::string cipher = pdu.substr(19 + 4);
    EXPECT_EQ(cipher.substr(0, 17), payload.substr(0, 17));
    EXPECT_NE(cipher.substr(17), payload.substr(17));
    // The independent reference derives the same key and reads it back.
    const std::string key =
        RunReference("key version=2 text=" + Hex(info.m_strRandom) + " conf=" + std::to_string(0x33334444u) +
                     " site=22 meeting=11");
    // The reference gets the payload with its 17 clear bytes and is told to pass over them, so its
    // answer is compared with all 60 bytes.
    const std::string plain = RunReference("decrypt mode=cbc key=" + key + " iv=" + Hex(info.m_strIV) +
                                           " header=17 packet=" + Hex(cipher));
    EXPECT_EQ(plain, Hex(payload));

    // Not longer than the header: sent clear but still flagged.
    ASSERT_EQ(m_session->SendDataNew(0x31, 0, 1, 0, 0, 17, bytes, 0, 7, 0), 0);
    // With 17 bytes nothing is left to encrypt behind the clear part. The caller passed flags 0,
    // so the 0x100 in the packet comes from the session alone; a receiver must not conclude from
    // the flag that some byte is encrypted.
    EXPECT_EQ(DataSent(), std::vector<std::string>{packed(0x0100, payload.substr(0, 17))});
}

TEST_F(SendTest4, SvcDataPduAndItsLengthLimit)
{
    std::string payload = "svc-bytes";
    auto* bytes = reinterpret_cast<uint8_t*>(payload.data());
    // The last argument is wider than its field: 0x1FF goes out as 0xFF, only the low byte.
    ASSERT_EQ(m_session->SendDataNew(0x31, 0x42, 200, 0, 0, uint32_t(payload.size()), bytes, 0x0102, 0, 0x1FF), 0);
    EXPECT_EQ(DataSent(), std::vector<std::string>{Hex(sim::Writer()
                                                           .U8(80).U8(1).U16(0x0102).U32(kUser).U32(0x31)
                                                           .U8(0x42).U32(kSession).U16(0).U32(0).U8(0xFF)
                                                           .U8(200).Text(payload).Take())});
    // 65536 is one more than a 16-bit length can state. The refusal must also leave the wire
    // empty, not send a shortened packet.
    std::vector<uint8_t> big(65536, 1);
    EXPECT_EQ(uint32_t(m_session->SendDataNew(0x31, 0, 200, 0, 0, uint32_t(big.size()), big.data(), 0, 0, 0)),
              kInvalid);
    EXPECT_TRUE(DataSent().empty());
}

TEST_F(SendTest32, StreamingDataPduAndItsLengthLimit)
{
    std::string payload = "stream";
    auto* bytes = reinterpret_cast<uint8_t*>(payload.data());
    // As in the form above, the last argument is cut to its low byte, 0x105 to 0x05. The field
    // order differs, though: here the session id comes before the user id.
    ASSERT_EQ(m_session->SendDataNew(0x31, 0x42, 201, 0, 0, uint32_t(payload.size()), bytes, 0x0102, 0, 0x105), 0);
    EXPECT_EQ(DataSent(), std::vector<std::string>{Hex(sim::Writer()
                                                           .U8(209).U8(0).U8(201).U16(0x0102).U32(kSession)
                                                           .U32(kUser).U32(0x31).U8(0x42).U16(0).U32(0)
                                                           .U8(0x05).Text(payload).Take())});
    std::vector<uint8_t> big(65536, 1);
    EXPECT_EQ(uint32_t(m_session->SendDataNew(0x31, 0, 201, 0, 0, uint32_t(big.size()), big.data(), 0, 0, 0)),
              kInvalid);
    EXPECT_TRUE(DataSent().empty());
    // Its other flow type has no proxy here.
    EXPECT_EQ(uint32_t(m_session->SendDataNew(0x31, 0, 202, 0, 0, 6, bytes, 0, 0, 0)), kNull);
    // Flow type 202 is allowed for this session type, so the call gets past the type check and
    // fails only when it looks for a proxy. That is why it returns the null pointer error and not
    // the plain failure.
    EXPECT_EQ(m_log.Count("Failed: p_data_tpt", 3), 1u);
}

TEST_F(SendTest, LargeRtcpOnUdpGoesAsACommandPdu)
{
    // The two sizes stand on either side of the limit: 1200 bytes still go out on UDP as they are,
    // 1201 go through the command transport.
    for (uint32_t size : {1200u, 1201u}) {
        const std::string rtcp(size, 'r');
        // With DONT_DELETE the block does not own the bytes, so the string has to live until the
        // send is over.
        CCmMessageBlock b(size, rtcp.data(), CCmMessageBlock::DONT_DELETE, size);
        ASSERT_EQ(m_session->SendData(b, 1, true), 0) << size;
    }
    const std::string rtcp(1201, 'r');
    // Exactly one packet on the wire, the 1200 bytes without a header; the larger one must not go
    // out twice.
    EXPECT_EQ(DataSent(), std::vector<std::string>{Hex(std::string(1200, 'r'))});
    EXPECT_EQ(CmdSent(), std::vector<std::string>{Hex(sim::Writer().U8(241).U32(2).Text(rtcp).Take())});
    // Not RTCP: the data transport takes it whatever its size.
    CCmMessageBlock b(1201, rtcp.data(), CCmMessageBlock::DONT_DELETE, 1201);
    ASSERT_EQ(m_session->SendData(b, 1, false), 0);
    EXPECT_EQ(DataSent().size(), 1u);
    EXPECT_TRUE(CmdSent().empty());
}

TEST_F(SendTest, FailuresOfEachFormLogEveryTwoHundredthUntilASuccess)
{
    const std::string p(64, 'p');
    CCmMessageBlock good(64, p.data(), CCmMessageBlock::DONT_DELETE, 64);
    // One success for each of the two forms, so that both start the count of failures from zero.
    ASSERT_EQ(m_session->SendData(good, 1, false), 0);
    ASSERT_EQ(m_session->SendData(64, p.data(), 1), 0);
    m_wire->TakeSent();
    m_wire->SetWouldBlock(true);
    m_log.Clear();
    for (int i = 0; i < 300; ++i) {
        CCmMessageBlock b(64, p.data(), CCmMessageBlock::DONT_DELETE, 64);
        ASSERT_EQ(uint32_t(m_session->SendData(b, 1, false)), kFailure);
    }
    // Of 300 failures in a row the 1st and the 201st write a line, which makes two.
    EXPECT_EQ(m_log.Count("Failed: res == CM_OK", 3), 2u);
    m_wire->SetWouldBlock(false);
    CCmMessageBlock again(64, p.data(), CCmMessageBlock::DONT_DELETE, 64);
    ASSERT_EQ(m_session->SendData(again, 1, false), 0);
    m_wire->SetWouldBlock(true);
    m_log.Clear();
    CCmMessageBlock one(64, p.data(), CCmMessageBlock::DONT_DELETE, 64);
    EXPECT_EQ(uint32_t(m_session->SendData(one, 1, false)), kFailure);
    // The success in between has reset the count, so the next failure logs at once. Without the
    // reset it would be the 301st, and the next line would be due only at the 401st.
    EXPECT_EQ(m_log.Count("Failed: res == CM_OK", 3), 1u);
    // The other overload counts for itself: its first failure adds one line and the other 198 stay
    // silent. With a shared count these would be failures 2 to 200 and would add none.
    for (int i = 0; i < 199; ++i) EXPECT_EQ(uint32_t(m_session->SendData(64, p.data(), 1)), kFailure);
    EXPECT_EQ(m_log.Count("Failed: res == CM_OK", 3), 2u);
    // Zero length and null data are turned down as arguments, with an error other than the failure
    // of the blocked wire.
    EXPECT_EQ(uint32_t(m_session->SendData(0, p.data(), 1)), kNull);
    EXPECT_EQ(uint32_t(m_session->SendData(4, nullptr, 1)), kNull);
    m_wire->SetWouldBlock(false);
    ASSERT_EQ(m_session->SendData(64, p.data(), 1), 0);
}

// Four senders run against a thread that changes the encryptor and the status. The results of the
// single sends are not checked, since a send during status 8 is rightly refused; what counts is
// that no packet is torn or mixed.
TEST_F(SendTest, SendersOnFourThreadsWhileTheEncryptorIsReplaced)
{
    MmSessionEncryptInfoEx info;
    info.m_strRandom = "random";
    info.m_strIV = std::string(16, 'v');
    std::atomic<bool> settled{false};
    std::vector<std::thread> senders;
    for (int t = 0; t < 4; ++t) {
        // The thread number is captured by value, because the loop variable changes while the
        // thread runs. It gives each sender its own letter, a to d.
        senders.emplace_back([&, t] {
            std::string p(80, char('a' + t));
            // At least 200 rounds, and one more once the status is back at 7 for good, so
            // that something goes out however the threads are scheduled.
            for (int i = 0;; ++i) {
                // Read before the two sends and not after them: a thread that sees true here still
                // does a whole round in the final status.
                const bool last = settled.load();
                m_session->SendDataNew(1, 0, 1, 0, 0, 80, reinterpret_cast<uint8_t*>(p.data()), 0, 0, 0);
                m_session->SendData(80, p.data(), 1);
                if (last && i >= 200) break;
            }
        });
    }
    // The session's thread meanwhile takes new encrypt information and leaves status 7
    // and comes back, as a leave and a new join do.
    for (int i = 0; i < 50; ++i) {
        m_session->InitEncryptEx(&info);
        // Even rounds set 8 and odd rounds set 7, so sends meet both states while the encryptor
        // changes.
        m_session->m_dwSessionStatus = i % 2 ? 7u : 8u;
    }
    m_session->m_dwSessionStatus = 7u;
    // Must follow the final status. Set earlier, it could let the senders do their last round in
    // status 8 and send nothing.
    settled = true;
    // The wire's record is read only after the senders have ended, so it is complete.
    for (auto& s : senders) s.join();
    const std::vector<std::string> sent = m_wire->TakeSent();
    EXPECT_FALSE(sent.empty());
    // Every packet went out whole: clear text data of 80 bytes, or one VoIP packet whose
    // payload is 80 bytes in the clear or its encrypted form behind the same 17 bytes.
    for (const std::string& pdu : sent) {
        // SendData puts its 80 bytes out without a header. A VoIP packet cannot be mistaken for
        // it, since 23 bytes of header and 80 of clear payload already make 103.
        if (pdu.size() == 80) continue;
        ASSERT_GE(pdu.size(), 23u + 17u);
        EXPECT_EQ(uint8_t(pdu[0]), 72u);
        EXPECT_EQ(uint8_t(pdu[1]), 1u);
        // The length field at offset 19, most significant byte first. It must equal the bytes
        // after the 23-byte header, whichever form the payload has.
        const uint32_t length = (uint32_t(uint8_t(pdu[19])) << 24) | (uint32_t(uint8_t(pdu[20])) << 16) |
                                (uint32_t(uint8_t(pdu[21])) << 8) | uint32_t(uint8_t(pdu[22]));
        EXPECT_EQ(length, pdu.size() - 23);
        // The first 17 payload bytes are clear in both forms and must all be the same letter;
        // bytes from two senders in one packet would show here.
        const char fill = pdu[23];
        EXPECT_EQ(pdu.substr(23, 17), std::string(17, fill));
    }
}

// ---- notices and data reaching the sink ----

TEST_F(SendTest, CombinedVoipFlaggedBeforeEncryptInfoIsDropped)
{
    std::string packet = "voice";
    // The flag 0x100 marks the payload as encrypted. There is no decryptor yet, so the packet is
    // dropped with a log line and not passed on undecoded.
    m_session->OnMCSVoipDataCombinedReceive(0x31, 0, 0x100, packet);
    m_session->OnMCSVoipDataCombinedReceive(0x31, 0, 0x000, packet);
    EXPECT_EQ(m_log.Count("Failed: m_pDecryption", 3), 1u);
    // Only the packet without the flag arrived: 49 is 0x31, and 5 is the length of the text.
    EXPECT_EQ(m_sink.m_calls, std::vector<std::string>{"OnReceiveData(49, 5)"});
    m_sink.m_calls.clear();

    // Encrypt information on a session with media encryption sets the encryptor up.
    const std::string pdu81 = sim::Writer()
                                  .U8(81).U32(kSession).U32(0).U16(2).U32(0).Text("rnd").U32(0)
                                  .Text(std::string(16, 'v')).Take();
    CMmSessionServerEncryptInfoExPdu decoded;
    ASSERT_EQ(decoded.Decode(*Body(pdu81)), CM_OK);
    // Has to be set before the notice is handled; the encryptor is made only for a session that
    // uses media encryption.
    m_session->m_cEncryptType = 2;
    m_session->OnMcsEncryptInfo(&decoded);
    EXPECT_NE(m_session->m_pDecryption, nullptr);
    // The same flagged packet now passes. Its 5 bytes are fewer than the 17 that stay clear, so
    // the sink hears the same length as before.
    m_session->OnMCSVoipDataCombinedReceive(0x31, 0, 0x100, packet);
    EXPECT_EQ(m_sink.m_calls, (std::vector<std::string>{"OnMcsEncryptInfo()", "OnReceiveData(49, 5)"}));
}

TEST_F(SendTest4, EncryptInfoOnAnotherSessionTypeMakesNoEncryptor)
{
    const std::string pdu81 = sim::Writer()
                                  .U8(81).U32(kSession).U32(0).U16(2).U32(0).Text("rnd").U32(0)
                                  .Text(std::string(16, 'v')).Take();
    CMmSessionServerEncryptInfoExPdu decoded;
    ASSERT_EQ(decoded.Decode(*Body(pdu81)), CM_OK);
    m_session->m_cEncryptType = 2;
    m_session->OnMcsEncryptInfo(&decoded);
    // The notice and the encrypt type are those of the test before, so the session type alone
    // makes the difference. The sink is still told.
    EXPECT_EQ(m_session->m_pDecryption, nullptr);
    EXPECT_EQ(m_sink.m_calls, std::vector<std::string>{"OnMcsEncryptInfo()"});
}

TEST_F(SendTest, RawMediaFlowTypesAndRtcpPdus)
{
    const char data[4] = {1, 2, 3, 4};
    // For RTP the flow type decides the second number the sink hears: 1 gives 8, 2 gives 1 and 3
    // gives 0. With isRtp at 0 the data goes to the RTCP call instead.
    struct {
        uint32_t appType;
        uint32_t isRtp;
        const char* call;
    } cases[] = {
        {1, 1, "OnReceiveRTPData(4, 8)"},  {2, 1, "OnReceiveRTPData(4, 1)"},
        {3, 1, "OnReceiveRTPData(4, 0)"},  {64, 0, "OnReceiveRTCPData(4, 204)"},
    };
    for (const auto& c : cases) {
        m_sink.m_calls.clear();
        m_session->OnMcsVRXDataRecv(4, data, c.isRtp, c.appType);
        EXPECT_EQ(m_sink.m_calls, std::vector<std::string>{c.call}) << c.appType;
    }
    m_sink.m_calls.clear();
    // A PDU without data is logged and goes no further; the final check finds only the call from
    // the full one.
    CMmRTCPDataPDU empty(2, "");
    m_session->OnRTCPData(empty);
    EXPECT_EQ(m_log.Count("Failed: data.size()", 3), 1u);
    CMmRTCPDataPDU full(16, "abc");
    m_session->OnRTCPData(full);
    EXPECT_EQ(m_sink.m_calls, std::vector<std::string>{"OnReceiveRTCPData(3, 202)"});
}

}  // namespace
}  // namespace sessiontest

namespace sessiontest {
namespace {

TEST(SessionNotices, RejectWith65013LeavesAndDropsTheLocationFromLaterMccRequests)
{
    testsupport::FreshLogCapture log;
    RecordingSink sink;
    CompletedSession s(8, &sink, nullptr);
    s.m_dwSessionId = kSession;
    ASSERT_NE(s.m_pMccTransport, nullptr);
    // The pointer is read again after the silent leave, so the test relies on the session keeping
    // its MCC transport through it.
    _NEWCS_::CMmMccTransport* mcc = s.m_pMccTransport;
    CMmSessionRejectUserPDU pdu;
    // 65012 lies right beside the reason that is handled. It only writes a log line: no leave, and
    // the location stays in the requests.
    pdu.m_dwReason = 65012;
    s.OnMcsRejectUser(pdu);
    EXPECT_TRUE(sink.m_calls.empty());
    EXPECT_EQ(mcc->m_bOmitLocation, 0u);
    EXPECT_EQ(log.Count("Failed: FALSE", 3), 1u);
    pdu.m_dwReason = 65013;
    s.OnMcsRejectUser(pdu);
    // The silent leave tells the host it left with the reason, and the MCC transport
    // leaves the location out from now on.
    EXPECT_EQ(sink.m_calls.size(), 1u);
    EXPECT_NE(sink.m_calls.empty() ? std::string() : sink.m_calls[0], "");
    EXPECT_NE(std::string(sink.m_calls.empty() ? "" : sink.m_calls[0]).find("65013"), std::string::npos);
    EXPECT_EQ(mcc->m_bOmitLocation, 1u);
}

TEST(SessionNotices, HandlersWithoutASinkOrWithoutTheirPduReportNothing)
{
    testsupport::FreshLogCapture log;
    CompletedSession s(8, nullptr, nullptr);
    // There is neither a sink nor a PDU for the first three calls. The log lines below show that
    // the report and the SVC handlers complain about their missing PDU, while the others complain
    // about the sink.
    s.OnMcsEncryptInfo(nullptr);
    s.OnMCSPerfRpt(nullptr);
    s.OnMcsRecvSvcData(nullptr);
    s.OnMcsVRXDataRecv(2, "ab", 1, 2);
    s.OnMcsDownLinkStatus(1, 2, 3);
    EXPECT_EQ(log.Count("m_pSink: Null", 2), 1u);
    EXPECT_EQ(log.Count("Failed: pPerfRptPdu != NULL", 3), 1u);
    EXPECT_EQ(log.Count("Failed: svc_data", 3), 1u);
    EXPECT_EQ(log.Count("Failed: m_pSink", 3), 2u);
    EXPECT_EQ(s.m_pDecryption, nullptr);
    // Null encrypt information is answered with an error and a log line.
    EXPECT_EQ(uint32_t(s.InitEncryptEx(nullptr)), uint32_t(CM_ERROR_NULL_POINTER));
    EXPECT_EQ(log.Count("Failed: pMcsEncryptInfo", 3), 1u);
}

}  // namespace
}  // namespace sessiontest
