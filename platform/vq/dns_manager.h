#pragma once

// The IPv4 and IPv6 resolvers. A literal of the manager's family, or a name resolved
// before (kept for five minutes), answers 0 at once with the record. Otherwise the
// lookup runs away from the caller's thread (through the network backend) and the
// observer's OnObserve follows on the caller's thread with the topic "DnsManager" or
// "Dns6Manager" and a pointer to the u32 result; the record is then in the cache, so a
// second AsyncResolve answers 0. After CancelResolve(observer) has returned on that
// thread, no OnObserve follows for it. Failures are not kept: a later request tries again.

#include <cstdint>
#include <list>
#include <map>
#include <mutex>
#include <string>

#include "dorn/result.h"
#include "dorn/string.h"
#include "vq/dns_record.h"
#include "vq/observer.h"
#include "vq/vq_export.h"

class ACmThread;

namespace vq {

// The answer "OnObserve follows".
constexpr CmResult CM_ERROR_DNS_PENDING = 0x4606400F;

template <class Record>
class VQ_API CCmDnsManagerT {
public:
    // 0 with a record (one reference for the caller), or CM_ERROR_DNS_PENDING when the
    // observer will hear the result; CM_ERROR_NOT_INITIALIZED on a thread without a thread
    // object, CM_ERROR_NULL_POINTER for a pending lookup without an observer.
    CmResult AsyncResolve(Record*& aRecord, const CCmString& aHostName, ICmObserver* aObserver = nullptr,
                          bool aBypassCache = false, ACmThread* aThreadListener = nullptr);
    // Ends every pending request of this observer.
    CmResult CancelResolve(ICmObserver* aObserver);
    // Forgets every cached name.
    void ClearCache();

    static constexpr int64_t kCacheMicros = 300'000'000;

protected:
    CCmDnsManagerT(int aFamily, const char* aTopic) : m_iFamily(aFamily), m_pTopic(aTopic) {}
    ~CCmDnsManagerT() = default;

private:
    struct Waiter {
        uint64_t id;
        ICmObserver* observer;
        ACmThread* thread;
    };
    struct Cached {
        Record* record;
        int64_t until;
    };

    Record* MakeLiteral(const CCmString& aHostName);
    void OnResolved(const std::string& aHost, CmResult aResult, const std::vector<sockaddr_storage>& aFound);
    void Notify(uint64_t aId, ICmObserver* aObserver, CmResult aResult);

    const int m_iFamily;
    const char* const m_pTopic;
    std::mutex m_mutex;
    std::map<std::string, Cached> m_cache;
    std::map<std::string, std::list<Waiter>> m_pending;  // waiting for a lookup in flight
    std::map<uint64_t, Waiter> m_notifying;              // answered, OnObserve posted
    uint64_t m_nextId = 1;
};

class VQ_API CCmDnsManager : public CCmDnsManagerT<CCmDnsRecord> {
public:
    static CCmDnsManager* Instance();

private:
    CCmDnsManager();
};

class VQ_API CCmDns6Manager : public CCmDnsManagerT<CCmDns6Record> {
public:
    static CCmDns6Manager* Instance();

private:
    CCmDns6Manager();
};

}  // namespace vq

using vq::CCmDns6Manager;
using vq::CCmDnsManager;
