/*
 * Checks CCmInetAddr, an address that is either a resolved IPv4 or IPv6 literal or a host name
 * still waiting for one, and CCmDnsRecord, which holds resolver answers. Literal parsing and
 * printing are compared with inet_pton and inet_ntop instead of fixed results, over one shared
 * list of texts. Other tests cover port handling, copying, equality and ordering. The last one
 * joins both classes: a socket address taken from a copied record is put into a named address,
 * which keeps its own port.
 */
#include "vq/inet_addr.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "dorn/clock.h"
#include "vq/dns_record.h"

namespace {

// Texts on both sides of what glibc takes as a literal.
const char* const kLiteralTexts[] = {
    "1.2.3.4", "0.0.0.0", "255.255.255.255", "10.0.0.1", "1.2.3", "1.2.3.4.5", "256.1.1.1", "01.2.3.4", "1.2.3.4 ",
    " 1.2.3.4", "0x01.2.3.4", "::", "::1", "fe80::1", "2001:db8::8:800:200c:417a", "::ffff:1.2.3.4", "1:2:3:4:5:6:7:8",
    "1:2:3:4:5:6:7:8:9", ":::", "gggg::1", "fe80::1%eth0", "example.com", "a", "-", "1..2.3",
};

TEST(InetAddr, DefaultIsEmptyIpv4)
{
    CCmInetAddr addr;
    EXPECT_EQ(addr.GetType(), CM_ADDR_TYPE_IPV4);
    EXPECT_EQ(addr.GetSize(), 16u);
    EXPECT_EQ(addr.GetPtr()->sa_family, AF_INET);
    EXPECT_EQ(addr.GetPort(), 0);
    EXPECT_FALSE(addr.IsResolved());
    EXPECT_FALSE(addr.IsLock());
    EXPECT_EQ(addr.GetIpDisplayName(), "0.0.0.0");

    // Keeps the IPv4 pointer so that it can be compared after the type change: each type has its
    // own storage area, and GetPtr follows the current type. The sizes 16 and 28 are those of
    // sockaddr_in and sockaddr_in6.
    const sockaddr* v4area = addr.GetPtr();
    addr.SetType(CM_ADDR_TYPE_IPV6);
    uint32_t size = 0;
    const sockaddr* area = addr.GetPtr(size);
    EXPECT_EQ(size, 28u);
    EXPECT_EQ(addr.GetSize(), 28u);
    EXPECT_NE(area, v4area);
    // GetIpv6Bytes points into the socket address itself, at sin6_addr, not at a separate copy.
    EXPECT_EQ(reinterpret_cast<const uint8_t*>(area) + offsetof(sockaddr_in6, sin6_addr), addr.GetIpv6Bytes());
}

TEST(InetAddr, SetPortStoresNetworkOrder)
{
    CCmInetAddr addr;
    EXPECT_EQ(addr.SetPortA(443), CM_OK);
    EXPECT_EQ(addr.GetPort(), 443);
    const auto* in = reinterpret_cast<const sockaddr_in*>(addr.GetPtr());
    const auto* port = reinterpret_cast<const uint8_t*>(&in->sin_port);
    // 443 is 0x01BB, so network order puts 0x01 first on any host.
    EXPECT_EQ(port[0], 0x01);
    EXPECT_EQ(port[1], 0xBB);
}

TEST(InetAddr, IpAddrStringTo4BytesMatchesInetPton)
{
    // Starting from 7 proves that the output is really written. Null and empty text count as
    // success with address 0, which differs from inet_pton, where an empty string is not an
    // address.
    uint32_t out = 7;
    EXPECT_TRUE(CCmInetAddr::IpAddrStringTo4Bytes(nullptr, out));
    EXPECT_EQ(out, 0u);
    out = 7;
    EXPECT_TRUE(CCmInetAddr::IpAddrStringTo4Bytes("", out));
    EXPECT_EQ(out, 0u);
    ASSERT_TRUE(CCmInetAddr::IpAddrStringTo4Bytes("1.2.3.4", out));
    const uint8_t expected[] = {1, 2, 3, 4};
    EXPECT_EQ(std::memcmp(&out, expected, 4), 0);

    for (const char* text : kLiteralTexts) {
        in_addr ref{};
        bool glibc = ::inet_pton(AF_INET, text, &ref) == 1;
        uint32_t mine = 0;
        EXPECT_EQ(CCmInetAddr::IpAddrStringTo4Bytes(text, mine), glibc) << text;
        if (glibc) {
            EXPECT_EQ(mine, ref.s_addr) << text;
        }
    }
}

// Set(host, port) stores what glibc reads as a literal, prints it as glibc does, and
// keeps anything else as an unresolved name.
TEST(InetAddr, SetHostAgreesWithGlibc)
{
    for (const char* text : kLiteralTexts) {
        SCOPED_TRACE(text);
        CCmInetAddr addr(text, 8080);
        EXPECT_EQ(addr.GetPort(), 8080);
        // The host name keeps the text exactly as given, whether or not it turns out to be a
        // literal.
        EXPECT_EQ(addr.GetHostName(), text);
        in_addr v4{};
        in6_addr v6{};
        char printed[INET6_ADDRSTRLEN] = {};
        // IPv4 is tried first, then IPv6; a text that neither accepts is expected to be stored as
        // a name.
        if (::inet_pton(AF_INET, text, &v4) == 1) {
            EXPECT_EQ(addr.GetType(), CM_ADDR_TYPE_IPV4);
            EXPECT_TRUE(addr.IsResolved());
            EXPECT_EQ(addr.GetIpAddrIn4Bytes(), v4.s_addr);
            ::inet_ntop(AF_INET, &v4, printed, sizeof printed);
        } else if (::inet_pton(AF_INET6, text, &v6) == 1) {
            EXPECT_EQ(addr.GetType(), CM_ADDR_TYPE_IPV6);
            EXPECT_EQ(std::memcmp(addr.GetIpv6Bytes(), &v6, 16), 0);
            EXPECT_EQ(addr.GetPtr()->sa_family, AF_INET6);
            EXPECT_EQ(ntohs(reinterpret_cast<const sockaddr_in6*>(addr.GetPtr())->sin6_port), 8080);
            ::inet_ntop(AF_INET6, &v6, printed, sizeof printed);
            if (std::memcmp(&v6, &in6addr_any, 16) == 0) std::strcpy(printed, text);  // "::" prints itself
        } else {
            // An unresolved name keeps type IPv4 with address 0, so IsResolved has to be checked
            // before the address is used. The display name falls back to the host text.
            EXPECT_EQ(addr.GetType(), CM_ADDR_TYPE_IPV4);
            EXPECT_FALSE(addr.IsResolved());
            EXPECT_EQ(addr.GetIpAddrIn4Bytes(), 0u);
            std::strcpy(printed, text);
        }
        EXPECT_EQ(addr.GetIpDisplayName(), printed);
    }
}

// A port follows a single colon or a closing bracket. Bare "2001:db8::1" has several colons, so it
// is read whole as an address with port 0 and not split at the last one. Once a colon introduces a
// port, the digits must be there and fit in 16 bits.
TEST(InetAddr, SetTextForms)
{
    struct Case {
        const char* text;
        CmResult result;
        uint32_t type;
        const char* host;
        uint16_t port;
    };
    const Case cases[] = {
        {"10.0.0.1:443", CM_OK, CM_ADDR_TYPE_IPV4, "10.0.0.1", 443},
        {"mcs.example.com:80", CM_OK, CM_ADDR_TYPE_IPV4, "mcs.example.com", 80},
        {"mcs.example.com", CM_OK, CM_ADDR_TYPE_IPV4, "mcs.example.com", 0},
        {"[::1]:8443", CM_OK, CM_ADDR_TYPE_IPV6, "::1", 8443},
        {"[fe80::1]", CM_OK, CM_ADDR_TYPE_IPV6, "fe80::1", 0},
        {"2001:db8::1", CM_OK, CM_ADDR_TYPE_IPV6, "2001:db8::1", 0},
        {"1.2.3.4:65535", CM_OK, CM_ADDR_TYPE_IPV4, "1.2.3.4", 65535},
        {"1.2.3.4:", CM_ERROR_INVALID_ARG, 0, nullptr, 0},
        {"1.2.3.4:65536", CM_ERROR_INVALID_ARG, 0, nullptr, 0},
        {"1.2.3.4:12x", CM_ERROR_INVALID_ARG, 0, nullptr, 0},
        {"1.2.3.4:-1", CM_ERROR_INVALID_ARG, 0, nullptr, 0},
        {"[::1", CM_ERROR_INVALID_ARG, 0, nullptr, 0},
        {"[::1]x", CM_ERROR_INVALID_ARG, 0, nullptr, 0},
        {"[::1]:", CM_ERROR_INVALID_ARG, 0, nullptr, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        CCmInetAddr addr;
        ASSERT_EQ(addr.Set(c.text), c.result);
        // Refused rows have a null host, so they must stop before the comparisons below.
        if (c.result != CM_OK) continue;
        EXPECT_EQ(addr.GetType(), c.type);
        EXPECT_EQ(addr.GetHostName(), c.host);
        EXPECT_EQ(addr.GetPort(), c.port);
    }
}

// Follows one address through name, IPv4 answer and IPv6 answer. Resolving replaces type and
// address, but the host name stays, so the name can still be read afterwards.
TEST(InetAddr, SetIpAddrBySock)
{
    CCmInetAddr addr("mcs.example.com", 5004);
    ASSERT_FALSE(addr.IsResolved());
    EXPECT_EQ(addr.GetIpDisplayName(), "mcs.example.com");

    sockaddr_in in{};
    in.sin_family = AF_INET;
    ::inet_pton(AF_INET, "192.0.2.7", &in.sin_addr);
    ASSERT_EQ(addr.SetIpAddrBySock(reinterpret_cast<sockaddr*>(&in), sizeof in), CM_OK);
    EXPECT_TRUE(addr.IsResolved());
    EXPECT_EQ(addr.GetPort(), 5004);  // a resolver's address has no port: ours stays
    EXPECT_EQ(addr.GetIpDisplayName(), "192.0.2.7");
    EXPECT_EQ(addr.GetHostName(), "mcs.example.com");

    // A nonzero port in the socket address does replace the stored one, from 5004 to 9.
    in.sin_port = htons(9);
    ASSERT_EQ(addr.SetIpAddrBySock(reinterpret_cast<sockaddr*>(&in), sizeof in), CM_OK);
    EXPECT_EQ(addr.GetPort(), 9);

    sockaddr_in6 in6{};
    in6.sin6_family = AF_INET6;
    ::inet_pton(AF_INET6, "2001:db8::5", &in6.sin6_addr);
    // The type switches to IPv6 and the port 9 moves along, since in6 has port 0.
    ASSERT_EQ(addr.SetIpAddrBySock(reinterpret_cast<sockaddr*>(&in6), sizeof in6), CM_OK);
    EXPECT_EQ(addr.GetType(), CM_ADDR_TYPE_IPV6);
    EXPECT_EQ(addr.GetIpDisplayName(), "2001:db8::5");
    EXPECT_EQ(ntohs(reinterpret_cast<const sockaddr_in6*>(addr.GetPtr())->sin6_port), 9);

    // The length is checked against the family: 16 bytes are too few for an AF_INET6 address,
    // which needs 28.
    EXPECT_EQ(addr.SetIpAddrBySock(reinterpret_cast<sockaddr*>(&in6), sizeof in), CM_ERROR_INVALID_ARG);
    EXPECT_EQ(addr.SetIpAddrBySock(nullptr, 16), CM_ERROR_INVALID_ARG);
    sockaddr other{};
    other.sa_family = AF_UNIX;
    EXPECT_EQ(addr.SetIpAddrBySock(&other, sizeof other), CM_ERROR_INVALID_ARG);
    EXPECT_EQ(addr.GetIpDisplayName(), "2001:db8::5");  // refused calls change nothing
}

TEST(InetAddr, CopyCarriesEverythingAndClearsTheOtherArea)
{
    // The third argument is what GetDnsType returns, so the copy has a non-default value to carry.
    CCmInetAddr v6("2001:db8::1", 443, true);
    v6.SetUserData("preamble");
    v6.Lock();
    CCmInetAddr copy(v6);
    EXPECT_TRUE(copy == v6);
    EXPECT_EQ(copy.GetUserData(), "preamble");
    EXPECT_EQ(copy.GetHostName(), "2001:db8::1");
    EXPECT_TRUE(copy.IsLock());
    EXPECT_TRUE(copy.GetDnsType());
    // Switching the type exposes the IPv4 area, which must be zero and not leftover memory.
    copy.SetType(CM_ADDR_TYPE_IPV4);
    EXPECT_EQ(copy.GetIpAddrIn4Bytes(), 0u);

    CCmInetAddr target("10.1.2.3", 80);
    target = v6;
    target.SetType(CM_ADDR_TYPE_IPV4);
    EXPECT_EQ(target.GetIpAddrIn4Bytes(), 0u);  // the old IPv4 address does not come back

    CCmInetAddr& self = target;
    // Self-assignment must not lose the user data.
    target = self;
    EXPECT_EQ(target.GetUserData(), "preamble");
}

TEST(InetAddr, Equality)
{
    EXPECT_TRUE(CCmInetAddr("1.2.3.4", 80) == CCmInetAddr("1.2.3.4", 80));
    EXPECT_FALSE(CCmInetAddr("1.2.3.4", 80) == CCmInetAddr("1.2.3.4", 81));
    EXPECT_FALSE(CCmInetAddr("1.2.3.4", 80) == CCmInetAddr("1.2.3.5", 80));
    // Brackets around an IPv6 literal make no difference to the address.
    EXPECT_TRUE(CCmInetAddr("::1", 80) == CCmInetAddr("[::1]", 80));
    EXPECT_FALSE(CCmInetAddr("::1", 80) == CCmInetAddr("::2", 80));
    EXPECT_FALSE(CCmInetAddr("::1", 80) == CCmInetAddr("::1", 81));
    // Both are all zero with port 0, so only the type tells them apart.
    EXPECT_FALSE(CCmInetAddr("0.0.0.0", 0) == CCmInetAddr("::", 0));  // types differ
    // Names and user data are not part of the address.
    CCmInetAddr a("1.2.3.4", 80), b("1.2.3.4", 80);
    b.SetUserData("x");
    EXPECT_TRUE(a == b);
}

// < is a strict ordering and > is its mirror, on a set that mixes types, ports, and
// IPv6 addresses that differ only after a zero byte.
TEST(InetAddr, OrderingIsStrictAndMirrored)
{
    std::vector<CCmInetAddr> set = {
        CCmInetAddr("1.2.3.4", 80),  CCmInetAddr("1.2.3.4", 81),  CCmInetAddr("4.3.2.1", 80),
        CCmInetAddr("2.0.0.1", 1),   CCmInetAddr("1.0.0.2", 1),   CCmInetAddr("::1", 80),
        CCmInetAddr("::1", 81),      CCmInetAddr("100::1", 1),    CCmInetAddr("100::2", 1),
        CCmInetAddr("2001:db8::", 0),
    };
    for (const auto& a : set) {
        EXPECT_FALSE(a < a);
        EXPECT_FALSE(a > a);
        for (const auto& b : set) {
            EXPECT_EQ(a > b, b < a) << a.GetIpDisplayName() << " " << b.GetIpDisplayName();
            // Compares object addresses, not values: the entries are all different, so exactly one
            // of a < b and b < a must hold for each pair.
            if (&a != &b) {
                EXPECT_NE(a < b, b < a) << a.GetIpDisplayName() << ":" << a.GetPort() << " " << b.GetIpDisplayName()
                                        << ":" << b.GetPort();
            }
            for (const auto& c : set) {
                // Transitivity over all triples; sorted containers depend on it.
                if (a < b && b < c) {
                    EXPECT_TRUE(a < c);
                }
            }
        }
    }
    EXPECT_TRUE(set[0] < set[5]);           // type 2 before type 23
    EXPECT_TRUE(set[0] < set[1]);           // same address: by port
    // 100::1 starts with the bytes 01 00, so a comparison that stopped at a zero byte would find
    // these two equal.
    EXPECT_TRUE(set[7] < set[8]);           // differ after a zero byte
    EXPECT_TRUE(set[5] < set[6]);           // same IPv6 address: by port
    EXPECT_TRUE(set[3] < set[4]);           // IPv4 by the stored bytes read little-endian
}

TEST(DnsRecord, CopyStartsItsOwnCountAndKeepsTheAnswer)
{
    // The manual clock makes the time between BeginRequest and SetResolved exactly the 250 ms
    // advanced below.
    dorn::ScopedManualClock clock;
    auto* record = new CCmDnsRecord("mcs.example.com");
    record->AddReference();
    record->AddReference();
    record->BeginRequest();
    clock->AdvanceMillis(250);
    sockaddr_in in{};
    in.sin_family = AF_INET;
    in.sin_addr.s_addr = htonl(0x7F000001);
    // Five answers are passed so that the limit of four shows: the extra one is dropped and the
    // state is still success.
    record->SetResolved({in, in, in, in, in});
    EXPECT_EQ(record->GetState(), CCmDnsRecord::RSV_SUCCESS);
    EXPECT_EQ(record->GetSockAddrCount(), 4u);  // a record holds four IPv4 addresses
    EXPECT_EQ(record->GetPendingTime().GetTotalInMsec(), 250);

    CCmDnsRecord copy(*record);
    EXPECT_EQ(copy.GetReference(), 0u);
    EXPECT_EQ(copy.GetHostName(), "mcs.example.com");
    EXPECT_EQ(copy.GetResolvedTime(), record->GetResolvedTime());
    uint32_t size = 0;
    const sockaddr* sa = copy.GetSockAddr(CM_ADDR_TYPE_IPV4, size);
    ASSERT_NE(sa, nullptr);
    EXPECT_EQ(size, sizeof(sockaddr_in));
    CCmInetAddr addr("mcs.example.com", 443);
    // The record's address has port 0, so the 443 given with the name survives.
    ASSERT_EQ(addr.SetIpAddrBySock(sa, size), CM_OK);
    EXPECT_EQ(addr.GetIpDisplayName(), "127.0.0.1");
    EXPECT_EQ(addr.GetPort(), 443);
    EXPECT_EQ(copy.GetSockAddr(CM_ADDR_TYPE_IPV6, size), nullptr);
    // With no address of the requested type, the size is reset to 0 along with the null result, so
    // the earlier size is not left behind.
    EXPECT_EQ(size, 0u);

    record->ReleaseReference();
    record->ReleaseReference();  // deletes the record; the copy is unaffected
    EXPECT_EQ(copy.GetSockAddrCount(), 4u);

    CCmDns6Record six("v6.example.com");
    // An empty answer ends the request as failed, not as success with zero addresses.
    six.SetResolved({});
    EXPECT_EQ(six.GetState(), CCmDns6Record::RSV_FAILED);
    EXPECT_EQ(six.GetSockAddr(CM_ADDR_TYPE_IPV6, size), nullptr);
}

}  // namespace
