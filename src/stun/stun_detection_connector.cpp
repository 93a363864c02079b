/*
 * Tries several connections to a peer side by side and tells the sink of a failure once the
 * failures have caught up with the items and no name lookup is pending. AddConnection collects
 * records, and StartDetectionConnect has Connect turn each into connector items, either directly
 * or, when a UDP record is present, after a DNS lookup that runs through Resolve and OnObserve.
 * ItemFailed and ended lookups both lead to CheckAllFailed, which decides whether the run is over.
 * Records and STUN parameters must be set before the start, since items take them over when they
 * are created.
 */
#include "stun/stun_detection_connector.h"

#include <new>

#include "dorn/trace.h"
#include "foundation/session_log.h"
#include "vq/connection_manager.h"
#include "vq/dns_manager.h"
#include "vq/dns_record.h"
#include "vq/transport_options.h"

namespace {

// OnObserve tells the address families apart by these strings, and Resolve passes the same ones
// when a lookup fails at once.
constexpr const char* kTopicV4 = "DnsManager";
constexpr const char* kTopicV6 = "Dns6Manager";

}  // namespace

CCmStunDetectionConnector::CCmStunDetectionConnector(uint8_t aSessionType, uint32_t aUserId, uint64_t aConfId,
                                                     uint32_t aAppType, IStunDetectionConnectorSink* aStunSink)
    : m_bySessionType(aSessionType),
      m_dwAppType(aAppType),
      m_dwUserId(aUserId),
      m_ullConfId(aConfId),
      m_pStunSink(aStunSink)
{
    TV_LOG_THIS(1, "CCmStunDetectionConnector::CCmStunDetectionConnector",
                "sessionType = " << unsigned(aSessionType) << ", appType = " << aAppType);
}

CCmStunDetectionConnector::~CCmStunDetectionConnector()
{
    static constexpr const char* kMethod = "CCmStunDetectionConnector::~CCmStunDetectionConnector";
    TV_LOG_THIS(1, kMethod, "");
    // Cleared first, so that a failure raised by the cancels below finds no sink to call.
    m_pSink = nullptr;
    m_reportTimer.Cancel();
    for (CConnectorItem* item : m_items) item->CancelConnect(CM_OK);
    m_ipv4Records.clear();
    m_ipv6Records.clear();
    StopResolving();
    TV_LOG_THIS(1, kMethod, "end");
    // Gives back the reference Connect took for the list. This is a second pass, so that all items
    // are cancelled before the first is let go.
    for (CConnectorItem* item : m_items) item->ReleaseReference();
    m_items.clear();
}

uint32_t CCmStunDetectionConnector::AddReference()
{
    return CCmReferenceControlTimerDeleteT<CCmMutexNullSingleThread>::AddReference();
}

uint32_t CCmStunDetectionConnector::ReleaseReference()
{
    return CCmReferenceControlTimerDeleteT<CCmMutexNullSingleThread>::ReleaseReference();
}

// The UDP bit is tested first and decides even if other bits are set. The result is in
// milliseconds.
uint32_t CCmStunDetectionConnector::RetryPeriodMs(uint32_t aType)
{
    if (aType & kTypeUdp) return kMinRetryMs;
    if (aType & (0x4 | 0x8)) return 200;
    return 300;
}

// Swaps one type bit for its partner and keeps the rest; the first match wins. Without the
// fallback flag, 0x8 becomes 0x4 and 0x28 becomes 0x24. The result 0 means there is no fallback.
uint32_t CCmStunDetectionConnector::FallbackType(uint32_t aType)
{
    const uint32_t t = aType & ~kTypeFallback;
    if (t & 0x8) return (t & ~0x8u) | 0x4u;
    if (t & 0x20) return (t & ~0x20u) | 0x10u;
    if (t & 0x80) return (t & ~0x80u) | 0x40u;
    if (t & 0x8000) return (t & ~0x8000u) | 0x1u;
    return 0;
}

CmResult CCmStunDetectionConnector::AsycConnect(ICmAcceptorConnectorSink* aSink, const CCmInetAddr& aAddrPeer,
                                                CCmTimeValue* aTimeout, CCmInetAddr* aAddrLocal)
{
    if (aAddrLocal) TV_CHECK_FAILED("CCmStunDetectionConnector::AsycConnect", "!aAddrLocal");
    // Reaches only items that already exist; items created by the start below take the address of
    // their record.
    for (CConnectorItem* item : m_items) item->SetAddress(aAddrPeer);
    return StartDetectionConnect(aSink, aTimeout);
}

CmResult CCmStunDetectionConnector::CancelConnect(CmResult aReason)
{
    TV_LOG_THIS(1, "CCmStunDetectionConnector::CancelConnect", "cancel all");
    m_bStopped = true;
    // Timer and lookups are stopped before the items, so no delayed report or DNS answer comes in
    // on items being cancelled. The items stay in the list until the destructor releases them.
    m_reportTimer.Cancel();
    StopResolving();
    for (CConnectorItem* item : m_items) item->CancelConnect(aReason);
    return CM_OK;
}

// Leaves the lookups and the report timer alone, unlike the overload that cancels everything.
void CCmStunDetectionConnector::CancelConnect(CConnectorItem* aKeep, CmResult aReason)
{
    TV_LOG_THIS(1, "CCmStunDetectionConnector::CancelConnect", "item = " << aKeep);
    for (CConnectorItem* item : m_items)
        if (item != aKeep) item->CancelConnect(aReason);
}

CmResult CCmStunDetectionConnector::AddConnection(uint32_t aType, const CCmInetAddr& aAddrPeer, CCmTimeValue* aDelay,
                                                  uint32_t aAttribute)
{
    TV_LOG_THIS(1, "CCmStunDetectionConnector::AddConnection",
                "type = " << aType << " addr = " << aAddrPeer.GetIpDisplayName() << " port = " << aAddrPeer.GetPort());
    CRecord record{aType, aAddrPeer, aDelay ? *aDelay : CCmTimeValue(), aAttribute};
    // Each family gets its own copy, because Resolve writes the family and the resolved IP into
    // the record's address.
    m_ipv4Records.push_back(record);
    m_ipv6Records.push_back(record);
    // A single UDP record sends the whole start through DNS, records of other types included.
    if (aType & kTypeUdp) m_bNeedResolve = 1;
    return CM_OK;
}

CmResult CCmStunDetectionConnector::StartDetectionConnect(ICmAcceptorConnectorSink* aSink, CCmTimeValue* aTimeout)
{
    static constexpr const char* kMethod = "CCmStunDetectionConnector::StartDetectionConnect";
    if (!aTimeout) {
        TV_CHECK_FAILED(kMethod, "aTimeout");
        return CM_ERROR_NULL_POINTER;
    }
    m_bBound = 0;
    m_pSink = aSink;
    m_dwFailedCount = 0;
    // Copied because the items are given a pointer to the member, also when a DNS answer creates
    // them after this call has returned.
    m_tvTimeout = *aTimeout;
    m_bReported = false;
    m_bStopped = false;
    // A default reason for the report, for a run in which nothing supplies a better one.
    m_dwLastFailure = CM_ERROR_FAILURE;
    // Holds CheckAllFailed back while items and lookups are started: the first item may fail
    // before the second exists, and the counts would then look final.
    m_bStarting = true;
    if (!m_bNeedResolve) {
        for (CRecord& record : m_ipv4Records) {
            // One record that fails does not stop the others; its result is kept as the reason to
            // report.
            const CmResult rv = Connect(record.type, record.addr, record.time, record.attribute, 0);
            if (rv != CM_OK) m_dwLastFailure = rv;
        }
    } else {
        // Must be cleared before the lookups, as either can fail at once and set its bit.
        m_dwResolveFailed = 0;
        ResolveIpv6();
        ResolveIpv4();
    }
    // From here on failures report themselves. If nothing was created, the test below compares 0
    // with 0 and still schedules the report.
    m_bStarting = false;
    // Nothing could start at all (no record, no connection, no name): the failure is
    // still reported, once, but never inside this call.
    if (!IsFinished() && !m_bV4Pending && !m_bV6Pending && m_dwFailedCount >= m_dwItemCount)
        m_reportTimer.Schedule(&m_reportSink, CCmTimeValue(), 1);
    // Also returned when no connection could be created; the caller learns of that through the
    // sink.
    return CM_OK;
}

// One lookup serves a whole list: the name comes from the first record and the answer goes into
// all of them. It runs once from the start and, if the answer was pending, again from OnObserve to
// fetch the record.
template <class Manager, class Record>
void CCmStunDetectionConnector::Resolve(Manager* aManager, std::list<CRecord>& aRecords, uint32_t aAddrType,
                                        bool& aPending, const char* aTopic, uint16_t aMark)
{
    static constexpr const char* kMethod = "CCmStunDetectionConnector::Resolve";
    const char* family = aAddrType == CM_ADDR_TYPE_IPV6 ? "ipv6" : "ipv4";
    if (aRecords.empty()) return;
    CRecord& first = aRecords.front();
    first.addr.SetType(aAddrType);
    Record* record = nullptr;
    const CmResult rv = aManager->AsyncResolve(record, first.addr.GetIpDisplayName(), this);
    TV_LOG_THIS(1, kMethod, family << " result = " << rv);
    // OnObserve takes over when the answer arrives; until then the flag keeps CheckAllFailed from
    // ending the run.
    if (rv == vq::CM_ERROR_DNS_PENDING) {
        aPending = true;
        return;
    }
    aPending = false;
    if (rv != CM_OK || !record) {
        // No answer will follow: as good as a failed lookup.
        uint32_t result = rv != CM_OK ? rv : CM_ERROR_FAILURE;
        if (record) record->ReleaseReference();
        // Sent through the same path as a late failure, so that both kinds count towards
        // ForceSSLConnect.
        OnObserve(aTopic, &result);
        return;
    }
    TV_LOG_THIS(1, kMethod, "resolved " << family << "!");
    uint32_t size = 0;
    // The address is obtained from the record, which is therefore released only after the loop has
    // used it.
    const sockaddr* sock = record->GetSockAddr(aAddrType, size);
    aManager->CancelResolve(this);
    if (sock) {
        for (CRecord& r : aRecords) {
            r.addr.SetIpAddrBySock(sock, size);
            const CmResult crv = Connect(r.type, r.addr, r.time, r.attribute, aMark);
            if (crv != CM_OK) m_dwLastFailure = crv;
        }
    }
    record->ReleaseReference();
}

void CCmStunDetectionConnector::ResolveIpv6()
{
    // Mark 2 tells Connect that the address came from the IPv6 lookup; IPv4 uses 1, and 0 means no
    // lookup result is used.
    Resolve<CCmDns6Manager, CCmDns6Record>(CCmDns6Manager::Instance(), m_ipv6Records, CM_ADDR_TYPE_IPV6, m_bV6Pending,
                                           kTopicV6, 2);
}

void CCmStunDetectionConnector::ResolveIpv4()
{
    Resolve<CCmDnsManager, CCmDnsRecord>(CCmDnsManager::Instance(), m_ipv4Records, CM_ADDR_TYPE_IPV4, m_bV4Pending,
                                         kTopicV4, 1);
}

// Called for a finished lookup, and directly by Resolve for one that failed at once. aData points
// to a 32-bit result; null counts as a failure, and other topics are ignored.
void CCmStunDetectionConnector::OnObserve(const char* aTopic, void* aData)
{
    static constexpr const char* kMethod = "CCmStunDetectionConnector::OnObserve";
    TV_LOG_THIS(1, kMethod, "start!");
    if (!aTopic) return;
    const std::string topic = aTopic;
    const uint32_t result = aData ? *static_cast<uint32_t*>(aData) : CM_ERROR_FAILURE;
    TV_LOG_THIS(1, kMethod, "nErr = " << result << ", dnsName = " << topic);
    const bool v4 = topic == kTopicV4;
    const bool v6 = topic == kTopicV6;
    if (!v4 && !v6) return;
    // Cleared even if the run is finished, so that StopResolving does not cancel a lookup that has
    // already ended.
    if (v4) m_bV4Pending = false;
    if (v6) m_bV6Pending = false;
    if (IsFinished()) return;

    if (result == CM_OK) {
        if (v4) ResolveIpv4();
        else ResolveIpv6();
    } else {
        TV_LOG_THIS(2, kMethod, "error, nErr = " << result << ", dnsName = " << topic);
        // One bit per family: 0x1 for IPv4 and 0x2 for IPv6. Only when both have failed, giving
        // 0x3, are the records tried without a resolved address.
        m_dwResolveFailed |= v4 ? 0x1 : 0x2;
        if (m_dwResolveFailed == 0x3) {
            TV_LOG_THIS(2, kMethod, "error, both DnsManager and Dns6Manager, ForceSSLConnect");
            ForceSSLConnect();
        }
    }
    // A lookup that ended may leave nothing pending of a run whose items all failed.
    if (!m_bStarting) CheckAllFailed();
}

void CCmStunDetectionConnector::StopResolving()
{
    // Cancels only what is pending and then clears the flags, so a repeated call does nothing.
    if (m_bV6Pending) CCmDns6Manager::Instance()->CancelResolve(this);
    if (m_bV4Pending) CCmDnsManager::Instance()->CancelResolve(this);
    m_bV4Pending = m_bV6Pending = false;
}

void CCmStunDetectionConnector::ForceSSLConnect()
{
    // Record types are not filtered here. Mark 0 makes Connect create the primary connection for
    // each type, not just UDP.
    for (CRecord& record : m_ipv4Records) {
        TV_LOG_THIS(1, "CCmStunDetectionConnector::ForceSSLConnect", "IPV4, type = " << record.type);
        const CmResult rv = Connect(record.type, record.addr, record.time, record.attribute, 0);
        if (rv != CM_OK) m_dwLastFailure = rv;
    }
}

// Creates up to two items for a record: the primary of the type itself and, if the fallback flag
// is set, one of the partner type. A primary that cannot be created ends the call, while a missing
// fallback is only logged.
CmResult CCmStunDetectionConnector::Connect(uint32_t aType, const CCmInetAddr& aAddr, CCmTimeValue& aTime,
                                            uint32_t aAttribute, uint16_t aMark)
{
    static constexpr const char* kMethod = "CCmStunDetectionConnector::Connect";
    TV_LOG_THIS(1, kMethod,
                "type = " << aType << " addr = " << aAddr.GetIpDisplayName() << " port = " << aAddr.GetPort()
                          << " mark = " << aMark);
    CCmConnectionManager* manager = CCmConnectionManager::Instance();
    if (!manager) {
        TV_LOG_THIS(3, kMethod, "Connection manager cannot got");
        return CM_ERROR_FAILURE;
    }
    ICmConnector* primary = nullptr;
    ICmConnector* fallback = nullptr;
    // With an IPv6 address only UDP types get a primary connection. Other types can still get
    // their fallback below.
    if (!(aMark == 2 && !(aType & kTypeUdp))) {
        const CmResult rv = manager->CreateConnectionClient(aType & ~kTypeFallback, primary, aAttribute);
        if (rv != CM_OK || !primary) {
            TV_LOG_THIS(3, kMethod, "create connection failed, rv = " << rv);
            return CM_ERROR_FAILURE;
        }
    }
    const uint32_t fallbackType = (aType & kTypeFallback) ? FallbackType(aType) : 0;
    if (fallbackType) {
        const CmResult rv = manager->CreateConnectionClient(fallbackType, fallback, aAttribute);
        if (rv != CM_OK || !fallback) {
            TV_LOG_THIS(3, kMethod, "back connection failed, rv = " << rv);
            fallback = nullptr;
        }
    }
    // Must happen before makeItem, which starts the connection. Either connector may be null here;
    // SetPortRange copes with that.
    if (m_bLocalPortRange) {
        SetPortRange(primary, m_dwAppType);
        SetPortRange(fallback, m_dwAppType);
    }
    // aTime refers to the record's own field, so the period is stored there as well. A period of
    // 200 ms becomes 200000 microseconds.
    aTime = CCmTimeValue::FromUsec(int64_t{RetryPeriodMs(aType)} * 1000);

    CmResult result = CM_OK;
    // Takes over the caller's reference to the connector and gives it back whether or not the item
    // could be created.
    auto makeItem = [&](ICmConnector* connector, bool goProxy, const char* label) {
        auto* item = new (std::nothrow)
            CConnectorItem(connector, aType, m_wPriority, aAddr, this, aTime, goProxy, m_pStunSink);
        connector->ReleaseReference();  // the item holds its own
        if (!item) {
            TV_CHECK_FAILED(kMethod, std::string(label) + ".Get()");
            result = CM_ERROR_OUT_OF_MEMORY;
            return;
        }
        ++m_wPriority;
        // This reference belongs to m_items and is released in the destructor.
        item->AddReference();
        TV_LOG_THIS(1, kMethod, "create, " << label << " = " << item);
        // The credentials have to be in place before AsycConnect starts the item.
        if (m_bStunEnabled) item->InitStunParameter(m_strIcePwd, m_strIceUfrag, m_strPeerIcePwd, m_strPeerIceUfrag);
        // The item is listed and counted before it connects. If it fails at once, ItemFailed then
        // compares against a count that includes it.
        m_items.push_back(item);
        m_dwItemCount = static_cast<uint32_t>(m_items.size());
        item->AsycConnect(&m_tvTimeout);
    };
    if (primary) makeItem(primary, !(aType & kTypeUdp), "pConnItem");
    if (fallback) {
        // The primary item ran out of memory, so no item will take the fallback connector and its
        // reference is dropped here.
        if (result != CM_OK) fallback->ReleaseReference();
        else makeItem(fallback, false, "pConnItem1");
    }
    return result;
}

void CCmStunDetectionConnector::SetPortRange(ICmConnector* aConnector, uint32_t aAppType)
{
    uint32_t first = 0, last = 0;
    switch (aAppType) {
    case 2:
    case 16:
    case 64:
        // Both ends are passed as first and last port: 50 ports in this group, 100 in the next.
        first = 52000;
        last = 52049;
        break;
    case 4:
    case 8:
    case 32:
        first = 52100;
        last = 52199;
        break;
    // An unlisted type leaves the connector's port options as they were.
    default:
        DORN_WARNING_TRACE("CCmStunDetectionConnector::SetPortRange, app type not support! appType = " << aAppType);
        return;
    }
    if (!aConnector) return;
    aConnector->AddReference();
    aConnector->SetOption(CM_OPT_CONNECTOR_PORT_FIRST, &first);
    aConnector->SetOption(CM_OPT_CONNECTOR_PORT_LAST, &last);
    DORN_INFO_TRACE("CCmStunDetectionConnector::SetPortRange, appType = " << aAppType << ", ports " << first << "-"
                                                                          << last);
    aConnector->ReleaseReference();
}

// Only stores the values; items receive them when Connect creates them, so a later call does not
// change existing items. The passwords are masked in the log and should stay so.
void CCmStunDetectionConnector::InitStunParameter(const CCmString& str_IcePwd, const CCmString& str_IceUfrag,
                                                  const CCmString& strPeer_IcePwd, const CCmString& strPeer_IceUfrag)
{
    m_bStunEnabled = 1;
    m_strIcePwd = str_IcePwd;
    m_strIceUfrag = str_IceUfrag;
    m_strPeerIcePwd = strPeer_IcePwd;
    m_strPeerIceUfrag = strPeer_IceUfrag;
    TV_LOG_THIS(1, "CCmStunDetectionConnector::InitStunParameter",
                "str_IcePwd=***, str_IceUfrag=" << str_IceUfrag << ", strPeer_IcePwd=***, strPeer_IceUfrag="
                                                << strPeer_IceUfrag);
}

uint32_t CCmStunDetectionConnector::GetStunRequestCount()
{
    // Cancelled items still count, as they remain in the list.
    uint32_t count = 0;
    for (CConnectorItem* item : m_items) count += item->GetStunRequestCount();
    return count;
}

bool CCmStunDetectionConnector::IsGoProxy()
{
    for (CConnectorItem* item : m_items)
        if (item->IsGoProxy()) return true;
    return false;
}

bool CCmStunDetectionConnector::IsProxyConnected()
{
    for (CConnectorItem* item : m_items) {
        if (item->IsProxyConnected()) {
            DORN_INFO_TRACE("CCmStunDetectionConnector::IsProxyConnected, true");
            return true;
        }
    }
    return false;
}

// Has to be called once per item, because failures are counted rather than tracked by item. With
// three items the first two calls change nothing visible, and the third reports its own reason.
void CCmStunDetectionConnector::ItemFailed(CmResult aReason)
{
    ++m_dwFailedCount;
    m_dwLastFailure = aReason;
    CheckAllFailed();
}

void CCmStunDetectionConnector::CheckAllFailed()
{
    // A pending lookup can still add items, so equal counts are not final until both lookups have
    // ended.
    if (IsFinished() || m_dwFailedCount < m_dwItemCount || m_bV4Pending || m_bV6Pending) return;
    if (m_bStarting) return;  // the start reports it once it has returned
    // Set before the sink and the cancels run, so that a failure they cause does not lead to a
    // second report.
    m_bReported = true;
    StopResolving();
    if (m_pSink) {
        TV_LOG_THIS(1, "CCmStunDetectionConnector::IsAllFailed", "IsAllFailed");
        ICmAcceptorConnectorSink* sink = m_pSink;
        AddReference();  // the sink may release us
        sink->OnConnectIndication(m_dwLastFailure, nullptr, this);
        TV_LOG_THIS(1, "CCmStunDetectionConnector::IsAllFailed", "IsAllFailed, end");
        for (CConnectorItem* item : m_items) item->CancelConnect(CM_OK);
        // May destroy this object, so it comes after the last use of m_items, and no member may be
        // touched afterwards.
        ReleaseReference();
        return;
    }
    // Without a sink there is nobody to tell, but the items are cancelled all the same.
    for (CConnectorItem* item : m_items) item->CancelConnect(CM_OK);
}
