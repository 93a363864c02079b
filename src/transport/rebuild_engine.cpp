/*
 * Builds a replacement connection for a data transport and hands it over once the far side has
 * accepted a bind on it. DoConn starts the connect, OnConnectIndication keeps the transport, and
 * IntelOnConn sends the bind and starts the timer that resends it or gives up. OnReceive decodes
 * the answer, and IntelOnBindResp passes connector and transport to the owner through OnRebuild.
 * Failures along the way go to the owner through NotifyRebuildFail. Intel_DisConn ends the
 * engine's part, closing the connection or merely letting go of it.
 */
#include "transport/rebuild_engine.h"

#include <string>

#include "foundation/pdu/bind_requests.h"
#include "foundation/pdu/pdu_records.h"
#include "foundation/pdu/session_pdu.h"
#include "foundation/pdu/session_responses.h"
#include "foundation/session_log.h"
#include "transport/data_transport.h"
#include "vq/connection_manager.h"
#include "vq/transport_options.h"

namespace _NEWCS_ {

namespace {

// The encoded PDU, whole: the engine's bind carries no length prefix and no trailer.
template <class Pdu>
CmResult EncodeAndSend(CMmRebuildEngine& aEngine, const Pdu& aPdu, int aLine)
{
    CCmMessageBlock block(aPdu.GetLength());
    if (aPdu.Encode(block) != CM_OK) {
        torvel::SessionLogFailedCheck("CMmRebuildEngine::IntelSendBind", aLine, "res == CM_OK");
        return CM_ERROR_FAILURE;
    }
    // The qualified call goes straight to the base's Send, bypassing virtual dispatch.
    return aEngine.CMmSessionTransport::Send(block);
}

}  // namespace

CMmRebuildEngine::CMmRebuildEngine(CMmDataTransport* pUpper, uint8_t aSessionType)
    : CCmTimerDeleteT<CMmRebuildEngine>(this), m_pUpper(pUpper), m_dwSessType(aSessionType)
{
    // Without an owner the type is 0xFFFFFFFF, which the signed cast in the log below shows as -1.
    m_dwMediaDataType = pUpper ? pUpper->m_dwMediaDataType : static_cast<uint32_t>(-1);
    m_dwServerType = pUpper ? pUpper->m_dwServerType : 0;
    // The candidate kinds follow the base's session type: a type-16 rebuild must offer
    // packaged connections.
    m_cSessionType = aSessionType;
    TV_LOG_THIS(1, "CMmRebuildEngine::CMmRebuildEngine",
                "session_type=" << unsigned(aSessionType)
                                << ", media_data_type=" << static_cast<int32_t>(m_dwMediaDataType));
}

CMmRebuildEngine::~CMmRebuildEngine()
{
    TV_LOG_THIS(1, "CMmRebuildEngine::~CMmRebuildEngine", "");
    // The timer calls back into this object, so it must not outlive it.
    m_timer.Cancel();
}

// CM_OK means only that a connector exists and the attempt was started; the outcome comes through
// OnConnectIndication. Of cEncType just bit 1 is passed on: 3 gives 2, and 1 gives 0.
CmResult CMmRebuildEngine::DoConn(const CCmInetAddr& aUdpAddr, const CCmInetAddr& aSslAddr,
                                  const CCmInetAddr& aTcpAddr, uint8_t cEncType, uint32_t dwForceConnType,
                                  uint8_t cGatewayMode, uint32_t dwDmz, const CCmString& strEncAddr,
                                  const GatewayParam* pParam, const MmBindChannelInfo* pInfo)
{
    static constexpr const char* kMethod = "CMmRebuildEngine::DoConn";
    CCmConnectionManager* manager = CCmConnectionManager::Instance();
    if (!manager) {
        TV_LOG_THIS(3, kMethod, "ConnManger, Null");
        return CM_ERROR_NULL_POINTER;
    }
    // A repeated call replaces the earlier attempt. It is cancelled before its reference is
    // dropped, and the field is cleared so that a failed creation below leaves no stale pointer.
    if (m_pConnector) {
        m_pConnector->CancelConnect(CM_OK);
        m_pConnector->ReleaseReference();
        m_pConnector = nullptr;
    }
    ICmDetectionConnector* connector = nullptr;
    if (manager->CreateDetectionConnectionClient(connector) != CM_OK || !connector) {
        TV_LOG_THIS(3, kMethod, "Error");
        return CM_ERROR_FAILURE;
    }
    m_pConnector = connector;
    // Always the automatic choice with one detection run, whatever the owner's mode.
    InConnDataTpt(aUdpAddr, aSslAddr, aTcpAddr, cEncType & 0x2, m_dwSessType == kSessionTypeData ? 1 : 0,
                  dwForceConnType, cGatewayMode, pParam, dwDmz, strEncAddr);
    // These values feed IntelSendBind. Without pInfo the fields keep what they held, and a user id
    // of 0 makes the bind fail later.
    if (pInfo) {
        m_dwUserId = pInfo->m_UserId;
        m_dwSessionId = pInfo->m_SessionId;
        m_llSessionConfId = pInfo->m_llSessionConfId;
        m_dwClientVersion = pInfo->m_dwClientVersion;
        m_bProtChange = pInfo->m_bProtChange;
        m_bTokenForm = pInfo->m_bTokenForm;
    }
    m_bConnected = 0;
    return CM_OK;
}

void CMmRebuildEngine::OnConnectIndication(CmResult aResult, ICmTransport* pTransport,
                                           ICmAcceptorConnectorId*)
{
    static constexpr const char* kMethod = "CMmRebuildEngine::OnConnectIndication";
    TV_LOG_THIS(1, kMethod, "pTpt: " << torvel::ThisText(pTransport) << ", result: " << aResult);
    if (aResult != CM_OK) {
        // A certificate error gets only this extra log line; it then fails like other connect
        // errors.
        if (IsSSLCertError(aResult)) TV_LOG_THIS(3, kMethod, "data transport don't need ssl cerification");
        m_bConnected = 0;
    } else if (pTransport) {
        m_bConnected = 1;
        uint32_t zero = 0;
        pTransport->SetOption(CM_OPT_TRANSPORT_132, &zero);
    }
    // A transport that refuses the engine as its sink counts as a failed connect.
    const CmResult result = KeepConnectedTransport(aResult, pTransport);
    if (result != CM_OK) m_bConnected = 0;
    IntelOnConn(result);
}

// The bind goes out before the timer is set, so a bind that cannot be sent fails at once and
// leaves no timer behind.
void CMmRebuildEngine::IntelOnConn(CmResult aResult)
{
    static constexpr const char* kMethod = "CMmRebuildEngine::IntelOnConn";
    if (aResult != CM_OK) {
        TV_LOG_THIS(3, kMethod, "Conn Error: " << aResult);
        NotifyRebuildFail();
        return;
    }
    if (IntelSendBind() != CM_OK) {
        TV_LOG_THIS(3, kMethod, "SendBind Error");
        NotifyRebuildFail();
        return;
    }
    uint8_t udp = 0;
    // A failed type query counts as not TCP, which selects the resending timer.
    m_bIsTcp = (GetTransptType(&udp) == CM_OK && udp == 0) ? 1 : 0;
    TV_LOG_THIS(1, kMethod, "istcp=" << m_bIsTcp);
    m_dwInterTimes = 0;
    // A stream gets a single timeout with no resend; otherwise the timer fires up to kUdpBindCount
    // times, and OnTimer repeats the bind.
    if (m_bIsTcp)
        m_timer.Schedule(this, CCmTimeValue(kStreamTimeoutSec), 1);
    else
        m_timer.Schedule(this, CCmTimeValue::FromUsec(kUdpResendUsec), kUdpBindCount);
}

// Picks one of four requests by session type and m_bTokenForm. It is used for the first bind and
// for repeats, so it reads only stored fields and changes none.
CmResult CMmRebuildEngine::IntelSendBind()
{
    static constexpr const char* kMethod = "CMmRebuildEngine::IntelSendBind";
    if (m_dwUserId == 0 || !m_pTransport) {
        TV_LOG_THIS(3, kMethod, "Error");
        return CM_ERROR_FAILURE;
    }
    // std::to_string: no sign, no leading zeros, no terminator.
    const CCmString token = std::to_string(m_llSessionConfId);
    // The plain requests carry just the low 32 bits of the conference id, the token requests all
    // of it as text: 4294967301 becomes 5 here but stays "4294967301" in the token.
    const uint32_t lowConfId = static_cast<uint32_t>(m_llSessionConfId);
    CmResult rv;
    if (m_dwSessType != kSessionTypeData) {
        const uint32_t appType = m_pUpper ? m_pUpper->GetAppType() : 0;
        const CMmReserveInfo reserve(kReserveTag, 0, CCmString(), CCmString());
        TV_LOG_THIS(1, kMethod, "support new key");
        if (m_bTokenForm)
            rv = EncodeAndSend(*this,
                               CMmBindRequestExV2(m_dwUserId, token, m_dwSessionId, appType, m_dwClientVersion, reserve),
                               2573);
        else
            rv = EncodeAndSend(
                *this, CMmBindRequestEx(m_dwUserId, m_dwSessionId, lowConfId, appType, m_dwClientVersion, reserve),
                2546);
    } else if (m_bTokenForm) {
        rv = EncodeAndSend(*this, CMmBindDataChannelRequestV2(m_dwUserId, token, m_dwSessionId), 2516);
    } else {
        // The conference id comes before the session id here, the reverse of CMmBindRequestEx
        // above. Both are integers, so a swap would still compile.
        rv = EncodeAndSend(*this, CMmBindDataChannelRequest(m_dwUserId, lowConfId, m_dwSessionId), 2504);
    }
    if (rv != CM_OK) TV_LOG_THIS(3, kMethod, "res: " << rv);
    return rv;
}

// Counts firings when not on TCP. If kUdpBindCount were 5, firings one to four would resend the
// bind and the fifth would report failure. On TCP the count stays 0 and the first firing reports
// failure.
void CMmRebuildEngine::OnTimer(CCmTimerWrapperID* aId)
{
    static constexpr const char* kMethod = "CMmRebuildEngine::OnTimer";
    if (!aId) {
        torvel::SessionLogFailedCheck(kMethod, 2706, "aId != NULL");
        return;
    }
    TV_LOG_THIS(1, kMethod, "intimes=" << m_dwInterTimes << ", istcp=" << m_bIsTcp);
    if (aId != &m_timer) return;
    if (!m_bIsTcp) {
        ++m_dwInterTimes;
        if (m_dwInterTimes < kUdpBindCount) {
            // A failed resend only logs a warning, because the next firing tries again or gives
            // up.
            if (IntelSendBind() != CM_OK) TV_LOG_THIS(2, kMethod, "Send Error");
            return;
        }
    }
    TV_LOG_THIS(2, kMethod, "inteltimes=" << m_dwInterTimes);
    NotifyRebuildFail();
}

void CMmRebuildEngine::OnSend(ICmTransport*, CCmTransportParameter*)
{
    TV_LOG_THIS(1, "CMmRebuildEngine::OnSend", "");
    // The result is dropped: a bind that fails here is left to the timer IntelOnConn set.
    IntelSendBind();
}

void CMmRebuildEngine::OnDisconnect(CmResult aReason, ICmTransport* pTransport)
{
    TV_LOG_THIS(1, "CMmRebuildEngine::OnDisconnect",
                "pTransport: " << torvel::ThisText(pTransport) << ", res: " << aReason);
    NotifyRebuildFail();
}

void CMmRebuildEngine::OnReceive(CCmMessageBlock& aData, ICmTransport* pTransport, CCmTransportParameter*)
{
    static constexpr const char* kMethod = "CMmRebuildEngine::OnReceive";
    uint8_t type = 0;
    // Peek leaves the type byte in the block, since DecodeType or the owner's OnReceive still has
    // to read it.
    if (aData.Peek(&type, 1) != CM_OK) {
        TV_LOG_THIS(3, kMethod, "Peek Error");
        NotifyRebuildFail();
        return;
    }
    if (type == MM_SESSION_PDU_TYPE_BIND_DATA_CHANNEL_RSPN) {
        CMmBindDataChannelResponse answer;
        if (answer.DecodeType(aData) != CM_OK || answer.Decode(aData) != CM_OK) {
            TV_LOG_THIS(3, kMethod, "decode response failed");
            NotifyRebuildFail();
            return;
        }
        // This answer form carries neither flags nor a key, so the owner's settings stay
        // untouched.
        IntelOnBindResp(answer.m_dwResult, 0, 0, CCmString());
        return;
    }
    if (type == MM_SESSION_PDU_TYPE_BIND_DATA_TPT_RSPN_NEW) {
        CMmBindDataTptResponseNew answer;
        if (answer.DecodeType(aData) != CM_OK || answer.Decode(aData) != CM_OK) {
            TV_LOG_THIS(3, kMethod, "decode new response failed");
            NotifyRebuildFail();
            return;
        }
        // Bit 0 announces the CRC and bit 2 a new key: a tag of 5 turns on both, 4 only the key.
        const uint32_t flags = answer.m_ResvInfo.m_dwTokenTag;
        IntelOnBindResp(answer.m_dwResult, flags & 0x1, (flags >> 2) & 0x1, answer.m_ResvInfo.m_strFirstText);
        return;
    }
    // Other types do not fail the rebuild; they go to the owner, and the bind timer keeps running.
    TV_LOG_THIS(2, kMethod, "type=" << unsigned(type));
    if (!m_pUpper) {
        torvel::SessionLogFailedCheck(kMethod, 2690, "m_pUpper");
        return;
    }
    m_pUpper->OnReceive(aData, pTransport, nullptr);
}

void CMmRebuildEngine::IntelOnBindResp(uint32_t aResult, uint32_t bCrcEnabled, uint32_t bNewKey,
                                       const CCmString& strKey)
{
    static constexpr const char* kMethod = "CMmRebuildEngine::IntelOnBindResp";
    TV_LOG_THIS(1, kMethod, "crcenabled=" << bCrcEnabled);
    // Cancelled before the result is looked at, so no resend or timeout can follow an answer.
    m_timer.Cancel();
    if (aResult != 0) {
        TV_LOG_THIS(3, kMethod, "failed, retcode=" << aResult);
        NotifyRebuildFail();
        return;
    }
    if (!m_pUpper) {
        TV_LOG_THIS(3, kMethod, "upper null");
        return;
    }
    // Set before OnRebuild, so the owner has them when it takes over the transport. They are only
    // ever switched on: an answer without a flag leaves the owner's earlier value.
    if (bCrcEnabled) m_pUpper->m_bCrcEnabled = 1;
    if (bNewKey) {
        m_pUpper->m_strNewKey = strKey;
        m_pUpper->m_bNewKeyEnabled = 1;
    }
    // The owner ends the engine inside this call.
    m_pUpper->OnRebuild(m_pConnector, m_pTransport, m_dwUserId);
}

// Does nothing once Reset has cleared the owner. Each caller returns right after this call, and
// new callers should too, as the owner may end the engine in response.
void CMmRebuildEngine::NotifyRebuildFail()
{
    if (m_pUpper) m_pUpper->OnRebuildFailed(m_dwUserId);
}

void CMmRebuildEngine::Intel_DisConn(uint32_t bFailed)
{
    TV_LOG_THIS(1, "CMmRebuildEngine::Intel_DisConn", "failed=" << bFailed);
    // Reset comes first: with the owner cleared, a callback raised while disconnecting can no
    // longer report a failure to it.
    Reset();
    if (bFailed) {
        CMmSessionTransport::Disconnect(CM_OK);
        return;
    }
    // The owner took its own references and now uses both.
    if (m_pTransport) {
        m_pTransport->ReleaseReference();
        m_pTransport = nullptr;
    }
    if (m_pConnector) {
        m_pConnector->ReleaseReference();
        m_pConnector = nullptr;
    }
}

// Gives 1 when bit 0x02 of the option is set, otherwise 0: flags of 6 give 1, flags of 4 give 0.
// pType may be null and is written only on success.
CmResult CMmRebuildEngine::GetTransptType(uint8_t* pType)
{
    uint32_t flags = 0;
    if (!m_pTransport || m_pTransport->GetOption(CM_OPT_TRANSPORT_TRAN_TYPE, &flags) != CM_OK) {
        TV_LOG_THIS(3, "CMmRebuildEngine::GetTransptType", "Error");
        return CM_ERROR_FAILURE;
    }
    if (pType) *pType = (flags & 0x02) ? 1 : 0;
    return CM_OK;
}

// Leaves connector and transport alone, because Intel_DisConn still has to close or release them
// afterwards.
void CMmRebuildEngine::Reset()
{
    m_timer.Cancel();
    m_dwInterTimes = 0;
    m_pUpper = nullptr;
    m_bConnected = 0;
    m_bIsTcp = 0;
}

}  // namespace _NEWCS_
