// The split session's callbacks on their way to the host: most travel in two hops, the
// session thread to the forward thread to the main thread (the host's pump), each hop
// with its own deep copy; received data goes to the host at once; the send-ready reports
// go to the send thread.

#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "api/proxy_events.h"
#include "api/session_thread_proxy.h"
#include "foundation/channel_info.h"
#include "foundation/roster_info.h"
#include "foundation/sdp_mask.h"
#include "foundation/session_log.h"

namespace _NEWCS_ {

namespace {

#define PROXY_METHOD(name) "_NEWCS_::CMmSessionThreadProxy::" name
#define EVENT_NAMES(Class, Type, Second, Stopped)                                 \
    static constexpr uint32_t kType = Type;                                       \
    static constexpr const char* kMethod = "_NEWCS_::" #Class "::OnEventFire";    \
    static constexpr const char* kSecond = Second;                                \
    static constexpr const char* kStopped = Stopped;

constexpr const char* kAnotherStoped = "Another Thread, Stoped";
constexpr uint32_t kAllDataBound = 55005;

// A callback in two hops. The payload is a value whose copy is deep: the second-hop
// event copies it again, so each hop owns what it carries.
template <class Payload>
class TwoHopEvent final : public ProxyEvent {
public:
    TwoHopEvent(CMmSessionThreadProxy* proxy, uint32_t forward, Payload payload)
        : ProxyEvent(Payload::kType, proxy), m_bForward(forward), m_payload(std::move(payload))
    {
    }

    CmResult OnEventFire() override
    {
        if (!m_pProxy) {
            TV_CHECK_FAILED(Payload::kMethod, "m_pProxy.Get()");
            return CM_ERROR_FAILURE;
        }
        if (m_bForward) {
            if (m_pProxy->m_bForwardStopped) {
                torvel::SessionLogThis(2, Payload::kMethod, Payload::kStopped, this);
                return CM_ERROR_FAILURE;
            }
            m_pProxy->DoMain(NewEvent<TwoHopEvent>(m_pProxy, 0, m_payload), Payload::kSecond);
            return 0;
        }
        m_payload.Deliver(*m_pProxy);
        return 0;
    }

private:
    uint32_t m_bForward;
    Payload m_payload;
};

// A callback in one hop to the send thread.
template <class Payload>
class SendHopEvent final : public ProxyEvent {
public:
    SendHopEvent(CMmSessionThreadProxy* proxy, Payload payload)
        : ProxyEvent(Payload::kType, proxy), m_payload(std::move(payload))
    {
    }
    CmResult OnEventFire() override
    {
        if (!m_pProxy) {
            TV_CHECK_FAILED(Payload::kMethod, "m_pProxy.Get()");
            return CM_ERROR_FAILURE;
        }
        m_payload.Deliver(*m_pProxy);
        return 0;
    }

private:
    Payload m_payload;
};

struct SessJoin {
    EVENT_NAMES(OnSessJoinEvent, 10100, "OnSessJoinEvt", kAnotherStoped)
    uint32_t a, b, c, d, e;
    void Deliver(CMmSessionThreadProxy& p) { p.OnSessionJoin_m(a, b, c, d, e); }
};
struct SessLeave {
    EVENT_NAMES(OnSessLeaveEvent, 10101, "OnSessLeaveEvt", kAnotherStoped)
    uint32_t a, b, c, d;
    void Deliver(CMmSessionThreadProxy& p) { p.OnSessionLeave_m(a, b, c, d); }
};
struct RosterChange {
    EVENT_NAMES(OnRosterChangeEvent, 10102, "OnRosterChannedEvt", kAnotherStoped)
    uint8_t kind;
    std::vector<CMmRosterInfo> m_pRosterInfo;  // each copy clones its media
    void Deliver(CMmSessionThreadProxy& p)
    {
        p.OnRosterChanged_m(kind, m_pRosterInfo.data(), uint32_t(m_pRosterInfo.size()));
    }
};
struct ChanNotify {
    EVENT_NAMES(OnChanNotifyEvent, 10103, "OnChanNotifyEvent", kAnotherStoped)
    uint32_t first, second, join;
    void Deliver(CMmSessionThreadProxy& p) { p.OnChannelRes_m(join, first, second); }
};
struct ChannSub {
    EVENT_NAMES(OnChannSubEvt, 10104, "OnChannSubEvt", kAnotherStoped)
    uint32_t channel, value;
    void Deliver(CMmSessionThreadProxy& p) { p.OnChannelSubscribe_m(channel, value); }
};
struct ChannChanged {
    EVENT_NAMES(OnChannChangedEvent, 10105, "OnChannChangedEvt", kAnotherStoped)
    uint32_t sessionId;
    uint8_t kind;
    std::vector<CMmChannelInfo> m_pChannInfo;
    void Deliver(CMmSessionThreadProxy& p)
    {
        p.OnChannelChanged_m(kind, sessionId, m_pChannInfo.data(), uint32_t(m_pChannInfo.size()));
    }
};
struct RecvComm {
    EVENT_NAMES(OnRecvCommEvent, 10106, "OnRecvCmdEvt", kAnotherStoped)
    uint32_t sid;
    std::string bytes;
    void Deliver(CMmSessionThreadProxy& p) { p.OnReceiveCommand_m(sid, bytes); }
};
struct SessStatus {
    EVENT_NAMES(OnSessStatusEvent, 10107, "OnSessStatus", kAnotherStoped)
    uint32_t sessionId, code;
    void Deliver(CMmSessionThreadProxy& p) { p.OnSessionStatus_m(sessionId, code); }
};
struct PerfRept {
    EVENT_NAMES(OnSessPerfRept, 10109, "OnPerfReptEvt", kAnotherStoped)
    StPerfRept report;
    void Deliver(CMmSessionThreadProxy& p) { p.OnPerfRept_m(&report); }
};
struct NotifyTptType {
    EVENT_NAMES(OnSessNotifyTptType, 10110, "OnNotifyTypeEvt", kAnotherStoped)
    uint8_t type;
    bool goProxy, proxyConnected;
    void Deliver(CMmSessionThreadProxy& p) { p.OnNotifyDataTransptType_m(type, goProxy, proxyConnected); }
};
struct RecvStatusRept {
    EVENT_NAMES(OnSessRecvStatusRept, 10111, "OnRecvStatsEvt", kAnotherStoped)
    StRecvStatus status;
    void Deliver(CMmSessionThreadProxy& p) { p.OnBandwidthAdjust_m(&status); }
};
struct DownLinkStatusEx {
    EVENT_NAMES(OnSessDownLinkStatusEx, 10113, "OnDownLinkStatusEvtEx", kAnotherStoped)
    uint32_t a, b, c;
    void Deliver(CMmSessionThreadProxy& p) { p.OnDownLinkStatusEx_m(a, b, c); }
};
struct UplinkFeedBack {
    EVENT_NAMES(OnUplinkFeedBackInfoEvt, 10114, "OnUplinkNetFeedBack", "Stoped")
    UpLinkNetFeedBackInfo info;
    void Deliver(CMmSessionThreadProxy& p) { p.OnUplinkNetFeedBack_m(info); }
};
struct RebuildRes {
    EVENT_NAMES(OnRebuildResEvt, 10114, "OnRebuildResEvt", "Stoped")
    uint32_t user;
    int32_t result;
    void Deliver(CMmSessionThreadProxy& p) { p.OnRebuildResult_m(user, result); }
};
struct DownLinkStatusReport {
    EVENT_NAMES(OnDownLinkStatusReportEvt, 10115, "OnDownLinkNetStatusRept", kAnotherStoped)
    MmDownLinkNetStatusForSvc status;
    uint8_t kind;
    uint32_t value;
    void Deliver(CMmSessionThreadProxy& p) { p.OnDownlinkStatusRept_m(status, kind, value); }
};
struct SendReady {
    EVENT_NAMES(OnSendEvent, 10116, "OnSendEvent", kAnotherStoped)
    uint32_t flowType;
    void Deliver(CMmSessionThreadProxy& p) { p.OnSendDataNew_m(flowType); }
};
struct DataConnInfo {
    EVENT_NAMES(OnDataConnInfoEvent, 10117, "OnDataConnInfo", "Stoped")
    MmStConnInfo info;
    uint32_t flowType;
    void Deliver(CMmSessionThreadProxy& p) { p.OnDataConnInfo_m(info, flowType); }
};
struct McsEncryptInfo {
    EVENT_NAMES(OnMcsEncryptInfoNotifyEvent, 10119, "OnMcsEncryptInfoNotifyEvent", kAnotherStoped)
    MmSessionEncryptInfoEx info;
    void Deliver(CMmSessionThreadProxy& p) { p.OnMcsEncryptInfo_m(&info); }
};
struct SDPAnswer {
    EVENT_NAMES(OnSDPAnswerEvent, 10120, "OnSDPAnswerEvent", kAnotherStoped)
    std::string sdp;
    void Deliver(CMmSessionThreadProxy& p) { p.OnSDPAnswer_m(sdp); }
};
struct SecurityCertification {
    EVENT_NAMES(OnSecurityCertificationEvt, 10121, "OnSecurityCertificationEvt", kAnotherStoped)
    int32_t bMCC;
    std::string key;
    void Deliver(CMmSessionThreadProxy& p) { p.OnSecurityCertification_m(bMCC, key); }
};
struct DataTransptReconnect {
    EVENT_NAMES(OnNotifyDataTransptReconnectEvent, 10122, "OnNotifyDataTransptReconnectEvent",
                "OnNotifyDataTransptReconnectEvent::OnEventFire, Another Thread, Stoped")
    void Deliver(CMmSessionThreadProxy& p) { p.OnNotifyDataTransptReconnect_m(); }
};

// The three address records: a text of their own, its copied length, the third field.
template <class Record>
struct AddressCopy {
    std::string text;
    uint16_t third = 0;
    static AddressCopy From(const char* source, uint16_t thirdField)
    {
        return AddressCopy{source ? std::string(source) : std::string(), thirdField};
    }
    Record Get()
    {
        Record record;
        record.m_dwAddrLen = uint32_t(text.size());
        record.m_wPort = third;
        if constexpr (std::is_same_v<Record, MmSessionClientPubAddrInfo>)
            record.m_pAddr = text.c_str();
        else
            record.m_pszAddr = text.data();
        return record;
    }
};
// An address record's event: its names, and the half that gets the copy.
template <class Names, class Record, void (CMmSessionThreadProxy::*Half)(Record*)>
struct AddressPayload : Names {
    AddressCopy<Record> copy;
    void Deliver(CMmSessionThreadProxy& p)
    {
        Record record = copy.Get();
        (p.*Half)(&record);
    }
};
struct McsNames {
    EVENT_NAMES(OnMcsInfoEvent, 10123, "OnMcsInfoEvent", kAnotherStoped)
};
struct MccNames {
    EVENT_NAMES(OnMccInfoEvent, 10124, "OnMccInfoEvent", kAnotherStoped)
};
struct ClientPubAddrNames {
    EVENT_NAMES(OnClientPubAddrInfoNotifyEvent, 10018, "OnClientPubAddrInfoNotifyEvent", kAnotherStoped)
};
using McsInfo = AddressPayload<McsNames, MmMCSInfo, &CMmSessionThreadProxy::OnMCSInfo_m>;
using MccInfo = AddressPayload<MccNames, MmMCCInfo, &CMmSessionThreadProxy::OnMCCInfo_m>;
using ClientPubAddrInfo =
    AddressPayload<ClientPubAddrNames, MmSessionClientPubAddrInfo, &CMmSessionThreadProxy::OnClientPubAddrInfo_m>;
struct ConnStatus {
    EVENT_NAMES(OnConnStatusEvt, 10021, "OnConnStatusEvt", kAnotherStoped)
    std::string status;
    void Deliver(CMmSessionThreadProxy& p) { p.OnConnStatus_m(status); }
};

struct SendReadyVRX {
    static constexpr uint32_t kType = 10116;
    static constexpr const char* kMethod = "_NEWCS_::OnSendEventVRX::OnEventFire";
    uint32_t value;
    void Deliver(CMmSessionThreadProxy& p) { p.OnSendDataVRX_m(value); }
};
struct DataTransptConnected {
    static constexpr uint32_t kType = 10116;
    static constexpr const char* kMethod = "_NEWCS_::OnDataTransptConnectedEvent::OnEventFire";
    uint32_t value;
    bool failover;
    void Deliver(CMmSessionThreadProxy& p) { p.OnNotifyDataTransptConnected_m(value, failover); }
};

using OnSendEventVRX = SendHopEvent<SendReadyVRX>;
using OnDataTransptConnectedEvent = SendHopEvent<DataTransptConnected>;

template <class Payload>
void Forward(CMmSessionThreadProxy* proxy, const char* name, Payload payload)
{
    proxy->DoForward(NewEvent<TwoHopEvent<Payload>>(proxy, 1, std::move(payload)), name);
}

}  // namespace

// ---- session thread ----

bool CMmSessionThreadProxy::Leaved(const char* method)
{
    if (!m_bStopped.load(std::memory_order_acquire)) return false;
    TV_LOG_THIS(2, method, "Leaved");
    return true;
}

int CMmSessionThreadProxy::GetUserInfo(char** info, uint32_t* length)
{
    IMmClientSessionSink* sink = m_pSink.load(std::memory_order_acquire);
    if (!sink) {
        TV_CHECK_FAILED(PROXY_METHOD("GetUserInfo"), "m_pSink");
        return CM_ERROR_NULL_POINTER;
    }
    return sink->GetUserInfo(info, length);
}

void CMmSessionThreadProxy::OnSessionJoin(uint32_t result, uint32_t reason, uint32_t sessionId, uint32_t userId,
                                          uint32_t detail)
{
    if (Leaved(PROXY_METHOD("OnSessionJoin"))) return;
    Forward(this, "OnSessJoinEvt", SessJoin{result, reason, sessionId, userId, detail});
}

void CMmSessionThreadProxy::OnSessionLeave(uint32_t result, uint32_t reason, uint32_t sessionId, uint32_t detail)
{
    if (Leaved(PROXY_METHOD("OnSessionLeave"))) return;
    Forward(this, "OnSessLeaveEvt", SessLeave{result, reason, sessionId, detail});
}

void CMmSessionThreadProxy::OnRosterChanged(uint8_t kind, CMmRosterInfo* list, uint32_t count)
{
    if (!list || count == 0) {
        TV_LOG_THIS(3, PROXY_METHOD("OnRosterChanged"), "Error");
        return;
    }
    if (Leaved(PROXY_METHOD("OnRosterChanged"))) return;
    Forward(this, "OnRosterChangeEvt", RosterChange{kind, std::vector<CMmRosterInfo>(list, list + count)});
}

void CMmSessionThreadProxy::OnChannelJoinConfirm(uint32_t result, CMmSID channel)
{
    if (Leaved(PROXY_METHOD("OnChannelJoinConfirm"))) return;
    Forward(this, "OnChanJoinEvt", ChanNotify{result, channel, 1});
}

void CMmSessionThreadProxy::OnChannelLeaveNotify(uint32_t first, uint32_t second)
{
    if (Leaved(PROXY_METHOD("OnChannelLeaveNotify"))) return;
    Forward(this, "OnChanLeaveEvt", ChanNotify{first, second, 0});
}

void CMmSessionThreadProxy::OnChannelChanged(uint8_t kind, CMmSID sessionId, CMmChannelInfo* list, uint32_t count)
{
    if (!list || count == 0) {
        TV_LOG_THIS(3, PROXY_METHOD("OnChannelChanged"), "Error");
        return;
    }
    if (Leaved(PROXY_METHOD("OnChannelChanged"))) return;
    Forward(this, "OnChannChangedEvt",
            ChannChanged{sessionId, kind, std::vector<CMmChannelInfo>(list, list + count)});
}

void CMmSessionThreadProxy::OnChannelSubscribe(CMmSID channel, uint32_t value)
{
    if (Leaved(PROXY_METHOD("OnChannelSubscribe"))) return;
    Forward(this, "OnChanSubEvt", ChannSub{channel, value});
}

void CMmSessionThreadProxy::OnReceiveCommand(CMmSID sid, uint32_t length, const char* text)
{
    if (Leaved(PROXY_METHOD("OnReceiveCommand"))) return;
    if (!text) return;
    // The length first: an empty command has no first byte to look at.
    if (length > 0 && static_cast<uint8_t>(text[0]) == 251) {
        if (IMmClientSessionSink* sink = m_pSink.load(std::memory_order_acquire))
            sink->OnReceiveCommand(sid, length, text);
        return;
    }
    Forward(this, "OnRecvCmdEvt", RecvComm{sid, std::string(text, length)});
}

namespace {

template <class... Params, class... Args>
void Direct(CMmSessionThreadProxy* proxy, const char* method, void (IMmClientSessionSink::*op)(Params...),
            Args&&... args)
{
    if (proxy->m_bStopped.load(std::memory_order_acquire)) {
        torvel::SessionLogThis(2, method, "Leaved", proxy);
        return;
    }
    IMmClientSessionSink* sink = proxy->m_pSink.load(std::memory_order_acquire);
    if (!sink) {
        torvel::SessionLogThis(2, method, "m_pSink: Null", proxy);
        return;
    }
    (sink->*op)(std::forward<Args>(args)...);
}

}  // namespace

void CMmSessionThreadProxy::OnReceiveData(CMmSID sid, uint8_t tag, uint8_t kind, uint16_t sequence, uint32_t length,
                                          uint8_t* data)
{
    Direct(this, PROXY_METHOD("OnReceiveData"), &IMmClientSessionSink::OnReceiveData, sid, tag, kind, sequence,
           length, data);
}

void CMmSessionThreadProxy::OnReceiveVideoData(CMmSID sid, CMmSID source, uint8_t tag, uint8_t kind,
                                               uint16_t sequence, uint32_t length, uint8_t* data, uint32_t extra)
{
    Direct(this, PROXY_METHOD("OnReceiveVideoData"), &IMmClientSessionSink::OnReceiveVideoData, sid, source, tag,
           kind, sequence, length, data, extra);
}

void CMmSessionThreadProxy::OnReceiveRTCPData(uint16_t length, uint8_t* data, uint8_t flowType)
{
    Direct(this, PROXY_METHOD("OnReceiveRTCPData"), &IMmClientSessionSink::OnReceiveRTCPData, length, data,
           flowType);
}

void CMmSessionThreadProxy::OnReceiveRTPData(uint16_t length, uint8_t* data, uint8_t flowType)
{
    Direct(this, PROXY_METHOD("OnReceiveRTPData"), &IMmClientSessionSink::OnReceiveRTPData, length, data,
           flowType);
}

void CMmSessionThreadProxy::OnSessionStatus(uint32_t sessionId, uint32_t code)
{
    if (Leaved(PROXY_METHOD("OnSessionStatus"))) return;
    Forward(this, "OnSessStatusEvt", SessStatus{sessionId, code});
}

void CMmSessionThreadProxy::OnMcsEncryptInfo(MmSessionEncryptInfoEx* info)
{
    if (Leaved(PROXY_METHOD("OnMcsEncryptInfo"))) return;
    Forward(this, "OnMcsEncryptInfoEvt", McsEncryptInfo{info ? *info : MmSessionEncryptInfoEx{}});
}

void CMmSessionThreadProxy::OnPerfRept(const StPerfRept* report)
{
    if (Leaved(PROXY_METHOD("OnPerfRept"))) return;
    if (!report) {
        TV_CHECK_FAILED(PROXY_METHOD("OnPerfRept"), "pPerfRept");
        return;
    }
    Forward(this, "OnPerfReptEvt", PerfRept{*report});
}

void CMmSessionThreadProxy::OnBandwidthAdjust(StRecvStatus* status)
{
    if (Leaved(PROXY_METHOD("OnBandwidthAdjust"))) return;
    if (!status) {
        TV_CHECK_FAILED(PROXY_METHOD("OnBandwidthAdjust"), "pRecvStatPDU");
        return;
    }
    Forward(this, "OnRecvStatus", RecvStatusRept{*status});
}

void CMmSessionThreadProxy::OnNotifyDataTransptType(uint8_t type, bool isGoProxy, bool isProxyConnected)
{
    if (Leaved(PROXY_METHOD("OnNotifyDataTransptType"))) return;
    Forward(this, "NotifyTptType", NotifyTptType{type, isGoProxy, isProxyConnected});
}

void CMmSessionThreadProxy::OnNotifyDataTransptConnected(uint32_t value, bool failover)
{
    TV_LOG_THIS(1, PROXY_METHOD("OnNotifyDataTransptConnected"), "bFailover=" << (failover ? 1 : 0));
    DoSend(NewEvent<OnDataTransptConnectedEvent>(this, DataTransptConnected{value, failover}),
           "OnDataTransptConnected");
}

void CMmSessionThreadProxy::OnNotifyDataTransptReconnect()
{
    if (m_bStopped.load(std::memory_order_acquire)) {
        TV_LOG_THIS(2, PROXY_METHOD("OnNotifyDataTransptReconnect"),
                    "CMmSessionThreadProxy::OnNotifyDataTransptReconnect, Leaved");
        return;
    }
    Forward(this, "OnNotifyDataTransptReconnectEvt", DataTransptReconnect{});
}

void CMmSessionThreadProxy::OnMCSInfo(MmMCSInfo* info)
{
    if (Leaved(PROXY_METHOD("OnMCSInfo"))) return;
    Forward(this, "OnMCSInfoEvt",
            McsInfo{{}, info ? AddressCopy<MmMCSInfo>::From(info->m_pszAddr, info->m_wPort)
                         : AddressCopy<MmMCSInfo>::From(nullptr, 0)});
}

void CMmSessionThreadProxy::OnMCCInfo(MmMCCInfo* info)
{
    if (Leaved(PROXY_METHOD("OnMCCInfo"))) return;
    Forward(this, "OnMCCInfoEvt",
            MccInfo{{}, info ? AddressCopy<MmMCCInfo>::From(info->m_pszAddr, info->m_wPort)
                         : AddressCopy<MmMCCInfo>::From(nullptr, 80)});
}

void CMmSessionThreadProxy::OnUplinkNetFeedBack(const UpLinkNetFeedBackInfo& info)
{
    if (Leaved(PROXY_METHOD("OnUplinkNetFeedBack"))) return;
    Forward(this, "OnUplinkNetFeedBack", UplinkFeedBack{info});
}

void CMmSessionThreadProxy::OnRebuildResult(CMmSID user, int result)
{
    if (Leaved(PROXY_METHOD("OnRebuildResult"))) return;
    Forward(this, "OnRebuildResult", RebuildRes{user, result});
}

void CMmSessionThreadProxy::OnDownlinkStatusRept(const MmDownLinkNetStatusForSvc& status, uint8_t kind,
                                                 uint32_t value)
{
    if (Leaved(PROXY_METHOD("OnDownlinkStatusRept"))) return;
    Forward(this, "OnDownlinkStatusRept", DownLinkStatusReport{status, kind, value});
}

void CMmSessionThreadProxy::OnDownLinkStatusEx(uint32_t first, uint32_t second, uint32_t third)
{
    if (Leaved(PROXY_METHOD("OnDownLinkStatusEx"))) return;
    Forward(this, "OnDwnLinkStatusEx", DownLinkStatusEx{first, second, third});
}

void CMmSessionThreadProxy::OnSendDataNew(uint32_t flowType)
{
    if (Leaved(PROXY_METHOD("OnSendDataNew"))) return;
    DoSend(NewEvent<OnSendEventVRX>(this, SendReadyVRX{flowType}), "OnSendDataNew");
    Forward(this, "OnSendDataNew", SendReady{flowType});
}

void CMmSessionThreadProxy::OnDataConnInfo(const MmStConnInfo& info, uint32_t flowType)
{
    if (Leaved(PROXY_METHOD("OnDataConnInfo"))) return;
    Forward(this, "OnDataConnInfo", DataConnInfo{info, flowType});
}

void CMmSessionThreadProxy::OnSDPAnswer(const char* sdp)
{
    if (!sdp) {
        TV_CHECK_FAILED(PROXY_METHOD("OnSDPAnswer"), "pszSDPAnswer");
        return;
    }
    TV_LOG_THIS(1, PROXY_METHOD("OnSDPAnswer"), "strSDPAnswer=" << torvel::MaskSdpSecrets(sdp));
    if (Leaved(PROXY_METHOD("OnSDPAnswer"))) return;
    Forward(this, "OnSDPAnswerEvent", SDPAnswer{sdp});
}

namespace {

// The key line: the key itself while it fits the host's buffer, else only its length.
void LogCertKey(const void* self, const char* method, int bMCC, const std::string& key)
{
    if (key.size() < CMmSessionThreadProxy::kMaxCertKeyBytes)
        torvel::SessionLogThis(1, method, "bMCC=" + std::to_string(bMCC) + ", strCerKey=" + key, self);
    else
        torvel::SessionLogThis(1, method, "bMCC=" + std::to_string(bMCC) + ", strCerKey length=" +
                                              std::to_string(key.size()), self);
}

}  // namespace

void CMmSessionThreadProxy::OnSecurityCertification(int bMCC, CCmString certKey)
{
    LogCertKey(this, PROXY_METHOD("OnSecurityCertification"), bMCC, certKey);
    if (Leaved(PROXY_METHOD("OnSecurityCertification"))) return;
    Forward(this, "OnSecurityCertificationEvt", SecurityCertification{bMCC, std::move(certKey)});
}

void CMmSessionThreadProxy::OnClientPubAddrInfo(MmSessionClientPubAddrInfo* info)
{
    TV_LOG_THIS(1, PROXY_METHOD("OnClientPubAddrInfo"), "");
    Forward(this, "OnClientPubAddrInfoEvt",
            ClientPubAddrInfo{{}, info ? AddressCopy<MmSessionClientPubAddrInfo>::From(info->m_pAddr, info->m_wPort)
                                   : AddressCopy<MmSessionClientPubAddrInfo>::From(nullptr, 0)});
}

void CMmSessionThreadProxy::OnConnStatus(CCmString status)
{
    TV_LOG_THIS(1, PROXY_METHOD("OnConnStatus"), "conn status = " << status);
    if (Leaved(PROXY_METHOD("OnConnStatus"))) return;
    Forward(this, "OnConnStatusEvent", ConnStatus{std::move(status)});
}

// ---- delivering halves ----

IMmClientSessionSink* CMmSessionThreadProxy::GatedSink(const char* method, uint32_t stoppedLevel)
{
    IMmClientSessionSink* sink = m_pSink.load(std::memory_order_acquire);
    if (!sink) {
        TV_LOG_THIS(2, method, "m_pSink: Null");
        return nullptr;
    }
    if (m_bStopped.load(std::memory_order_acquire)) {
        TV_LOG_THIS(stoppedLevel, method, "Leaved");
        return nullptr;
    }
    return sink;
}

void CMmSessionThreadProxy::OnSessionJoin_m(uint32_t result, uint32_t reason, uint32_t sessionId, uint32_t userId,
                                            uint32_t detail)
{
    if (auto* sink = GatedSink(PROXY_METHOD("OnSessionJoin_m"))) sink->OnSessionJoin(result, reason, sessionId, userId, detail);
}

void CMmSessionThreadProxy::OnSessionLeave_m(uint32_t result, uint32_t reason, uint32_t sessionId, uint32_t detail)
{
    if (auto* sink = GatedSink(PROXY_METHOD("OnSessionLeave_m"))) sink->OnSessionLeave(result, reason, sessionId, detail);
}

void CMmSessionThreadProxy::OnRosterChanged_m(uint8_t kind, CMmRosterInfo* list, uint32_t count)
{
    if (auto* sink = GatedSink(PROXY_METHOD("OnRosterChanged_m"))) sink->OnRosterChanged(kind, list, count);
}

void CMmSessionThreadProxy::OnChannelRes_m(uint32_t join, uint32_t first, uint32_t second)
{
    auto* sink = GatedSink(PROXY_METHOD("OnChannelRes_m"));
    if (!sink) return;
    if (join)
        sink->OnChannelJoinConfirm(first, second);
    else
        sink->OnChannelLeaveNotify(first, second);
}

void CMmSessionThreadProxy::OnChannelChanged_m(uint8_t kind, uint32_t sessionId, CMmChannelInfo* list,
                                               uint32_t count)
{
    if (auto* sink = GatedSink(PROXY_METHOD("OnChannelChanged_m"))) sink->OnChannelChanged(kind, sessionId, list, count);
}

void CMmSessionThreadProxy::OnChannelSubscribe_m(uint32_t channel, uint32_t value)
{
    if (auto* sink = GatedSink(PROXY_METHOD("OnChannelSubscribe_m"))) sink->OnChannelSubscribe(channel, value);
}

void CMmSessionThreadProxy::OnReceiveCommand_m(uint32_t sid, const std::string& bytes)
{
    if (auto* sink = GatedSink(PROXY_METHOD("OnReceiveCommand_m")))
        sink->OnReceiveCommand(sid, uint32_t(bytes.size()), bytes.c_str());
}

void CMmSessionThreadProxy::OnSessionStatus_m(uint32_t sessionId, uint32_t code)
{
    auto* sink = GatedSink(PROXY_METHOD("OnSessionStatus_m"));
    if (!sink) return;
    if (code == kAllDataBound) m_dwLastSendResult.store(0, std::memory_order_relaxed);
    sink->OnSessionStatus(sessionId, code);
}

void CMmSessionThreadProxy::OnPerfRept_m(const StPerfRept* report)
{
    if (auto* sink = GatedSink(PROXY_METHOD("OnPerfRept_m"), 3)) sink->OnPerfRept(report);
}

void CMmSessionThreadProxy::OnNotifyDataTransptType_m(uint8_t type, bool isGoProxy, bool isProxyConnected)
{
    if (auto* sink = GatedSink(PROXY_METHOD("OnNotifyDataTransptType_m")))
        sink->OnNotifyDataTransptType(type, isGoProxy, isProxyConnected);
}

void CMmSessionThreadProxy::OnBandwidthAdjust_m(StRecvStatus* status)
{
    if (auto* sink = GatedSink(PROXY_METHOD("OnBandwidthAdjust_m"))) sink->OnBandwidthAdjust(status);
}

void CMmSessionThreadProxy::OnDownLinkStatusEx_m(uint32_t first, uint32_t second, uint32_t third)
{
    if (auto* sink = GatedSink(PROXY_METHOD("OnDownLinkStatusEx_m"))) sink->OnDownLinkStatusEx(first, second, third);
}

void CMmSessionThreadProxy::OnUplinkNetFeedBack_m(const UpLinkNetFeedBackInfo& info)
{
    if (auto* sink = GatedSink(PROXY_METHOD("OnUplinkNetFeedBack_m"))) sink->OnUplinkNetFeedBack(info);
}

void CMmSessionThreadProxy::OnRebuildResult_m(uint32_t user, int result)
{
    if (auto* sink = GatedSink(PROXY_METHOD("OnRebuildResult_m"))) sink->OnRebuildResult(user, result);
}

void CMmSessionThreadProxy::OnDownlinkStatusRept_m(const MmDownLinkNetStatusForSvc& status, uint8_t kind,
                                                   uint32_t value)
{
    if (auto* sink = GatedSink(PROXY_METHOD("OnDownlinkStatusRept_m"))) sink->OnDownlinkStatusRept(status, kind, value);
}

void CMmSessionThreadProxy::OnSendDataNew_m(uint32_t flowType)
{
    if (auto* sink = GatedSink(PROXY_METHOD("OnSendDataNew_m"))) sink->OnSendDataNew(flowType);
}

void CMmSessionThreadProxy::OnDataConnInfo_m(const MmStConnInfo& info, uint32_t flowType)
{
    if (auto* sink = GatedSink(PROXY_METHOD("OnDataConnInfo_m"))) sink->OnDataConnInfo(info, flowType);
}

void CMmSessionThreadProxy::OnMcsEncryptInfo_m(MmSessionEncryptInfoEx* info)
{
    if (auto* sink = GatedSink(PROXY_METHOD("OnMcsEncryptInfo_m"))) sink->OnMcsEncryptInfo(info);
}

void CMmSessionThreadProxy::OnSDPAnswer_m(const std::string& sdp)
{
    auto* sink = GatedSink(PROXY_METHOD("OnSDPAnswer_m"));
    if (!sink) return;
    TV_LOG_THIS(1, PROXY_METHOD("OnSDPAnswer_m"), "");
    sink->OnSDPAnswer(sdp.c_str());
}

void CMmSessionThreadProxy::OnSecurityCertification_m(int bMCC, const std::string& certKey)
{
    LogCertKey(this, PROXY_METHOD("OnSecurityCertification_m"), bMCC, certKey);
    // GetOpt(42) copies the key into a buffer of this size: a longer one is never kept.
    if (certKey.size() >= kMaxCertKeyBytes) {
        TV_LOG_THIS(3, PROXY_METHOD("OnSecurityCertification_m"), "key too long, length=" << certKey.size());
        return;
    }
    SetCertKey(certKey);
    if (IMmClientSessionSink* sink = m_pSink.load(std::memory_order_acquire))
        sink->OnSecurityCertification(bMCC, CCmString(certKey));
}

void CMmSessionThreadProxy::OnNotifyDataTransptReconnect_m()
{
    IMmClientSessionSink* sink = m_pSink.load(std::memory_order_acquire);
    if (!sink) {
        TV_LOG_THIS(2, PROXY_METHOD("OnNotifyDataTransptReconnect_m"),
                    "CMmSessionThreadProxy::OnNotifyDataTransptReconnect_m, m_pSink: Null");
        return;
    }
    if (m_bStopped.load(std::memory_order_acquire)) {
        TV_LOG_THIS(2, PROXY_METHOD("OnNotifyDataTransptReconnect_m"),
                    "CMmSessionThreadProxy::OnNotifyDataTransptReconnect_m, Leaved");
        return;
    }
    sink->OnNotifyDataTransptReconnect();
}

void CMmSessionThreadProxy::OnMCSInfo_m(MmMCSInfo* info)
{
    if (auto* sink = GatedSink(PROXY_METHOD("OnMCSInfo_m"))) sink->OnMCSInfo(info);
}

void CMmSessionThreadProxy::OnMCCInfo_m(MmMCCInfo* info)
{
    if (auto* sink = GatedSink(PROXY_METHOD("OnMCCInfo_m"))) sink->OnMCCInfo(info);
}

void CMmSessionThreadProxy::OnClientPubAddrInfo_m(MmSessionClientPubAddrInfo* info)
{
    TV_LOG_THIS(1, PROXY_METHOD("OnClientPubAddrInfo_m"), "");
    IMmClientSessionSink* sink = m_pSink.load(std::memory_order_acquire);
    if (!sink) {
        TV_LOG_THIS(2, PROXY_METHOD("OnClientPubAddrInfo_m"), "m_pSink: Null");
        return;
    }
    sink->OnClientPubAddrInfo(info);
}

void CMmSessionThreadProxy::OnConnStatus_m(const std::string& status)
{
    if (IMmClientSessionSink* sink = m_pSink.load(std::memory_order_acquire)) sink->OnConnStatus(CCmString(status));
}

void CMmSessionThreadProxy::OnNotifyDataTransptConnected_m(uint32_t value, bool)
{
    OnSendDataVRX_m(value);
}

void CMmSessionThreadProxy::OnSendDataVRX_m(uint32_t value)
{
    auto* sink = GatedSink(PROXY_METHOD("OnSendDataVRX_m"));
    if (!sink) return;
    if (SendBufferedData() != 0) return;
    sink->OnSendDataVRX(value);
}

static_assert(!std::is_abstract_v<CMmSessionThreadProxy>, "the proxy fills every slot of both interfaces");

}  // namespace _NEWCS_
