// The server's notices and data as the manager hands them to the session, reported to
// the host's sink. Everything here runs on the session's thread and takes no lock;
// pointers handed to the sink are valid only during the call.

#include <string>
#include <vector>

#include "foundation/pdu/command_pdus.h"
#include "foundation/pdu/data_pdus.h"
#include "foundation/pdu/list_pdus.h"
#include "foundation/pdu/notice_pdus.h"
#include "foundation/pdu/session_responses.h"
#include "session/client_session.h"
#include "transport/mcc_transport.h"

namespace _NEWCS_ {

namespace {

// Unpacks what the server sent and passes it to the host through m_pSink. Some handlers go through
// NotifySink, while others test the sink themselves and call it directly. Most of them leave the
// session's state alone. The exceptions are OnMcsEncryptInfo, which can set up encryption for the
// session, and OnMcsRejectUser, which makes it leave. OnMCSVoipDataCombinedReceive in turn depends
// on that setup, as it drops encrypted packets while m_pDecryption is null.
constexpr uint32_t kRejectLeaveReason = 65013;

// Gives a writable view of the string's own buffer and copies nothing, so the pointer lasts only
// as long as the PDU and its text stay unchanged.
uint8_t* Bytes(CCmString& text)
{
    return reinterpret_cast<uint8_t*>(text.data());
}

}  // namespace

// The sink is tested first: without one the notice is logged and dropped, and the PDU is not
// looked at.
void CMmClientSession::OnClientPubAddrInfo(CMmPduSessionClientPubAddrInfo* pdu)
{
    static constexpr const char* kMethod = "CMmClientSession::OnClientPubAddrInfo";
    TV_LOG_THIS(1, kMethod, "");
    if (!m_pSink) {
        TV_LOG_THIS(2, kMethod, "m_pSink: Null");
        return;
    }
    if (!pdu) return TV_CHECK_FAILED(kMethod, "pClientPubAddrInfo != NULL");
    MmSessionClientPubAddrInfo record = pdu->GetPubAddrInfo();
    m_pSink->OnClientPubAddrInfo(&record);
}

// The sink receives a pointer into the PDU itself, not a copy, so the PDU has to stay alive until
// the call returns.
void CMmClientSession::OnMCSBandWidthAdjust(CMmRecvStausRptPDU* pdu)
{
    static constexpr const char* kMethod = "CMmClientSession::OnMCSBandWidthAdjust";
    if (!pdu) return TV_CHECK_FAILED(kMethod, "pRecvStatPDU != NULL");
    NotifySink(kMethod, &IMmClientSessionSink::OnBandwidthAdjust, &pdu->m_RecvStatus);
}

void CMmClientSession::OnMCSChannelChange(CMmChannelChangePDUResponse& pdu)
{
    static constexpr const char* kMethod = "CMmClientSession::OnMCSChannelChange";
    TV_LOG_THIS(1, kMethod,
                "Session type = " << unsigned(m_cSessionType) << ", ChangeType = " << unsigned(pdu.m_byChangeType)
                                  << ", SessionID = " << uint32_t(pdu.m_SessionId)
                                  << ", ChannelNum = " << pdu.m_dwCount);
    // The host may keep or change what it is given: it gets a copy.
    std::vector<CMmChannelInfo> channels(pdu.m_Channels);
    // An empty list is reported as a null pointer with count 0. The count comes from the copied
    // list; m_dwCount is only logged, so the two arguments cannot disagree.
    NotifySink(kMethod, &IMmClientSessionSink::OnChannelChanged, pdu.m_byChangeType, pdu.m_SessionId,
               channels.empty() ? nullptr : channels.data(), uint32_t(channels.size()));
}

// Nothing branches on the result here: a refused join reaches the host by the same call as an
// accepted one, and the host has to look at the code.
void CMmClientSession::OnMCSChannelJoin(CMmChannelJoinPDUResponse& pdu)
{
    static constexpr const char* kMethod = "CMmClientSession::OnMCSChannelJoin";
    TV_LOG_THIS(1, kMethod,
                "Return code = " << pdu.m_dwResult << ", SessionType = " << unsigned(m_cSessionType)
                                 << ", conf id = " << m_llConfId << ", m_ChannelID = " << uint32_t(pdu.m_ChannelId));
    NotifySink(kMethod, &IMmClientSessionSink::OnChannelJoinConfirm, pdu.m_dwResult, pdu.m_ChannelId);
}

void CMmClientSession::OnMCSChannelSubscribe(CMmChannelSubscribePDUResponse& pdu)
{
    static constexpr const char* kMethod = "CMmClientSession::OnMCSChannelSubscribe";
    TV_LOG_THIS(1, kMethod,
                "SessionType = " << unsigned(m_cSessionType) << ", channel id = " << uint32_t(pdu.m_ChannelId));
    NotifySink(kMethod, &IMmClientSessionSink::OnChannelSubscribe, pdu.m_ChannelId, pdu.m_dwSecondValue);
}

// The length goes to the sink beside the pointer, so the host does not have to rely on a
// terminator to find the end of the command.
void CMmClientSession::OnMCSCommandReceive(CMmApplicationCommandPDUZOV2& pdu)
{
    NotifySink("CMmClientSession::OnMCSCommandReceive", &IMmClientSessionSink::OnReceiveCommand, pdu.m_PeerId,
               uint32_t(pdu.m_strRecvData.size()), static_cast<const char*>(pdu.m_strRecvData.data()));
}

void CMmClientSession::OnMCSRosterChange(CMmRosterChangePDUResponse& pdu)
{
    // Copied for the same reason as the channels in OnMCSChannelChange: the host gets a writable
    // array that is not the PDU's own.
    std::vector<CMmRosterInfo> rosters(pdu.m_Rosters);
    NotifySink("CMmClientSession::OnMCSRosterChange", &IMmClientSessionSink::OnRosterChanged, pdu.m_byValue,
               rosters.empty() ? nullptr : rosters.data(), uint32_t(rosters.size()));
}

// Uses the sink method that AcceptMccAnswer also calls, but the session id is the one in the PDU,
// not m_dwSessionId. The host therefore sees server statuses and the session's own connect
// statuses in one stream.
void CMmClientSession::OnMCSSessionStatus(CMmSessionStatusPUDResponse& pdu)
{
    static constexpr const char* kMethod = "CMmClientSession::OnMCSSessionStatus";
    TV_LOG_THIS(1, kMethod,
                "SessionType = " << unsigned(m_cSessionType) << ", conf id = " << m_llConfId
                                 << ", session id = " << uint32_t(pdu.m_SessionId));
    NotifySink(kMethod, &IMmClientSessionSink::OnSessionStatus, uint32_t(pdu.m_SessionId),
               uint32_t(pdu.m_byStatus));
}

void CMmClientSession::OnMCSPerfRpt(CMmPerfReptPDU* pdu)
{
    static constexpr const char* kMethod = "CMmClientSession::OnMCSPerfRpt";
    if (!pdu) return TV_CHECK_FAILED(kMethod, "pPerfRptPdu != NULL");
    // The pointer is made const, so the host can read the report in place but is not offered it
    // for writing.
    NotifySink(kMethod, &IMmClientSessionSink::OnPerfRept, static_cast<const StPerfRept*>(&pdu->m_PerfRept));
}

// Sets up encryption where it applies, then reports the information. Without a sink it returns
// before either step, so InitEncryptEx is not reached.
void CMmClientSession::OnMcsEncryptInfo(CMmSessionServerEncryptInfoExPdu* pdu)
{
    static constexpr const char* kMethod = "CMmClientSession::OnMcsEncryptInfo";
    if (!m_pSink) {
        TV_LOG_THIS(2, kMethod, "m_pSink: Null");
        return;
    }
    if (!pdu) return TV_CHECK_FAILED(kMethod, "pMcsEncryptInfoPdu != NULL");
    // InitEncryptEx and the sink both work on this one copy, which leaves the PDU's own record
    // unassigned by either.
    MmSessionEncryptInfoEx copy = pdu->m_EncryptInfo;
    // Tests one bit, not the whole value: types 2, 3 and 6 pass, 1 and 4 do not. The session type
    // must also be 8. The sink is called below whatever InitEncryptEx returns.
    if ((m_cEncryptType & 0x2) && m_cSessionType == 8) {
        TV_LOG_THIS(1, kMethod, "use MCS encrypt INFO to encrypt voip data!");
        (void)InitEncryptEx(&copy);
    }
    m_pSink->OnMcsEncryptInfo(&copy);
}

void CMmClientSession::OnMcsRejectUser(CMmSessionRejectUserPDU& pdu)
{
    static constexpr const char* kMethod = "CMmClientSession::OnMcsRejectUser";
    TV_LOG_THIS(1, kMethod,
                "sess_id: " << uint32_t(pdu.m_SessionId) << ", sess_type: " << unsigned(m_cSessionType)
                            << ", user_id: " << uint32_t(pdu.m_UserId) << ", sess_status: "
                            << m_dwSessionStatus.load() << ", res: " << pdu.m_dwReason);
    // Any other reason is reported as a failed check and changes nothing in the session.
    if (pdu.m_dwReason != kRejectLeaveReason) return TV_CHECK_FAILED(kMethod, "FALSE");
    // The leave comes before the test of m_pMccTransport, so the pointer is checked as the leave
    // left it.
    SilentLeave(kRejectLeaveReason);
    // The next MCC requests of this session leave the location out.
    if (m_pMccTransport) m_pMccTransport->m_bOmitLocation = 1;
}

// The two byte values and the 16-bit value are always 0 on this path; only the session id, the
// length and the bytes come from the PDU.
void CMmClientSession::OnMCSZOV2DataReceive(CMmApplicationDataPDUZOV2& pdu)
{
    NotifySink("CMmClientSession::OnMCSZOV2DataReceive", &IMmClientSessionSink::OnReceiveData, pdu.m_SessionId,
               uint8_t(0), uint8_t(0), uint16_t(0), uint32_t(pdu.m_strData.size()), Bytes(pdu.m_strData));
}

void CMmClientSession::OnMcsRecvMediaStreamingData(AppMediaStreamingData& pdu)
{
    static constexpr const char* kMethod = "CMmClientSession::OnMcsRecvMediaStreamingData";
    if (!m_pSink) return TV_CHECK_FAILED(kMethod, "m_pSink");
    // The user id takes the first place, where OnMCSZOV2DataReceive passes a session id. The const
    // is cast away only because the sink takes a writable pointer; the bytes still belong to the
    // PDU.
    m_pSink->OnReceiveData(pdu.m_UserId, pdu.m_bySecond, 0, 0, pdu.ReceivedLength(),
                           reinterpret_cast<uint8_t*>(const_cast<char*>(pdu.ReceivedData())));
}

void CMmClientSession::OnMcsRecvSvcData(CMmAppDataSvcEngine* pdu)
{
    static constexpr const char* kMethod = "CMmClientSession::OnMcsRecvSvcData";
    if (!pdu) return TV_CHECK_FAILED(kMethod, "svc_data");
    if (!m_pSink) return TV_CHECK_FAILED(kMethod, "m_pSink");
    // The source id comes before the user id. Both ids go to the host, and the remaining values
    // are fixed at 0.
    m_pSink->OnReceiveVideoData(pdu->m_SourceId, pdu->m_UserId, 0, 0, 0, uint32_t(pdu->m_recved_data.size()),
                                Bytes(pdu->m_recved_data), 0);
}

// Of m_byValues only the element at index 1 is passed on; it fills the place that
// OnMCSZOV2DataReceive sets to 0.
void CMmClientSession::OnMcsStrelvoDataRecv(CMmPduStrelvoVideoData& pdu)
{
    NotifySink("CMmClientSession::OnMcsStrelvoDataRecv", &IMmClientSessionSink::OnReceiveData, pdu.m_SecondId,
               pdu.m_byValues[1], uint8_t(0), uint16_t(0), uint32_t(pdu.m_recved_data.size()),
               Bytes(pdu.m_recved_data));
}

void CMmClientSession::OnMCSVoipDataCombinedReceive(CMmSID sid, uint32_t, uint16_t flags, std::string& packet)
{
    static constexpr const char* kMethod = "CMmClientSession::OnMCSVoipDataCombinedReceive";
    // An encrypted packet is only taken once the server's encrypt information arrived.
    if ((flags & 0x100) && !m_pDecryption) return TV_CHECK_FAILED(kMethod, "m_pDecryption");
    NotifySink(kMethod, &IMmClientSessionSink::OnReceiveData, sid, uint8_t(1), uint8_t(2), uint16_t(0),
               uint32_t(packet.size()), reinterpret_cast<uint8_t*>(packet.data()));
}

// One entry for two kinds of packet: a nonzero isRtp selects the RTP call, zero the RTCP call. The
// flow type is worked out once, before the choice, so both calls use the same mapping.
void CMmClientSession::OnMcsVRXDataRecv(uint16_t length, const char* data, uint32_t isRtp, uint32_t appDataType)
{
    static constexpr const char* kMethod = "CMmClientSession::OnMcsVRXDataRecv";
    if (!data) return TV_CHECK_FAILED(kMethod, "lpData");
    if (!m_pSink) return TV_CHECK_FAILED(kMethod, "m_pSink");
    auto* bytes = reinterpret_cast<uint8_t*>(const_cast<char*>(data));
    const uint8_t flow = FlowTypeOfAppData(appDataType);
    if (isRtp)
        m_pSink->OnReceiveRTPData(length, bytes, flow);
    else
        m_pSink->OnReceiveRTCPData(length, bytes, flow);
}

// The second way to the sink's RTCP call, with the flow type mapped by the same function as in
// OnMcsVRXDataRecv. An empty packet is refused before the sink is tested.
void CMmClientSession::OnRTCPData(CMmRTCPDataPDU& pdu)
{
    static constexpr const char* kMethod = "CMmClientSession::OnRTCPData";
    if (pdu.m_strData.empty()) return TV_CHECK_FAILED(kMethod, "data.size()");
    if (!m_pSink) return TV_CHECK_FAILED(kMethod, "m_pSink");
    m_pSink->OnReceiveRTCPData(static_cast<uint16_t>(pdu.m_strData.size()), Bytes(pdu.m_strData),
                               FlowTypeOfAppData(pdu.m_dwFlowType));
}

void CMmClientSession::OnMcsDownLinkStatus(uint32_t first, uint32_t second, uint32_t third)
{
    // A missing sink counts as a failed check here, while the two STUN handlers below pass over it
    // silently.
    if (!m_pSink) return TV_CHECK_FAILED("CMmClientSession::OnMcsDownLinkStatus", "m_pSink");
    m_pSink->OnDownLinkStatusEx(first, second, third);
}

// The proxy argument is not used, so the host tells transports apart by flowType alone.
void CMmClientSession::OnStunBindFinish(CMmDataTransportProxy*, uint32_t flowType, bool flag)
{
    if (m_pSink) m_pSink->OnNotifyDataTransptConnected(flowType, flag);
}

// The sink call takes no arguments: the host learns that a reconnect happened, but not on which
// transport.
void CMmClientSession::OnStunBindReconnect(CMmDataTransportProxy*)
{
    if (m_pSink) m_pSink->OnNotifyDataTransptReconnect();
}

}  // namespace _NEWCS_
