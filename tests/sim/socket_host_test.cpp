/*
 * Drives the simulated conference host over loopback sockets with the client library, a Python
 * HTTP client and raw asio sockets, and checks what each one gets back. A test queues answers or
 * settings in m_conference.script before a client connects; m_host answers from that script, and
 * the events land in m_conference.record, which tests read as text lines. Library clients advance
 * as m_thread is pumped, usually through Wait, while the Python and raw clients simply block. The
 * fixture maps port 443 to the host's real port, so library clients can go on naming 443. The last
 * test runs the simulator as a separate process.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <memory>
#include <random>
#include <string>
#include <thread>

#include "dorn/asio.h"
#include "dorn/clock.h"
#include "dorn/thread.h"
#include "exchange.h"
#include "sim/certs.h"
#include "sim/memory_host.h"
#include "sim/pdus.h"
#include "sim/socket_host.h"
#include "sim/wire.h"
#include "support/hex.h"
#include "support/peers.h"
#include "vq/cert_store.h"
#include "vq/net_result.h"
#include "vq/port_map.h"
#include "vq/proxy_support.h"
#include "vq/scripted_backend.h"
#include "vq/tls_verify.h"

namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

// Runs a command and returns its output and exit status.
std::pair<std::string, int> RunCommand(const std::string& aCommand)
{
    std::string out;
    // The string goes through the shell, so callers must quote characters such as &. The added
    // redirect folds stderr into the returned text, so a failed check can print the tool's own
    // message.
    FILE* pipe = popen((aCommand + " 2>&1").c_str(), "r");
    if (!pipe) return {"", -1};
    char buffer[4096];
    size_t n;
    while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0) out.append(buffer, n);
    // pclose waits for the command to exit, so whatever it did to files is finished when
    // RunCommand returns.
    int status = pclose(pipe);
    // Exit statuses run from 0 to 255, so -1 stays distinct; it stands for a command ended by a
    // signal as well as for a failed popen.
    return {out, WIFEXITED(status) ? WEXITSTATUS(status) : -1};
}

// The stream is a temporary, closed before the function returns, so a command started next reads
// the whole text. Truncation lets a loop reuse one path.
void WriteFile(const std::string& aPath, const std::string& aText)
{
    std::ofstream(aPath, std::ios::binary | std::ios::trunc) << aText;
}

class SocketHostTest : public ::testing::Test {
protected:
    // The host starts before its port goes into the map, and the directory exists before the CA
    // file is written there and given to the client's TLS check. A failed ASSERT leaves early;
    // gtest then skips the test body but still runs TearDown.
    void SetUp() override
    {
        vq::ResetProxySupport();
        ASSERT_EQ(m_host.Start(), CM_OK);
        m_dir = testsupport::MakeTempDir("simtest");
        ASSERT_FALSE(m_dir.empty());
        m_caFile = m_dir + "/ca.pem";
        ASSERT_TRUE(m_host.WriteCaFile(m_caFile));
        ASSERT_EQ(vq::SetTlsCaFile(m_caFile), CM_OK);
        vq::CCmPortMap::Instance().Set(443, m_host.Port());
    }
    // The port map is shared by the whole process, so the 443 entry is taken out again; left in
    // place it would send later connections to the port of a stopped host.
    void TearDown() override
    {
        m_host.Stop();
        vq::CCmPortMap::Instance().Remove(443);
        RunCommand("rm -rf " + m_dir);
    }
    // Pumps the client's thread until aDone holds, under a watchdog.
    bool Wait(const std::function<bool()>& aDone, int aMillis = 10000)
    {
        auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(aMillis);
        // The condition is tested before the clock, so one that already holds returns true without
        // a single beat.
        while (!aDone()) {
            if (std::chrono::steady_clock::now() > until) return false;
            m_thread->HeartBeat();
            std::this_thread::yield();
        }
        return true;
    }
    // Waits on the record without beating m_thread, so it suits clients that do not run on that
    // thread, such as the Python script. More than aCount events also satisfy it.
    bool WaitRecord(size_t aCount)
    {
        return m_conference.record.WaitUntil([&](const std::vector<sim::Event>& e) { return e.size() >= aCount; });
    }

    sim::Conference m_conference;
    // Built from m_conference, which must therefore be declared first; destruction runs in
    // reverse, so the host goes before the conference it refers to.
    sim::SocketHost m_host{m_conference};
    std::unique_ptr<ACmThread> m_thread{ACmThread::CreatePumpedThread("sim_socket_test", 9302)};
    std::string m_dir;
    std::string m_caFile;
};

TEST_F(SocketHostTest, MccAnswersTheLibrarysChannelOverTls)
{
    m_conference.script.QueueMcc({sim::MccAnswer::kAnswer, 200, sim::GatewayBody("127.0.0.4", 443, 3, "127.0.0.5", 443, 0), 0});
    simtest::MccClient mcc;
    ASSERT_EQ(mcc.Open("https://127.0.0.2/qmvmv.smi?ticket=TK", 443), CM_OK);
    // A failed connect ends the wait too, so the checks below report its result at once instead of
    // after the ten-second timeout. A good connect alone does not end it, because the answer is
    // still to come.
    ASSERT_TRUE(Wait([&] { return mcc.receives == 1 || (mcc.connects == 1 && mcc.connectResult != CM_OK); }));
    EXPECT_EQ(mcc.connectResult, CM_OK);
    EXPECT_EQ(mcc.status, 200u);
    EXPECT_EQ(mcc.body, "http://127.0.0.4:443/mcs?sequenceid=3&SSLGateway=127.0.0.5:443&SPA=1");
}

// A client nobody here wrote reads the MCC's answers.
TEST_F(SocketHostTest, PythonHttpClientReadsTheMccOverTls)
{
    // Queued answers are used in order: the GET takes this 600 and the POST takes the 200 after
    // it.
    m_conference.script.QueueMcc({sim::MccAnswer::kAnswer, 600, sim::RedirectBody("127.0.0.3", 443), 0});
    m_conference.script.QueueMcc({sim::MccAnswer::kAnswer, 200, sim::DmzBody("ENC", 9), 0});
    const std::string script = testsupport::SourcePath("tests/sim/mcc_client.py");
    const std::string base = "/usr/bin/python3 " + script + " 127.0.0.2 " + std::to_string(m_host.Port()) + " " + m_caFile;
    // The inner quotes keep the shell from treating & as the end of the command.
    auto [redirect, rc1] = RunCommand(base + " GET '/qmvns.smi?ticket=TK&mcsip='");
    EXPECT_EQ(rc1, 0) << redirect;
    EXPECT_EQ(redirect, "600\nhttp://127.0.0.3:443/mcc?sequenceid=0");
    auto [dmz, rc2] = RunCommand(base + " POST /qmvmv.smi 'ticket=TK&viewonly=1&joinmcc=127.0.0.2'");
    EXPECT_EQ(rc2, 0) << dmz;
    EXPECT_EQ(dmz, "200\nhttp://ENC/mcs?&DMZ=1&sequenceid=9");
    ASSERT_TRUE(WaitRecord(8));
    // The requests sit at indexes 1 and 5 of the eight events. Values are recorded by size: the
    // ticket TK as 2 bytes, and the POST body as 38, which is 9 + 1 + 10 + 1 + 17.
    std::vector<std::string> lines = m_conference.record.Lines();
    EXPECT_EQ(lines[1], "request mcc method=GET path=/qmvns.smi keys=ticket,mcsip q.ticket=<2 bytes> q.mcsip=");
    EXPECT_EQ(lines[5], "request mcc method=POST path=/qmvmv.smi keys= body=<38 bytes>");
}

TEST_F(SocketHostTest, CertificateVariantsAgainstOpensslVerify)
{
    // A separate authority from the host's, so the issued certificates are judged by openssl
    // alone, with no socket or client library involved.
    sim::CertificateAuthority ca;
    ASSERT_TRUE(ca.Ok());
    WriteFile(m_dir + "/own-ca.pem", ca.CaPem());
    struct Case {
        sim::CertVariant variant;
        int rc;
        const char* text;
    };
    for (const Case& c : {Case{sim::CertVariant::kValid, 0, ": OK"},
                          Case{sim::CertVariant::kExpired, 2, "certificate has expired"},
                          Case{sim::CertVariant::kWrongName, 2, "IP address mismatch"},
                          Case{sim::CertVariant::kUnknownIssuer, 2, "unable to get local issuer certificate"}}) {
        SCOPED_TRACE(sim::VariantName(c.variant));
        sim::ServerCertificate cert = ca.Issue("127.0.0.2", c.variant);
        ASSERT_FALSE(cert.certPem.empty());
        const std::string path = m_dir + "/leaf.pem";
        WriteFile(path, cert.certPem);
        // Without -verify_ip openssl would check only the chain and dates, and the wrong-name case
        // would pass.
        auto [out, rc] = RunCommand("openssl verify -CAfile " + m_dir + "/own-ca.pem -verify_ip 127.0.0.2 " + path);
        EXPECT_EQ(rc, c.rc) << out;
        EXPECT_NE(out.find(c.text), std::string::npos) << out;
    }
}

// The library's verification on the same variants, with the certificate kept for the host.
TEST_F(SocketHostTest, LibraryRefusesEachBadCertificateWithItsCode)
{
    struct Case {
        sim::CertVariant variant;
        CmResult result;
    };
    for (const Case& c : {Case{sim::CertVariant::kExpired, 12037}, Case{sim::CertVariant::kWrongName, 12038},
                          Case{sim::CertVariant::kUnknownIssuer, 12045}}) {
        SCOPED_TRACE(sim::VariantName(c.variant));
        // The certificate is swapped on the running host, so it must be set before the client
        // opens its connection.
        m_host.SetCertificate(sim::Role::kMcc, c.variant);
        simtest::MccClient mcc;
        ASSERT_EQ(mcc.Open("https://127.0.0.2/qmvns.smi?ticket=TK", 443), CM_OK);
        // connects counts the connect callback, not success: a refused certificate arrives here
        // with its code in connectResult.
        ASSERT_TRUE(Wait([&] { return mcc.connects == 1; }));
        EXPECT_EQ(mcc.connectResult, c.result);
        ASSERT_GT(mcc.certId, 0);
        EXPECT_NE(std::string(GetCertificate(static_cast<uint32_t>(mcc.certId))).find("BEGIN CERTIFICATE"),
                  std::string::npos);
    }
}

TEST_F(SocketHostTest, MccRefusingAndClosingEarly)
{
    m_host.SetListening(sim::Role::kMcc, false);
    {
        simtest::MccClient mcc;
        ASSERT_EQ(mcc.Open("https://127.0.0.2/qmvns.smi?ticket=TK", 443), CM_OK);
        ASSERT_TRUE(Wait([&] { return mcc.connects == 1; }));
        EXPECT_NE(mcc.connectResult, CM_OK);
    }
    m_host.SetListening(sim::Role::kMcc, true);
    m_conference.script.QueueMcc({sim::MccAnswer::kCloseEarly, 0, "", 0});
    simtest::MccClient mcc;
    ASSERT_EQ(mcc.Open("https://127.0.0.2/qmvns.smi?ticket=TK", 443), CM_OK);
    // An answer that should not come also ends the wait, and the next check then names it instead
    // of a timeout.
    ASSERT_TRUE(Wait([&] { return mcc.disconnects == 1 || mcc.receives == 1; }));
    EXPECT_EQ(mcc.receives, 0);
}

TEST_F(SocketHostTest, BothHostsRecordTheSameExchange)
{
    ASSERT_TRUE(simtest::RunExchange([&](const std::function<bool()>& aDone) { return Wait(aDone); }));
    // The client can be done before the host has written its last events, so the record is awaited
    // before it is copied.
    ASSERT_TRUE(m_conference.record.WaitUntil([](const std::vector<sim::Event>& e) { return e.size() >= 11; }));
    const std::vector<std::string> overSockets = m_conference.record.Lines();

    sim::Conference memory;
    {
        // The clock and the scripted backend replace the real ones only inside this block; the
        // record lives outside it and can still be compared afterwards.
        dorn::ScopedManualClock clock;
        vq::CCmScriptedBackend backend;
        vq::ScopedNetBackend install(backend);
        sim::MemoryHost host(memory, backend, m_thread.get());
        ASSERT_TRUE(simtest::RunExchange([&](const std::function<bool()>& aDone) {
            // Bounded by 50 beats instead of real time, since the clock here is a manual one.
            for (int i = 0; i < 50 && !aDone(); ++i) m_thread->HeartBeat();
            return aDone();
        }));
        // A few more beats let events that follow the client's last step reach the record before
        // the comparison.
        for (int i = 0; i < 5; ++i) m_thread->HeartBeat();
    }
    EXPECT_EQ(memory.record.Lines(), overSockets);
    EXPECT_EQ(overSockets.size(), 11u) << testing::PrintToString(overSockets);
    // The search is case-sensitive, so the lower-case key name ticket may appear while the
    // upper-case text may not.
    for (const std::string& line : overSockets) EXPECT_EQ(line.find("TICKET"), std::string::npos) << line;
}

// A raw client on plain TCP: framed PDUs cut anywhere come back whole; a media stream is
// told apart by its first bytes.
TEST_F(SocketHostTest, PlainCommandStreamInRandomChunksAndMediaSorting)
{
    asio::io_context io;
    tcp::socket socket(io);
    socket.connect({asio::ip::make_address("127.0.0.4"), m_host.Port()});
    std::string stream;
    for (uint32_t i = 0; i < 20; ++i) stream += sim::Frame(simtest::ClientJoin(i));
    // The fixed seed gives the same cuts on every run, so a failure can be repeated.
    std::mt19937 random(5);
    for (size_t pos = 0; pos < stream.size();) {
        // Takes 1 to 17 bytes, capped at what is left, so a cut can fall inside a frame header and
        // one chunk can join the end of a frame to the start of the next.
        size_t take = std::min<size_t>(stream.size() - pos, 1 + random() % 17);
        asio::write(socket, asio::buffer(stream.data() + pos, take));
        pos += take;
    }
    sim::FrameReader reader;
    std::vector<std::string> answers;
    char buffer[4096];
    // One read may bring part of an answer or several; the reader keeps the remainder between
    // calls. If the host closes early, read_some throws and ends the test.
    while (answers.size() < 20) {
        size_t n = socket.read_some(asio::buffer(buffer));
        ASSERT_TRUE(reader.Feed(std::string_view(buffer, n), answers));
    }
    for (uint32_t i = 0; i < 20; ++i) {
        sim::Reader r(answers[i]);
        EXPECT_EQ(r.U8(), 12);
        // Skips 19 bytes after the type byte, so the sequence is read at offset 20. Its match with
        // i also shows that answers keep the order of the joins.
        r.Raw(4 + 4 + 4 + 1 + 4 + 2);
        EXPECT_EQ(r.U32(), i) << "echoed manager sequence";
    }

    tcp::socket media(io);
    media.connect({asio::ip::make_address("127.0.0.4"), m_host.Port()});
    // The prefix 0014 is the length 20 of the bare STUN header behind it. Address and port are
    // those of the command stream above, so only the content can tell the two apart.
    const std::vector<uint8_t> stun = testsupport::Hex("0014 0001 0000 2112A442 000000000000000000000000");
    for (uint8_t byte : stun) asio::write(media, asio::buffer(&byte, 1));
    ASSERT_TRUE(m_conference.record.WaitUntil([](const std::vector<sim::Event>& events) {
        for (const sim::Event& e : events)
            if (e.kind == "kind" && e.what == "media") return true;
        return false;
    }));
}

TEST_F(SocketHostTest, PushesAndDropReachTheCommandConnection)
{
    simtest::CommandClient command;
    ASSERT_EQ(command.Connect(0x74040008, "127.0.0.4", 443), CM_OK);
    ASSERT_TRUE(Wait([&] { return command.connects == 1; }));
    ASSERT_EQ(command.connectResult, CM_OK);
    command.Send(simtest::ClientJoin(1));
    // The join's answer is awaited before pushing, which fixes it at index 0 and the pushes at 1
    // and 2.
    ASSERT_TRUE(Wait([&] { return command.received.size() == 1; }));
    m_host.Push(sim::Encode(sim::RejectUser{0x20500007, 0x40500002, 65013, 0, 0, ""}));
    m_host.Push(sim::Encode(sim::PubAddr{4, "1.2.3.4", 8080}), 50);
    ASSERT_TRUE(Wait([&] { return command.received.size() == 3; }));
    EXPECT_EQ(static_cast<uint8_t>(command.received[1][0]), 69);
    // The cast matters where char is signed: byte 231 would otherwise compare as -25.
    EXPECT_EQ(static_cast<uint8_t>(command.received[2][0]), 231);
    m_host.DropCommandConnections();
    ASSERT_TRUE(Wait([&] { return command.disconnects == 1; }));
}

TEST_F(SocketHostTest, GatewayRefusesStagedConnectionsAndRelaysUnchanged)
{
    sim::GatewaySettings settings;
    // Set once before the loop, so the count covers both attempts: the first is refused, the
    // second relayed.
    settings.refuseCount = 1;
    m_conference.script.SetGateway(settings);
    for (int attempt = 0; attempt < 2; ++attempt) {
        simtest::CommandClient command;
        ASSERT_EQ(command.Connect(0x74040108, "127.0.0.5", 443, simtest::GatewayPreamble("127.0.0.4:443")), CM_OK);
        ASSERT_TRUE(Wait([&] { return command.connects == 1; }));
        // Even the refused attempt connects successfully; the refusal shows only later, as a
        // disconnect.
        ASSERT_EQ(command.connectResult, CM_OK);
        command.Send(simtest::ClientJoin(9));
        ASSERT_TRUE(Wait([&] { return command.disconnects == 1 || command.received.size() == 1; }));
        if (attempt == 0) {
            EXPECT_EQ(command.disconnects, 1) << "refused";
        } else {
            ASSERT_EQ(command.received.size(), 1u);
            EXPECT_EQ(static_cast<uint8_t>(command.received[0][0]), 12);
        }
    }
}

}  // namespace

namespace {

// The program from its flags: Python's client gets the scripted answers from it.
TEST(SimProgram, ServesTheMccFromItsFlags)
{
    const std::string dir = testsupport::MakeTempDir("simprog");
    ASSERT_FALSE(dir.empty());
    const std::string ca = dir + "/ca.pem";
    const std::string program = TORVEL_SIM_PROGRAM;
    testsupport::PeerProcess sim({program, "--ca-file", ca, "--mcc-answer", "609:gone", "--mcc-full-from", "2:626"},
                                 true);
    ASSERT_TRUE(sim.Running());
    const std::string& line = sim.FirstLine();
    size_t p = line.find("port=");
    ASSERT_NE(p, std::string::npos) << line;
    // stoul stops at the first non-digit, so text after the port on that line is dropped.
    const std::string port = std::to_string(std::stoul(line.substr(p + 5)));
    const std::string base = "/usr/bin/python3 " + testsupport::SourcePath("tests/sim/mcc_client.py") +
                             " 127.0.0.2 " + port + " " + ca + " GET /qmvns.smi?ticket=T";
    // The same command runs twice and the order counts: request 1 gets the scripted 609, and from
    // request 2 on the full answer 626 applies.
    EXPECT_EQ(RunCommand(base).first, "609\ngone");
    EXPECT_EQ(RunCommand(base).first, "626\nfull");
    RunCommand("rm -rf " + dir);
}

}  // namespace
