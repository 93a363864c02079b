/*
 * Checks the text helpers that take an answer apart and the two session methods that pick
 * addresses out of one. The helper tests walk tables of small inputs and compare the result, the
 * moved cursor and the outputs a failure must leave alone. The PickFromResponse cases then give a
 * fresh session one URL-like body each and check both the returned address, port and sequence and
 * the gateway fields written into the session. PickMcsIPAddr is run on session description lines
 * in the same way. Cases share no state except in the PickMcsIPAddr test, where one session serves
 * the whole table.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "completed_session.h"
#include "dorn/message_block.h"
#include "recording_sink.h"
#include "session/answer_text.h"

namespace {

using _NEWCS_::FindKeyInBuffer;
using _NEWCS_::ParseNumberAfterKey;
using _NEWCS_::SplitHostPort;
using _NEWCS_::SplitString;
using _NEWCS_::TakeValueBetweenKeys;

// Views a text as bytes without copying it, so the result is valid only as long as the text
// itself. The length is lost here; callers pass it separately.
const uint8_t* U(const char* text)
{
    return reinterpret_cast<const uint8_t*>(text);
}

// The search is bounded by the given lengths and returns a pointer into the buffer at the first
// match. In "abcab" the key "ab" is found at 0, not at 3, and an empty key counts as not found.
TEST(AnswerText, FindKeyInBuffer)
{
    struct Case {
        const char* buffer;
        int32_t length;
        const char* key;
        int32_t keyLength;
        int32_t at;  // -1: not found
    };
    const Case cases[] = {
        {"abcabc", 6, "ca", 2, 2}, {"abcabc", 6, "abc", 3, 0}, {"abcabc", 6, "x", 1, -1},
        {"abc", 3, "abcd", 4, -1}, {"abc", 0, "a", 1, -1},     {"abc", 3, "a", 0, -1},
        {"ab\0cd", 5, "cd", 2, 3},  // no terminator needed, a NUL is a byte
        {"abcabc", 5, "bc", 2, 1},  {"abcab", 5, "ab", 2, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.key);
        const uint8_t* found = FindKeyInBuffer(U(c.buffer), c.length, U(c.key), c.keyLength);
        // Turns the pointer into an offset so that one integer covers both outcomes: a null result
        // becomes -1, anything else is the distance from the start of the buffer.
        EXPECT_EQ(found ? int32_t(found - U(c.buffer)) : -1, c.at);
    }
    // A null buffer or key gives null even though the length beside it is positive.
    EXPECT_EQ(FindKeyInBuffer(nullptr, 3, U("a"), 1), nullptr);
    EXPECT_EQ(FindKeyInBuffer(U("a"), 1, nullptr, 1), nullptr);
}

// The cursor and the remaining count are passed by reference and move together past the key and
// the digits after it. In "x&id=123&y" the key starts at 1 and takes 4 bytes, the digits take 3,
// so the cursor stops at 8, on the next '&'.
TEST(AnswerText, ParseNumberAfterKey)
{
    struct Case {
        const char* text;
        bool found;
        uint32_t value;   // starts at 99
        size_t consumed;  // bytes the cursor moved
    };
    const Case cases[] = {
        {"x&id=123&y", true, 123, 8},
        {"&id=", true, 99, 4},  // nothing after the key: value unchanged
        {"&id=abc", true, 99, 4},
        {"&id=4294967296", true, 0, 14},  // wraps in 32 bits
        {"no key", false, 99, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        // The cursor is a pointer to writable bytes, so the literal is copied into a string of the
        // test's own first.
        std::string text = c.text;
        uint8_t* cursor = reinterpret_cast<uint8_t*>(text.data());
        uint32_t remaining = uint32_t(text.size());
        // 99 is a marker: a key without digits still counts as found but must leave the number as
        // it was.
        uint32_t value = 99;
        EXPECT_EQ(ParseNumberAfterKey(cursor, remaining, U("&id="), 4, value), c.found);
        EXPECT_EQ(value, c.value);
        EXPECT_EQ(size_t(cursor - reinterpret_cast<uint8_t*>(text.data())), c.consumed);
        // Whatever the cursor has passed must be missing from the remaining count. If the two
        // drifted apart, a following parse would run beyond the text or stop short of its end.
        EXPECT_EQ(remaining, text.size() - c.consumed);
    }
}

TEST(AnswerText, TakeValueBetweenKeys)
{
    struct Case {
        const char* text;
        bool found;
        const char* value;  // null: no value
        size_t cursorAt;
    };
    const Case cases[] = {
        {"http://host:80/path", true, "host:80", 14},  // the cursor stands on the end key
        {"http://host", true, "host", 11},           // no end key: the rest
        {"http:///path", true, nullptr, 7},          // end key at the cursor
        {"http://", true, nullptr, 7},               // nothing after the key
        {"ftp://host/", false, nullptr, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        std::string text = c.text;
        uint8_t* begin = reinterpret_cast<uint8_t*>(text.data());
        uint8_t* cursor = begin;
        uint32_t remaining = uint32_t(text.size());
        // Starts as a valid pointer, with 77 as the length, so that the empty cases prove that
        // null and 0 were written and not merely left over.
        uint8_t* value = begin;
        uint32_t length = 77;
        EXPECT_EQ(TakeValueBetweenKeys(cursor, remaining, value, length, U("http://"), 7, U("/"), 1), c.found);
        EXPECT_EQ(size_t(cursor - begin), c.cursorAt);
        EXPECT_EQ(remaining, text.size() - c.cursorAt);
        // When the start key is missing only the cursor and the remaining count are pinned; what
        // the value and length then hold is left open.
        if (!c.found) continue;
        if (c.value) {
            ASSERT_NE(value, nullptr);
            EXPECT_EQ(std::string(reinterpret_cast<char*>(value), length), c.value);
        } else {
            EXPECT_EQ(value, nullptr);
            EXPECT_EQ(length, 0u);
        }
    }
}

// A separator closes the piece before it and text left at the end forms a last piece. So "a>b>"
// and "a>b" give the same two pieces, ">" gives one empty piece and an empty text gives none.
TEST(AnswerText, SplitString)
{
    struct Case {
        const char* text;
        std::vector<std::string> pieces;
    };
    const Case cases[] = {
        {"a>b>", {"a", "b"}}, {"a>>b", {"a", "", "b"}}, {">", {""}}, {"", {}}, {"a>b", {"a", "b"}}, {"ab", {"ab"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        std::vector<CCmString> got = SplitString(c.text, ">");
        // Copied into standard strings so that the two vectors can be compared and printed on a
        // mismatch.
        std::vector<std::string> pieces(got.begin(), got.end());
        EXPECT_EQ(pieces, c.pieces);
    }
}

TEST(AnswerText, LessByRttComparesSigned)
{
    // As a signed number 0xFFFFFFFF is -1 and sorts before 5; an unsigned comparison would put it
    // last. The equal pair on the next line must be false, as a sort needs a strict order.
    EXPECT_TRUE(_NEWCS_::LessByRtt({"a", 0xFFFFFFFF}, {"b", 5}));
    EXPECT_FALSE(_NEWCS_::LessByRtt({"a", 5}, {"b", 5}));
    EXPECT_TRUE(_NEWCS_::LessByRtt({"a", 4}, {"b", 5}));
}

// Splits a value into host and port, with 80 when no port is given. Brackets stay part of an IPv6
// host, and what follows them may only be a port. A colon without digits, a port above 65535, or a
// character such as ';', '/' or '@' refuses the whole value.
TEST(AnswerText, HostValuesAreHostAndPortOnly)
{
    struct Case {
        std::string value;
        bool ok;
        // Null means that the host is the whole value, which saves spelling out the 255-character
        // host, the longest one accepted.
        const char* host;
        uint16_t port;
    };
    const Case cases[] = {
        {"mcs.example", true, "mcs.example", 80},
        {"mcs-1_a.example:8443", true, "mcs-1_a.example", 8443},
        {"10.0.0.1:65535", true, "10.0.0.1", 65535},
        {"[2001:db8::1]:443", true, "[2001:db8::1]", 443},
        {"[::1]", true, "[::1]", 80},
        {"mcs:65536", false, "", 0},
        {"mcs:", false, "", 0},
        {":80", false, "", 0},
        {"mcs:80abc", false, "", 0},
        {"mcs ex", false, "", 0},
        {"mcs;rm", false, "", 0},
        {"mcs/x", false, "", 0},
        {"mcs@evil", false, "", 0},
        {"[2001:db8::g]:1", false, "", 0},
        {"[::1]x", false, "", 0},
        {"", false, "", 0},
        {std::string(255, 'a'), true, nullptr, 80},
        {std::string(256, 'a'), false, "", 0},
    };
    for (const Case& c : cases) {
        // Shortened because two of the values are 255 and 256 characters long.
        SCOPED_TRACE(c.value.substr(0, 40));
        std::string host = "unchanged";
        uint16_t port = 1;
        EXPECT_EQ(SplitHostPort(c.value, 80, host, port), c.ok);
        if (!c.ok) {
            // A refused value must not leave half a result behind: the host is still the one the
            // caller had.
            EXPECT_EQ(host, "unchanged");
            continue;
        }
        EXPECT_EQ(host, c.host ? std::string(c.host) : c.value);
        EXPECT_EQ(port, c.port);
    }
}

// One answer body with everything PickFromResponse may return or store. A null address means that
// the call is expected to fail, and then port and sequence are not compared.
struct PickCase {
    const char* name;
    int32_t serverType;
    const char* body;
    CmResult result;
    const char* address;
    uint16_t port;
    uint16_t sequence;
    uint8_t gatewayMode;  // starts at 9: "unchanged"
    const char* gateway;  // starts as "old"
    uint16_t gatewayPort;  // starts at 1
    uint32_t dmz;
};

// The answer body's grammar, with the session's MCC address "mcc.example:8080".
TEST(AnswerText, PickFromResponse)
{
    // Several rows pin cuts that are easy to break. Sequence 65537 keeps its low 16 bits and
    // becomes 1. The DMZ row keeps "mcs.example:8443" whole as the address with port 80, and takes
    // its gateway host from the MCC address with port 443. With server type 1 "&SPA" does not end
    // the gateway: "gw&SPA=1" fails as a host, while "gw:444&SPA=1" passes because the port's
    // digits stop at '&'.
    const PickCase cases[] = {
        {"plain with port", 0, "http://mcs.example:8443/x?sequenceid=77", 0, "mcs.example", 8443, 77, 9, "old", 1, 0},
        {"plain without port", 0, "http://mcs.example/x?sequenceid=5", 0, "mcs.example", 80, 5, 9, "old", 1, 0},
        {"DMZ", 0, "http://mcs.example:8443/x?sequenceid=6&DMZ=1", 0, "mcs.example:8443", 80, 6, 2, "mcc.example",
         443, 1},
        {"no slash", 0, "http://mcs.example:8443", CM_ERROR_FAILURE, nullptr, 0, 0, 9, "old", 1, 0},
        {"no sequence digits", 0, "http://mcs/x?sequenceid=", 0, "mcs", 80, 0, 9, "old", 1, 0},
        {"sequence low bits", 0, "http://mcs/?sequenceid=65537", 0, "mcs", 80, 1, 9, "old", 1, 0},
        {"gateway", 0, "http://mcs/?sequenceid=1&SSLGateway=gw.example:444&SPA=x", 0, "mcs", 80, 1, 1, "gw.example",
         444, 0},
        {"gateway default port", 0, "http://mcs/?sequenceid=1&SSLGateway=gw.example&SPA=x", 0, "mcs", 80, 1, 1,
         "gw.example", 443, 0},
        {"gateway at the end", 0, "http://mcs/?sequenceid=1&SSLGateway=", 0, "mcs", 80, 1, 9, "old", 1, 0},
        {"gateway empty", 0, "http://mcs/?sequenceid=1&SSLGateway=&SPA", 0, "mcs", 80, 1, 9, "old", 1, 0},
        {"gateway of server type 1", 1, "http://mcs/?sequenceid=1&SSLGateway=gw:444&VINTU=1", 0, "mcs", 80, 1, 2, "gw",
         444, 0},
        {"gateway of type 1 keeps &SPA", 1, "http://mcs/?sequenceid=1&SSLGateway=gw&SPA=1", CM_ERROR_FAILURE, nullptr, 0,
         0, 9, "old", 1, 0},
        {"gateway of type 1, port before &SPA", 1, "http://mcs/?sequenceid=1&SSLGateway=gw:444&SPA=1", 0, "mcs", 80, 1,
         2, "gw", 444, 0},
        {"bad gateway", 0, "http://mcs/?sequenceid=1&SSLGateway=g w&SPA", CM_ERROR_FAILURE, nullptr, 0, 0, 9, "old", 1,
         0},
        {"no http", 0, "https://mcs/?sequenceid=1", CM_ERROR_FAILURE, nullptr, 0, 0, 9, "old", 1, 0},
        {"empty host", 0, "http:///?sequenceid=1", CM_ERROR_FAILURE, nullptr, 0, 0, 9, "old", 1, 0},
        {"colon first", 0, "http://:80/?sequenceid=1", CM_ERROR_FAILURE, nullptr, 0, 0, 9, "old", 1, 0},
        {"port beyond 16 bits", 0, "http://mcs:70000/?sequenceid=1", CM_ERROR_FAILURE, nullptr, 0, 0, 9, "old", 1, 0},
        {"host too long", 0, nullptr, CM_ERROR_FAILURE, nullptr, 0, 0, 9, "old", 1, 0},
    };
    for (const PickCase& c : cases) {
        SCOPED_TRACE(c.name);
        sessiontest::RecordingSink sink;
        // A new session for each row, since a successful call writes gateway and DMZ fields that
        // would otherwise carry over into the next row.
        sessiontest::CompletedSession s(8, &sink, nullptr);
        s.m_lServerType = c.serverType;
        // Sixteen characters and the terminating zero. The test does not delete this array itself.
        s.m_pszMCCAddr = new char[17];
        std::memcpy(s.m_pszMCCAddr, "mcc.example:8080", 17);
        // Markers that differ from any result in the table, so a row that expects 9, "old" and 1
        // proves that the gateway fields were not touched.
        s.m_cGatewayMode = 9;
        s.m_strSslGatewayAddr = "old";
        s.m_wSslGatewayPort = 1;
        // The row without a body is built here: a host of 256 characters, one more than the
        // longest accepted.
        std::string body = c.body ? c.body : "http://" + std::string(256, 'h') + "/?sequenceid=1";
        CCmMessageBlock block(uint32_t(body.size()), body.data(), 0, uint32_t(body.size()));
        char* address = nullptr;
        uint16_t port = 0;
        uint16_t sequence = 0;
        EXPECT_EQ(s.PickFromResponse(&block, &address, &port, &sequence), c.result);
        if (c.address) {
            ASSERT_NE(address, nullptr);
            EXPECT_STREQ(address, c.address);
            EXPECT_EQ(port, c.port);
            EXPECT_EQ(sequence, c.sequence);
        } else {
            EXPECT_EQ(address, nullptr);
        }
        // Checked for failing rows too. The "bad gateway" row has a good host and sequence, yet
        // its refusal must leave the session's gateway as it was.
        EXPECT_EQ(s.m_cGatewayMode, c.gatewayMode);
        EXPECT_EQ(std::string(s.m_strSslGatewayAddr), c.gateway);
        EXPECT_EQ(s.m_wSslGatewayPort, c.gatewayPort);
        EXPECT_EQ(s.m_dwDmz, c.dmz);
        // The address comes back as an array that the caller owns. After a failure it is null, and
        // deleting null does nothing.
        delete[] address;
    }
    sessiontest::CompletedSession s(8, nullptr, nullptr);
    char* address = nullptr;
    uint16_t port = 0;
    uint16_t sequence = 0;
    EXPECT_EQ(s.PickFromResponse(nullptr, &address, &port, &sequence), CM_ERROR_NULL_POINTER);
    // The DMZ form needs the MCC address of the join.
    std::string body = "http://mcs/?sequenceid=1&DMZ=1";
    CCmMessageBlock block(uint32_t(body.size()), body.data(), 0, uint32_t(body.size()));
    EXPECT_EQ(s.PickFromResponse(&block, &address, &port, &sequence), CM_ERROR_FAILURE);
}

// The address is taken from an "o=mcs" line, after "IP4" and up to the line end. A line without
// its "\r\n" is not accepted, even when the address on it is complete.
TEST(AnswerText, PickMcsIPAddr)
{
    struct Case {
        const char* sdp;
        CmResult result;
        const char* address;
    };
    const Case cases[] = {
        {"v=0\r\no=mcs 1 1 IN IP4 10.1.2.3\r\ns=-\r\n", 0, "10.1.2.3"},
        {"o=mcs 1 1 IN IP4 \r\n", CM_ERROR_NOT_FOUND, "kept"},  // ends one character after "IP4"
        {"o=other IN IP4 1.2.3.4\r\n", CM_ERROR_NOT_FOUND, "kept"},
        {"o=mcs 1 1 IN IP4 1.2.3.4", CM_ERROR_NOT_FOUND, "kept"},
        {"o=mcs 1 1 IN IP6 ::1\r\n", CM_ERROR_NOT_FOUND, "kept"},
    };
    sessiontest::CompletedSession s(8, nullptr, nullptr);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.sdp);
        // Filled beforehand to show that a failed search leaves the caller's address alone.
        CCmString address = "kept";
        EXPECT_EQ(s.PickMcsIPAddr(c.sdp, address), c.result);
        EXPECT_EQ(std::string(address), c.address);
    }
    CCmString address;
    EXPECT_EQ(s.PickMcsIPAddr(nullptr, address), CM_ERROR_NULL_POINTER);
}

}  // namespace
