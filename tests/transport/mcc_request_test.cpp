/*
 * Compares the HTTP request that reaches the scripted network with a table of expected ones,
 * covering session types, server types, breakout and view-only requests and the optional keys.
 * Each row puts its values into a recording owner, connects a transport and lets the pumped thread
 * run once so that the connect completes. The text taken from the scripted transport is split by
 * Parse and compared part by part. Backend and network are shared by all rows and keep counting,
 * so a row measures its own share against totals taken before it.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "dorn/clock.h"
#include "dorn/thread.h"
#include "mcc_test_support.h"
#include "vq/channel_manager.h"
#include "vq/conn_type.h"
#include "vq/scripted_backend.h"

namespace {

// The request as it left the client: request line, fields (without "Connection: close")
// and body.
struct Wire {
    std::string method;
    std::string target{};
    std::vector<std::string> fields{};
    std::string body;
};

// Splits a request at its first empty line. "GET /a HTTP/1.1", "Host: h", an empty line and
// "Waker" give the method GET, the target /a, one field and the body Waker. Text without an empty
// line gives an empty Wire, so the comparisons with the row fail instead of the parser.
Wire Parse(const std::string& text)
{
    Wire wire;
    const size_t headEnd = text.find("\r\n\r\n");
    if (headEnd == std::string::npos) return wire;
    std::string head = text.substr(0, headEnd);
    // The separator is four characters long, and whatever follows it is body, even if it holds
    // further line ends.
    wire.body = text.substr(headEnd + 4);
    size_t at = 0;
    bool first = true;
    while (at <= head.size()) {
        size_t end = head.find("\r\n", at);
        // The last line of the head has no line end of its own, because the separator was cut off
        // with it.
        if (end == std::string::npos) end = head.size();
        std::string line = head.substr(at, end - at);
        if (first) {
            // The target is what lies between the first and the last space: for "GET /a HTTP/1.1"
            // these are at 3 and 6, so 2 characters are taken from position 4. A stray space
            // inside the target would stay visible in it.
            const size_t space = line.find(' ');
            const size_t last = line.rfind(' ');
            wire.method = line.substr(0, space);
            wire.target = line.substr(space + 1, last - space - 1);
            first = false;
        } else if (line != "Connection: close") {
            // Fields keep the order in which they were sent, so a row also fixes their order.
            wire.fields.push_back(line);
        }
        // Steps over the line end. After the last line this lands beyond head.size() and ends the
        // loop.
        at = end + 2;
    }
    return wire;
}

// One request and what the MCC receives.
struct Case {
    const char* name;
    // Rows set only the values that matter to them; the rest keep the defaults of RequestValues,
    // such as session type 16 and the required version that appears as 50594304.
    mcctest::RequestValues request{};
    // The defaults below describe the common request: a GET over TLS to port 443 that carries
    // "Waker", which is why so many rows expect a Content-Length of 5.
    const char* method = "GET";
    std::string target{};
    std::vector<std::string> fields{};
    std::string body = "Waker";
    uint32_t dialType = vq::kConnTls;
    uint16_t dialPort = 443;
};

// The single-channel HTTPS request names no port in its Host field, while the plain HTTP one adds
// :8080 and requests under server type 1 write even :443.
const std::string kHttps = "Host: mcc.example";

// The conference id decides between two keys. Under server type 0 the SPA location id is sent at
// 999999 and the version from 1000000 on; under server type 1 the switch lies between 9999 and
// 10000. A required version of 0 drops the version key without bringing the SPA id back. Rows use
// designated initializers, which must follow the order in which the members are declared.
std::vector<Case> Cases()
{
    // The length has to be given, because a string built from the bare literal would stop at the
    // leading zero byte and come out empty.
    const std::string zero("\0LOC", 4);
    // A Content-Length has to change with its body: the shortest view-only body is 51 bytes,
    // "&locationid=L" adds 13 to make 64, and "&bo=1&sequenceid=3" adds 18 to make 69. For
    // breakouts, type 32 and hybrid type 8 take the sequence from option 15. Type 16 uses the
    // given sequence, but only with host 0 or after IsReconnect(1).
    return {
        {.name = "type 16, HTTPS on 443 whatever port was given",
         .target = "/qmvns.smi?ticket=TICKET&mcsip=",
         .fields = {kHttps, "Content-Length: 5"}},
        {.name = "option 10: plain HTTP on the given port",
         .request = {.sessionType = 4, .optMccHttp = 1},
         .target = "/qmvmv.smi?ticket=TICKET&mcsip=",
         .fields = {"Host: mcc.example:8080", "Content-Length: 5"},
         .dialType = vq::kConnTcp,
         .dialPort = 8080},
        {.name = "type 32",
         .request = {.sessionType = 32},
         .target = "/qmvms.smi?ticket=TICKET&mcsip=",
         .fields = {kHttps, "Content-Length: 5"}},
        {.name = "type 64",
         .request = {.sessionType = 64},
         .target = "/qmvas.smi?ticket=TICKET&mcsip=",
         .fields = {kHttps, "Content-Length: 5"}},
        {.name = "type 8 without the hybrid flag",
         .request = {.sessionType = 8},
         .target = "/qmvma.smi?ticket=TICKET&mcsip=",
         .fields = {kHttps, "Content-Length: 5"}},
        {.name = "type 16 ignores the hybrid flag",
         .request = {.hybrid = 1},
         .target = "/qmvns.smi?ticket=TICKET&mcsip=",
         .fields = {kHttps, "Content-Length: 5"}},
        {.name = "location id and MCS address",
         .request = {.location = "LOC1", .mcs = "10.0.0.9"},
         .target = "/qmvns.smi?ticket=TICKET&locationid=LOC1&mcsip=10.0.0.9",
         .fields = {kHttps, "Content-Length: 5"}},
        {.name = "omitted location: the key mcsip stays, empty",
         .request = {.omitLocation = 1, .location = "LOC1", .mcs = "10.0.0.9"},
         .target = "/qmvns.smi?ticket=TICKET&mcsip=",
         .fields = {kHttps, "Content-Length: 5"}},
        {.name = "a location id whose first byte is 0 is left out",
         .request = {.location = zero, .mcs = ""},
         .target = "/qmvns.smi?ticket=TICKET&mcsip=",
         .fields = {kHttps, "Content-Length: 5"}},
        {.name = "server type 0, conference 999999: the SPA location id",
         .request = {.confId = 999999, .spa = "spa-7"},
         .target = "/qmvns.smi?ticket=TICKET&mcsip=&spalocationid=spa-7",
         .fields = {kHttps, "Content-Length: 5"}},
        {.name = "server type 0, conference 1000000: the required version",
         .request = {.confId = 1000000, .spa = "spa-7"},
         .target = "/qmvns.smi?ticket=TICKET&mcsip=&version=50594304",
         .fields = {kHttps, "Content-Length: 5"}},
        {.name = "required version 0 with a large conference id: neither key",
         .request = {.confId = 1000000, .requiredVer = 0, .spa = "spa-7"},
         .target = "/qmvns.smi?ticket=TICKET&mcsip=",
         .fields = {kHttps, "Content-Length: 5"}},
        {.name = "every key, in order",
         .request = {.sessionType = 8, .confId = 1000000, .requiredVer = 7, .roomFlag = 1, .hybrid = 1, .confidver = 1, .location = "L", .mcs = "M", .token = "TOK"},
         .target = "/qmvma.smi?ticket=TICKET&locationid=L&mcsip=M&hybrid=1&version=7&harvlon=1&cbtoken=TOK&confidver=1",
         .fields = {kHttps, "Content-Length: 5"}},
        {.name = "view-only POST: path up to smi, the query is the form body",
         .request = {.sessionType = 4, .location = "L", .viewOnly = 1},
         .method = "POST",
         .target = "/qmvmv.smi",
         .fields = {kHttps, "Content-Type: x-www-form-urlencoded", "Content-Length: 64"},
         .body = "ticket=TICKET&locationid=L&mcsip=&viewonly=1&joinmcc=mcc.example"},
        {.name = "server type 1, conference 9999: SPA location id, raced GET with redirection fields",
         .request = {.serverType = 1, .confId = 9999, .spa = "spa-7"},
         .target = "/qmvns.smi?ticket=TICKET&mcsip=&spalocationid=spa-7",
         .fields = {"X-QMV-Redirection-Address: http://mcc.example:443", "Host: mcc.example:443",
                    "Content-Length: 5"}},
        {.name = "server type 1, conference 10000: the required version",
         .request = {.serverType = 1, .confId = 10000, .spa = "spa-7"},
         .target = "/qmvns.smi?ticket=TICKET&mcsip=&version=50594304",
         .fields = {"X-QMV-Redirection-Address: http://mcc.example:443", "Host: mcc.example:443",
                    "Content-Length: 5"}},
        {.name = "server type 1 over plain HTTP: host text with the given port, redirection still http",
         .request = {.serverType = 1, .optMccHttp = 1},
         .target = "/qmvns.smi?ticket=TICKET&mcsip=",
         .fields = {"X-QMV-Redirection-Address: http://mcc.example:8080", "Host: mcc.example:8080",
                    "Content-Length: 5"},
         .dialType = vq::kConnTcp,
         .dialPort = 8080},
        {.name = "server type 1: an address holding :443 (also as :4431) is the host text unchanged",
         .request = {.serverType = 1, .address = "mcc.example:4431"},
         .target = "/qmvns.smi?ticket=TICKET&mcsip=",
         .fields = {"X-QMV-Redirection-Address: http://mcc.example:4431", "Host: mcc.example:4431",
                    "Content-Length: 5"}},
        {.name = "server type 1 view-only: raced GETs carry the form body",
         .request = {.serverType = 1, .sessionType = 4, .viewOnly = 1},
         .target = "/qmvmv.smi",
         .fields = {"X-QMV-Redirection-Address: http://mcc.example:443", "Host: mcc.example:443",
                    "Content-Length: 51"},
         .body = "ticket=TICKET&mcsip=&viewonly=1&joinmcc=mcc.example"},
        {.name = "breakout, host 0: the sequence",
         .request = {.breakout = true, .boSequence = 12},
         .target = "/qmvns.smi?ticket=TICKET&mcsip=&bo=1&sequenceid=12",
         .fields = {kHttps, "Content-Length: 5"}},
        {.name = "breakout, host not 0: bo alone",
         .request = {.breakout = true, .boHost = 5, .boSequence = 12},
         .target = "/qmvns.smi?ticket=TICKET&mcsip=&bo=1",
         .fields = {kHttps, "Content-Length: 5"}},
        {.name = "breakout, host not 0 after IsReconnect(1): the sequence is back",
         .request = {.reconnect = 1, .breakout = true, .boHost = 5, .boSequence = 12},
         .target = "/qmvns.smi?ticket=TICKET&mcsip=&bo=1&sequenceid=12",
         .fields = {kHttps, "Content-Length: 5"}},
        {.name = "breakout type 32: option 15, written 0 when unset",
         .request = {.sessionType = 32, .breakout = true, .boHost = 5, .boSequence = 12},
         .target = "/qmvms.smi?ticket=TICKET&mcsip=&bo=1&sequenceid=0",
         .fields = {kHttps, "Content-Length: 5"}},
        {.name = "breakout hybrid type 8: option 15, then isnew",
         .request = {.sessionType = 8, .hybrid = 1, .optValue15 = 9, .breakout = true, .boSequence = 12, .isNew = 1},
         .target = "/qmvma.smi?ticket=TICKET&mcsip=&hybrid=1&bo=1&sequenceid=9&isnew=1",
         .fields = {kHttps, "Content-Length: 5"}},
        {.name = "breakout view-only: query, view-only tail, breakout tail in the body",
         .request = {.breakout = true, .boSequence = 3, .viewOnly = 1},
         .method = "POST",
         .target = "/qmvns.smi",
         .fields = {kHttps, "Content-Type: x-www-form-urlencoded", "Content-Length: 69"},
         .body = "ticket=TICKET&mcsip=&viewonly=1&joinmcc=mcc.example&bo=1&sequenceid=3"},
        {.name = "breakout under server type 1: one channel with the redirection fields",
         .request = {.serverType = 1, .breakout = true, .boSequence = 3},
         .target = "/qmvns.smi?ticket=TICKET&mcsip=&bo=1&sequenceid=3",
         .fields = {"X-QMV-Redirection-Address: http://mcc.example:443", "Host: mcc.example:443",
                    "Content-Length: 5"}},
        {.name = "breakout view-only under server type 1 ends as a POST",
         .request = {.serverType = 1, .breakout = true, .boSequence = 3, .viewOnly = 1},
         .method = "POST",
         .target = "/qmvns.smi",
         .fields = {"X-QMV-Redirection-Address: http://mcc.example:443", "Host: mcc.example:443",
                    "Content-Type: x-www-form-urlencoded", "Content-Length: 69"},
         .body = "ticket=TICKET&mcsip=&viewonly=1&joinmcc=mcc.example&bo=1&sequenceid=3"},
    };
}

class MccRequestTest : public ::testing::Test {
protected:
    // The order of the members matters: m_backend is built on m_scripted and m_scope on m_backend,
    // so each exists before its user and outlives it. The thread is declared last and is therefore
    // destroyed first.
    dorn::ScopedManualClock m_clock;
    vq::CCmScriptedBackend m_scripted;
    mcctest::ChannelBackend m_backend{m_scripted};
    vq::ScopedNetBackend m_scope{m_backend};
    std::unique_ptr<ACmThread> m_thread{ACmThread::CreatePumpedThread("mcc_test", 9301)};
};

TEST_F(MccRequestTest, RequestsAsTheMccReceivesThem)
{
    // With the fake channels off, real HTTP channels write to the scripted network, so the text
    // examined is the complete request and not just the data handed to a channel.
    m_backend.fake = false;
    for (const Case& c : Cases()) {
        SCOPED_TRACE(c.name);
        // Declared outside the inner block, so the owner outlives the transport that holds a
        // pointer to it.
        mcctest::RecordingOwner owner;
        // The settings must be in the owner before Connect, which builds the URL from them.
        c.request.Apply(owner);
        // The scripted network keeps its lists from row to row, so the sizes before the request
        // are needed to find what this row added.
        const size_t attemptsBefore = m_scripted.Attempts().size();
        const size_t transportsBefore = m_scripted.Transports().size();
        const int creationsBefore = m_backend.creations;
        {
            _NEWCS_::CMmMccTransport transport(CCmChannelManager::Instance(), &owner);
            ASSERT_EQ(c.request.Connect(transport), CM_OK);
            // Only a normal request under server type 1 is raced; a breakout under the same server
            // type makes a single channel.
            const bool raced = c.request.serverType == 1 && !c.request.breakout;
            ASSERT_EQ(m_backend.creations - creationsBefore, raced ? 2 : 1);
            for (uint32_t flag : m_backend.flags) EXPECT_EQ(flag, 4u);
            // Lets the pending connect complete, which is when the session is told and the request
            // is sent.
            m_thread->HeartBeat();
            // An assertion and not an expectation, because without a connect there would be no
            // request to take apart below.
            ASSERT_EQ(owner.calls, std::vector<std::string>{"OnConnect(0, T, 0)"});
            EXPECT_EQ(owner.sink.m_calls, std::vector<std::string>{"OnSessionStatus(7, 54000)"});

            const auto attempts = m_scripted.Attempts();
            // Both raced channels dial, although only one of them ends up with a transport.
            ASSERT_EQ(attempts.size() - attemptsBefore, raced ? 2u : 1u);
            // Looks at the last attempt only; in a race that is one of two.
            EXPECT_EQ(attempts.back().type, c.dialType);
            EXPECT_EQ(attempts.back().address.GetPort(), c.dialPort);
            // Of the raced pair the first to connect carries the request; the other is
            // dropped before it connects.
            const auto transports = m_scripted.Transports();
            ASSERT_EQ(transports.size() - transportsBefore, 1u);
            vq::CCmScriptedTransport* carrier = transports.back();
            EXPECT_NE(transport.GetHttpChannel(), nullptr);
            // Once the race is decided the winner sits in the main slot and both race slots are
            // empty. For a single channel they were never filled.
            EXPECT_EQ(transport.GetHttpChannel1(), nullptr);
            EXPECT_EQ(transport.GetHttpChannel2(), nullptr);
            std::vector<std::string> sent = carrier->TakeSent();
            // Head and body must leave in one piece, since Parse is given only the first.
            ASSERT_EQ(sent.size(), 1u);
            Wire wire = Parse(sent[0]);
            EXPECT_EQ(wire.method, c.method);
            EXPECT_EQ(wire.target, c.target);
            EXPECT_EQ(wire.fields, c.fields);
            EXPECT_EQ(wire.body, c.body);
            // Only view-only requests have a form body, and it must equal what was sent. The
            // "Waker" in the other rows is session data, so their form body stays empty.
            EXPECT_EQ(transport.GetPostBody(), c.request.viewOnly ? c.body : "");
        }
    }
}

}  // namespace
