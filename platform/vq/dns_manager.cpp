/*
 * Resolves host names for one address family per manager, with a cache in front of the network
 * backend. AsyncResolve tries a literal, then the cache, and otherwise queues the observer and
 * starts a lookup unless others already wait for that name. OnResolved stores a good answer, moves
 * the waiters from m_pending to m_notifying and posts a Notify to each one's thread. One mutex
 * guards the maps; it is not held while the backend or an observer is called.
 */
#include "vq/dns_manager.h"

#include <arpa/inet.h>

#include <cstring>

#include "dorn/asio.h"
#include "dorn/clock.h"
#include "dorn/thread.h"
#include "dorn/trace.h"
#include "vq/net_backend.h"
#include "vq/net_result.h"

namespace vq {

// Null means the text is no address of this family. The record comes back with a count of 0,
// AsyncResolve adds the caller's reference, and literals never enter the cache.
template <class Record>
Record* CCmDnsManagerT<Record>::MakeLiteral(const CCmString& aHostName)
{
    using Addr = std::conditional_t<std::is_same_v<Record, CCmDnsRecord>, sockaddr_in, sockaddr_in6>;
    Addr addr{};
    void* where = nullptr;
    if constexpr (std::is_same_v<Addr, sockaddr_in>) {
        addr.sin_family = AF_INET;
        where = &addr.sin_addr;
    } else {
        addr.sin6_family = AF_INET6;
        where = &addr.sin6_addr;
    }
    std::string host = aHostName;
    // Drops the brackets of a URL host: "[::1]" has 5 characters, so substr(1, 3) leaves "::1".
    // The size check keeps front() and back() off an empty string.
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
    if (::inet_pton(m_iFamily, host.c_str(), where) != 1) return nullptr;
    auto* record = new Record(aHostName);
    record->BeginRequest();
    record->SetResolved({addr});
    return record;
}

template <class Record>
CmResult CCmDnsManagerT<Record>::AsyncResolve(Record*& aRecord, const CCmString& aHostName, ICmObserver* aObserver,
                                              bool aBypassCache, ACmThread* aThreadListener)
{
    aRecord = nullptr;
    if (Record* literal = MakeLiteral(aHostName)) {
        literal->AddReference();
        aRecord = literal;
        return CM_OK;
    }
    const std::string host = aHostName;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        auto it = m_cache.find(host);
        if (it != m_cache.end()) {
            // An entry counts only while its end lies in the future. A bypassed or expired one is
            // dropped, so later callers do not get it either.
            if (!aBypassCache && it->second.until > dorn::NowMicros()) {
                it->second.record->AddReference();
                aRecord = it->second.record;
                return CM_OK;
            }
            it->second.record->ReleaseReference();
            m_cache.erase(it);
        }
    }
    // Thread and observer are checked only now, so literals and cached names are answered without
    // them.
    ACmThread* thread = aThreadListener ? aThreadListener : dorn::CurrentThread();
    if (!thread) {
        DORN_ERROR_TRACE("CCmDnsManager::AsyncResolve, no thread object on thread " << GetThreadSelfId());
        return CM_ERROR_NOT_INITIALIZED;
    }
    if (!aObserver) return CM_ERROR_NULL_POINTER;
    bool start = false;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        // Must be asked before operator[] creates the entry, or start would always be false and no
        // lookup would run.
        start = m_pending.find(host) == m_pending.end();
        auto& waiters = m_pending[host];
        waiters.push_back({m_nextId++, aObserver, thread});
    }
    if (start) {
        // Names that are no literal of either family, and literals of the other family,
        // go to the backend, which answers for them.
        NetBackend().Resolve(host, m_iFamily, [this, host](CmResult rv, std::vector<sockaddr_storage> found) {
            OnResolved(host, rv, found);
        });
    }
    return CM_ERROR_DNS_PENDING;
}

template <class Record>
void CCmDnsManagerT<Record>::OnResolved(const std::string& aHost, CmResult aResult,
                                        const std::vector<sockaddr_storage>& aFound)
{
    using Addr = std::conditional_t<std::is_same_v<Record, CCmDnsRecord>, sockaddr_in, sockaddr_in6>;
    std::vector<Addr> addresses;
    for (const sockaddr_storage& ss : aFound) {
        if (ss.ss_family != m_iFamily) continue;
        Addr a;
        std::memcpy(&a, &ss, sizeof(a));
        addresses.push_back(a);
    }
    // If a successful answer holds only addresses of the other family, the filter leaves none and
    // the waiters hear a DNS failure.
    CmResult result = aResult == CM_OK && addresses.empty() ? CM_ERROR_NETWORK_DNS_FAILURE : aResult;
    std::list<Waiter> waiters;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (result == CM_OK) {
            auto* record = new Record(CCmString(aHost));
            record->BeginRequest();
            record->SetResolved(std::move(addresses));
            record->AddReference();
            auto it = m_cache.find(aHost);
            // An entry can exist already when two lookups for one name overlap, for instance after
            // CancelResolve removed the last waiter and a new request started another.
            if (it != m_cache.end()) it->second.record->ReleaseReference();
            m_cache[aHost] = Cached{record, dorn::NowMicros() + kCacheMicros};
        }
        auto it = m_pending.find(aHost);
        if (it != m_pending.end()) {
            waiters.swap(it->second);
            m_pending.erase(it);
            for (const Waiter& w : waiters) m_notifying[w.id] = w;  // until told or cancelled
        }
    }
    DORN_INFO_TRACE(m_pTopic << ", " << aHost << " result=" << result << " waiters=" << waiters.size());
    for (const Waiter& w : waiters) {
        const uint64_t id = w.id;
        ICmObserver* observer = w.observer;
        boost::asio::post(w.thread->GetIoContext(), [this, id, observer, result] { Notify(id, observer, result); });
    }
}

template <class Record>
void CCmDnsManagerT<Record>::Notify(uint64_t aId, ICmObserver* aObserver, CmResult aResult)
{
    bool registered = false;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        // Either this erase or CancelResolve takes the id, whichever comes first. The lock ends
        // before OnObserve, so the observer can call AsyncResolve again from there.
        registered = m_notifying.erase(aId) != 0;
    }
    if (!registered) return;  // cancelled meanwhile
    uint32_t result = aResult;
    aObserver->OnObserve(m_pTopic, &result);
}

template <class Record>
CmResult CCmDnsManagerT<Record>::CancelResolve(ICmObserver* aObserver)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    for (auto it = m_pending.begin(); it != m_pending.end();) {
        it->second.remove_if([&](const Waiter& w) { return w.observer == aObserver; });
        // A lookup in flight with no waiter left still fills the cache when it ends.
        it = it->second.empty() ? m_pending.erase(it) : std::next(it);
    }
    // These are answered, but their Notify has not run yet; once the id is gone it returns without
    // a call.
    for (auto it = m_notifying.begin(); it != m_notifying.end();) {
        it = it->second.observer == aObserver ? m_notifying.erase(it) : std::next(it);
    }
    return CM_OK;
}

template <class Record>
void CCmDnsManagerT<Record>::ClearCache()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    for (auto& [host, cached] : m_cache) cached.record->ReleaseReference();
    m_cache.clear();
}

// The member templates are defined in this source, so other sources can link only to the
// instantiations made here.
template class CCmDnsManagerT<CCmDnsRecord>;
template class CCmDnsManagerT<CCmDns6Record>;

CCmDnsManager::CCmDnsManager() : CCmDnsManagerT(AF_INET, "DnsManager") {}

CCmDnsManager* CCmDnsManager::Instance()
{
    // Never deleted, because the callback of a lookup in flight holds the manager's pointer.
    static CCmDnsManager* manager = new CCmDnsManager;
    return manager;
}

CCmDns6Manager::CCmDns6Manager() : CCmDnsManagerT(AF_INET6, "Dns6Manager") {}

CCmDns6Manager* CCmDns6Manager::Instance()
{
    static CCmDns6Manager* manager = new CCmDns6Manager;
    return manager;
}

}  // namespace vq
