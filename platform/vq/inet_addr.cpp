/*
 * Keeps a socket address in two parallel areas, one IPv4 and one IPv6, with m_dwType saying which
 * of them counts. Text enters through Set, which splits off the port and passes the host to
 * SetLiteralOrName; an answer from a resolver enters through SetIpAddrBySock, which replaces the
 * address but leaves the host text alone. Both end in SetPortA, because the port is held three
 * times: in m_wPort and in each area. The object does no locking of its own.
 */
#include "vq/inet_addr.h"

#include <arpa/inet.h>

#include <cstring>
#include <string>

#include "dorn/inet.h"

namespace {

// The stored bytes read as a little-endian integer: the order the comparisons of the
// records have always used, independent of the host's byte order.
uint32_t StoredWordLE(const void* bytes, size_t size)
{
    uint8_t b[4] = {};
    std::memcpy(b, bytes, size);
    return uint32_t(b[0]) | uint32_t(b[1]) << 8 | uint32_t(b[2]) << 16 | uint32_t(b[3]) << 24;
}

bool ParsePort(const char* text, size_t length, uint16_t& port)
{
    // Five digits at most keep the sum at 99999 or below, so it cannot overflow before the range
    // check. Port 0 is accepted here, and port is written only on success.
    if (length == 0 || length > 5) return false;
    uint32_t value = 0;
    for (size_t i = 0; i < length; ++i) {
        if (text[i] < '0' || text[i] > '9') return false;
        value = value * 10 + uint32_t(text[i] - '0');
    }
    if (value > 0xFFFF) return false;
    port = static_cast<uint16_t>(value);
    return true;
}

bool IsZero(const uint8_t* bytes, size_t size)
{
    for (size_t i = 0; i < size; ++i)
        if (bytes[i]) return false;
    return true;
}

}  // namespace

CCmInetAddr::CCmInetAddr()
{
    Set();
}

CCmInetAddr::CCmInetAddr(const char* text)
{
    Set();
    Set(text);
}

CCmInetAddr::CCmInetAddr(const char* host, uint16_t port)
{
    Set();
    Set(host, port, true);
}

CCmInetAddr::CCmInetAddr(const char* host, uint16_t port, bool dnsType) : m_bDnsType(dnsType)
{
    Set();
    Set(host, port, true);
}

CCmInetAddr::CCmInetAddr(const CCmInetAddr& other)
{
    CopyFrom(other);
}

CCmInetAddr& CCmInetAddr::operator=(const CCmInetAddr& other)
{
    // CopyFrom clears the areas before it reads the source, so copying an object onto itself would
    // wipe its address.
    if (this != &other) CopyFrom(other);
    return *this;
}

CCmInetAddr::~CCmInetAddr() = default;

// Only the area of the source's type is meaningful; the other is cleared so that a
// later SetType cannot bring back an address this object held before.
void CCmInetAddr::CopyFrom(const CCmInetAddr& other)
{
    ClearAreas();
    m_dwType = other.m_dwType;
    if (m_dwType == CM_ADDR_TYPE_IPV4)
        m_SockAddr = other.m_SockAddr;
    else
        m_SockAddr6 = other.m_SockAddr6;
    m_wPort = other.m_wPort;
    m_strHostName = other.m_strHostName;
    m_strUserData = other.m_strUserData;
    m_bLock = other.m_bLock;
    m_bResolved = other.m_bResolved;
    m_bDnsType = other.m_bDnsType;
}

// Zeroes the family words and ports too, so a caller must set the family again and finish with
// SetPortA. m_wPort is untouched, which SetIpAddrBySock relies on.
void CCmInetAddr::ClearAreas()
{
    std::memset(&m_SockAddr, 0, sizeof(m_SockAddr));
    std::memset(&m_SockAddr6, 0, sizeof(m_SockAddr6));
}

// User data, the lock mark and the DNS type survive this reset; only the address, port, host text
// and resolved flag go back to empty.
CmResult CCmInetAddr::Set()
{
    ClearAreas();
    m_SockAddr.sin_family = AF_INET;
    m_dwType = CM_ADDR_TYPE_IPV4;
    m_wPort = 0;
    m_strHostName.clear();
    m_bResolved = false;
    return CM_OK;
}

CmResult CCmInetAddr::Set(const char* host, uint16_t port, bool /*allowName*/)
{
    if (!host || !*host) {
        Set();
        return SetPortA(port);
    }
    size_t length = std::strlen(host);
    // The brackets are cut off because inet_pton takes an IPv6 literal without them: "[::1]" is
    // passed on as "::1".
    if (host[0] == '[' && length >= 2 && host[length - 1] == ']') return SetLiteralOrName(host + 1, length - 2, port);
    return SetLiteralOrName(host, length, port);
}

CmResult CCmInetAddr::Set(const char* text)
{
    if (!text || !*text) return Set();
    const size_t length = std::strlen(text);
    uint16_t port = 0;
    if (text[0] == '[') {
        const char* close = std::strchr(text, ']');
        // The checks for malformed text come before any member is changed, so after
        // CM_ERROR_INVALID_ARG the object still holds its former address.
        if (!close) return CM_ERROR_INVALID_ARG;
        const char* rest = close + 1;
        if (*rest && (*rest != ':' || !ParsePort(rest + 1, std::strlen(rest + 1), port))) return CM_ERROR_INVALID_ARG;
        return SetLiteralOrName(text + 1, size_t(close - text - 1), port);
    }
    const char* colon = std::strchr(text, ':');
    // A second colon means the text cannot be host:port, so the last group of "fe80::1:443" stays
    // part of the address and the port becomes 0.
    if (colon && std::strchr(colon + 1, ':')) return SetLiteralOrName(text, length, 0);  // bare IPv6
    if (!colon) return SetLiteralOrName(text, length, 0);
    // For "host:443" the colon is at 4 and the length is 8, which leaves 8 - 5 = 3 characters of
    // port. "host:" leaves none and is refused.
    if (!ParsePort(colon + 1, length - size_t(colon + 1 - text), port)) return CM_ERROR_INVALID_ARG;
    return SetLiteralOrName(text, size_t(colon - text), port);
}

CmResult CCmInetAddr::SetLiteralOrName(const char* host, size_t length, uint16_t port)
{
    // The host may be a slice of a longer text, such as the part before ":443"; the copy gives
    // inet_pton the terminated string it needs.
    std::string name(host, length);
    ClearAreas();
    m_strHostName = name;
    m_bResolved = false;
    in_addr v4{};
    in6_addr v6{};
    if (::inet_pton(AF_INET, name.c_str(), &v4) == 1) {
        m_dwType = CM_ADDR_TYPE_IPV4;
        m_SockAddr.sin_family = AF_INET;
        // Also marks the address resolved. The IPv6 branch leaves the flag false, and so does a
        // name.
        SetIpAddrBy4Bytes(v4.s_addr, true);
    } else if (::inet_pton(AF_INET6, name.c_str(), &v6) == 1) {
        m_dwType = CM_ADDR_TYPE_IPV6;
        m_SockAddr6.sin6_family = AF_INET6;
        m_SockAddr6.sin6_addr = v6;
    } else {
        // A name: kept for the resolver, no address yet.
        m_dwType = CM_ADDR_TYPE_IPV4;
        m_SockAddr.sin_family = AF_INET;
    }
    return SetPortA(port);
}

CmResult CCmInetAddr::SetIpAddrBySock(const sockaddr* address, uint32_t size)
{
    // The size must cover the family field before it can be read; each branch then asks for the
    // full structure of its family.
    if (!address || size < sizeof(sa_family_t)) return CM_ERROR_INVALID_ARG;
    uint16_t port = 0;
    if (address->sa_family == AF_INET) {
        if (size < sizeof(sockaddr_in)) return CM_ERROR_INVALID_ARG;
        sockaddr_in in;
        std::memcpy(&in, address, sizeof(in));
        ClearAreas();
        m_dwType = CM_ADDR_TYPE_IPV4;
        m_SockAddr.sin_family = AF_INET;
        SetIpAddrBy4Bytes(in.sin_addr.s_addr, true);
        port = ntohs(in.sin_port);
    } else if (address->sa_family == AF_INET6 || address->sa_family == CM_ADDR_TYPE_IPV6) {
        if (size < sizeof(sockaddr_in6)) return CM_ERROR_INVALID_ARG;
        sockaddr_in6 in6;
        std::memcpy(&in6, address, sizeof(in6));
        ClearAreas();
        m_dwType = CM_ADDR_TYPE_IPV6;
        m_SockAddr6 = in6;
        // The input may carry the record value 23 as its family; the stored copy must hold
        // AF_INET6, since GetPtr hands this area to socket calls.
        m_SockAddr6.sin6_family = AF_INET6;
        port = ntohs(in6.sin6_port);
        m_bResolved = false;
    } else {
        return CM_ERROR_INVALID_ARG;
    }
    // With 443 set before and a resolver answer with port 0, the result keeps 443. The call is
    // needed even then, as ClearAreas has zeroed the port in both areas.
    return SetPortA(port ? port : m_wPort);
}

CCmString CCmInetAddr::GetIpDisplayName() const
{
    char text[INET6_ADDRSTRLEN] = {};
    if (m_dwType == CM_ADDR_TYPE_IPV4) {
        if (!m_bResolved && !m_strHostName.empty()) return m_strHostName;
        ::inet_ntop(AF_INET, &m_SockAddr.sin_addr, text, sizeof(text));
    } else {
        // The resolved flag is not set for IPv6, so an all-zero address stands for "none yet"
        // here.
        if (IsZero(GetIpv6Bytes(), 16) && !m_strHostName.empty()) return m_strHostName;
        ::inet_ntop(AF_INET6, &m_SockAddr6.sin6_addr, text, sizeof(text));
    }
    return CCmString(text);
}

// The pointer leads into this object: it is valid only while the object lives, and later setters
// change what it shows.
const sockaddr* CCmInetAddr::GetPtr() const
{
    if (m_dwType == CM_ADDR_TYPE_IPV4) return reinterpret_cast<const sockaddr*>(&m_SockAddr);
    return reinterpret_cast<const sockaddr*>(&m_SockAddr6);
}

// Both areas carry the port, so the address stays whole when its type is changed later.
CmResult CCmInetAddr::SetPortA(uint16_t port)
{
    m_wPort = port;
    m_SockAddr.sin_port = htons(port);
    m_SockAddr6.sin6_port = htons(port);
    return CM_OK;
}

CmResult CCmInetAddr::SetIpAddrBy4Bytes(uint32_t address, bool isNetworkOrder)
{
    // In host order 0x7F000001 is 127.0.0.1. Neither the type nor the family word changes here, so
    // callers set those themselves.
    m_SockAddr.sin_addr.s_addr = isNetworkOrder ? address : htonl(address);
    m_bResolved = true;
    return CM_OK;
}

bool CCmInetAddr::IpAddrStringTo4Bytes(const char* text, uint32_t& address)
{
    address = 0;
    if (!text || !*text) return true;
    return cm_inet_pton(AF_INET, text, &address) > 0;
}

// Host text, user data and the flags take no part in the comparison.
bool CCmInetAddr::operator==(const CCmInetAddr& other) const
{
    if (m_dwType != other.m_dwType) return false;
    if (m_dwType == CM_ADDR_TYPE_IPV4)
        return m_SockAddr.sin_family == other.m_SockAddr.sin_family && m_SockAddr.sin_port == other.m_SockAddr.sin_port &&
               m_SockAddr.sin_addr.s_addr == other.m_SockAddr.sin_addr.s_addr;
    return m_wPort == other.m_wPort && std::memcmp(GetIpv6Bytes(), other.GetIpv6Bytes(), 16) == 0;
}

bool CCmInetAddr::operator<(const CCmInetAddr& other) const
{
    if (m_dwType != other.m_dwType) return m_dwType < other.m_dwType;
    if (m_dwType == CM_ADDR_TYPE_IPV4) {
        uint32_t mine = StoredWordLE(&m_SockAddr.sin_addr.s_addr, 4);
        uint32_t theirs = StoredWordLE(&other.m_SockAddr.sin_addr.s_addr, 4);
        if (mine != theirs) return mine < theirs;
        // The port is compared by its stored bytes: 256 is stored as 01 00 and reads as 1, 80 is
        // stored as 00 50 and reads as 20480, so 256 sorts before 80. The IPv6 path below compares
        // host-order ports and puts 80 first.
        return StoredWordLE(&m_SockAddr.sin_port, 2) < StoredWordLE(&other.m_SockAddr.sin_port, 2);
    }
    int order = std::memcmp(GetIpv6Bytes(), other.GetIpv6Bytes(), 16);
    if (order != 0) return order < 0;
    return m_wPort < other.m_wPort;
}
