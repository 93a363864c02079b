#pragma once

#include <netinet/in.h>
#include <sys/socket.h>

#include <cstdint>
#include <vector>

#include "dorn/reference_control.h"
#include "dorn/string.h"
#include "dorn/time_value.h"
#include "vq/inet_addr.h"
#include "vq/vq_export.h"

// What a resolver knows about one host name: the request's state and times and the
// socket addresses it found (port 0; the caller's address keeps its own port).
//
// Shared between the resolver and its callers by reference count. A copy is a new
// record with the same fields and a count of its own, starting at 0.
template <class SockAddr, uint32_t kType>
class CCmDnsRecordT : public CCmReferenceControlMutilThread {
public:
    enum State : uint32_t {
        RSV_IDLE = 0,
        RSV_PROCESSING = 1,
        RSV_SUCCESS = 2,
        RSV_FAILED = 3,
    };
    // More than a resolver ever hands out for one name; a longer answer is cut here.
    static constexpr size_t kMaxAddresses = kType == CM_ADDR_TYPE_IPV4 ? 4 : 1024 / sizeof(sockaddr_in6);

    explicit CCmDnsRecordT(const CCmString& hostName) : m_strHostName(hostName) {}
    CCmDnsRecordT(const CCmDnsRecordT&) = default;
    CCmDnsRecordT& operator=(const CCmDnsRecordT&) = default;
    ~CCmDnsRecordT() override = default;

    CCmString GetHostName() const { return m_strHostName; }
    uint32_t GetState() const { return m_dwState; }
    CCmTimeValue GetPendingTime() const { return CCmTimeValue::GetTimeOfDay() - m_tvRequest; }
    CCmTimeValue GetResolvedTime() const { return m_tvResolved; }

    // The first socket address of the answer and its size in bytes, or null (size 0)
    // when there is none or the family is not the record's.
    const sockaddr* GetSockAddr(uint32_t family, uint32_t& size) const { return GetSockAddrAt(family, 0, size); }
    const sockaddr* GetSockAddrAt(uint32_t family, size_t index, uint32_t& size) const
    {
        size = 0;
        if (family != kType || index >= m_Addresses.size()) return nullptr;
        size = sizeof(SockAddr);
        return reinterpret_cast<const sockaddr*>(&m_Addresses[index]);
    }
    size_t GetSockAddrCount() const { return m_Addresses.size(); }

    // The resolver's side.
    void BeginRequest()
    {
        m_dwState = RSV_PROCESSING;
        m_tvRequest = CCmTimeValue::GetTimeOfDay();
        m_Addresses.clear();
    }
    void SetResolved(std::vector<SockAddr> addresses)
    {
        if (addresses.size() > kMaxAddresses) addresses.resize(kMaxAddresses);
        m_Addresses = std::move(addresses);
        m_dwState = m_Addresses.empty() ? RSV_FAILED : RSV_SUCCESS;
        m_tvResolved = CCmTimeValue::GetTimeOfDay();
    }
    void SetFailed()
    {
        m_Addresses.clear();
        m_dwState = RSV_FAILED;
        m_tvResolved = CCmTimeValue::GetTimeOfDay();
    }

private:
    CCmString m_strHostName;
    uint32_t m_dwState = RSV_IDLE;
    CCmTimeValue m_tvRequest;
    CCmTimeValue m_tvResolved;
    std::vector<SockAddr> m_Addresses;
};

class VQ_API CCmDnsRecord : public CCmDnsRecordT<sockaddr_in, CM_ADDR_TYPE_IPV4> {
public:
    using CCmDnsRecordT::CCmDnsRecordT;
};

class VQ_API CCmDns6Record : public CCmDnsRecordT<sockaddr_in6, CM_ADDR_TYPE_IPV6> {
public:
    using CCmDnsRecordT::CCmDnsRecordT;
};
