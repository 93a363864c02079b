#include "vq/http_response_parser.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "vq/http_request.h"
#include "vq/net_result.h"

namespace {

struct Case {
    const char* name;
    std::string bytes;
    bool eof;  // the peer closes after the bytes
    size_t limit;
    CmResult result;  // of the last step
    bool complete;
    uint32_t status;
    std::string body;
};

// Feeds the bytes whole and in every two-piece cut; each must give the same outcome.
void Check(const Case& c)
{
    for (size_t cut = 0; cut <= c.bytes.size(); cut += (c.bytes.size() > 64 ? 7 : 1)) {
        SCOPED_TRACE("cut at " + std::to_string(cut));
        CCmHttpResponseParser parser(c.limit);
        CmResult rv = parser.Feed(std::string_view(c.bytes).substr(0, cut));
        if (rv == CM_OK) rv = parser.Feed(std::string_view(c.bytes).substr(cut));
        if (rv == CM_OK && c.eof) rv = parser.FeedEof();
        EXPECT_EQ(rv, c.result);
        EXPECT_EQ(parser.IsComplete(), c.complete);
        if (c.complete) {
            EXPECT_EQ(parser.GetStatusCode(), c.status);
            EXPECT_EQ(parser.GetBody(), c.body);
        }
    }
}

TEST(HttpResponseParser, FramingsLimitsAndFaults)
{
    const size_t big = CCmHttpResponseParser::kDefaultBodyLimit;
    const std::vector<Case> cases = {
        {"length", "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello", false, big, CM_OK, true, 200,
         "hello"},
        {"length, then more bytes", "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nhiJUNK", false, big, CM_OK,
         true, 200, "hi"},
        {"chunked with extension and trailer",
         "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5;x=y\r\nhello\r\n1\r\n!\r\n0\r\nT: v\r\n\r\n",
         false, big, CM_OK, true, 200, "hello!"},
        {"to the close", "HTTP/1.0 200 OK\r\n\r\nuntil close", true, big, CM_OK, true, 200, "until close"},
        {"no body for 204", "HTTP/1.1 204 No Content\r\nContent-Length: 9\r\n\r\n", false, big, CM_OK, true,
         204, ""},
        {"interim 100 skipped",
         "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 201 Created\r\nContent-Length: 1\r\n\r\nx", false, big, CM_OK,
         true, 201, "x"},
        {"redirect kept", "HTTP/1.1 302 Found\r\nLocation: /x\r\nContent-Length: 0\r\n\r\n", false, big,
         CM_OK, true, 302, ""},
        {"length at the limit", "HTTP/1.1 200 OK\r\nContent-Length: 4\r\n\r\nabcd", false, 4, CM_OK, true,
         200, "abcd"},
        {"length over the limit", "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nabcde", false, 4,
         CM_ERROR_NETWORK_HTTP_TOO_LARGE, false, 0, ""},
        {"huge length refused before any body",
         "HTTP/1.1 200 OK\r\nContent-Length: 99999999999999999999\r\n\r\n", false, 4,
         CM_ERROR_NETWORK_HTTP_BAD_RESPONSE, false, 0, ""},
        {"a length far over the limit, with a short body",
         "HTTP/1.1 200 OK\r\nContent-Length: 4000267563192\r\n\r\nhello", false, big,
         CM_ERROR_NETWORK_HTTP_TOO_LARGE, false, 0, ""},
        {"a length of a gigabyte", "HTTP/1.1 200 OK\r\nContent-Length: 1000000000\r\n\r\nhello", false, big,
         CM_ERROR_NETWORK_HTTP_TOO_LARGE, false, 0, ""},
        {"chunks over the limit",
         "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n3\r\ndef\r\n0\r\n\r\n", false, 5,
         CM_ERROR_NETWORK_HTTP_TOO_LARGE, false, 0, ""},
        {"a chunk size beyond 64 bits",
         "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nFFFFFFFFFFFFFFFFF\r\n", false, big,
         CM_ERROR_NETWORK_HTTP_BAD_RESPONSE, false, 0, ""},
        {"to the close over the limit", "HTTP/1.0 200 OK\r\n\r\n0123456789", true, 4,
         CM_ERROR_NETWORK_HTTP_TOO_LARGE, false, 0, ""},
        {"closed inside the body", "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nabc", true, big,
         CM_ERROR_NETWORK_PEER_CLOSED, false, 0, ""},
        {"closed inside the head", "HTTP/1.1 200 OK\r\nContent-Le", true, big, CM_ERROR_NETWORK_PEER_CLOSED,
         false, 0, ""},
        {"closed before anything", "", true, big, CM_ERROR_NETWORK_PEER_CLOSED, false, 0, ""},
        {"not HTTP", "SSH-2.0-OpenSSH\r\n\r\n", false, big, CM_ERROR_NETWORK_HTTP_BAD_RESPONSE, false, 0, ""},
        {"bad status", "HTTP/1.1 2x0 OK\r\n\r\n", false, big, CM_ERROR_NETWORK_HTTP_BAD_RESPONSE, false, 0,
         ""},
        {"status below 100", "HTTP/1.1 050 Odd\r\nContent-Length: 0\r\n\r\n", false, big,
         CM_ERROR_NETWORK_HTTP_BAD_RESPONSE, false, 0, ""},
        {"a status of the locating server", "HTTP/1.1 609 Redirect\r\nContent-Length: 2\r\n\r\nok", false,
         big, CM_OK, true, 609, "ok"},
        {"two lengths that disagree", "HTTP/1.1 200 OK\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\nab",
         false, big, CM_ERROR_NETWORK_HTTP_BAD_RESPONSE, false, 0, ""},
        {"bare LF in a field", "HTTP/1.1 200 OK\r\nX: a\nb\r\n\r\n", false, big,
         CM_ERROR_NETWORK_HTTP_BAD_RESPONSE, false, 0, ""},
        {"a head over its limit",
         "HTTP/1.1 200 OK\r\nX: " + std::string(CCmHttpResponseParser::kHeadLimit, 'a'), false, big,
         CM_ERROR_NETWORK_HTTP_TOO_LARGE, false, 0, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Check(c);
    }
}

TEST(HttpResponseParser, HeadersAndStickyErrors)
{
    CCmHttpResponseParser parser;
    EXPECT_EQ(parser.GetStatusCode(), 0u);
    ASSERT_EQ(parser.Feed("HTTP/1.1 404 Not Found\r\ncontent-TYPE: text/plain\r\nContent-Length: 2\r\n\r\n"),
              CM_OK);
    EXPECT_EQ(parser.GetStatusCode(), 404u);
    std::string value;
    EXPECT_TRUE(parser.GetHeader("Content-Type", value));
    EXPECT_EQ(value, "text/plain");
    EXPECT_FALSE(parser.GetHeader("Location", value));
    EXPECT_FALSE(parser.IsComplete());
    EXPECT_EQ(parser.GetBody(), "");
    ASSERT_EQ(parser.Feed("no"), CM_OK);
    EXPECT_TRUE(parser.IsComplete());
    EXPECT_EQ(parser.TakeBody(), "no");

    CCmHttpResponseParser bad;
    EXPECT_EQ(bad.Feed("garbage\r\n\r\n"), CM_ERROR_NETWORK_HTTP_BAD_RESPONSE);
    EXPECT_EQ(bad.Feed("HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n"), CM_ERROR_NETWORK_HTTP_BAD_RESPONSE);
    EXPECT_EQ(bad.FeedEof(), CM_ERROR_NETWORK_HTTP_BAD_RESPONSE);
    EXPECT_FALSE(bad.IsComplete());
}

TEST(HttpResponseParser, HeadResponseCarriesNoBody)
{
    CCmHttpResponseParser parser(CCmHttpResponseParser::kDefaultBodyLimit, true);
    ASSERT_EQ(parser.Feed("HTTP/1.1 200 OK\r\nContent-Length: 50\r\n\r\n"), CM_OK);
    EXPECT_TRUE(parser.IsComplete());
    EXPECT_EQ(parser.GetBody(), "");
}

TEST(HttpRequest, TheRequestTextAsBuilt)
{
    EXPECT_EQ(vq::BuildHttpRequest("GET", "/a?b=c", "h:1", {{"X-A", "1"}}, "ignored"),
              "GET /a?b=c HTTP/1.1\r\nHost: h:1\r\nX-A: 1\r\nConnection: close\r\n\r\n");
    EXPECT_EQ(vq::BuildHttpRequest("POST", "/p", "h", {{"host", "other"}}, "k=v"),
              "POST /p HTTP/1.1\r\nhost: other\r\nContent-Length: 3\r\nConnection: close\r\n\r\nk=v");
    EXPECT_EQ(vq::BuildHttpRequest("POST", "/p", "h", {}, ""),
              "POST /p HTTP/1.1\r\nHost: h\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
}

}  // namespace
