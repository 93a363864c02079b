#pragma once

#include <netinet/in.h>
#include <sys/socket.h>

#include <cstdint>

#include "dorn/result.h"
#include "dorn/string.h"
#include "vq/vq_export.h"

// Address types as the library's records keep them. The IPv6 value is the one the
// records have always carried; only the socket layer speaks AF_INET6.
constexpr uint32_t CM_ADDR_TYPE_IPV4 = 2;
constexpr uint32_t CM_ADDR_TYPE_IPV6 = 23;

// The socket family for an address type (AF_INET6 for 23, AF_INET for anything else).
inline int CmSockFamilyOfType(uint32_t type) { return type == CM_ADDR_TYPE_IPV6 ? AF_INET6 : AF_INET; }

// An IPv4 or IPv6 socket address with its port, the host text it was made from and a
// caller's text that travels with it. A value: the lock flag is a mark, not a lock.
//
// Set(host, port) never resolves: a literal is stored as an address, a name is kept
// unresolved in the host text for a resolver to look up later.
class VQ_API CCmInetAddr {
public:
    CCmInetAddr();
    explicit CCmInetAddr(const char* text);
    CCmInetAddr(const char* host, uint16_t port);
    CCmInetAddr(const char* host, uint16_t port, bool dnsType);
    CCmInetAddr(const CCmInetAddr& other);
    CCmInetAddr& operator=(const CCmInetAddr& other);
    ~CCmInetAddr();

    // The empty address: IPv4, 0.0.0.0, port 0, no host text.
    CmResult Set();
    // host: an IPv4 or IPv6 literal (the latter with or without brackets) or a name.
    // The third argument is kept for callers that pass it; no resolution happens here.
    CmResult Set(const char* host, uint16_t port, bool allowName = true);
    // "host:port", "[v6]:port", a bare IPv6 literal or a bare host (port 0).
    // CM_ERROR_INVALID_ARG for a port that is not a decimal number up to 65535.
    CmResult Set(const char* text);
    // Takes the family and address of a socket address (AF_INET, AF_INET6, or the type
    // value 23). A non-zero port in it replaces ours; port 0 keeps the port set before,
    // since resolvers hand out addresses without one.
    CmResult SetIpAddrBySock(const sockaddr* address, uint32_t size);
    // The text a resolver is asked for: the host text of an address that holds none
    // yet; otherwise the address in its printed form.
    CCmString GetIpDisplayName() const;

    uint32_t GetType() const { return m_dwType; }
    void SetType(uint32_t type) { m_dwType = type; }

    const sockaddr* GetPtr() const;
    const sockaddr* GetPtr(uint32_t& size) const
    {
        size = GetSize();
        return GetPtr();
    }
    uint32_t GetSize() const { return m_dwType == CM_ADDR_TYPE_IPV4 ? sizeof(sockaddr_in) : sizeof(sockaddr_in6); }

    uint16_t GetPort() const { return m_wPort; }
    CmResult SetPortA(uint16_t port);

    // Network order.
    uint32_t GetIpAddrIn4Bytes() const { return m_SockAddr.sin_addr.s_addr; }
    CmResult SetIpAddrBy4Bytes(uint32_t address, bool isNetworkOrder = true);
    // True with 0 for an absent or empty text; otherwise whether the text is an IPv4
    // literal (the address then in network order).
    static bool IpAddrStringTo4Bytes(const char* text, uint32_t& address);

    // The 16 address bytes of the IPv6 area.
    const uint8_t* GetIpv6Bytes() const { return m_SockAddr6.sin6_addr.s6_addr; }

    bool IsResolved() const { return m_bResolved; }
    void SetUnResolve() { m_bResolved = false; }

    void Lock() { m_bLock = true; }
    void UnLock() { m_bLock = false; }
    bool IsLock() const { return m_bLock; }

    bool GetDnsType() const { return m_bDnsType; }
    void SetDnsType(bool dnsType) { m_bDnsType = dnsType; }

    CCmString GetHostName() const { return m_strHostName; }
    CCmString GetUserData() const { return m_strUserData; }
    void SetUserData(CCmString data) { m_strUserData = std::move(data); }

    // IPv4 by family word, stored port and address; other types by host-order port and
    // the 16 address bytes. Addresses of different types are never equal.
    bool operator==(const CCmInetAddr& other) const;
    bool operator!=(const CCmInetAddr& other) const { return !(*this == other); }
    // A strict ordering: type, then (IPv4) stored address and stored port, or (other
    // types) the 16 address bytes and the host-order port. operator> is its mirror.
    bool operator<(const CCmInetAddr& other) const;
    bool operator>(const CCmInetAddr& other) const { return other < *this; }

private:
    void ClearAreas();
    void CopyFrom(const CCmInetAddr& other);
    CmResult SetLiteralOrName(const char* host, size_t length, uint16_t port);

    sockaddr_in m_SockAddr{};
    sockaddr_in6 m_SockAddr6{};
    uint16_t m_wPort = 0;
    uint32_t m_dwType = CM_ADDR_TYPE_IPV4;
    CCmString m_strHostName;
    CCmString m_strUserData;
    bool m_bLock = false;
    bool m_bResolved = false;
    bool m_bDnsType = false;
};
