// The data side's engines: binds and echo on packaged data connections; STUN, trailers,
// echo and raw rebuild binds on media connections; every staged data fault.

#include "sim/data.h"

#include <gtest/gtest.h>

#include <random>

#include "data_support.h"
#include "sim/crc.h"
#include "sim/pdus.h"
#include "sim/stun.h"
#include "sim/wire.h"

namespace {

using sim::DataSettings;
using sim::Output;
using sim::Reader;
using sim::Writer;
using simtest::DataFixture;

constexpr uint32_t kUser = 0x40500002;
constexpr uint32_t kSession = 0x20500007;

std::string Bind21(uint32_t aConference = 1234)
{
    return Writer().U8(21).U32(kUser).U32(kSession).U32(aConference).Take();
}
// Here the conference id travels as decimal text with a 2-byte length, which leaves room for ids
// above 32 bits.
std::string Bind196(const std::string& aToken)
{
    return Writer().U8(196).U32(kUser).U32(kSession).Text(aToken).Take();
}
std::string Bind210(uint32_t aApp)
{
    return Writer()
        .U8(210)
        .U32(kUser)
        .U32(kSession)
        .U32(1234)
        .U32(aApp)
        .U32(0x1F0001)
        .U32(7)
        .U32(0)
        .Text("")
        .Text("")
        .Take();
}

// What ReadAnswer got out of a bind answer. ok is taken from the reader after the last field, so
// it also catches an answer that is too long for its type.
struct BindAnswerRead {
    uint8_t type = 0;
    uint32_t result = 0, user = 0, session = 0, value = 0;
    sim::ReserveInfo reserve;
    bool ok = false;
};
// Types 22 and 215 start with the same five fields, 17 bytes. Only 215 carries the reserve block
// after them, so reserve keeps its defaults for 22.
BindAnswerRead ReadAnswer(const std::string& aPdu)
{
    BindAnswerRead a;
    Reader r(aPdu);
    a.type = r.U8();
    a.result = r.U32();
    a.user = r.U32();
    a.session = r.U32();
    a.value = r.U32();
    if (a.type == 215) sim::ReadReserve(r, a.reserve);
    a.ok = r.Done();
    return a;
}

// Builds the check as the client would send it: the receiver's name fragment comes first in the
// username and the conference's password signs the message, as ICE asks. The id is the 12 bytes
// STUN needs, and repeated calls share it unless a caller passes another, so a test that counts
// requests counts resends of one transaction.
std::string StunRequest(const sim::McsSettings& aMcs, bool aUseCandidate = false, uint16_t aFlow = 0,
                        const std::string& aId = "transaction1")
{
    sim::StunMessage m;
    m.id = aId;
    m.Add(sim::stun::kUsername, aMcs.iceUfrag + ":" + simtest::kClientUfrag);
    m.AddU32(sim::stun::kPriority, 603562);
    // A flow of 0 leaves this attribute out. Otherwise its first field is the flow number, from
    // which the media side tells the app type: flow 1 gives app type 2 in the unreachable test
    // below.
    if (aFlow) m.Add(0xC003, Writer().U16(aFlow).U32(kUser).U32(0).U32(1234).U8(1).U8(1).Take());
    if (aUseCandidate) m.Add(sim::stun::kUseCandidate, "");
    return sim::StunEncode(m, &aMcs.icePwd, true);
}

// 0x80 is RTP version 2 with no padding, extension or sources. A payload type of 200 makes the
// packet RTCP instead. aLength must be at least 1, and at 1 the payload type must be 0, because
// p[1] is then the string's terminator.
std::string Rtp(size_t aLength, uint8_t aPayloadType = 0)
{
    std::string p(aLength, 'r');
    p[0] = static_cast<char>(0x80);
    p[1] = static_cast<char>(aPayloadType);
    return p;
}

// The keys the client announced in its CRC request. Packets sent in get their trailer from these,
// while the ones that come back are checked with the conference's own keys from the script.
const sim::CrcKeys kClient{simtest::kClientKey, simtest::kClientIv};

// All four binds go over one connection, so each later one counts as a resend and rebuild stays 0
// while the count climbs across both bind forms.
TEST(SimData, Type16BindIsAnsweredEachTimeAndCounted)
{
    sim::Conference conference;
    auto engine = conference.NewMcsEngine(conference.NewConnection(), true);
    for (int i = 1; i <= 3; ++i) {
        std::vector<Output> out = engine->OnPdu(Bind21(), 0);
        ASSERT_EQ(out.size(), 1u);
        BindAnswerRead a = ReadAnswer(out[0].bytes);
        EXPECT_TRUE(a.ok);
        EXPECT_EQ(a.type, 22);
        EXPECT_EQ(a.result, 0u);
        EXPECT_EQ(a.user, kUser);
        EXPECT_EQ(a.session, kSession);
        EXPECT_EQ(a.value, 1234u);
    }
    EXPECT_TRUE(engine->IsData());
    // The token form carries the whole 64-bit conference id; the answer its low 32 bits.
    std::vector<Output> out = engine->OnPdu(Bind196("4294967297"), 0);
    ASSERT_EQ(out.size(), 1u);
    // 4294967297 is 2^32 + 1, so its low half is 1.
    EXPECT_EQ(ReadAnswer(out[0].bytes).value, 1u);
    std::vector<std::string> lines;
    for (const sim::Event& e : conference.record.Events())
        if (e.kind == "bind") lines.push_back(sim::FormatEvent(e, false));
    ASSERT_EQ(lines.size(), 4u);
    EXPECT_EQ(lines[2], "bind answered app=1 form=21 count=3 rebuild=0 udp=1 result=0 answer=22");
    EXPECT_EQ(lines[3], "bind answered app=1 form=196 count=4 rebuild=0 udp=1 result=0 answer=22");
}

TEST(SimData, BindAnswerFormsAndRefusal)
{
    struct Case {
        const char* name;
        bool answer215;
        uint32_t flags;
        std::string key, iv;
        uint32_t result;
        uint8_t type;
        size_t record;  // length of the key record, 0: none
    };
    // Each text in a key record has a 2-byte length, so a 24-byte key and a 16-byte IV make (2 +
    // 24) + (2 + 16) = 44, and 16 and 8 bytes make 28. The flags decide whether there is a record:
    // 5 brings one, 1 brings none although key and IV are set. Wrong lengths are passed on as
    // staged.
    const Case cases[] = {
        {"22", false, 5, std::string(24, 'n'), std::string(16, 'i'), 0, 22, 0},
        {"215 crc and new key", true, 5, std::string(24, 'n'), std::string(16, 'i'), 0, 215, 44},
        {"215 crc only", true, 1, std::string(24, 'n'), std::string(16, 'i'), 0, 215, 0},
        {"215 key record of wrong lengths", true, 5, std::string(16, 'n'), std::string(8, 'i'), 0, 215, 28},
        {"refused", false, 5, std::string(24, 'n'), std::string(16, 'i'), 65018, 22, 0},
    };
    for (const Case& c : cases) {
        // A new conference for each case keeps its bind the first one, so no case is taken for a
        // rebuild of the one before.
        sim::Conference conference;
        DataSettings d;
        d.answer215 = c.answer215;
        d.bindFlags = c.flags;
        d.newKey = c.key;
        d.newIv = c.iv;
        d.bindResult = c.result;
        conference.script.SetData(d);
        auto engine = conference.NewMcsEngine(conference.NewConnection());
        std::vector<Output> out = engine->OnPdu(Bind21(), 0);
        ASSERT_EQ(out.size(), 1u) << c.name;
        BindAnswerRead a = ReadAnswer(out[0].bytes);
        EXPECT_TRUE(a.ok) << c.name;
        EXPECT_EQ(a.type, c.type) << c.name;
        EXPECT_EQ(a.result, c.result) << c.name;
        if (c.type != 215) continue;
        EXPECT_EQ(a.reserve.first, c.flags) << c.name;
        EXPECT_EQ(a.reserve.text1.size(), c.record) << c.name;
        if (c.record) {
            Reader r(a.reserve.text1);
            EXPECT_EQ(r.Text(), c.key) << c.name;
            EXPECT_EQ(r.Text(), c.iv) << c.name;
            EXPECT_TRUE(r.Done()) << c.name;
        }
    }
}

// A rebuild is told by the connection: once the first connection has bound, a bind on a second one
// is a rebuild, while a repeat on the first is not. The order of the three binds matters for that
// reason.
TEST(SimData, RebuildBindOnAnotherConnectionAndLeftUnanswered)
{
    for (bool unanswered : {false, true}) {
        sim::Conference conference;
        DataSettings d;
        d.rebindUnanswered = unanswered;
        conference.script.SetData(d);
        auto first = conference.NewMcsEngine(conference.NewConnection());
        auto second = conference.NewMcsEngine(conference.NewConnection());
        EXPECT_EQ(first->OnPdu(Bind21(), 0).size(), 1u);
        EXPECT_EQ(first->OnPdu(Bind21(), 0).size(), 1u) << "a resend on the same connection is no rebuild";
        EXPECT_EQ(second->OnPdu(Bind21(), 0).size(), unanswered ? 0u : 1u);
        const sim::Event last = conference.record.Events().back();
        // Sixteen characters reach just past the outcome word, which leaves the count and the
        // other fields of the line out of the comparison.
        EXPECT_EQ(sim::FormatEvent(last, false).substr(0, 16),
                  unanswered ? "bind unanswered " : "bind answered ap");

        // A media connection's raw bind is a rebuild's: unanswered as well under the fault.
        auto media = conference.data->NewMedia(conference.NewConnection(), false, 0x7F000001, 1);
        std::vector<Output> out = media->OnBytes(Bind210(2), 0);
        ASSERT_EQ(out.size(), unanswered ? 0u : 1u);
        if (!unanswered) {
            BindAnswerRead a = ReadAnswer(out[0].bytes);  // raw: no length prefix, no trailer
            EXPECT_TRUE(a.ok);
            EXPECT_EQ(a.type, 215);
            EXPECT_EQ(a.reserve.first, 5u);
            EXPECT_EQ(a.reserve.text1.size(), 44u);
        }
    }
}

// Each case sends a foreign session id and expects the one given in Bind21 in the same place, with
// the other bytes unchanged, so the bind has to come first. Type 72 holds no session id and is the
// exception: its echo gains four zero bytes.
TEST(SimData, EchoCarriesTheSessionIdWhereTheClientRoutesIt)
{
    const uint32_t other = 0x11111111;
    struct Case {
        uint8_t type;
        std::string pdu;
        std::string echo;
    };
    const std::string data = "payload";
    // The session id's offset differs by type: 1 in 39, 2 in 201, 5 in 209, 13 in 80 and, with
    // this 7-byte text, 21 in 76, where it follows the text and moves with its length.
    const Case cases[] = {
        {39, Writer().U8(39).U32(other).Text(data).Take(), Writer().U8(39).U32(kSession).Text(data).Take()},
        {76, Writer().U8(76).U8(3).U32(5).U32(0).U16(9).Text(data).U32(other).Take(),
         Writer().U8(76).U8(3).U32(5).U32(0).U16(9).Text(data).U32(kSession).Take()},
        {80,
         Writer().U8(80).U8(0).U16(1).U32(kUser).U32(7).U8(0).U32(other).U16(data.size()).Raw(data).Take(),
         Writer()
             .U8(80)
             .U8(0)
             .U16(1)
             .U32(kUser)
             .U32(7)
             .U8(0)
             .U32(kSession)
             .U16(data.size())
             .Raw(data)
             .Take()},
        {201,
         Writer()
             .U8(201)
             .U8(0)
             .U32(other)
             .U32(3)
             .U8(0)
             .U8(0)
             .U16(0)
             .U16(0)
             .U32(0)
             .U32(4)
             .U16(data.size())
             .Raw(data)
             .Take(),
         Writer()
             .U8(201)
             .U8(0)
             .U32(kSession)
             .U32(3)
             .U8(0)
             .U8(0)
             .U16(0)
             .U16(0)
             .U32(0)
             .U32(4)
             .U16(data.size())
             .Raw(data)
             .Take()},
        {209,
         Writer()
             .U8(209)
             .U8(0)
             .U8(1)
             .U16(2)
             .U32(other)
             .U32(kUser)
             .U32(7)
             .U8(0)
             .Raw(std::string(7, '\0'))
             .U16(data.size())
             .Raw(data)
             .Take(),
         Writer()
             .U8(209)
             .U8(0)
             .U8(1)
             .U16(2)
             .U32(kSession)
             .U32(kUser)
             .U32(7)
             .U8(0)
             .Raw(std::string(7, '\0'))
             .U16(data.size())
             .Raw(data)
             .Take()},
        // 72 as the client reads it has four bytes before the packets.
        {72,
         Writer()
             .U8(72)
             .U8(1)
             .U32(9)
             .U8(0)
             .U16(0x100)
             .U16(0)
             .U16(0)
             .U16(0)
             .U32(0)
             .U32(data.size())
             .Raw(data)
             .Take(),
         Writer()
             .U8(72)
             .U8(1)
             .U32(9)
             .U8(0)
             .U16(0x100)
             .U16(0)
             .U16(0)
             .U16(0)
             .U32(0)
             .U32(0)
             .U32(data.size())
             .Raw(data)
             .Take()},
    };
    for (const Case& c : cases) {
        sim::Conference conference;
        auto engine = conference.NewMcsEngine(conference.NewConnection());
        ASSERT_EQ(engine->OnPdu(Bind21(), 0).size(), 1u);
        std::vector<Output> out = engine->OnPdu(c.pdu, 0);
        ASSERT_EQ(out.size(), 1u) << int(c.type);
        EXPECT_EQ(sim::ToHex(out[0].bytes), sim::ToHex(c.echo)) << int(c.type);
    }
    // The same 76 on a connection that never bound is a command, answered by the command side.
    sim::Conference conference;
    auto command = conference.NewMcsEngine(conference.NewConnection());
    std::vector<Output> out = command->OnPdu(cases[1].pdu, 0);
    ASSERT_EQ(out.size(), 1u);
    // An echo would start with 76 too, so the first byte proves little by itself. IsData() and the
    // missing echo event show that the command side gave the answer.
    EXPECT_FALSE(command->IsData());
    EXPECT_EQ(static_cast<uint8_t>(out[0].bytes[0]), 76);
    for (const sim::Event& e : conference.record.Events()) EXPECT_NE(e.kind, "echo");
}

TEST(SimData, VoipPushCarriesItsPacketsAndFlag)
{
    const std::string pdu = sim::EncodeVoipCombined(9, 0x100, {"one", "three"});
    Reader r(pdu);
    EXPECT_EQ(r.U8(), 72);
    // The number of packets, "one" and "three". Each of them later stands behind its own 4-byte
    // length.
    EXPECT_EQ(r.U8(), 2);
    EXPECT_EQ(r.U32(), 9u);
    EXPECT_EQ(r.U8(), 0);
    EXPECT_EQ(r.U16(), 0x100);
    r.U16();
    r.U16();
    r.U16();
    r.U32();
    EXPECT_EQ(r.U32(), 0u);  // skipped by the client
    EXPECT_EQ(r.U32(), 3u);
    EXPECT_EQ(r.Raw(3), "one");
    EXPECT_EQ(r.U32(), 5u);
    EXPECT_EQ(r.Raw(5), "three");
    EXPECT_TRUE(r.Done());
}

TEST(SimData, TrailersAreCheckedStrippedAndMadeAgain)
{
    DataFixture f;
    const sim::McsSettings mcs = f.conference.script.Mcs();
    const sim::CrcKeys own{mcs.crcKey, mcs.crcIv};
    auto media = f.Media(true);
    const std::string packet = Rtp(100);
    std::vector<Output> out = media->OnBytes(packet + sim::MakeTrailer(packet, kClient), 0);
    ASSERT_EQ(out.size(), 1u);
    std::string_view back;
    ASSERT_EQ(sim::CheckTrailer(out[0].bytes, own, &back), sim::TrailerVerdict::kGood);
    EXPECT_EQ(back, packet);
    // A trailer under another key is dropped; so is a packet too short to hold one.
    EXPECT_TRUE(media->OnBytes(packet + sim::MakeTrailer(packet, own), 0).empty());
    EXPECT_TRUE(media->OnBytes(Rtp(16), 0).empty());
    const std::vector<std::string> trailer = f.Lines("trailer");
    ASSERT_EQ(trailer.size(), 3u);
    EXPECT_EQ(trailer[0], "trailer good app=0 length=116");
    EXPECT_EQ(trailer[1], "trailer bad crc app=0 length=116");
    EXPECT_EQ(trailer[2], "trailer too short app=0 length=16");
    // Only the first of the three packets is echoed. Its length is counted after the strip, 116 -
    // 16 = 100.
    EXPECT_EQ(f.Lines("echo"), std::vector<std::string>{"echo rtp app=0 length=100 trailer=1 udp=1"});
}

TEST(SimData, TrailerFaults)
{
    // The n-th packet sent back carries a trailer that does not check.
    {
        DataFixture f;
        DataSettings d;
        d.badTrailerOn = 2;
        f.conference.script.SetData(d);
        const sim::McsSettings mcs = f.conference.script.Mcs();
        const sim::CrcKeys own{mcs.crcKey, mcs.crcIv};
        auto media = f.Media(false);
        std::vector<sim::TrailerVerdict> verdicts;
        for (int i = 0; i < 3; ++i) {
            const std::string packet = Rtp(40 + i);
            std::vector<Output> out =
                media->OnBytes(simtest::Framed(packet + sim::MakeTrailer(packet, kClient)), 0);
            ASSERT_EQ(out.size(), 1u);
            // The connection is a stream, so the answer starts with its 2-byte length, which has
            // to go before the trailer check.
            verdicts.push_back(sim::CheckTrailer(out[0].bytes.substr(2), own));
        }
        EXPECT_EQ(verdicts,
                  (std::vector<sim::TrailerVerdict>{sim::TrailerVerdict::kGood, sim::TrailerVerdict::kBadCrc,
                                                    sim::TrailerVerdict::kGood}));
    }
    // No keys negotiated: packets pass unchanged, unless trailers are staged all the same.
    for (bool staged : {false, true}) {
        // Passing false leaves out the CRC request, so the conference does not learn a client key.
        DataFixture f(false);
        DataSettings d;
        d.trailerWithoutKeys = staged;
        f.conference.script.SetData(d);
        auto media = f.Media(true);
        const std::string packet = Rtp(60, 200);
        std::vector<Output> out = media->OnBytes(packet, 0);
        ASSERT_EQ(out.size(), 1u);
        EXPECT_EQ(out[0].bytes.size(), packet.size() + (staged ? 16 : 0));
        EXPECT_EQ(out[0].bytes.substr(0, packet.size()), packet);
        // The trailer event tells of the packet that came in, which had none in either round; the
        // echo event's trailer flag tells of the one sent back.
        EXPECT_EQ(f.Lines("trailer").front(), "trailer none app=0 length=60");
        EXPECT_EQ(f.Lines("echo").front(),
                  std::string("echo rtcp app=0 length=60 trailer=") + (staged ? "1" : "0") + " udp=1");
    }
}

// A rebuild's raw bind, then framed STUN and media, cut into random pieces, gives the
// same answers as the whole stream.
TEST(SimData, MediaStreamFramingInRandomChunks)
{
    DataFixture reference(false);
    const sim::McsSettings mcs = reference.conference.script.Mcs();
    // The bind comes first and without a length, the units after it each have one. The last packet
    // is 1,501 bytes, far above the largest cut of 64, so it has to be gathered over at least 24
    // reads.
    const std::string stream = Bind210(2) + simtest::Framed(StunRequest(mcs, true)) +
                               simtest::Framed(Rtp(300)) +
                               simtest::Framed(std::string("\x48\x01", 2) + std::string(30, 'v')) +
                               simtest::Framed(Rtp(1, 0).substr(0, 1) + std::string(1500, 'x'));
    auto whole = reference.Media(false);
    const std::string expected = simtest::Joined(whole->OnBytes(stream, 0));
    // Without this, a media side that answered nothing at all would pass each comparison of bytes
    // below.
    ASSERT_FALSE(expected.empty());
    // Raw 215 first, then each answer with its length.
    Reader r(expected);
    EXPECT_EQ(r.U8(), 215);
    std::mt19937 random(7);
    for (int round = 0; round < 20; ++round) {
        DataFixture f(false);
        auto media = f.Media(false);
        std::string got;
        for (size_t pos = 0; pos < stream.size();) {
            // Pieces are 1 to 64 bytes, the last one shorter if less is left. A one-byte piece can
            // split the 2-byte length itself.
            const size_t n = std::min<size_t>(stream.size() - pos, 1 + random() % 64);
            got += simtest::Joined(media->OnBytes(stream.substr(pos, n), 0));
            pos += n;
        }
        EXPECT_EQ(sim::ToHex(got), sim::ToHex(expected)) << "round " << round;
        // The counts do not depend on the cuts: one media-pdu and two echoes, so no unit is lost
        // or taken twice.
        EXPECT_EQ(f.Lines("media-pdu").size(), 1u);
        EXPECT_EQ(f.Lines("echo").size(), 2u);
    }
}

TEST(SimData, StunFaults)
{
    // Answers stop from the third request on; they come after the staged delay.
    DataFixture f(false);
    DataSettings d;
    d.stunStopFrom = 3;
    d.stunDelayMs = 1500;
    f.conference.script.SetData(d);
    const sim::McsSettings mcs = f.conference.script.Mcs();
    auto media = f.Media(true);
    for (int i = 1; i <= 4; ++i) {
        std::vector<Output> out = media->OnBytes(StunRequest(mcs), 0);
        // Requests 1 and 2 are answered late, 3 and 4 not at all. The delay is only a number in
        // the output, so nothing waits here.
        if (i < 3) {
            ASSERT_EQ(out.size(), 1u);
            EXPECT_EQ(out[0].delayMs, 1500);
        } else {
            EXPECT_TRUE(out.empty());
        }
    }
    EXPECT_EQ(f.Lines("stun").back(), "stun unanswered app=0 count=4 use-candidate=0 udp=1");

    // After its first answer the conference asks the client once itself.
    DataFixture own(false);
    DataSettings ask;
    ask.stunRequests = true;
    own.conference.script.SetData(ask);
    auto asking = own.Media(true);
    // mcs was read from the first fixture. It fits here too because neither conference changes its
    // ICE settings.
    std::vector<Output> out = asking->OnBytes(StunRequest(mcs), 0);
    ASSERT_EQ(out.size(), 2u);
    sim::StunMessage request;
    ASSERT_TRUE(sim::StunDecode(out[1].bytes, request));
    EXPECT_EQ(request.type, sim::stun::kBindingRequest);
    // In a request going the other way the roles turn round: the client's fragment comes first and
    // the client's password from the offer is the key.
    EXPECT_EQ(*request.Find(sim::stun::kUsername), simtest::kClientUfrag + ":" + mcs.iceUfrag);
    EXPECT_EQ(sim::StunCheckIntegrity(out[1].bytes, simtest::kClientPwd), sim::StunCheck::kGood);
    EXPECT_EQ(asking->OnBytes(StunRequest(mcs), 0).size(), 1u) << "only once";
}

// With dropAfter = 2 the first unit is answered, the second sets off the fault and the third meets
// a dead connection. The fault is recorded once.
TEST(SimData, ConnectionFaults)
{
    struct Case {
        DataSettings::Drop drop;
        bool udp;
        const char* fault;
    };
    const Case cases[] = {{DataSettings::kClose, false, "fault close app=0"},
                          {DataSettings::kReset, false, "fault reset app=0"},
                          {DataSettings::kSilent, true, "fault silent app=0"}};
    for (const Case& c : cases) {
        DataFixture f(false);
        DataSettings d;
        d.drop = c.drop;
        d.dropAfter = 2;
        f.conference.script.SetData(d);
        const sim::McsSettings mcs = f.conference.script.Mcs();
        auto media = f.Media(c.udp);
        // STUN over UDP is a datagram of its own; over a stream it needs the 2-byte length in
        // front.
        auto unit = [&] { return c.udp ? StunRequest(mcs) : simtest::Framed(StunRequest(mcs)); };
        EXPECT_EQ(media->OnBytes(unit(), 0).size(), 1u) << c.fault;
        std::vector<Output> out = media->OnBytes(unit(), 0);
        EXPECT_EQ(f.Lines("fault"), std::vector<std::string>{c.fault});
        if (c.drop == DataSettings::kSilent) {
            EXPECT_TRUE(out.empty());
        } else {
            ASSERT_EQ(out.size(), 1u);
            // A close or a reset comes as an output without bytes whose flags tell the two apart,
            // so the second request gets no answer of its own. Silence has no output at all.
            EXPECT_TRUE(out[0].bytes.empty());
            EXPECT_EQ(out[0].close, c.drop == DataSettings::kClose);
            EXPECT_EQ(out[0].reset, c.drop == DataSettings::kReset);
        }
        EXPECT_TRUE(media->OnBytes(unit(), 0).empty()) << c.fault;
    }
    // Counting media only: the binding's checks are all answered, the silence starts at
    // the n-th RTP or RTCP packet and then covers STUN too.
    {
        DataFixture f(false);
        DataSettings d;
        d.drop = DataSettings::kSilent;
        d.dropAfter = 2;
        d.dropCountsMedia = true;
        f.conference.script.SetData(d);
        const sim::McsSettings mcs = f.conference.script.Mcs();
        auto media = f.Media(true);
        // Four checks are twice what dropAfter allows, and all are answered because only media
        // counts here.
        for (int i = 0; i < 4; ++i) EXPECT_EQ(media->OnBytes(StunRequest(mcs), 0).size(), 1u) << "check " << i;
        EXPECT_EQ(media->OnBytes(Rtp(40), 0).size(), 1u);
        EXPECT_TRUE(media->OnBytes(Rtp(40), 0).empty());
        EXPECT_TRUE(media->OnBytes(StunRequest(mcs), 0).empty());
        EXPECT_EQ(f.Lines("fault"), std::vector<std::string>{"fault silent app=0"});
    }
    // The same on a type-16 connection, which counts its bind.
    sim::Conference conference;
    DataSettings d;
    d.drop = DataSettings::kClose;
    d.dropAfter = 2;
    conference.script.SetData(d);
    auto engine = conference.NewMcsEngine(conference.NewConnection());
    // The bind is unit 1, so the echo request after it is unit 2 and closes the connection instead
    // of being echoed.
    EXPECT_EQ(engine->OnPdu(Bind21(), 0).size(), 1u);
    std::vector<Output> out = engine->OnPdu(Writer().U8(39).U32(1).Text("x").Take(), 0);
    ASSERT_EQ(out.size(), 1u);
    EXPECT_TRUE(out[0].close);
    // A unit that came in the same read after the closing one is not echoed.
    EXPECT_TRUE(engine->OnPdu(Writer().U8(39).U32(1).Text("y").Take(), 0).empty());
}

// The three connections are compared in pairs: audio and video differ in the flow, audio and
// audioTcp in the transport. Only flow 1 over UDP is cut off.
TEST(SimData, UdpUnreachableForOneAppType)
{
    DataFixture f(false);
    DataSettings d;
    d.udpUnreachableApps = 2;  // session type 8's audio
    f.conference.script.SetData(d);
    const sim::McsSettings mcs = f.conference.script.Mcs();
    auto audio = f.Media(true);
    auto video = f.Media(true);
    auto audioTcp = f.Media(false);
    EXPECT_TRUE(audio->OnBytes(StunRequest(mcs, false, 1), 0).empty());
    // The app type is learnt from the request even though it gets no answer.
    EXPECT_EQ(audio->AppType(), 2u);
    EXPECT_EQ(video->OnBytes(StunRequest(mcs, false, 2), 0).size(), 1u);
    EXPECT_EQ(audioTcp->OnBytes(simtest::Framed(StunRequest(mcs, false, 1)), 0).size(), 1u);
    EXPECT_EQ(f.Lines("unreachable"), std::vector<std::string>{"unreachable udp app=2"});

    // Type 16 over UDP is app type 1.
    sim::Conference conference;
    DataSettings one;
    one.udpUnreachableApps = 1;
    conference.script.SetData(one);
    EXPECT_TRUE(conference.NewMcsEngine(conference.NewConnection(), true)->OnPdu(Bind21(), 0).empty());
    EXPECT_EQ(conference.NewMcsEngine(conference.NewConnection(), false)->OnPdu(Bind21(), 0).size(), 1u);
}

}  // namespace
