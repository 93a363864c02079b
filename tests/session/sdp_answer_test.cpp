// What the session takes from an SDP answer: ICE credentials per section, candidate
// lines and their TCP port, the media address; and the splitting the pickers share.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "completed_session.h"
#include "recording_sink.h"
#include "session/client_session.h"
#include "support/log_capture.h"

namespace {

using _NEWCS_::CMmClientSession;
using sessiontest::CompletedSession;
using sessiontest::RecordingSink;

// A text to split at spaces and the pieces it must give; their number is also the expected return
// value.
struct SplitCase {
    const char* text;
    std::vector<std::string> fields;
};

TEST(SdpAnswer, StringSplitSkipsEmptyPiecesAndKeepsTheLast)
{
    const SplitCase cases[] = {
        {"", {}},
        {"a", {"a"}},
        {"a b", {"a", "b"}},
        {"  a  b ", {"a", "b"}},
        {"a b ", {"a", "b"}},
    };
    for (const SplitCase& c : cases) {
        SCOPED_TRACE(c.text);
        // The old entry must be gone afterwards. The row with the empty text shows this best: it
        // returns 0 and leaves the vector empty.
        std::vector<CCmString> out{"old"};
        EXPECT_EQ(CMmClientSession::StringSplit(c.text, out, ' ', false), c.fields.size());
        EXPECT_EQ(std::vector<std::string>(out.begin(), out.end()), c.fields);
    }
    std::vector<CCmString> out{"old"};
    // With true as the last argument, a text of two words must return 3. Only the count is checked
    // here, not what the entries are.
    EXPECT_EQ(CMmClientSession::StringSplit("x y", out, ' ', true), 3u);
}

// The port column holds what the output variable must contain after the call, also when the call
// fails.
struct PortCase {
    const char* candidate;
    int result;
    uint32_t port;
};

TEST(SdpAnswer, PortOfACandidateLine)
{
    testsupport::FreshLogCapture log;
    CompletedSession s(8, nullptr, nullptr);
    // A line without a port is not found, while another protocol gives a different error. The
    // protocol is compared with its case, so "tcp" does not match "TCP". Digits are read up to the
    // first other character: 44x gives 44, and x44 succeeds with port 0, so success alone does not
    // mean a usable port.
    const PortCase cases[] = {
        {"a=candidate:1 1 TCP 2130706430 127.0.0.4 443", 0, 443},
        {"a=candidate:1 1 TCP 2130706430 127.0.0.4 443 typ host", 0, 443},
        {"a=candidate:1 1 TCP 2130706430 127.0.0.4", int(CM_ERROR_NOT_FOUND), 7},
        {"a=candidate:1 1 UDP 2130706431 127.0.0.4 8000", 0x46000001, 7},
        {"a=candidate:1 1 tcp 2130706431 127.0.0.4 8000", 0x46000001, 7},
        {"a=candidate:1 1 TCP 1 127.0.0.4 44x", 0, 44},
        {"a=candidate:1 1 TCP 1 127.0.0.4 x44", 0, 0},
    };
    for (const PortCase& c : cases) {
        SCOPED_TRACE(c.candidate);
        // The 7 is there to be seen again: rows that fail must leave the caller's variable alone.
        uint32_t port = 7;
        EXPECT_EQ(s.PickPortInfo(c.candidate, "TCP", port), c.result);
        EXPECT_EQ(port, c.port);
    }
}

TEST(SdpAnswer, CandidatesByDigitZeroToSeven)
{
    testsupport::FreshLogCapture log;
    CompletedSession s(8, nullptr, nullptr);
    // The lines stand out of order on purpose. The result follows the digits and not the answer,
    // so candidate 0 comes first although it is the third line, and candidate 10 is lost because
    // digit 1 has already taken 15.
    const std::string answer =
        "a=candidate:8 1 TCP 1 h 8\r\n"
        "a=candidate:15 1 TCP 1 h 15\r\n"
        "a=candidate:0 1 UDP 1 h 1000\r\n"
        "a=candidate:10 1 TCP 1 h 10\r\n";
    std::vector<CCmString> out;
    s.PickCandidateInfo(answer.c_str(), out);
    // The key with digit 1 finds the line numbered 15 first; 8 is never read.
    EXPECT_EQ(std::vector<std::string>(out.begin(), out.end()),
              (std::vector<std::string>{"a=candidate:0 1 UDP 1 h 1000", "a=candidate:15 1 TCP 1 h 15"}));

    // A key right before its line end ends the picking; what came before stays.
    out.clear();
    s.PickCandidateInfo("a=candidate:0 x\r\na=candidate:2\r\na=candidate:3 y\r\n", out);
    EXPECT_EQ(std::vector<std::string>(out.begin(), out.end()), std::vector<std::string>{"a=candidate:0 x"});
    out.clear();
    // The text after the key is there, but without a CRLF behind it the line is not taken.
    s.PickCandidateInfo("a=candidate:0 no line end", out);
    EXPECT_TRUE(out.empty());
    s.PickCandidateInfo(nullptr, out);
    EXPECT_TRUE(out.empty());
}

// A null section searches the whole answer. The ufrag and pwd columns are the peer's values as
// they must stand after the call, on failure too.
struct IceCase {
    const char* name;
    const char* answer;
    const char* section;
    int result;
    const char* ufrag;
    const char* pwd;
};

TEST(SdpAnswer, IceCredentials)
{
    testsupport::FreshLogCapture log;
    // The first row has the password ahead of the ufrag, so their order in the answer is free. An
    // empty password still leaves UF stored, while an empty ufrag leaves both fields empty. In the
    // last row the search starts at m=audio and runs on past m=video, which is why it gives V and
    // v and not the A and a standing before the section.
    const IceCase cases[] = {
        {"whole answer", "v=0\r\na=ice-pwd:PW\r\na=ice-ufrag:UF\r\n", nullptr, 0, "UF", "PW"},
        {"LF only", "v=0\na=ice-ufrag:UF\na=ice-pwd:PW\n", nullptr, int(CM_ERROR_NOT_FOUND), "", ""},
        {"empty ufrag", "a=ice-ufrag:\r\na=ice-pwd:PW\r\n", nullptr, int(CM_ERROR_NOT_FOUND), "", ""},
        {"empty password keeps the ufrag", "a=ice-ufrag:UF\r\na=ice-pwd:\r\n", nullptr, int(CM_ERROR_NOT_FOUND),
         "UF", ""},
        {"section missing", "a=ice-ufrag:UF\r\na=ice-pwd:PW\r\n", "m=audio", int(CM_ERROR_NOT_FOUND), "", ""},
        {"section without its own lines takes the next ones",
         "a=ice-ufrag:A\r\na=ice-pwd:a\r\nm=audio 1\r\nm=video 2\r\na=ice-ufrag:V\r\na=ice-pwd:v\r\n", "m=audio",
         0, "V", "v"},
    };
    for (const IceCase& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh session for each row, since a failed pick can leave a ufrag behind.
        CompletedSession s(32, nullptr, nullptr);
        EXPECT_EQ(s.PickICEKey(c.answer, s.AudioIceSet(), c.section), c.result);
        EXPECT_EQ(s.m_strPeer_IceUfrag, c.ufrag);
        EXPECT_EQ(s.m_strPeer_IcePwd, c.pwd);
        if (c.result == 0) {
            EXPECT_EQ(s.m_strIceUfrag, c.ufrag);
            EXPECT_EQ(s.m_strIcePwd, c.pwd);
        }
    }
    CompletedSession s(8, nullptr, nullptr);
    EXPECT_EQ(s.PickICEKey(nullptr, s.AudioIceSet()), int(CM_ERROR_NULL_POINTER));
    // No line carries a password.
    for (const std::string& line : log.texts()) {
        EXPECT_EQ(line.find("PW"), std::string::npos) << line;
    }
}

TEST(SdpAnswer, AnswerFillsTheSetsThePortAndTheAddress)
{
    testsupport::FreshLogCapture log;
    RecordingSink sink;
    CompletedSession s(32, &sink, nullptr);
    s.m_dwSessionStatus = 6;  // not 4: nothing is built
    s.m_wSdpTcpPort = 9;
    // Ports 4000 and 4443 are taken in turn, the UDP line is passed over, and 70000 does not fit
    // 16 bits: it would be stored as 4464.
    const std::string answer =
        "v=0\r\no=mcs 1 1 IN IP4 10.1.2.3\r\n"
        "m=audio 8000 RTP/AVP 0\r\na=ice-ufrag:AU\r\na=ice-pwd:APW\r\n"
        "a=candidate:0 1 TCP 1 10.1.2.3 4000\r\n"
        "a=candidate:1 1 TCP 1 10.1.2.3 70000\r\n"
        "a=candidate:2 1 UDP 1 10.1.2.3 8000\r\n"
        "m=video 8000 RTP/AVP 96\r\na=ice-ufrag:VU\r\na=ice-pwd:VPW\r\n"
        "a=candidate:3 1 TCP 1 10.1.2.3 4443\r\n";
    s.OnMCSSDPAnswer(answer.c_str());
    EXPECT_EQ(sink.m_calls, std::vector<std::string>{"OnSDPAnswer()"});
    EXPECT_EQ(s.m_strPeer_IceUfrag, "AU");
    EXPECT_EQ(s.m_strPeer_IcePwd, "APW");
    EXPECT_EQ(s.m_strVideoPeer_IceUfrag, "VU");
    EXPECT_EQ(s.m_strVideoIcePwd, "VPW");
    // The last TCP candidate wins; 70000 would wrap and is skipped.
    EXPECT_EQ(s.m_wSdpTcpPort, 4443);
    // The same address stands in the o= line and in the candidates, so this check does not tell
    // which of them was read.
    EXPECT_EQ(s.m_strMcsMediaAddr, "10.1.2.3");
    EXPECT_TRUE(s.m_lstDataTpt.empty());

    CompletedSession wrap(8, &sink, nullptr);
    wrap.m_wSdpTcpPort = 5;
    // 65536 is the first value that does not fit and would become 0, so the 5 from before stays.
    // The next answer carries 65535, the largest port that is taken.
    wrap.OnMCSSDPAnswer("a=ice-ufrag:U\r\na=ice-pwd:P\r\na=candidate:0 1 TCP 1 h 65536\r\n");
    EXPECT_EQ(wrap.m_wSdpTcpPort, 5);
    wrap.OnMCSSDPAnswer("a=ice-ufrag:U\r\na=ice-pwd:P\r\na=candidate:0 1 TCP 1 h 65535\r\n");
    EXPECT_EQ(wrap.m_wSdpTcpPort, 65535);
}

TEST(SdpAnswer, AnswerWithoutIceLeavesSilently)
{
    testsupport::FreshLogCapture log;
    // The first answer has no ICE lines at all; the second has them with bare line feeds, which
    // the picker does not accept as line ends.
    const char* answers[] = {"v=0\r\nm=audio 1\r\n", "v=0\na=ice-ufrag:U\na=ice-pwd:P\n"};
    for (const char* answer : answers) {
        RecordingSink sink;
        CompletedSession s(8, &sink, nullptr);
        // Status 4 is the one in which an answer is acted on, so the missing credentials lead to a
        // leave here.
        s.m_dwSessionStatus = 4;
        s.OnMCSSDPAnswer(answer);
        // The leave is the host's only news after the answer.
        EXPECT_EQ(sink.m_calls, (std::vector<std::string>{"OnSDPAnswer()", "OnSessionLeave(65002, 0, 0, 0)"}));
        EXPECT_TRUE(s.m_lstDataTpt.empty());
        EXPECT_NE(log.Find("can't get ice-uflag/ice-pwd"), "");
    }
}

}  // namespace
