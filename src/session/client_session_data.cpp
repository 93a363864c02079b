// The session's data transports: which proxies a session type gets, how they are
// prepared, connected and bound, how the host hears that, rebuilds and protocol changes,
// and the periodic report of STUN request counts.

#include <sstream>
#include <string>

#include "dorn/result.h"
#include "foundation/pdu/bind_requests.h"
#include "foundation/pdu/command_pdus.h"
#include "foundation/pdu/session_responses.h"
#include "session/client_session.h"
#include "session/session_manager.h"
#include "transport/bind_channel_info.h"
#include "transport/command_transport.h"
#include "transport/data_transport_proxy.h"
#include "vq/inet_addr.h"

namespace _NEWCS_ {

namespace {

// Takes the session's data proxies from the session manager, prepares and connects the new ones,
// and binds each with a request sent over the proxy itself. Control runs from BuildDataTpt or
// OnJoinType16Tail through ConnToDataTpt to the callback OnDataTptConnected, and from the bind
// answers to OnBindSuccess, which moves the session to STATUS_DATA_BOUND. The steps share
// m_lstDataTpt, and m_dwSessionStatus tells how far the whole list has got, not a single proxy.
// RebuildDataTpt accepts a request only in the bound state. Addresses are worked out again for
// each connect and rebuild, so a changed host or port takes effect there.
constexpr uint32_t kFeatureMediaAddr = 1u << 24;  // connect to the SDP answer's media address
constexpr uint32_t kFeatureSdpTcpPort = 1u << 29;  // use the SDP answer's TCP port
// Compared inclusively with m_dwServerVer: a server at exactly this value already gets multiTcp 1.
// A version between this threshold and the next one turns the flag on for session types other than
// 64 only.
constexpr uint32_t kMultiTcpServerVer = 0x3080200;
constexpr uint32_t kMultiTcpServerVerAS = 0x7090000;  // session type 64
constexpr uint32_t kForcedSsl = 3;
constexpr uint32_t kForcedTcp = 2;
constexpr uint32_t kStunReportThreshold = 30;
constexpr uint32_t kReserveInfoTag = 6;
// Given to OnRebuildResult when no connection kind is known; it holds back the transport-type
// notice while the result itself still goes out.
constexpr uint8_t kNoConnKind = 0xFF;

CCmString DecimalText(uint64_t value) { return CCmString(std::to_string(value)); }

}  // namespace

// The addresses and gateway record of one connection of the session's data proxies.
struct CMmClientSession::DataAddresses {
    // The three addresses start with the same host and differ in port. Gateway modes 1 and 2 then
    // replace ssl alone.
    CCmInetAddr udp;
    CCmInetAddr ssl;
    CCmInetAddr tcp;
    // Keeps its default content outside gateway modes 1 and 2, yet its address is handed to
    // Connect and Rebuild in every mode.
    GatewayParam gateway;
};

// Only the low byte of the flow type counts, so 457 (256 + 201) gives 8 just as 201 does. An
// unknown value gives 0, which RebuildDataTpt takes as a refusal.
uint32_t CMmClientSession::FlowTypeToAppDataType(uint32_t flowType)
{
    switch (flowType & 0xFF) {
        case 1:
            return 2;
        case 200:
            return 4;
        case 201:
            return 8;
        case 202:
            return 16;
        case 203:
            return 32;
        case 204:
            return 64;
        default:
            return 0;
    }
}

// The result feeds GetDataTptByAppDataType, which compares for equality and not bit by bit.
// Session types 64 and 32 therefore name one fixed value, while the others return the whole of
// m_app_data_type, which finds only a proxy whose own value equals it.
uint32_t CMmClientSession::PrimaryAppDataType() const
{
    if (m_cSessionType == 64) return 32;
    if (m_cSessionType == 32) return 8;
    return m_app_data_type;
}

// Fills the direct addresses first. In gateway modes 1 and 2 it then points ssl at the gateway and
// records the real server as host:port in the gateway record, leaving udp and tcp direct. A null
// m_pszMCSAddr becomes an empty host text.
bool CMmClientSession::MakeDataAddresses(DataAddresses& out, const char* method)
{
    const char* host = m_pszMCSAddr ? m_pszMCSAddr : "";
    // The port is cleared in the session and not just in this call, so the media-address branch of
    // ConnToDataTpt, which reads m_wSdpTcpPort again, also gets 0 without the feature.
    if (!(m_dwFeatureToggle & kFeatureSdpTcpPort)) m_wSdpTcpPort = 0;
    out.udp = CCmInetAddr(host, m_wUdpPort);
    out.ssl = CCmInetAddr(host, m_wMCSPort);
    out.tcp = CCmInetAddr(host, m_wSdpTcpPort);
    if (m_cGatewayMode != 1 && m_cGatewayMode != 2) return true;

    const std::string port = std::to_string(m_wMCSPort);
    if (port.empty()) {
        TV_LOG_THIS(3, method, "port=" << m_wMCSPort);
        return false;
    }
    out.gateway.strGatewayAddr = CCmString(host) + ":" + CCmString(port);
    // The limit itself still counts as small. Conference id 123456 on server type 1 is above 9999
    // and takes the SSL gateway with location "0"; on another server type it is below 999999 and
    // takes the proxy gateway with m_strSPALocationId.
    const uint64_t smallConfLimit = m_lServerType == 1 ? 9999 : 999999;
    if (m_llConfId <= smallConfLimit) {
        if (m_strSPALocationId.empty() || m_strProxyGatewayAddr.empty())
            TV_CHECK_FAILED(method, "m_strSPALocationId.length() > 0 && m_strProxyGatewayAddr.length() > 0");
        out.gateway.strLocationId = m_strSPALocationId;
        out.ssl = CCmInetAddr(m_strProxyGatewayAddr.c_str());
    } else {
        out.gateway.strLocationId = "0";
        out.ssl = CCmInetAddr(m_strSslGatewayAddr.c_str(), m_wSslGatewayPort);
    }
    out.gateway.wOption = 1;
    return true;
}

// BuildDataTpt calls this before ConnToDataTpt, so the ICE details, ids and CRC keys are in the
// proxy when Connect starts. Reused proxies are not prepared again.
void CMmClientSession::PrepareNewProxy(CMmDataTransportProxy* proxy)
{
    // The lines are logged under the caller's name, so a search for this method's own name in a
    // log finds nothing.
    static constexpr const char* kMethod = "CMmClientSession::BuildDataTpt";
    const uint32_t threshold = m_cSessionType == 64 ? kMultiTcpServerVerAS : kMultiTcpServerVer;
    const int32_t multiTcp = m_dwServerVer >= threshold ? 1 : 0;
    TV_LOG_THIS(1, kMethod, "m_dwServerVer = " << m_dwServerVer.load() << ", bSupportMultiTCP = " << multiTcp);
    const uint32_t app = proxy->GetAppDataType();
    // These two pairs are the ones PrimaryAppDataType names for session types 64 and 32. Any other
    // pairing, such as type 32 with app data type 4, gets the audio set.
    const bool video = (m_cSessionType == 64 && app == 32) || (m_cSessionType == 32 && app == 8);
    const IceSet set = video ? VideoIceSet() : AudioIceSet();
    proxy->InitPeerIceInfo(*set[0], *set[1], *set[2], *set[3]);
    // The user id goes in as the service id too; nothing reads it back.
    proxy->SetInfo(m_UserID, m_llConfId, multiTcp, m_UserID);
    proxy->SetDataCRCInfo(m_dataCRC_Key, m_dataCRC_IVEn, m_dataCRC_keyDe, m_dataCRC_IVDe);
}

// Takes the mutex that IsDataTpt holds during its walk, so a lookup does not meet the list while
// it is growing.
void CMmClientSession::AppendDataTpt(CMmDataTransportProxy* proxy)
{
    CCmMutexGuardT<CCmMutexThread> guard(m_mutexDataTpt);
    m_lstDataTpt.push_back(proxy);
}

// Runs once the list is filled. Reused proxies may be bound already, and no connect or bind is
// started for them here, so no later answer would bring the session to OnBindSuccess; it has to be
// called directly.
void CMmClientSession::SettleDataStatus()
{
    if (AllDataTptBinded()) {
        OnBindSuccess();
        return;
    }
    m_dwSessionStatus = AllDataTptConned() ? STATUS_DATA_CONNECTED : STATUS_DATA_CONNECTING;
}

// The entries may mix new and reused proxies, which bNew tells apart. Without a manager, or on a
// result other than CM_OK, it returns false and both callers leave before touching the proxy list
// or the status.
bool CMmClientSession::TakeDataTpts(CseDataTptList& entries, uint32_t& connType, const char* method)
{
    if (!m_pClientSessionManager) {
        TV_LOG_THIS(3, method, "Error");
        return false;
    }
    connType = 0;
    const CmResult res =
        m_pClientSessionManager->m_TptManager.GetDataTpt(m_cSessionType, m_pCmdTransport, m_wUdpPort, m_app_data_type,
                                                         m_pClientSessionManager, entries, &connType, m_lServerType);
    if (res != CM_OK) {
        TV_LOG_THIS(3, method, "Error");
        return false;
    }
    return true;
}

// Works only on an empty list: a second call while proxies are held logs an error and changes
// nothing. The forced connection type is settled once, before the loop, and is the same for all
// entries.
void CMmClientSession::BuildDataTpt()
{
    static constexpr const char* kMethod = "CMmClientSession::BuildDataTpt";
    TV_LOG_THIS(1, kMethod, "cSessionType=" << unsigned(m_cSessionType));
    if (!m_lstDataTpt.empty()) {
        TV_LOG_THIS(3, kMethod, "Error, " << m_lstDataTpt.size());
        return;
    }
    CseDataTptList entries;
    uint32_t connType = 0;
    if (!TakeDataTpts(entries, connType, kMethod)) return;
    uint32_t forced = GetDataConnType(connType);
    // Earlier UDP failures push the session to SSL only when nothing is forced yet: forced 0
    // becomes 3, while forced 2 stays 2.
    if (dwUdpStunFail) {
        const uint32_t next = forced ? forced : kForcedSsl;
        TV_LOG_THIS(1, kMethod,
                    "dwUdpStunFail" << dwUdpStunFail << ", forced_data_conn_type" << forced
                                    << ", new_forced_data_conn_type" << next);
        forced = next;
    }
    // Comes last and so outranks both GetDataConnType and the failure count: a forced 2 becomes 3
    // here.
    if (forceReconnectTcp) {
        forced = kForcedSsl;
        TV_LOG_THIS(1, kMethod, ", forceReconnectTcp = true, force ssl connect");
    } else {
        TV_LOG_THIS(1, kMethod, ", forceReconnectTcp = " << unsigned(forceReconnectTcp));
    }
    for (const CseDataTptEntry& entry : entries) {
        if (entry.bNew == 1 && entry.pDataTpt) PrepareNewProxy(entry.pDataTpt);
        if (!entry.pDataTpt) {
            // Kept as it is: later entries and the status step are skipped.
            TV_LOG_THIS(3, kMethod, "Null");
            return;
        }
        // A reused entry passes through without being connected and is only added to the list,
        // where its present state counts in SettleDataStatus.
        ConnToDataTpt(entry.pDataTpt, entry.bNew, forced);
        AppendDataTpt(entry.pDataTpt);
    }
    SettleDataStatus();
}

// Shorter than BuildDataTpt: it does not ask for an empty list, sets up no ICE or CRC data, and
// takes the forced type from GetDataConnType without looking at dwUdpStunFail or
// forceReconnectTcp.
void CMmClientSession::OnJoinType16Tail()
{
    static constexpr const char* kMethod = "CMmClientSession::OnMCSSessionJoin";
    CseDataTptList entries;
    uint32_t connType = 0;
    if (!TakeDataTpts(entries, connType, kMethod)) return;
    const uint32_t forced = GetDataConnType(connType);
    for (const CseDataTptEntry& entry : entries) {
        // A null entry ends the loop but not the method, so the status is still settled from the
        // proxies appended before it.
        if (!entry.pDataTpt) {
            TV_LOG_THIS(3, kMethod, "Null");
            break;
        }
        if (entry.bNew) {
            const uint32_t threshold = m_cSessionType == 64 ? kMultiTcpServerVerAS : kMultiTcpServerVer;
            const int32_t multiTcp = m_dwServerVer >= threshold ? 1 : 0;
            TV_LOG_THIS(1, kMethod,
                        "m_dwServerVer = " << m_dwServerVer.load() << ", bSupportMultiTCP = " << multiTcp);
            // The ids have to be set before ConnToDataTpt below starts the connection.
            entry.pDataTpt->SetInfo(m_UserID, m_llConfId, multiTcp, m_UserID);
        }
        ConnToDataTpt(entry.pDataTpt, entry.bNew, forced);
        AppendDataTpt(entry.pDataTpt);
    }
    SettleDataStatus();
}

// Connects one proxy if bNew is set; with 0 it returns before status or addresses are touched.
// ReConnectDataTpt passes 1 for a proxy that is already in the list, to get past that test.
void CMmClientSession::ConnToDataTpt(CMmDataTransportProxy* proxy, uint32_t bNew, uint32_t forced)
{
    static constexpr const char* kMethod = "CMmClientSession::ConnToDataTpt";
    if (!proxy) {
        TV_CHECK_FAILED(kMethod, "p_data_tpt");
        return;
    }
    // A reused proxy is connected by the session that made it.
    if (!bNew) return;
    // A session that was bound falls back to connecting as soon as one proxy is connected anew.
    // That also lets OnBindResult run OnBindSuccess again, which it skips while the status is
    // STATUS_DATA_BOUND.
    m_dwSessionStatus = STATUS_DATA_CONNECTING;
    DataAddresses addr;
    if (!MakeDataAddresses(addr, kMethod)) return;
    proxy->SetConnMode(m_dwConnType);
    // Needs both the feature bit and a non-empty address. It runs after MakeDataAddresses and
    // replaces all three addresses, including an ssl address taken from a gateway, while the
    // gateway record stays as it was filled.
    if ((m_dwFeatureToggle & kFeatureMediaAddr) && !m_strMcsMediaAddr.empty()) {
        TV_LOG_THIS(1, kMethod, ", set MCSAddrData with ip address");
        addr.udp = CCmInetAddr(m_strMcsMediaAddr.c_str(), m_wUdpPort);
        addr.ssl = CCmInetAddr(m_strMcsMediaAddr.c_str(), m_wMCSPort);
        addr.tcp = CCmInetAddr(m_strMcsMediaAddr.c_str(), m_wSdpTcpPort);
    }
    const CmResult res = proxy->Connect(addr.udp, addr.ssl, addr.tcp, m_cEncryptType, forced, m_dwDmz,
                                        CCmString(m_strDmzAddr), m_cGatewayMode, &addr.gateway);
    if (res != CM_OK) TV_LOG_THIS(3, kMethod, "Error");
}

// Compares the whole value, so a mask of several bits does not find a proxy that has one of them.
// An empty list returns null without a log line; a filled list without a match logs its size.
CMmDataTransportProxy* CMmClientSession::GetDataTptByAppDataType(uint32_t appDataType)
{
    if (m_lstDataTpt.empty()) return nullptr;
    for (CMmDataTransportProxy* proxy : m_lstDataTpt)
        if (proxy && proxy->GetAppDataType() == appDataType) return proxy;
    TV_LOG_THIS(3, "CMmClientSession::GetDataTptByAppDataType",
                m_lstDataTpt.size() << ", AppType: " << m_app_data_type);
    return nullptr;
}

// Tells whether a pointer from a callback belongs to this session. The test compares addresses
// only and does not look into the object, so a pointer that is not in the list gives null without
// being used.
CMmDataTransportProxy* CMmClientSession::GetDataTptByIt(CMmDataTransportProxy* proxy)
{
    if (!proxy) {
        TV_LOG_THIS(3, "CMmClientSession::GetDataTptByIt", "Null");
        return nullptr;
    }
    return IsDataTpt(proxy) ? proxy : nullptr;
}

// One walk serves both questions, with `bound` choosing which one is put to the proxies. An empty
// list or a null entry gives false, so a session without proxies does not count as connected or
// bound.
bool CMmClientSession::AllDataTpt(bool bound, const char* method)
{
    if (m_lstDataTpt.empty()) {
        TV_LOG_THIS(3, method, "Empty");
        return false;
    }
    for (CMmDataTransportProxy* proxy : m_lstDataTpt) {
        if (!proxy) {
            TV_LOG_THIS(3, method, "Null");
            return false;
        }
        if (!(bound ? proxy->HasBinded() : proxy->IsConnected() != 0)) return false;
    }
    return true;
}

bool CMmClientSession::AllDataTptConned() { return AllDataTpt(false, "CMmClientSession::AllDataTptConned"); }

bool CMmClientSession::AllDataTptBinded() { return AllDataTpt(true, "CMmClientSession::AllDataTptBinded"); }

// Returns 0 on success. For a null proxy it fails and leaves *type unwritten, so callers set a
// start value first.
int CMmClientSession::QueryDataTptType(CMmDataTransportProxy* proxy, uint8_t* type)
{
    if (!proxy) return static_cast<int>(CM_ERROR_FAILURE);
    return static_cast<int>(proxy->GetTransptType(type));
}

// Fails for session type 16, and also when the primary proxy says it has received a STUN message.
// UpdateUdpStunFailCount depends on that second refusal: such a proxy is then not counted as a UDP
// failure.
int CMmClientSession::GetDataTptType(uint8_t* type)
{
    if (m_cSessionType == 16) return static_cast<int>(CM_ERROR_FAILURE);
    CMmDataTransportProxy* proxy = GetDataTptByAppDataType(PrimaryAppDataType());
    if (proxy && proxy->IsReceiveStunMessage()) return static_cast<int>(CM_ERROR_FAILURE);
    if (type) *type = 0;
    return QueryDataTptType(proxy, type);
}

// Picks one of four request forms by session type (16 or not) and by token form, encodes it to
// flat bytes and sends it on the proxy itself. A failed encoding ends the method before anything
// is sent or the host is told.
void CMmClientSession::SendBindChannelRequest(CMmDataTransportProxy* proxy)
{
    static constexpr const char* kMethod = "CMmClientSession::SendBindChannelRequest";
    if (!proxy) {
        TV_CHECK_FAILED(kMethod, "p_data_tpt");
        return;
    }
    TV_LOG_THIS(1, kMethod,
                "sess_type: " << unsigned(m_cSessionType) << ", sess_status: " << m_dwSessionStatus.load()
                              << ", conf_id: " << m_llConfId << ", cmd_tpt: " << torvel::ThisText(m_pCmdTransport)
                              << ", data_tpt: " << torvel::ThisText(proxy)
                              << ", app_type: " << proxy->GetAppDataType());
    const bool tokenForm = m_reserveInfo.m_dwSecondValue != 0;
    // The forms without token carry only the low 32 bits of the conference id, the V2 forms the
    // whole number as decimal text. Id 4294967297 goes out as 1 in the first and as "4294967297"
    // in the second.
    const uint32_t confLow = static_cast<uint32_t>(m_llSessConfId);
    CCmString bytes;
    CmResult res = CM_OK;
    // The temporary block may be a chain, so its content is flattened into `bytes`, which outlives
    // the lambda. On a failed Encode `bytes` stays empty and `res` carries the error out.
    auto encode = [&](const auto& pdu, uint32_t length) {
        CCmMessageBlock block(length);
        res = pdu.Encode(block);
        if (res == CM_OK) bytes = block.FlattenChained();
    };
    if (m_cSessionType == 16) {
        if (tokenForm) {
            CMmBindDataChannelRequestV2 pdu(m_UserID, DecimalText(m_llSessConfId), m_dwSessionId);
            encode(pdu, pdu.GetLength());
        } else {
            CMmBindDataChannelRequest pdu(CMmSID(m_UserID), confLow, CMmSID(m_dwSessionId));
            encode(pdu, CMmBindDataChannelRequest::GetLength());
        }
    } else {
        // The record sent is built here with empty texts. The session's own m_reserveInfo only
        // decides the form and is not sent.
        const CMmReserveInfo resv(kReserveInfoTag, 0, CCmString(), CCmString());
        TV_LOG_THIS(1, kMethod, "support new key");
        if (tokenForm) {
            CMmBindRequestExV2 pdu(m_UserID, DecimalText(m_llSessConfId), m_dwSessionId, proxy->GetAppDataType(),
                                   m_dwClientVer, resv);
            encode(pdu, pdu.GetLength());
        } else {
            CMmBindRequestEx pdu(CMmSID(m_UserID), CMmSID(m_dwSessionId), confLow, proxy->GetAppDataType(),
                                 m_dwClientVer, resv);
            encode(pdu, pdu.GetLength());
        }
    }
    if (res != CM_OK) {
        TV_CHECK_FAILED(kMethod, "CM_SUCCEEDED(res)");
        return;
    }
    // The block borrows the memory of `bytes` and does not free it, so `bytes` must stay alive and
    // unchanged until SendBindRequest returns.
    CCmMessageBlock block(static_cast<uint32_t>(bytes.size()), bytes.data(), CCmMessageBlock::DONT_DELETE,
                          static_cast<uint32_t>(bytes.size()));
    proxy->SendBindRequest(block);
    NotifySink(kMethod, &IMmClientSessionSink::OnSessionStatus, m_dwSessionId, MM_SESSION_STATUS_BIND_SENT);
}

// Each proxy is bound as soon as it connects, without waiting for the others. With two proxies the
// first one's request goes out while the status still reads STATUS_DATA_CONNECTING; the second
// connection moves it on.
void CMmClientSession::OnDataTptConnected(CMmDataTransportProxy* proxy)
{
    SendBindChannelRequest(proxy);
    m_dwSessionStatus = AllDataTptConned() ? STATUS_DATA_CONNECTED : STATUS_DATA_CONNECTING;
}

// Both kinds of bind answer end here, and `method` keeps their log lines apart. One refused bind
// ends the whole session, even when other proxies are bound already.
void CMmClientSession::OnBindResult(uint32_t result, CMmDataTransportProxy* proxy, CMmDataTransport* transport,
                                    const char* method)
{
    TV_LOG_THIS(1, method,
                "sess_type: " << unsigned(m_cSessionType) << ", return_code: " << result
                              << ", sess_status: " << m_dwSessionStatus.load());
    if (result != 0) {
        // Kept as it is: a refused bind leaves without a report.
        TV_LOG_THIS(3, method, "Error");
        SilentLeave(0);
        return;
    }
    // The proxy gets the news before AllDataTptBinded asks it, so that this answer can count in
    // the test below. A proxy not in the list is passed over.
    if (CMmDataTransportProxy* mine = GetDataTptByIt(proxy)) mine->OnDataTptBindSucceed(m_UserID, m_llConfId, transport);
    // The status test keeps a late answer in a bound session from repeating the notices of
    // OnBindSuccess.
    if (m_dwSessionStatus != STATUS_DATA_BOUND && AllDataTptBinded()) OnBindSuccess();
}

void CMmClientSession::OnMCSBindDataChannel(CMmBindDataChannelResponse* response, CMmDataTransportProxy* proxy,
                                            CMmDataTransport* transport)
{
    static constexpr const char* kMethod = "CMmClientSession::OnMCSBindDataChannel";
    if (!response) {
        TV_CHECK_FAILED(kMethod, "pResponse");
        return;
    }
    OnBindResult(response->m_dwResult, proxy, transport, kMethod);
}

// Here the result arrives as a plain number instead of a response PDU, so there is no null case to
// check.
void CMmClientSession::OnMCSStunBindDataChannel(uint32_t result, CMmDataTransportProxy* proxy,
                                                CMmDataTransport* transport)
{
    OnBindResult(result, proxy, transport, "CMmClientSession::OnMCSStunBindDataChannel");
}

// Without a primary proxy both flags are false and `proxy` comes back null, so callers can pass
// the flags on unchecked.
void CMmClientSession::PrimaryProxyFlags(bool& isGoProxy, bool& isProxyConnected, CMmDataTransportProxy*& proxy)
{
    proxy = GetDataTptByAppDataType(PrimaryAppDataType());
    isGoProxy = proxy && proxy->IsGoProxy();
    isProxyConnected = proxy && proxy->IsProxyConnected();
}

// Ends the connection attempt once the last proxy is bound. The response timer and the reconnect
// schedule are stopped first, so neither can break into a session that has succeeded; the host
// then hears the transport type and connection details before the bound status.
void CMmClientSession::OnBindSuccess()
{
    static constexpr const char* kMethod = "CMmClientSession::OnBindSuccess";
    m_timerResponse.Cancel();
    StopReconnect();
    ExtTimes = 0;
    bool isGoProxy = false;
    bool isProxyConnected = false;
    CMmDataTransportProxy* primary = nullptr;
    PrimaryProxyFlags(isGoProxy, isProxyConnected, primary);
    uint8_t kind = 0;
    if (QueryDataTptType(primary, &kind) == 0) {
        TV_LOG_THIS(1, kMethod,
                    unsigned(kind) << ", sess_type: " << unsigned(m_cSessionType)
                                   << ", sess_status: " << m_dwSessionStatus.load() << ", isGoProxy: " << isGoProxy
                                   << ", isProxyConnected: " << isProxyConnected
                                   << ", data_tpt: " << torvel::ThisText(primary));
        NotifySink(kMethod, &IMmClientSessionSink::OnNotifyDataTransptType, kind, isGoProxy, isProxyConnected);
    } else {
        TV_LOG_THIS(3, kMethod,
                    "error, sess_type: " << unsigned(m_cSessionType) << ", sess_status: "
                                         << m_dwSessionStatus.load() << ", data_tpt: " << torvel::ThisText(primary));
    }
    for (CMmDataTransportProxy* proxy : m_lstDataTpt) {
        if (!proxy) {
            TV_LOG_THIS(3, kMethod, "Null");
            continue;
        }
        MmStConnInfo info;
        uint32_t flowType = 0;
        proxy->GetConnInfoFlowType(info, flowType);
        OnDataConnInfoToMcs(info, flowType);
    }
    UpdateDataTransportCRCInfo();
    // Set before the notice, so that a host calling RebuildDataTpt from inside OnSessionStatus
    // passes its status test.
    m_dwSessionStatus = STATUS_DATA_BOUND;
    NotifySink(kMethod, &IMmClientSessionSink::OnSessionStatus, m_dwSessionId, MM_SESSION_STATUS_DATA_BOUND);
    // The session has found a way that works, so old UDP failures must not push the next
    // BuildDataTpt to SSL.
    dwUdpStunFail = 0;
}

void CMmClientSession::OnDataConnInfoToMcs(const MmStConnInfo& info, uint32_t flowType)
{
    if (!m_pSink) {
        TV_LOG_THIS(3, "CMmClientSession::OnDataConnInfoToMcs", "sink=null");
        return;
    }
    m_pSink->OnDataConnInfo(info, flowType);
}

// A return of 0 means the request was taken up, not that the rebuild is done. A wrong status, a
// foreign user id or a flow type outside this session is both returned and reported through
// OnRebuildResult. Flow type 201 maps to 8, so a session whose m_app_data_type is 4 refuses it.
int CMmClientSession::RebuildDataTpt(MmRebuildRequest request)
{
    static constexpr const char* kMethod = "CMmClientSession::RebuildDataTpt";
    if (m_dwSessionStatus != STATUS_DATA_BOUND || request.m_dwUserId != m_UserID) {
        TV_LOG_THIS(3, kMethod,
                    "status: " << m_dwSessionStatus.load() << ", user_id: " << request.m_dwUserId
                               << ", sess_type: " << unsigned(m_cSessionType));
        OnRebuildResult(static_cast<int32_t>(CM_ERROR_FAILURE), kNoConnKind);
        return static_cast<int>(CM_ERROR_FAILURE);
    }
    const uint32_t app = FlowTypeToAppDataType(request.m_dwFlowType);
    if (app == 0 || !(app & m_app_data_type)) {
        TV_LOG_THIS(3, kMethod,
                    "sess_type: " << unsigned(m_cSessionType) << ", flow_type: " << request.m_dwFlowType
                                  << ", app_data_type: " << app << ", m_app_data: " << m_app_data_type);
        OnRebuildResult(static_cast<int32_t>(CM_ERROR_FAILURE), kNoConnKind);
        return static_cast<int>(CM_ERROR_FAILURE);
    }
    if (request.m_dwChangeProtocol != 1) {
        RebuildImpl(app);
        return 0;
    }
    CMmDataTransportProxy* proxy = GetDataTptByAppDataType(app);
    if (!proxy) {
        TV_CHECK_FAILED(kMethod, "data_tpt");
        return static_cast<int>(CM_ERROR_FAILURE);
    }
    // The change goes to the opposite protocol: a UDP proxy leads to forced TCP (2), a TCP proxy
    // to 0, which forces nothing. A proxy that is neither is refused.
    uint32_t next = 0;
    if (proxy->UdpConnType()) {
        next = kForcedTcp;
    } else if (proxy->TcpConnType()) {
        next = 0;
    } else {
        TV_CHECK_FAILED(kMethod, "FALSE");
        return static_cast<int>(CM_ERROR_FAILURE);
    }
    TV_LOG_THIS(1, kMethod,
                "protocol change, sess_type: " << unsigned(m_cSessionType) << ", forced_conn_type: " << next
                                               << ", data_type: " << app
                                               << ", sess_type: " << unsigned(m_cSessionType));
    if (m_pClientSessionManager) {
        // The new type is saved in the manager before its rebuild starts, so that the rebuild can
        // read it. The change is thus started through the manager and not by this session's
        // RebuildImpl.
        m_pClientSessionManager->SaveConnType(next);
        m_pClientSessionManager->AllRebuildImp();
    }
    return 0;
}

// `mask` may hold several bits, and each proxy sharing one with it is handled. An empty list or a
// mask outside m_app_data_type returns silently, without a result for the host.
void CMmClientSession::RebuildImpl(uint32_t mask)
{
    static constexpr const char* kMethod = "CMmClientSession::RebuildImpl";
    if (m_lstDataTpt.empty() || !(mask & m_app_data_type)) return;
    TV_LOG_THIS(1, kMethod,
                "data_type: " << mask << ", prot_change: " << 0 << ", expected_udp: " << 0
                              << ", sess_type: " << unsigned(m_cSessionType) << ", data_tpts: " << m_lstDataTpt.size()
                              << ", this_app: " << m_app_data_type);
    MmBindChannelInfo info;
    info.m_UserId = CMmSID(m_UserID);
    info.m_SessionId = CMmSID(m_dwSessionId);
    info.m_llSessionConfId = m_llSessConfId;
    info.m_dwClientVersion = m_dwClientVer;
    info.m_dwSessionType = m_cSessionType;
    info.m_bProtChange = 0;
    // The same test as in SendBindChannelRequest, so a rebuilt transport is bound in the form the
    // session used before.
    info.m_bTokenForm = m_reserveInfo.m_dwSecondValue != 0 ? 1 : 0;
    DataAddresses addr;
    if (!MakeDataAddresses(addr, kMethod)) return;
    bool matched = false;
    for (CMmDataTransportProxy* proxy : m_lstDataTpt) {
        if (!proxy) {
            TV_LOG_THIS(3, kMethod, "Null");
            continue;
        }
        if (!(proxy->GetAppDataType() & mask)) continue;
        matched = true;
        uint32_t own = 0;
        // A failed query must not leave a partly written value, so `own` goes back to 0 before
        // GetDataConnType makes the final choice.
        if (!proxy->GetForceConnType(&own)) own = 0;
        const uint32_t forced = GetDataConnType(own);
        // Their outcome comes later: OnRebuildResult, or OnConnect for a proxy connected anew.
        if (proxy->HasBinded())
            proxy->Rebuild(addr.udp, addr.ssl, addr.tcp, m_cEncryptType, forced, m_cGatewayMode, &addr.gateway, &info,
                           m_dwDmz, CCmString(m_strDmzAddr));
        else
            proxy->Connect(addr.udp, addr.ssl, addr.tcp, m_cEncryptType, forced, m_dwDmz, CCmString(m_strDmzAddr),
                           m_cGatewayMode, &addr.gateway);
    }
    if (!matched) TV_LOG_THIS(2, kMethod, "nothing");
}

void CMmClientSession::RecoverImpl()
{
    TV_LOG_THIS(1, "CMmClientSession::RecoverImpl",
                "sess_type: " << unsigned(m_cSessionType) << ", sess_status: " << m_dwSessionStatus.load());
    // Read before the teardown below, which may reset it. The host is told 1 if the session had
    // got beyond STATUS_JOIN_SENT and 0 if it had not.
    const uint32_t status = m_dwSessionStatus;
    LeaveTransports();
    ReSetConnectState(0);
    NotifyJoinOrLeaveFailure(status > STATUS_JOIN_SENT ? 1 : 0, 0, 0);
    StartReconnect();
}

// The transport type goes to the host only for a success with a known kind, and ahead of the
// result; the result follows in either case.
void CMmClientSession::OnRebuildResult(int32_t result, uint8_t kind)
{
    static constexpr const char* kMethod = "CMmClientSession::OnRebuildResult";
    if (!m_pSink) {
        TV_LOG_THIS(3, kMethod, "pSink=NUll");
        return;
    }
    TV_LOG_THIS(1, kMethod,
                "res: " << result << ", sess_type: " << unsigned(m_cSessionType) << ", conn_type: " << unsigned(kind));
    if (result == 0 && kind != kNoConnKind) {
        bool isGoProxy = false;
        bool isProxyConnected = false;
        CMmDataTransportProxy* primary = nullptr;
        PrimaryProxyFlags(isGoProxy, isProxyConnected, primary);
        m_pSink->OnNotifyDataTransptType(kind, isGoProxy, isProxyConnected);
    }
    m_pSink->OnRebuildResult(CMmSID(m_UserID), result);
}

void CMmClientSession::UpdateStunRequestCount()
{
    uint32_t total = 0;
    for (CMmDataTransportProxy* proxy : m_lstDataTpt)
        if (proxy) total += proxy->GetStunRequestCount();
    // A total of exactly 30 is not reported; 31 is the first that is.
    if (total <= kStunReportThreshold) return;
    std::ostringstream text;
    text << "Current count of Stun request per 30s: " << total << ", UserID: " << m_UserID;
    const std::string line = text.str();
    // Stays in place when there is no command transport, so the log line below shows why nothing
    // was sent.
    CmResult res = CM_ERROR_NULL_POINTER;
    if (m_pCmdTransport) {
        // The length counts the terminating zero, hence size() + 1.
        CMmSVCClientInfoCollection pdu(m_UserID, line.c_str(), static_cast<uint32_t>(line.size() + 1), 0);
        CCmMessageBlock block(pdu.GetLength());
        res = pdu.Encode(block);
        if (res == CM_OK) res = m_pCmdTransport->Send(block);
    }
    TV_LOG_THIS(1, "CMmClientSession::UpdateStunRequestCount", line << ", res = " << res);
}

void CMmClientSession::ReConnectDataTpt(CMmDataTransportProxy* transport)
{
    CMmDataTransportProxy* proxy = GetDataTptByIt(transport);
    if (!proxy) return;
    // TCP is asked first, so a proxy that answers yes to both questions gives 1. The value is only
    // the input of GetDataConnType, which decides the type really used.
    const uint32_t kind = proxy->TcpConnType() ? 1 : proxy->UdpConnType() ? 2 : 0;
    ConnToDataTpt(proxy, 1, GetDataConnType(kind));
}

int CMmClientSession::UpdateUdpStunFailCount()
{
    uint8_t type = 0;
    // Counts a primary proxy of type 0 in a session that is connected but not bound.
    // GetDataTptType has already failed for session type 16 and for a proxy that received a STUN
    // message, so neither is counted. BuildDataTpt reads the count and OnBindSuccess clears it.
    if (GetDataTptType(&type) == 0 && m_dwSessionStatus == STATUS_DATA_CONNECTED && type == 0) ++dwUdpStunFail;
    return 0;
}

}  // namespace _NEWCS_
