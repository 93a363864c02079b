// The data transport's side of a rebuild: it starts the engine, takes over the bound
// connection the engine hands it, ends the engine and reports the outcome.

#include <new>

#include "foundation/session_log.h"
#include "transport/data_transport.h"
#include "transport/rebuild_engine.h"

namespace _NEWCS_ {

namespace {

constexpr uint8_t kConnTypeUnchanged = 0xFF;

}  // namespace

CmResult CMmDataTransport::Rebuild(const CCmInetAddr& aUdpAddr, const CCmInetAddr& aSslAddr,
                                   const CCmInetAddr& aTcpAddr, uint8_t cEncType, uint32_t dwForceConnType,
                                   uint8_t cGatewayMode, const GatewayParam* pParam, const MmBindChannelInfo* pInfo,
                                   uint32_t dwDmz, const CCmString& strEncAddr)
{
    static constexpr const char* kMethod = "CMmDataTransport::Rebuild";
    if (m_pIntelEngine) {
        TV_LOG_THIS(2, kMethod, "IntelEngine: " << torvel::ThisText(m_pIntelEngine));
        return CM_OK;
    }
    TV_LOG_THIS(1, kMethod, "conn_type: " << dwForceConnType << ", sess_type: " << unsigned(m_cSessionType));
    m_pIntelEngine = new (std::nothrow) CMmRebuildEngine(this, m_cSessionType);
    if (!m_pIntelEngine) {
        torvel::SessionLogFailedCheck(kMethod, 1927, "m_pIntelEngine");
        return CM_ERROR_NULL_POINTER;
    }
    const CmResult rv = m_pIntelEngine->DoConn(aUdpAddr, aSslAddr, aTcpAddr, cEncType, dwForceConnType, cGatewayMode,
                                               dwDmz, strEncAddr, pParam, pInfo);
    if (rv != CM_OK) {
        TV_LOG_THIS(3, kMethod, "Rebuild Error: " << rv);
        IntelDisc(1, pInfo ? static_cast<uint32_t>(pInfo->m_UserId) : 0);
    }
    return rv;
}

bool CMmDataTransport::RebuildProtChanging() const
{
    return m_pIntelEngine && m_pIntelEngine->ProtChange();
}

void CMmDataTransport::OnRebuild(ICmDetectionConnector* pConnector, ICmTransport* pTransport, uint32_t dwUserId)
{
    static constexpr const char* kMethod = "CMmDataTransport::OnRebuild";
    if (!pTransport || pTransport->OpenWithSink(static_cast<ICmTransportSink*>(this)) != CM_OK) {
        TV_LOG_THIS(3, kMethod, "OpenWithSink Error");
        IntelDisc(1, dwUserId);
        return;
    }
    pTransport->AddReference();
    if (pConnector) pConnector->AddReference();
    const bool protChange = RebuildProtChanging();
    {
        // A send under way finishes on the old connection or starts on the new one, and
        // the new one carries its CRC options before anything is sent on it.
        CCmMutexGuardT<CCmMutexThreadRecursive> lock(Mutex());
        CMmSessionTransport::Disconnect(CM_OK);
        m_pConnector = pConnector;
        m_pTransport = pTransport;
        // A partial unit of the old connection is never joined to the new one's bytes.
        m_rawTcp.Reset();
        if (protChange) AssignConnType(pTransport);
        EnableCrcFeatureToVq();
    }
    IntelDisc(0, dwUserId);
    ReportConnInfo();
}

void CMmDataTransport::OnRebuildFailed(uint32_t dwUserId)
{
    IntelDisc(1, dwUserId);
}

void CMmDataTransport::IntelDisc(uint32_t bFailed, uint32_t dwUserId)
{
    static constexpr const char* kMethod = "CMmDataTransport::IntelDisc";
    uint32_t protChange = 0;
    if (CMmRebuildEngine* engine = m_pIntelEngine) {
        protChange = engine->ProtChange();
        TV_LOG_THIS(1, kMethod, "failed=" << bFailed << ", prot_change: " << protChange);
        m_pIntelEngine = nullptr;
        engine->Intel_DisConn(bFailed);
        // Often called from inside the engine's own callbacks: it goes on a later turn.
        if (engine->Launch() != CM_OK) TV_LOG_THIS(3, kMethod, "engine kept, no thread to delete it on");
    }
    if (dwUserId == 0) return;

    uint8_t connType = kConnTypeUnchanged;
    if (!bFailed && protChange) {
        uint8_t type = 0;
        if (GetTransptType(&type) == CM_OK) connType = type;
    }
    if (m_pClientSessionManager)
        m_pClientSessionManager->OnRebuildResult(dwUserId, bFailed ? CM_ERROR_FAILURE : CM_OK, connType, m_pProxy);
    if (bFailed && protChange) {
        // The old connection may no longer suit the protocol the session asked for.
        TV_LOG_THIS(3, kMethod, "error, disconnect");
        OnDisconnect(CM_OK, m_pTransport);
    }
}

}  // namespace _NEWCS_
