/*
 * Tests the simulator's HTTP side, which hands out conference addresses, and its command side,
 * which answers joins, channel and CRC requests and SDP offers. Settings and staged answers go
 * into a Conference's script, and the engines follow it as bytes are fed to them, so a test can
 * change the behaviour between two requests. Answers come back as a list of outputs with bytes, a
 * delay and a close flag, where an empty list means silence; no socket is opened and no time
 * passes. The same Conference keeps a record, which must show what happened without giving away
 * tickets or passwords.
 */
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "sim/engine.h"
#include "sim/pdus.h"
#include "sim/wire.h"

namespace {

using sim::Output;

// ---- MCC ----

struct RequestCase {
    const char* name;
    std::string text;
    bool accepted;
};

TEST(SimMccReader, AcceptsWellFormedRequestsAndRefusesTheRest)
{
    // Two refusals rest on the headers alone: "body too long" brings none of its 9,999,999 bytes,
    // and "two different lengths" fails because the values disagree, not because of the body.
    const std::vector<RequestCase> cases = {
        {"GET", "GET /qmvns.smi?ticket=abc&mcsip= HTTP/1.1\r\nHost: a\r\n\r\n", true},
        {"POST with form", "POST /qmvmv.smi HTTP/1.1\r\nContent-Length: 3\r\n\r\nt=1", true},
        {"HTTP/1.0", "GET / HTTP/1.0\r\n\r\n", true},
        {"no target", "GET HTTP/1.1\r\n\r\n", false},
        {"relative target", "GET x HTTP/1.1\r\n\r\n", false},
        {"bad version", "GET / HTTP/2\r\n\r\n", false},
        {"three blanks", "GET / x HTTP/1.1\r\n\r\n", false},
        {"header without colon", "GET / HTTP/1.1\r\nHost a\r\n\r\n", false},
        {"bad header name", "GET / HTTP/1.1\r\nHo st: a\r\n\r\n", false},
        {"bare LF", "GET / HTTP/1.1\nHost: a\n\n", false},
        {"content length not a number", "POST / HTTP/1.1\r\nContent-Length: 1x\r\n\r\nab", false},
        {"two different lengths", "POST / HTTP/1.1\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\nab", false},
        {"chunked", "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n", false},
        {"body too long", "POST / HTTP/1.1\r\nContent-Length: 9999999\r\n\r\n", false},
        {"control byte in target", std::string("GET /a\x01 HTTP/1.1\r\n\r\n"), false},
    };
    for (const RequestCase& c : cases) {
        SCOPED_TRACE(c.name);
        sim::HttpRequestReader reader;
        EXPECT_EQ(reader.Feed(c.text), c.accepted ? sim::HttpRequestReader::kDone : sim::HttpRequestReader::kBad);
    }
}

TEST(SimMccReader, ReadsQueryKeysInOrderAndTheBodyOfAnyMethodInAnyCut)
{
    // A GET with a body and a lower-case header name: the five bytes of "Waker" have to be read by
    // the length given, whatever the method and the case.
    const std::string request =
        "GET /qmvma.smi?ticket=T0K&locationid=L1&mcsip=&hybrid=1&cbtoken=C HTTP/1.1\r\nHost: 127.0.0.2\r\n"
        "content-length: 5\r\n\r\nWaker";
    std::mt19937 random(11);
    for (int round = 0; round < 40; ++round) {
        sim::HttpRequestReader reader;
        sim::HttpRequestReader::State state = sim::HttpRequestReader::kNeedMore;
        for (size_t pos = 0; pos < request.size();) {
            size_t take = std::min<size_t>(request.size() - pos, 1 + random() % 13);
            state = reader.Feed(std::string_view(request).substr(pos, take));
            pos += take;
            if (pos < request.size()) {
                ASSERT_EQ(state, sim::HttpRequestReader::kNeedMore);
            }
        }
        ASSERT_EQ(state, sim::HttpRequestReader::kDone);
        const sim::HttpRequest& r = reader.Request();
        EXPECT_EQ(r.method, "GET");
        EXPECT_EQ(r.path, "/qmvma.smi");
        std::vector<std::string> keys;
        for (const auto& kv : r.query) keys.push_back(kv.first);
        EXPECT_EQ(keys, (std::vector<std::string>{"ticket", "locationid", "mcsip", "hybrid", "cbtoken"}));
        EXPECT_EQ(r.query[2].second, "");
        EXPECT_EQ(r.body, "Waker");
    }
}

// Each Ask builds a new engine, as if each request came on its own connection. The conference and
// requests outlive it, so the script's queue and the count of requests go on from one Ask to the
// next.
struct MccRun {
    sim::Conference conference;
    int requests = 0;
    std::vector<Output> Ask(const std::string& aRequest = "GET /qmvns.smi?ticket=SECRET HTTP/1.1\r\n\r\n")
    {
        sim::MccEngine engine(conference, conference.NewConnection(), "mcc", requests);
        return engine.Feed(aRequest, 0);
    }
};

TEST(SimMcc, AnswersFromTheScriptInOrder)
{
    MccRun run;
    // The four queued answers are used up in this order, one for each Ask, and the fifth Ask falls
    // back to the default.
    run.conference.script.QueueMcc({sim::MccAnswer::kAnswer, 600, sim::RedirectBody("127.0.0.3", 14443), 0});
    run.conference.script.QueueMcc({sim::MccAnswer::kAnswer, 609, "", 0});
    run.conference.script.QueueMcc({sim::MccAnswer::kSilent, 0, "", 0});
    run.conference.script.QueueMcc({sim::MccAnswer::kCloseEarly, 0, "", 0});
    run.conference.script.SetDefaultMcc({sim::MccAnswer::kAnswer, 200, sim::McsBody("127.0.0.4", 443, 7), 250});

    std::vector<Output> out = run.Ask();
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].bytes.rfind("HTTP/1.1 600 ", 0), 0u);
    EXPECT_NE(out[0].bytes.find("\r\n\r\nhttp://127.0.0.3:14443/"), std::string::npos);
    EXPECT_TRUE(out[0].close);
    EXPECT_EQ(run.Ask()[0].bytes.rfind("HTTP/1.1 609 ", 0), 0u);
    EXPECT_TRUE(run.Ask().empty()) << "silent";
    out = run.Ask();
    ASSERT_EQ(out.size(), 1u);
    EXPECT_TRUE(out[0].bytes.empty());
    EXPECT_TRUE(out[0].close);
    out = run.Ask();
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].delayMs, 250);
    // 37 counts the body: 7 for the scheme, 13 for address and port, 17 for the path and its
    // query.
    EXPECT_NE(out[0].bytes.find("Content-Length: 37\r\n"), std::string::npos);
    EXPECT_NE(out[0].bytes.find("\r\n\r\nhttp://127.0.0.4:443/mcs?sequenceid=7"), std::string::npos);

    // The ticket's value stays out of the record, which keeps only its length: SECRET is 6 bytes.
    for (const std::string& line : run.conference.record.Lines())
        EXPECT_EQ(line.find("SECRET"), std::string::npos) << line;
    EXPECT_EQ(run.conference.record.Lines()[0], "request mcc method=GET path=/qmvns.smi keys=ticket q.ticket=<6 bytes>");
}

// A queued answer goes before the path's, and the path's before the default. The same path is
// asked for twice, so the change from "queued" to "gateway" comes from the empty queue alone.
TEST(SimMcc, AnswersByPathOnceTheQueueIsEmpty)
{
    MccRun run;
    run.conference.script.SetDefaultMcc({sim::MccAnswer::kAnswer, 200, "default", 0});
    run.conference.script.SetMccForPath("/qmvmv.smi", {sim::MccAnswer::kAnswer, 200, "gateway", 0});
    run.conference.script.QueueMcc({sim::MccAnswer::kAnswer, 609, "queued", 0});
    const std::string type4 = "GET /qmvmv.smi?ticket=SECRET HTTP/1.1\r\n\r\n";
    auto body = [](const std::vector<Output>& aOut) {
        return aOut.empty() ? std::string() : aOut[0].bytes.substr(aOut[0].bytes.find("\r\n\r\n") + 4);
    };
    EXPECT_EQ(body(run.Ask(type4)), "queued");
    EXPECT_EQ(body(run.Ask(type4)), "gateway");
    EXPECT_EQ(body(run.Ask()), "default");
}

TEST(SimMcc, FullStatusFromTheNthRequestOn)
{
    MccRun run;
    run.conference.script.SetDefaultMcc({sim::MccAnswer::kAnswer, 200, "x", 0});
    // From the third request on, status 627 takes the place of the default 200. The count lives in
    // the run, not in the engine, which is new for each request.
    run.conference.script.SetMccFullFrom(3, 627);
    std::vector<std::string> firstLines;
    for (int i = 0; i < 4; ++i) {
        std::string bytes = run.Ask()[0].bytes;
        firstLines.push_back(bytes.substr(0, bytes.find("\r\n")));
    }
    EXPECT_EQ(firstLines, (std::vector<std::string>{"HTTP/1.1 200 OK", "HTTP/1.1 200 OK", "HTTP/1.1 627 Status",
                                                    "HTTP/1.1 627 Status"}));
}

TEST(SimMcc, MalformedRequestIsRefusedAndRecorded)
{
    MccRun run;
    std::vector<Output> out = run.Ask("BROKEN\r\n\r\n");
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].bytes.rfind("HTTP/1.1 400 ", 0), 0u);
    EXPECT_TRUE(out[0].close);
    EXPECT_EQ(run.conference.record.Lines(), (std::vector<std::string>{"refused mcc reason=request line"}));
}

TEST(SimMcc, AnswerBodiesFollowTheGrammarTheClientReads)
{
    EXPECT_EQ(sim::McsBody("127.0.0.4", 443, 12), "http://127.0.0.4:443/mcs?sequenceid=12");
    EXPECT_EQ(sim::DmzBody("ENC", 3), "http://ENC/mcs?&DMZ=1&sequenceid=3");
    // The last argument picks the closing key: 0 ends with SPA=1 and 1 with VINTU=1.
    EXPECT_EQ(sim::GatewayBody("127.0.0.4", 443, 1, "127.0.0.5", 443, 0),
              "http://127.0.0.4:443/mcs?sequenceid=1&SSLGateway=127.0.0.5:443&SPA=1");
    EXPECT_EQ(sim::GatewayBody("127.0.0.4", 443, 1, "127.0.0.5", 443, 1),
              "http://127.0.0.4:443/mcs?sequenceid=1&SSLGateway=127.0.0.5:443&VINTU=1");
}

// ---- MCS command side ----

std::string Join206(uint32_t aManagerSequence, uint8_t aSessionType = 4)
{
    sim::Writer w;
    w.U8(206).U32(0x3040200).U32(0x1F0001).U32(0).U32(0).U32(0).Text("").Text("").U8(0).U8(0);
    w.U8(0).U8(aSessionType).U16(1).Text("TICKET").U32(aManagerSequence).U32(0);
    return w.Take();
}

std::string Join49(uint32_t aManagerSequence)
{
    sim::Writer w;
    w.U8(49).U8(0).U8(16).U16(1).Text("TICKET").U32(aManagerSequence).U32(1).Text("user");
    return w.Take();
}

// Type 195 gives the conference id as text and the other form as 32 bits, so nothing after it has
// a fixed offset and the fields must be read in order. The version at the end is optional and is
// read only if 4 bytes are left. An answer with leftover bytes fails the calling test.
sim::JoinAnswer ReadJoinAnswer(const std::string& aPdu)
{
    sim::JoinAnswer a;
    sim::Reader r(aPdu);
    a.textForm = r.U8() == 195;
    a.result = r.U32();
    a.session = r.U32();
    a.user = r.U32();
    a.flag = r.U8();
    if (a.textForm)
        a.conferenceText = r.Text();
    else
        a.conference = r.U32();
    a.udpPort = r.U16();
    a.echo = r.U32();
    if (r.Left() >= 4) a.serverVersion = r.U32();
    EXPECT_TRUE(r.Done());
    return a;
}

// conference is declared before engine because the engine is built on it: members are set up in
// this order and torn down in reverse.
struct McsRun {
    sim::Conference conference;
    sim::McsCommandEngine engine{conference, 1};
    std::vector<Output> Send(const std::string& aPdu) { return engine.OnPdu(aPdu, 0); }
};

TEST(SimMcs, JoinIsAnsweredWithTheEchoedManagerSequence)
{
    McsRun run;
    sim::McsSettings mcs;
    mcs.serverVersion = 0x00010002;
    run.conference.script.SetMcs(mcs);
    std::vector<Output> out = run.Send(Join206(0xABCD));
    ASSERT_EQ(out.size(), 1u);
    sim::JoinAnswer a = ReadJoinAnswer(out[0].bytes);
    EXPECT_FALSE(a.textForm);
    EXPECT_EQ(a.result, 0u);
    EXPECT_EQ(a.session, mcs.session);
    EXPECT_EQ(a.user, mcs.user);
    EXPECT_EQ(a.conference, 1234u);
    EXPECT_EQ(a.udpPort, 8080);
    EXPECT_EQ(a.echo, 0xABCDu);
    EXPECT_EQ(a.serverVersion.value_or(0), 0x00010002u);
    EXPECT_TRUE(run.engine.Joined());

    // The same engine takes up new settings between two joins: the id turns to text, and without a
    // server version the answer ends after the echo.
    mcs.conferenceAsText = true;
    mcs.serverVersion.reset();
    run.conference.script.SetMcs(mcs);
    a = ReadJoinAnswer(run.Send(Join49(77))[0].bytes);
    EXPECT_TRUE(a.textForm);
    EXPECT_EQ(a.conferenceText, "1234");
    EXPECT_EQ(a.echo, 77u);
    EXPECT_FALSE(a.serverVersion);
}

TEST(SimMcs, JoinRejectedNTimesThenAcceptedAndUnknownEcho)
{
    McsRun run;
    sim::McsSettings mcs;
    // Joins 1 and 2 get the reject code and leave the engine unjoined; join 3 is the first to
    // succeed.
    mcs.rejectCount = 2;
    mcs.rejectCode = 65018;
    run.conference.script.SetMcs(mcs);
    EXPECT_EQ(ReadJoinAnswer(run.Send(Join206(1))[0].bytes).result, 65018u);
    EXPECT_EQ(ReadJoinAnswer(run.Send(Join206(2))[0].bytes).result, 65018u);
    EXPECT_FALSE(run.engine.Joined());
    EXPECT_EQ(ReadJoinAnswer(run.Send(Join206(3))[0].bytes).result, 0u);

    mcs.rejectCount = 0;
    mcs.echoOverride = 0xDEAD;
    run.conference.script.SetMcs(mcs);
    EXPECT_EQ(ReadJoinAnswer(run.Send(Join206(4))[0].bytes).echo, 0xDEADu);
}

TEST(SimMcs, RulesIgnoreDelayCloseOrReplace)
{
    McsRun run;
    // A count of 1 uses the rule up with the first join, so the second gets the normal answer. The
    // later rules carry -1, and each is replaced by the next SetRule for 206.
    run.conference.script.SetRule(206, {sim::PduRule::kIgnore, 0, {}, 1});
    EXPECT_TRUE(run.Send(Join206(1)).empty());
    std::vector<Output> out = run.Send(Join206(1));
    ASSERT_EQ(out.size(), 1u) << "the counted rule is used up";

    run.conference.script.SetRule(206, {sim::PduRule::kAnswer, 1500, {}, -1});
    EXPECT_EQ(run.Send(Join206(1))[0].delayMs, 1500);
    run.conference.script.SetRule(206, {sim::PduRule::kClose, 0, {}, -1});
    out = run.Send(Join206(1));
    ASSERT_EQ(out.size(), 1u);
    EXPECT_TRUE(out[0].close);
    run.conference.script.SetRule(206, {sim::PduRule::kReplace, 0, {"\x0E" + std::string(12, '\0')}, -1});
    out = run.Send(Join206(1));
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(static_cast<uint8_t>(out[0].bytes[0]), 14);
}

TEST(SimMcs, ChannelCrcCommandAndRtcpAnswers)
{
    McsRun run;
    sim::Writer channel;
    channel.U8(15).U32(1).U32(2).U32(3).U32(0).U32(9);
    std::vector<Output> out = run.Send(channel.Take());
    ASSERT_EQ(out.size(), 1u);
    // The answer is type 16 with a zero after it, followed by the request's first four fields, 1,
    // 2, 3 and 0. The 9 is not sent back.
    EXPECT_EQ(sim::ToHex(out[0].bytes), "10" "00000000" "00000001" "00000002" "00000003" "00000000");

    sim::Writer crc;
    crc.U8(220).U16(8).U32(1).U16(0).Text(std::string(16, 'c')).Text(std::string(24, 'K'));
    out = run.Send(crc.Take());
    ASSERT_EQ(out.size(), 1u);
    sim::McsSettings mcs;
    sim::Reader r(out[0].bytes);
    EXPECT_EQ(r.U8(), 221);
    EXPECT_EQ(r.U16(), 8);
    EXPECT_EQ(r.U32(), 1u);
    r.U16();
    EXPECT_EQ(r.Text(), mcs.crcIv) << "the IV first";
    EXPECT_EQ(r.Text(), mcs.crcKey);
    EXPECT_TRUE(r.Done());

    mcs.crcEnable = 0;
    run.conference.script.SetMcs(mcs);
    sim::Writer crc2;
    crc2.U8(220).U16(4).U32(1).U16(0).Text("a").Text("b");
    out = run.Send(crc2.Take());
    // With CRC switched off the answer is still a 221 (0xDD) that echoes session type 4, but the
    // rest is zero and both texts are empty.
    EXPECT_EQ(sim::ToHex(out[0].bytes), "DD" "0004" "00000000" "0000" "0000" "0000");

    sim::Writer command;
    command.U8(51).U8(7).U32(2).U32(0).U16(0x0304).Text("hi").U32(1);
    std::string sent = command.Take();
    out = run.Send(sent);
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(static_cast<uint8_t>(out[0].bytes[0]), 76);
    EXPECT_EQ(out[0].bytes.substr(1), sent.substr(1));

    sim::Writer rtcp;
    rtcp.U8(241).U32(2).Text("rt");
    sent = rtcp.Take();
    EXPECT_EQ(run.Send(sent)[0].bytes, sent);

    for (uint8_t type : {uint8_t(19), uint8_t(70), uint8_t(230), uint8_t(13)}) {
        sim::Writer w;
        w.U8(type).U32(1).U32(2).U32(0).U32(3);
        EXPECT_TRUE(run.Send(w.Take()).empty()) << int(type);
    }
}

// The answer as the client's SDP pickers read it.
TEST(SimMcs, SdpAnswerForms)
{
    sim::McsSettings mcs;
    const std::string normal = sim::McsCommandEngine::SdpAnswer(mcs);
    for (size_t p = normal.find('\n'); p != std::string::npos; p = normal.find('\n', p + 1))
        EXPECT_EQ(normal[p - 1], '\r') << "CR LF line ends";
    size_t o = normal.find("o=mcs");
    ASSERT_NE(o, std::string::npos);
    size_t ip4 = normal.find("IP4", o);
    // Four characters are skipped for "IP4" and its blank; the address runs from there to the end
    // of the o= line.
    EXPECT_EQ(normal.substr(ip4 + 4, normal.find("\r\n", o) - ip4 - 4), "127.0.0.4");
    const std::string video = normal.substr(normal.find("m=video"));
    EXPECT_NE(video.find("a=ice-ufrag:" + mcs.iceUfrag + "\r\n"), std::string::npos);
    EXPECT_NE(video.find("a=ice-pwd:" + mcs.icePwd + "\r\n"), std::string::npos);
    EXPECT_LT(normal.find("a=ice-ufrag:"), normal.find("m=video"));
    // Candidate fields: third the transport, sixth the port.
    std::vector<std::pair<std::string, std::string>> candidates;
    // One search per leading digit from 0 to 7, so digits without a candidate are passed over and
    // the four found come in digit order, whatever their order in the text.
    for (char digit = '0'; digit <= '7'; ++digit) {
        size_t c = normal.find(std::string("a=candidate:") + digit);
        if (c == std::string::npos) continue;
        std::string line = normal.substr(c, normal.find("\r\n", c) - c);
        std::vector<std::string> fields;
        // Splits at single blanks. The last field has no blank behind it, so e is set to the
        // line's end and s = e + 1 then ends the loop.
        for (size_t s = 0, e; s <= line.size(); s = e + 1) {
            e = line.find(' ', s);
            if (e == std::string::npos) e = line.size();
            fields.push_back(line.substr(s, e - s));
        }
        ASSERT_GE(fields.size(), 6u);
        candidates.push_back({fields[2], fields[5]});
    }
    EXPECT_EQ(candidates, (std::vector<std::pair<std::string, std::string>>{
                              {"UDP", "8000"}, {"TCP", "443"}, {"UDP", "8000"}, {"TCP", "443"}}));

    mcs.sdpForm = sim::SdpForm::kNoIce;
    EXPECT_EQ(sim::McsCommandEngine::SdpAnswer(mcs).find("a=ice-"), std::string::npos);
    mcs.sdpForm = sim::SdpForm::kLfOnly;
    const std::string lf = sim::McsCommandEngine::SdpAnswer(mcs);
    EXPECT_EQ(lf.find('\r'), std::string::npos);
    EXPECT_NE(lf.find("a=ice-pwd:"), std::string::npos);

    McsRun run;
    sim::Writer offer;
    offer.U8(252).U16(32).Text("v=0\r\n");
    std::vector<Output> out = run.Send(offer.Take());
    ASSERT_EQ(out.size(), 1u);
    sim::Reader r(out[0].bytes);
    EXPECT_EQ(r.U8(), 253);
    EXPECT_EQ(r.U16(), 32);
    // The run's script was not given the changed mcs, so its answer must equal the default form
    // built at the top.
    EXPECT_EQ(r.Text(), normal);
    for (const std::string& line : run.conference.record.Lines())
        EXPECT_EQ(line.find(mcs.icePwd), std::string::npos) << line;
}

TEST(SimMcs, ExtraHandlersTakeOverATypeAndUndecodablePdusAreRecorded)
{
    McsRun run;
    // Type 21 is 0x15, the first byte sent next. The explicit length of 2 is needed there because
    // a plain literal would end at the zero byte.
    run.engine.SetHandler(21, [](std::string_view, int64_t) { return std::vector<Output>{{0, "bound", false}}; });
    EXPECT_EQ(run.Send(std::string("\x15\x00", 2))[0].bytes, "bound");
    // 0xCE is 206, a join cut off after one byte of its fields. It leaves a line with its size in
    // the record.
    EXPECT_TRUE(run.Send(std::string("\xCE\x01", 2)).empty()) << "a broken join gets no answer";
    std::vector<std::string> lines = run.conference.record.Lines();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[1], "in 206 undecoded=2 bytes");
}

}  // namespace
