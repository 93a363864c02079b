/*
 * Checks CCmHttpUrl and CCmUri by parsing literal URLs and reading the parts back. The table tests
 * run accepted and refused texts through Init or Parse with a fresh object per row, so no row
 * depends on an earlier one. The remaining tests cover what happens after parsing: a port changed
 * later, the host text with or without its port, and copies, which take the parsed parts but not
 * the reference count.
 */
#include "vq/http_url.h"

#include <gtest/gtest.h>

namespace {

// Input text and the parts expected from it. The scheme is expected in lower case, the host
// without IPv6 brackets or user info, and the query without its '?'. A missing path is expected as
// "/", and a fragment appears in none of the parts.
struct UrlCase {
    const char* text;
    const char* scheme;
    const char* host;
    uint16_t port;
    const char* path;
    const char* query;
};

TEST(HttpUrl, ParsesWhatTheMccTransportBuilds)
{
    const UrlCase cases[] = {
        {"https://mcc.example.com/mcc/join?ticket=abc&x=1", "https", "mcc.example.com", 443, "/mcc/join",
         "ticket=abc&x=1"},
        {"http://mcc.example.com/", "http", "mcc.example.com", 80, "/", ""},
        {"HTTP://mcc.example.com", "http", "mcc.example.com", 80, "/", ""},  // no path
        {"http://mcc.example.com?q=1", "http", "mcc.example.com", 80, "/", "q=1"},
        {"https://mcc.example.com:8443/p", "https", "mcc.example.com", 8443, "/p", ""},
        {"http://10.0.0.1:8080/a/b?c", "http", "10.0.0.1", 8080, "/a/b", "c"},
        {"https://[2001:db8::1]/x", "https", "2001:db8::1", 443, "/x", ""},
        {"https://[::1]:9443/x?y=z", "https", "::1", 9443, "/x", "y=z"},
        {"http://h:/x", "http", "h", 80, "/x", ""},  // empty port: the default
        {"http://h:0/", "http", "h", 0, "/", ""},
        {"http://h:65535/#frag", "http", "h", 65535, "/", ""},
        {"http://user:secret@h/x", "http", "h", 80, "/x", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        CCmHttpUrl url;
        // A failed ASSERT leaves the whole test, so the later rows are not run.
        ASSERT_EQ(url.Init(c.text), CM_OK);
        EXPECT_EQ(url.GetScheme(), c.scheme);
        EXPECT_EQ(url.GetHostName(), c.host);
        EXPECT_EQ(url.GetPort(), c.port);
        EXPECT_EQ(url.GetPath(), c.path);
        EXPECT_EQ(url.GetQuery(), c.query);
    }
}

// Init must be all or nothing: a refused text returns CM_ERROR_INVALID_ARG and leaves the earlier
// URL readable.
TEST(HttpUrl, RefusesBadInputAndStaysAsItWas)
{
    const char* const bad[] = {
        "",
        "mcc.example.com/path",          // no scheme
        "https//mcc.example.com",        // no "://"
        "1http://h/",                    // scheme starts with a digit
        "https://",                      // no host
        "https:///path",                 // empty host
        "https://:443/",                 // empty host with port
        "https://h:65536/",              // port out of range
        "https://h:123456/",             // too many digits
        "https://h:12a/",                // not a number
        "https://h:-1/",                 // not a number
        "https://[::1/",                 // unclosed literal
        "https://[zz::1]/",              // not an IPv6 literal
        "https://[1.2.3.4]/",            // not an IPv6 literal
        "https://[::1]x/",               // junk after the literal
        "https://h h/",                  // blank
        "https://h/pa th",               // blank in the path
        "https://h/\r\nHost: evil",      // header injection
        "https://h\x7f/",                // control character
        "https://h<x>/",                 // not a host name
        "ftp://h/",                      // not an HTTP scheme
    };
    for (const char* text : bad) {
        SCOPED_TRACE(text);
        CCmHttpUrl url;
        // Loads a good URL with a non-default port first, so a part overwritten before the refusal
        // would show up below.
        ASSERT_EQ(url.Init("https://keep.example.com:444/k?v"), CM_OK);
        EXPECT_EQ(url.Init(text), CM_ERROR_INVALID_ARG);
        EXPECT_EQ(url.GetHostName(), "keep.example.com");
        EXPECT_EQ(url.GetPort(), 444);
        EXPECT_EQ(url.GetPathAndQuery(), "/k?v");
    }
}

TEST(HttpUrl, PortSetLaterAndHostHeader)
{
    CCmHttpUrl url;
    ASSERT_EQ(url.Init("http://mcc.example.com/mcc?x=1"), CM_OK);
    EXPECT_EQ(url.GetNameAndPort(), "mcc.example.com");
    url.SetPortA(8080);
    // The port appears once it differs from the scheme's default: 80 was hidden for http, 8080 is
    // not.
    EXPECT_EQ(url.GetNameAndPort(), "mcc.example.com:8080");
    EXPECT_EQ(url.GetPathAndQuery(), "/mcc?x=1");
    EXPECT_FALSE(url.IsSecure());

    CCmHttpUrl v6;
    ASSERT_EQ(v6.Init("https://[2001:db8::1]:8443/"), CM_OK);
    EXPECT_TRUE(v6.IsSecure());
    // GetNameAndPort puts the brackets back around an IPv6 host; without them the port could not
    // be told from the address.
    EXPECT_EQ(v6.GetNameAndPort(), "[2001:db8::1]:8443");
}

// The count belongs to the object, not to the URL it holds. Copy construction starts at 0 although
// the source has 2 references, and assignment leaves the target's own count of 1 alone.
TEST(HttpUrl, CopyStartsItsOwnCount)
{
    auto* url = new CCmHttpUrl;
    ASSERT_EQ(url->Init("https://h.example.com:8443/p?q"), CM_OK);
    url->AddReference();
    url->AddReference();
    CCmHttpUrl copy(*url);
    EXPECT_EQ(copy.GetReference(), 0u);
    EXPECT_EQ(copy.GetHostName(), "h.example.com");
    EXPECT_EQ(copy.GetPort(), 8443);
    CCmHttpUrl assigned;
    assigned.AddReference();
    assigned = *url;
    EXPECT_EQ(assigned.GetReference(), 1u);
    EXPECT_EQ(assigned.GetPathAndQuery(), "/p?q");
    // Two releases match the two AddReference calls on the heap object; the stack objects are
    // never released.
    url->ReleaseReference();
    url->ReleaseReference();
}

TEST(Uri, DefaultPorts)
{
    const struct {
        const char* scheme;
        uint16_t port;
    } cases[] = {{"http", 80}, {"HTTPS", 443}, {"ws", 80}, {"wss", 443}, {"ftp", 21},
                 {"rtsp", 554}, {"sip", 5060}, {"sips", 5061}, {"gopher", 0}, {"", 0}};
    // Scheme matching ignores case, as "HTTPS" shows, and an unknown or empty scheme gives 0.
    for (const auto& c : cases) EXPECT_EQ(CCmUri::GetDefaultPort(c.scheme), c.port) << c.scheme;
}

// The port is left out when it equals the default of the URL's own scheme, so 443 disappears for
// https but stays for http.
TEST(Uri, NameAndPort)
{
    const struct {
        const char* text;
        const char* nameAndPort;
    } cases[] = {
        {"https://h.example.com/", "h.example.com"},
        {"https://h.example.com:443/", "h.example.com"},
        {"https://h.example.com:8443/", "h.example.com:8443"},
        {"http://h.example.com:443/", "h.example.com:443"},
        {"gopher://h.example.com:70/", "h.example.com:70"},
        {"gopher://h.example.com/", "h.example.com"},  // no default, no port: both 0
        {"https://[::1]:8443/", "[::1]:8443"},
        {"https://[::1]/", "[::1]"},
    };
    for (const auto& c : cases) {
        CCmUri uri;
        ASSERT_EQ(uri.Parse(c.text), CM_OK) << c.text;
        EXPECT_EQ(uri.GetNameAndPort(), c.nameAndPort) << c.text;
    }
}

TEST(Uri, PartsAndCopy)
{
    auto* uri = new CCmUri;
    ASSERT_EQ(uri->Parse("sip://alice@pbx.example.com:5070/route?transport=tcp#top"), CM_OK);
    EXPECT_EQ(uri->GetScheme(), "sip");
    EXPECT_EQ(uri->GetUserInfo(), "alice");
    // The authority keeps host and port but not the user info, which is read separately.
    EXPECT_EQ(uri->GetAuthority(), "pbx.example.com:5070");
    EXPECT_EQ(uri->GetHostName(), "pbx.example.com");
    EXPECT_EQ(uri->GetPort(), 5070);
    EXPECT_EQ(uri->GetPath(), "/route");
    EXPECT_EQ(uri->GetQuery(), "transport=tcp");
    EXPECT_EQ(uri->GetFragment(), "top");
    for (int i = 0; i < 3; ++i) uri->AddReference();
    // A copy is another object: its holders are its own.
    CCmUri copy(*uri);
    EXPECT_EQ(copy.GetReference(), 0u);
    EXPECT_EQ(copy.GetUriText(), uri->GetUriText());
    EXPECT_EQ(copy.GetNameAndPort(), "pbx.example.com:5070");
    for (int i = 0; i < 3; ++i) uri->ReleaseReference();
}

}  // namespace
