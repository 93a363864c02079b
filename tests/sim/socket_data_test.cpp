// The data side on loopback sockets, against raw socket clients: UDP sources kept apart,
// framing cut anywhere, and what each staged fault puts on the wire.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <fstream>
#include <random>
#include <set>

#include "command.h"
#include "data_support.h"
#include "dorn/asio.h"
#include "sim/crc.h"
#include "sim/socket_host.h"
#include "sim/stun.h"
#include "sim/wire.h"
#include "support/hex.h"
#include "support/peers.h"

namespace {

using sim::DataSettings;
using sim::Reader;
using sim::Writer;

// Upper bound for one wait, in milliseconds, so a missing answer fails a test instead of hanging
// it.
constexpr int kWatchdogMs = 5000;

// A raw client socket; every read waits on the socket under the watchdog.
class Raw {
public:
    // UDP sockets are connected too: that fixes the peer, gives the socket a local port and lets
    // plain send and recv work. A failed socket or connect shows in Ok, not as an exception.
    Raw(bool aUdp, uint16_t aPort) : m_udp(aUdp)
    {
        m_fd = socket(AF_INET, aUdp ? SOCK_DGRAM : SOCK_STREAM, 0);
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(aPort);
        inet_pton(AF_INET, "127.0.0.4", &to.sin_addr);
        m_ok = m_fd >= 0 && connect(m_fd, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0;
    }
    ~Raw()
    {
        if (m_fd >= 0) close(m_fd);
    }
    bool Ok() const { return m_ok; }
    // The port the kernel chose, for comparison with the address a STUN answer reports.
    uint16_t LocalPort() const
    {
        sockaddr_in self{};
        socklen_t len = sizeof self;
        getsockname(m_fd, reinterpret_cast<sockaddr*>(&self), &len);
        return ntohs(self.sin_port);
    }
    bool Send(const std::string& aBytes)
    {
        // MSG_NOSIGNAL turns writing to a closed stream into a false result instead of a signal
        // that would end the test program. A partial write counts as failure.
        return ::send(m_fd, aBytes.data(), aBytes.size(), MSG_NOSIGNAL) ==
               static_cast<ssize_t>(aBytes.size());
    }
    // One datagram, or what a stream has; "" with aError set at its end (0) or on an error.
    std::string Receive(int& aError)
    {
        // Stays -1 when data came, so 0 is left to mean the end of the stream.
        aError = -1;
        pollfd p{m_fd, POLLIN, 0};
        if (poll(&p, 1, kWatchdogMs) != 1) {
            // A failed poll is reported as a timeout too.
            aError = ETIMEDOUT;
            return {};
        }
        // Large enough for any UDP datagram, so none is cut short.
        char buffer[65536];
        ssize_t n = recv(m_fd, buffer, sizeof buffer, 0);
        if (n > 0) return std::string(buffer, n);
        aError = n == 0 ? 0 : errno;
        return {};
    }
    // Nothing has arrived so far.
    bool Nothing()
    {
        char byte;
        // Takes what it finds: on UDP a waiting datagram is lost by this read, so use it only as a
        // last check on a socket. A stream that has ended gives 0 and counts as something.
        return recv(m_fd, &byte, 1, MSG_DONTWAIT) < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
    }
    // Whole units of a stream with a 2-byte (media) or 4-byte (packaged) length.
    std::string Unit(bool aPackaged)
    {
        const size_t head = aPackaged ? 4 : 2;
        while (true) {
            // The length can only be read once its own bytes are in. With a 2-byte head and a
            // length of 5, the unit is cut out when 7 bytes have gathered; anything beyond stays
            // buffered for the next call.
            if (m_buffer.size() >= head) {
                Reader r(m_buffer);
                const size_t length = aPackaged ? r.U32() : r.U16();
                if (m_buffer.size() >= head + length) {
                    std::string unit = m_buffer.substr(head, length);
                    m_buffer.erase(0, head + length);
                    return unit;
                }
            }
            int error = 0;
            std::string more = Receive(error);
            // A timeout, an error and the end of the stream all give an empty string, and so would
            // a unit of length 0.
            if (more.empty()) return {};
            m_buffer += more;
        }
    }
    // Raw bytes of a known length at the start of a stream.
    std::string Bytes(size_t aLength)
    {
        // Shares the buffer with Unit, so both can be used on one stream in turn. On failure the
        // bytes gathered so far stay buffered.
        while (m_buffer.size() < aLength) {
            int error = 0;
            std::string more = Receive(error);
            if (more.empty()) return {};
            m_buffer += more;
        }
        std::string out = m_buffer.substr(0, aLength);
        m_buffer.erase(0, aLength);
        return out;
    }

private:
    int m_fd = -1;
    bool m_udp;
    bool m_ok = false;
    std::string m_buffer;
};

// The ids are fixed and not taken from a join answer, as these tests bind without joining first.
std::string Bind21()
{
    return Writer().U8(21).U32(0x40500002).U32(0x20500007).U32(1234).Take();
}

// The conference's fragment comes first in the username and its password signs the request, as for
// any check sent to it. The same id can serve several sockets because each one reads only its own
// answers.
std::string Request(const sim::McsSettings& aMcs, const std::string& aId = "transaction1")
{
    sim::StunMessage m;
    m.id = aId;
    m.Add(sim::stun::kUsername, aMcs.iceUfrag + ":" + simtest::kClientUfrag);
    m.AddU32(sim::stun::kPriority, 603562);
    return sim::StunEncode(m, &aMcs.icePwd, true);
}

class SocketDataTest : public ::testing::Test {
protected:
    // The offer brings the client's ICE fragment and password and the CRC request its trailer
    // keys. Both must be in before media is sent, or the conference could neither check the
    // client's trailers nor sign requests to it.
    void SetUp() override
    {
        ASSERT_EQ(m_host.Start(), CM_OK);
        // The client's offer and CRC request, over the command side.
        m_command = m_conference.NewMcsEngine(m_conference.NewConnection());
        m_command->OnPdu(simtest::OfferPdu(8), 0);
        m_command->OnPdu(simtest::CrcPdu(8), 0);
        m_mcs = m_conference.script.Mcs();
    }
    void TearDown() override { m_host.Stop(); }
    // Replaces all data settings at once, so Stage({}) clears every fault.
    void Stage(const DataSettings& aSettings) { m_conference.script.SetData(aSettings); }
    // Looks through the whole record, so an event from before the call counts. In a loop of cases,
    // an equal event of an earlier case would satisfy it at once.
    bool WaitFor(const std::string& aKind, const std::string& aWhat)
    {
        return m_conference.record.WaitUntil([&](const std::vector<sim::Event>& e) {
            for (const sim::Event& x : e)
                if (x.kind == aKind && x.what == aWhat) return true;
            return false;
        });
    }

    sim::Conference m_conference;
    // Declared after the conference it refers to, so it is destroyed before it.
    sim::SocketHost m_host{m_conference};
    std::unique_ptr<sim::McsCommandEngine> m_command;
    sim::McsSettings m_mcs;
};

TEST_F(SocketDataTest, UdpSourcesAreConnectionsOfTheirOwn)
{
    // Media on the SDP answer's port, and on the join answer's port, where a media data
    // transport sends its UDP: a first datagram that is STUN makes a media source there.
    Raw a(true, m_host.MediaUdpPort());
    Raw b(true, m_host.MediaUdpPort());
    Raw e(true, m_host.UdpPort());
    ASSERT_TRUE(a.Ok() && b.Ok() && e.Ok());
    for (Raw* r : {&a, &b, &e}) {
        ASSERT_TRUE(r->Send(Request(m_mcs)));
        int error = 0;
        const std::string answer = r->Receive(error);
        sim::StunMessage m;
        ASSERT_TRUE(sim::StunDecode(answer, m)) << error;
        uint32_t address = 0;
        uint16_t port = 0;
        ASSERT_TRUE(sim::StunReadXorAddress(*m.Find(sim::stun::kXorMappedAddress), address, port));
        EXPECT_EQ(address, 0x7F000001u);
        // Each socket has a port of its own, so an answer sent to the wrong source would show
        // here.
        EXPECT_EQ(port, r->LocalPort());
    }
    // Type 16 on the join answer's port: one PDU per datagram, each source bound apart.
    Raw c(true, m_host.UdpPort());
    Raw d(true, m_host.UdpPort());
    for (Raw* r : {&c, &d}) {
        ASSERT_TRUE(r->Send(Bind21()));
        int error = 0;
        const std::string answer = r->Receive(error);
        ASSERT_FALSE(answer.empty()) << error;
        EXPECT_EQ(static_cast<uint8_t>(answer[0]), 22);
    }
    std::set<uint32_t> connections;
    for (const sim::Event& e : m_conference.record.Events())
        if (e.kind == "stun" || e.kind == "bind") connections.insert(e.connection);
    // Five sockets, a, b, e, c and d, must have been given five connection numbers, although some
    // of them share a port on the host.
    EXPECT_EQ(connections.size(), 5u);
}

TEST_F(SocketDataTest, StreamsCutAnywhereComeBackWhole)
{
    // The fixed seed makes the cuts the same in every run.
    std::mt19937 random(11);
    auto sendChunked = [&](Raw& r, const std::string& aBytes) {
        for (size_t pos = 0; pos < aBytes.size();) {
            // Pieces of 1 to 13 bytes, the last one limited to what is left. That is short enough
            // to cut through length fields and to split or join neighbouring units.
            const size_t n = std::min<size_t>(aBytes.size() - pos, 1 + random() % 13);
            ASSERT_TRUE(r.Send(aBytes.substr(pos, n)));
            pos += n;
        }
    };
    // Packaged type-16 data over TCP.
    Raw data(false, m_host.Port());
    ASSERT_TRUE(data.Ok());
    sendChunked(data, sim::Frame(Bind21()) + sim::Frame(Writer().U8(39).U32(1).Text("hello").Take()));
    // Indexing an empty string at 0 gives a NUL, so a missing answer fails the comparison instead
    // of reading out of bounds.
    EXPECT_EQ(static_cast<uint8_t>(data.Unit(true)[0]), 22);
    // The packet went out with 1 in the session field; the echo carries the conference's session
    // id there instead.
    EXPECT_EQ(sim::ToHex(data.Unit(true)),
              sim::ToHex(Writer().U8(39).U32(m_mcs.session).Text("hello").Take()));

    // Media over TCP: STUN and a trailered packet, each with its 2-byte length.
    Raw media(false, m_host.Port());
    // The explicit length 2 keeps the second byte, a NUL, which ends a plain literal. The packet
    // is 202 bytes before its trailer.
    const std::string packet = std::string("\x80\x00", 2) + std::string(200, 'p');
    sendChunked(media, simtest::Framed(Request(m_mcs)) +
                           simtest::Framed(
                               packet + sim::MakeTrailer(packet, {simtest::kClientKey, simtest::kClientIv})));
    sim::StunMessage m;
    ASSERT_TRUE(sim::StunDecode(media.Unit(false), m));
    EXPECT_EQ(m.type, sim::stun::kBindingSuccess);
    std::string_view back;
    // Each direction has its own keys: the packet left with the client's and must come back with a
    // trailer made from the conference's.
    EXPECT_EQ(sim::CheckTrailer(media.Unit(false), {m_mcs.crcKey, m_mcs.crcIv}, &back),
              sim::TrailerVerdict::kGood);
}

TEST_F(SocketDataTest, EndsOfStreamConnections)
{
    struct Case {
        DataSettings::Drop drop;
        int error;  // what the client's read ends with
    };
    // An orderly close ends the read with 0, a reset with ECONNRESET.
    for (const Case& c : {Case{DataSettings::kClose, 0}, Case{DataSettings::kReset, ECONNRESET}}) {
        DataSettings d;
        d.drop = c.drop;
        // The first request is still answered, which shows the connection worked; the second one
        // ends it.
        d.dropAfter = 2;
        Stage(d);
        Raw media(false, m_host.Port());
        ASSERT_TRUE(media.Send(simtest::Framed(Request(m_mcs))));
        ASSERT_FALSE(media.Unit(false).empty());
        ASSERT_TRUE(media.Send(simtest::Framed(Request(m_mcs))));
        int error = -1;
        // Calls Receive and not Unit, because Unit drops the error that tells the two endings
        // apart.
        EXPECT_EQ(media.Receive(error), "");
        EXPECT_EQ(error, c.error);
    }
    // Both are looked up after the loop; as the whole record is searched, it doesn't matter which
    // ending came first.
    EXPECT_TRUE(WaitFor("reset", "mcs"));
    EXPECT_TRUE(WaitFor("close", "mcs"));
}

// Faults whose row is "no answer": after the fault, an answered request on another source
// shows that nothing else was sent (the host answers in order on one thread).
TEST_F(SocketDataTest, QuietFaultsSendNothing)
{
    struct Case {
        const char* name;
        DataSettings settings;
        bool media;
    };
    DataSettings silent;
    silent.drop = DataSettings::kSilent;
    DataSettings stopped;
    // From the first request on, so even that one gets no answer.
    stopped.stunStopFrom = 1;
    DataSettings unreachable;
    unreachable.udpUnreachableApps = 1;
    const Case cases[] = {
        {"silent", silent, true}, {"stun stopped", stopped, true}, {"unreachable", unreachable, false}};
    for (const Case& c : cases) {
        Stage(c.settings);
        Raw quiet(true, c.media ? m_host.MediaUdpPort() : m_host.UdpPort());
        ASSERT_TRUE(quiet.Send(c.media ? Request(m_mcs) : Bind21()));
        // The fault must have been handled before it is cleared below, or the quiet request might
        // be served under clean settings and answered. Looking at the last event only keeps
        // earlier rows out: each of those ended with an answered request.
        ASSERT_TRUE(m_conference.record.WaitUntil([&](const std::vector<sim::Event>& e) {
            return !e.empty() && (e.back().kind == "fault" || e.back().kind == "unreachable" ||
                                  (e.back().kind == "stun" && e.back().what == "unanswered"));
        })) << c.name;
        Stage({});
        Raw loud(true, m_host.MediaUdpPort());
        ASSERT_TRUE(loud.Send(Request(m_mcs)));
        int error = 0;
        ASSERT_FALSE(loud.Receive(error).empty()) << c.name;
        // The quiet source got nothing before the loud one's answer went out.
        EXPECT_TRUE(quiet.Nothing()) << c.name;
    }
}

TEST_F(SocketDataTest, BindAnswersOnTheWire)
{
    struct Case {
        const char* name;
        DataSettings settings;
        uint8_t type;
        uint32_t result;
        size_t record;
    };
    DataSettings refused;
    refused.bindResult = 65018;
    DataSettings wrongLengths;
    wrongLengths.answer215 = true;
    wrongLengths.newKey = std::string(16, 'n');
    // With a 16-byte key and an 8-byte IV the record below is 28 bytes, 4 more than the two
    // together.
    wrongLengths.newIv = std::string(8, 'i');
    DataSettings newForm;
    newForm.answer215 = true;
    const Case cases[] = {{"refused", refused, 22, 65018, 0},
                          {"215", newForm, 215, 0, 44},
                          {"215 of wrong lengths", wrongLengths, 215, 0, 28}};
    for (const Case& c : cases) {
        Stage(c.settings);
        Raw data(false, m_host.Port());
        ASSERT_TRUE(data.Send(sim::Frame(Bind21())));
        const std::string answer = data.Unit(true);
        Reader r(answer);
        EXPECT_EQ(r.U8(), c.type) << c.name;
        EXPECT_EQ(r.U32(), c.result) << c.name;
        // Three u32s that both answer types carry after the result; their values are not compared
        // here.
        r.Raw(12);
        // Only 215 has reserve info behind the common fields, and its first text is the record
        // whose size the row gives.
        if (c.type == 215) {
            sim::ReserveInfo reserve;
            sim::ReadReserve(r, reserve);
            EXPECT_EQ(reserve.first, 5u) << c.name;
            EXPECT_EQ(reserve.text1.size(), c.record) << c.name;
        }
        // Nothing may follow: a 22 ends right after the three skipped words, a 215 after its
        // reserve info.
        EXPECT_TRUE(r.Done()) << c.name;
    }
    // A rebuild's raw bind on a new media stream, answered raw; left unanswered when staged.
    for (bool unanswered : {false, true}) {
        DataSettings d;
        d.rebindUnanswered = unanswered;
        Stage(d);
        Raw media(false, m_host.Port());
        // Sent without a length in front, so the stream begins with the type byte 210 itself.
        ASSERT_TRUE(media.Send(Writer()
                                   .U8(210)
                                   .U32(1)
                                   .U32(2)
                                   .U32(1234)
                                   .U32(2)
                                   .U32(0x1F0001)
                                   .U32(7)
                                   .U32(0)
                                   .Text("")
                                   .Text("")
                                   .Take()));
        if (unanswered) {
            // Waits until the bind has been handled, so the STUN request sent next can't overtake
            // it in the check that follows.
            ASSERT_TRUE(WaitFor("bind", "unanswered"));
            ASSERT_TRUE(media.Send(simtest::Framed(Request(m_mcs))));
            sim::StunMessage m;
            EXPECT_TRUE(sim::StunDecode(media.Unit(false), m)) << "the STUN answer comes first";
        } else {
            // With no length prefix the size must be known: the type byte, four u32s, two u32s of
            // reserve info, a text of 44 bytes with its 2-byte length and an empty text, 73 bytes
            // together.
            const std::string answer = media.Bytes(1 + 16 + 4 + 4 + 2 + 44 + 2);
            EXPECT_EQ(static_cast<uint8_t>(answer[0]), 215);
        }
    }
}

TEST_F(SocketDataTest, BadTrailerOnTheNthPacket)
{
    DataSettings d;
    // Counts packets from 1, so only the second of the three is spoilt and the third shows that
    // the fault is over.
    d.badTrailerOn = 2;
    Stage(d);
    Raw media(true, m_host.MediaUdpPort());
    const sim::CrcKeys own{m_mcs.crcKey, m_mcs.crcIv};
    std::vector<sim::TrailerVerdict> verdicts;
    for (int i = 0; i < 3; ++i) {
        // The packets are 22, 23 and 24 bytes long before the trailer.
        const std::string packet = std::string("\x80\x08", 2) + std::string(20 + i, 'q');
        ASSERT_TRUE(media.Send(packet + sim::MakeTrailer(packet, {simtest::kClientKey, simtest::kClientIv})));
        int error = 0;
        verdicts.push_back(sim::CheckTrailer(media.Receive(error), own));
    }
    EXPECT_EQ(verdicts,
              (std::vector<sim::TrailerVerdict>{sim::TrailerVerdict::kGood, sim::TrailerVerdict::kBadCrc,
                                                sim::TrailerVerdict::kGood}));
}

// The conference's own Binding requests reach each media source, keyed with the
// client's ICE password; a 212 push reaches a bound type-16 connection.
TEST_F(SocketDataTest, OwnRequestsAndPushesReachTheClient)
{
    Raw media(true, m_host.MediaUdpPort());
    // The conference can only send requests to sources it has seen, so the client speaks first and
    // reads its own answer out of the way.
    ASSERT_TRUE(media.Send(Request(m_mcs)));
    int error = 0;
    ASSERT_FALSE(media.Receive(error).empty()) << error;
    m_host.SendStunRequests();
    const std::string request = media.Receive(error);
    sim::StunMessage m;
    ASSERT_TRUE(sim::StunDecode(request, m)) << error;
    EXPECT_EQ(m.type, sim::stun::kBindingRequest);
    // The order is reversed from the client's request: the receiver's fragment comes first, and
    // here the client is the receiver.
    EXPECT_EQ(*m.Find(sim::stun::kUsername), simtest::kClientUfrag + ":" + m_mcs.iceUfrag);
    // The password comes from the offer sent in SetUp.
    EXPECT_EQ(sim::StunCheckIntegrity(request, simtest::kClientPwd), sim::StunCheck::kGood);

    Raw data(false, m_host.Port());
    ASSERT_TRUE(data.Send(sim::Frame(Bind21())));
    // The bind is answered before the push, so the connection already counts as bound and the next
    // unit is the report.
    ASSERT_EQ(static_cast<uint8_t>(data.Unit(true)[0]), 22);
    sim::DownLinkReport report;
    report.type = sim::pdu::kDownLink212;
    m_host.PushData(sim::Encode(report));
    EXPECT_EQ(data.Unit(true), sim::Encode(report));
}

// Media over TLS on the shared port: sorted by its first bytes after the handshake.
TEST_F(SocketDataTest, MediaOverTlsOnTheSharedPort)
{
    namespace asio = boost::asio;
    asio::io_context io;
    asio::ssl::context context(asio::ssl::context::tls_client);
    context.add_certificate_authority(asio::buffer(m_host.CaPem()));
    // The handshake fails unless the host's certificate chains to the CA it hands out itself.
    context.set_verify_mode(asio::ssl::verify_peer);
    asio::ssl::stream<asio::ip::tcp::socket> tls(io, context);
    tls.next_layer().connect({asio::ip::make_address("127.0.0.4"), m_host.Port()});
    // The watchdog of every blocking read below.
    timeval limit{kWatchdogMs / 1000, 0};
    // Set before the handshake, which reads from the socket as well.
    setsockopt(tls.next_layer().native_handle(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    tls.handshake(asio::ssl::stream_base::client);
    asio::write(tls, asio::buffer(simtest::Framed(Request(m_mcs))));
    std::string got;
    char buffer[2048];
    boost::system::error_code ec;
    // A TLS read may return any part of the answer. The size test comes first so that the length
    // is read only when both its bytes are there; a length of 64 means reading on until 66 bytes
    // are in.
    while (got.size() < 2 || got.size() < 2 + static_cast<size_t>(Reader(got).U16())) {
        const size_t n = tls.read_some(asio::buffer(buffer), ec);
        ASSERT_FALSE(ec) << ec.message();
        got.append(buffer, n);
    }
    sim::StunMessage m;
    ASSERT_TRUE(sim::StunDecode(got.substr(2), m));
    EXPECT_EQ(m.type, sim::stun::kBindingSuccess);
    EXPECT_TRUE(WaitFor("stun", "answered"));
}

// Late STUN answers arrive after their delay; trailers come where no keys were negotiated.
TEST(SocketDataFaults, LateAnswersAndTrailersWithoutKeys)
{
    // Unlike the fixture above, no offer or CRC request is sent, so there are no negotiated keys.
    sim::Conference conference;
    sim::SocketHost host(conference);
    ASSERT_EQ(host.Start(), CM_OK);
    const sim::McsSettings mcs = conference.script.Mcs();
    sim::DataSettings d;
    d.stunDelayMs = 300;
    d.trailerWithoutKeys = true;
    conference.script.SetData(d);
    Raw media(true, host.MediaUdpPort());
    // Taken before the send, so the measured span covers the whole delay and can't come out
    // shorter than it.
    const auto sent = std::chrono::steady_clock::now();
    ASSERT_TRUE(media.Send(Request(mcs)));
    int error = 0;
    sim::StunMessage m;
    ASSERT_TRUE(sim::StunDecode(media.Receive(error), m)) << error;
    EXPECT_GE(std::chrono::steady_clock::now() - sent, std::chrono::milliseconds(300));

    const std::string packet = std::string("\x80\xC8", 2) + std::string(30, 'c');  // RTCP, no trailer
    ASSERT_TRUE(media.Send(packet));
    const std::string back = media.Receive(error);
    // The packet is 32 bytes and the trailer adds 16, so 48 must come back.
    ASSERT_EQ(back.size(), packet.size() + 16) << error;
    std::string_view stripped;
    EXPECT_EQ(sim::CheckTrailer(back, {mcs.crcKey, mcs.crcIv}, &stripped), sim::TrailerVerdict::kGood);
    // The stripped view points into back, which therefore has to stay alive up to here.
    EXPECT_EQ(stripped, packet);
    host.Stop();
}

// The program from a scenario file: a refused bind and a VoIP push on the wire, and every
// fault flag in its help.
TEST(SimProgram, ScenarioFileStagesDataFaults)
{
    const std::string dir = testsupport::MakeTempDir("simscenario");
    // An empty name would turn the paths below into files in the root directory.
    ASSERT_FALSE(dir.empty());
    const std::string scenario = dir + "/faults.txt";
    {
        std::ofstream out(scenario);
        out << "# a refused bind and an encrypted push\n"
               "bind-refuse 65018\n"
               "push-voip 2:0x100@1500\n";
    }
    testsupport::PeerProcess sim({TORVEL_SIM_PROGRAM, "--ca-file", dir + "/ca.pem", "--scenario", scenario},
                                 true);
    ASSERT_TRUE(sim.Running());
    const std::string& line = sim.FirstLine();
    const size_t p = line.find(" udp=");
    ASSERT_NE(p, std::string::npos) << line;
    // Skips the 5 characters of " udp=" and reads digits up to the first other character, so more
    // text may follow the port.
    Raw data(true, static_cast<uint16_t>(std::stoul(line.substr(p + 5))));
    ASSERT_TRUE(data.Send(Bind21()));
    int error = 0;
    const std::string answer = data.Receive(error);
    Reader r(answer);
    EXPECT_EQ(r.U8(), 22);
    EXPECT_EQ(r.U32(), 65018u);
    // Read on the same socket, right after the answer: the refused bind doesn't keep the push from
    // reaching this source.
    const std::string push = data.Receive(error);
    ASSERT_GE(push.size(), 8u) << error;
    EXPECT_EQ(sim::ToHex(push.substr(0, 8)), "4802000000010001");
    simtest::RunCommand("rm -rf " + dir);

    auto [help, rc] = simtest::RunCommand(std::string(TORVEL_SIM_PROGRAM) + " --help");
    EXPECT_EQ(rc, 0);
    // The flags are listed by hand, so a new fault flag has to be added here to be covered.
    for (const char* fault :
         {"--data-close", "--data-reset", "--data-silent", "--stun-stop", "--stun-delay", "--bind-refuse",
          "--bind-key-lengths", "--bad-trailer", "--trailer-without-keys", "--udp-unreachable",
          "--rebind-unanswered", "--scenario"})
        EXPECT_NE(help.find(fault), std::string::npos) << fault;
}

}  // namespace
