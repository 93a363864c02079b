/*
 * Turns a set of server addresses into one kept connection. InConnDataTpt picks candidates from
 * the gateway mode, session type and forced connection type, the add functions hand them to the
 * connector, and one detection run is started; its verdict comes in through OnConnectIndication,
 * which opens the transport with this object as sink and keeps it. The caller must set
 * m_pConnector first, because without it nothing is added or started. Transport and connector are
 * each held with one reference, and Disconnect gives up both, whether called directly, from the
 * destructor or on a lost connection.
 */
#include "transport/session_transport.h"

#include <string_view>

#include "foundation/session_log.h"
#include "transport/ssl_gateway_preamble.h"
#include "vq/net_result.h"

namespace _NEWCS_ {

CMmSessionTransport::CMmSessionTransport() = default;

CMmSessionTransport::~CMmSessionTransport()
{
    CMmSessionTransport::Disconnect(CM_OK);
}

void CMmSessionTransport::OnConnectIndication(CmResult aResult, ICmTransport* pTransport,
                                              ICmAcceptorConnectorId*)
{
    KeepConnectedTransport(aResult, pTransport);
}

CmResult CMmSessionTransport::KeepConnectedTransport(CmResult aResult, ICmTransport* pTransport)
{
    static constexpr const char* kMethod = "CMmSessionTransport::OnConnectIndication";
    // A success without a transport counts as a failure, so the code after the failure branch may
    // use pTransport freely.
    if (aResult == CM_OK && !pTransport) aResult = CM_ERROR_NULL_POINTER;
    if (aResult != CM_OK) {
        // A failure also drops a transport kept from an earlier connect, so m_pTransport is null
        // after each failing return. The connector stays.
        if (m_pTransport) {
            m_pTransport->ReleaseReference();
            m_pTransport = nullptr;
        }
        TV_LOG_THIS(2, kMethod, ", Connect Failed, cmResult = " << aResult);
        return aResult;
    }
    CmResult rv = pTransport->OpenWithSink(static_cast<ICmTransportSink*>(this));
    if (rv != CM_OK) {
        // Nothing is kept: a transport that does not report to us must not look connected.
        TV_LOG_THIS(2, kMethod, ", OpenWithSink Failed, cmResult = " << rv);
        if (m_pTransport) {
            m_pTransport->ReleaseReference();
            m_pTransport = nullptr;
        }
        return rv;
    }
    // The new reference is taken before the old one is released. The same transport reported twice
    // is skipped, which keeps the count held here at one.
    if (pTransport != m_pTransport) {
        pTransport->AddReference();
        if (m_pTransport) m_pTransport->ReleaseReference();
        m_pTransport = pTransport;
    }
    return CM_OK;
}

CmResult CMmSessionTransport::Disconnect(CmResult aReason)
{
    TV_LOG_THIS(1, "CMmSessionTransport::Disconnect", "m_pTransport=" << torvel::ThisText(m_pTransport));
    if (m_pTransport) {
        // The member is cleared before the call out, so an OnDisconnect arriving from inside it
        // finds nothing and cannot release a second time; the local pointer keeps the reference
        // until the call returns. aReason goes to the connector only.
        ICmTransport* transport = m_pTransport;
        m_pTransport = nullptr;
        transport->Disconnect(CM_OK);
        transport->ReleaseReference();
    }
    if (m_pConnector) {
        ICmDetectionConnector* connector = m_pConnector;
        m_pConnector = nullptr;
        connector->CancelConnect(aReason);
        connector->ReleaseReference();
    }
    m_pDetectionConnector = nullptr;
    return CM_OK;
}

CmResult CMmSessionTransport::Send(CCmMessageBlock& aData)
{
    if (!m_pTransport) return CM_ERROR_NULL_POINTER;
    return m_pTransport->SendData(aData);
}

void CMmSessionTransport::OnReceive(CCmMessageBlock&, ICmTransport*, CCmTransportParameter*) {}

void CMmSessionTransport::OnSend(ICmTransport*, CCmTransportParameter*)
{
    TV_LOG_THIS(1, "CMmSessionTransport::OnSend", "");
}

// Which transport was lost is not compared: the kept transport and the connector both go.
void CMmSessionTransport::OnDisconnect(CmResult, ICmTransport*)
{
    Disconnect(CM_OK);
}

CmResult CMmSessionTransport::GetTransport(ICmTransport*& pTransport)
{
    // Set on failure too, so the caller then gets null. A caller that keeps the pointer past a
    // Disconnect needs its own reference.
    pTransport = m_pTransport;
    return m_pTransport ? CM_OK : CM_ERROR_NULL_POINTER;
}

bool CMmSessionTransport::IsSSLCertError(CmResult aCode)
{
    return CmIsCertificateResult(aCode);
}

bool CMmSessionTransport::HasConnector(const char* aMethod, int aLine)
{
    if (m_pConnector) return true;
    torvel::SessionLogFailedCheck(aMethod, aLine, "m_pConnector.Get()");
    return false;
}

void CMmSessionTransport::InConnDataTpt(const CCmInetAddr& aUdpAddr, const CCmInetAddr& aSslAddr,
                                        const CCmInetAddr& aTcpAddr, uint32_t bNoPlainTcp,
                                        uint32_t bSessionType16, uint32_t dwForceConnType,
                                        uint8_t cGatewayMode, const GatewayParam* pParam, uint32_t dwDmz,
                                        const CCmString& strEncAddr)
{
    CCmTimeValue now(0);
    CCmTimeValue later(2);
    const bool noPlainTcp = bNoPlainTcp != 0;
    auto gateway = [&](CCmTimeValue& aDelay) {
        SpaConnDataTptBySSL(aSslAddr, pParam, aDelay, dwDmz, strEncAddr);
    };

    if (!IsGatewayMode(cGatewayMode)) {
        if (m_cSessionType == 8) {
            // The VoIP connections run on thread 6. Its priority is the platform's: our
            // thread objects have none to raise.
            m_dwThreadId = kVoipThreadId;
        }
        if (bSessionType16) {
            // Type 16 gets no UDP candidate: a forced UDP (1) or TCP (2) ends up like no force at
            // all, with TCP and SSL both after 2 seconds, unless plain TCP is barred.
            if (dwForceConnType == FORCE_CONNTYPE_SSL || noPlainTcp) {
                InConnDataTptBySSL(aSslAddr, now);
            } else {
                InConnDataTptByTcp(aTcpAddr, later, 0);
                InConnDataTptBySSL(aSslAddr, later);
            }
        } else {
            switch (dwForceConnType) {
                case FORCE_CONNTYPE_NONE:
                    // UDP starts at 0 and the others at 2 seconds, so UDP has a head start and the
                    // other kinds serve as fallback.
                    InConnDataTptByUdp(aUdpAddr, now);
                    InConnDataTptByTcp(aTcpAddr, later, bNoPlainTcp);
                    InConnDataTptBySSL(aSslAddr, later);
                    break;
                case FORCE_CONNTYPE_UDP:
                    InConnDataTptByUdp(aUdpAddr, now);
                    break;
                case FORCE_CONNTYPE_TCP:
                    InConnDataTptByTcp(aTcpAddr, later, bNoPlainTcp);
                    break;
                case FORCE_CONNTYPE_SSL:
                    InConnDataTptBySSL(aSslAddr, now);
                    break;
                // An unknown value adds no candidate, yet StartDetection still runs at the end.
                default:
                    break;
            }
        }
    } else if (bSessionType16) {
        if (dwForceConnType == FORCE_CONNTYPE_SSL || noPlainTcp) {
            gateway(now);
        } else if (dwDmz) {
            // In DMZ mode the direct TCP address is left out and the gateway, told the encrypted
            // address, is the one way in.
            gateway(later);
        } else {
            InConnDataTptByTcp(aTcpAddr, later, 0);
            gateway(later);
        }
    } else {
        switch (dwForceConnType) {
            case FORCE_CONNTYPE_NONE:
                if (!dwDmz) {
                    InConnDataTptByUdp(aUdpAddr, now);
                    InConnDataTptByTcp(aTcpAddr, later, bNoPlainTcp);
                }
                gateway(later);
                break;
            case FORCE_CONNTYPE_UDP:
                if (dwDmz)
                    TV_LOG_THIS(3, "CMmSessionTransport::InConnDataTpt",
                                "FORCE_CONNTYPE_UDP, but in DMZ mode");
                else
                    InConnDataTptByUdp(aUdpAddr, now);
                break;
            case FORCE_CONNTYPE_TCP:
                if (!dwDmz) InConnDataTptByTcp(aTcpAddr, later, bNoPlainTcp);
                gateway(later);
                break;
            case FORCE_CONNTYPE_SSL:
                gateway(now);
                break;
            default:
                break;
        }
    }
    StartDetection();
}

void CMmSessionTransport::StartDetection()
{
    // Cleared before the connector check, so IsConnected reports 0 even when no run can start.
    m_bConnected = 0;
    if (!HasConnector("CMmSessionTransport::InConnDataTpt", __LINE__)) return;
    CCmTimeValue timeout(kDetectionTimeoutSec);
    CmResult rv = m_pConnector->StartDetectionConnect(this, &timeout);
    if (rv != CM_OK)
        TV_LOG_THIS(3, "CMmSessionTransport::InConnDataTpt", "StartDetectionConnect failed, rv = " << rv);
}

void CMmSessionTransport::InConnDataTptByUdp(const CCmInetAddr& aAddr, CCmTimeValue& aDelay)
{
    if (!HasConnector("CMmSessionTransport::InConnDataTptByUdp", __LINE__)) return;
    // The object's own m_cSessionType decides here, not the bSessionType16 argument of
    // InConnDataTpt, so the two must agree. Type 16 passes thread 1, media the thread in
    // m_dwThreadId.
    if (m_cSessionType == 16)
        m_pConnector->AddConnection(kTypeUdp16, aAddr, &aDelay, 1);
    else
        m_pConnector->AddConnection(kTypeUdpMedia, aAddr, &aDelay, m_dwThreadId);
}

void CMmSessionTransport::InConnDataTptByTcp(const CCmInetAddr& aAddr, CCmTimeValue& aDelay,
                                             uint32_t bNoPlainTcp)
{
    if (!HasConnector("CMmSessionTransport::InConnDataTptByTcp", __LINE__)) return;
    const bool media = m_cSessionType != 16;
    // With port 5000 and the flag 0, media get two candidates, kTypeTcpMedia and
    // kTypeTcpPortMedia; with the flag set, just the second. Type 16 gets one, or none with the
    // flag set.
    if (!bNoPlainTcp) {
        if (media)
            m_pConnector->AddConnection(kTypeTcpMedia, aAddr, &aDelay, m_dwThreadId);
        else
            m_pConnector->AddConnection(kTypeTcp16, aAddr, &aDelay, 1);
    }
    // Media also try the TCP address's own port, whatever the flag says.
    if (media && aAddr.GetPort() != 0)
        m_pConnector->AddConnection(kTypeTcpPortMedia, aAddr, &aDelay, m_dwThreadId);
}

void CMmSessionTransport::InConnDataTptBySSL(const CCmInetAddr& aAddr, CCmTimeValue& aDelay)
{
    if (!HasConnector("CMmSessionTransport::InConnDataTptBySSL", __LINE__)) return;
    CCmInetAddr ssl;
    // Only the IP is taken over: an address with port 9000 is offered with port 443, and the
    // caller's address stays as it was.
    ssl.Set(aAddr.GetIpDisplayName().c_str(), kSslPort, true);
    if (m_cSessionType == 16)
        m_pConnector->AddConnection(kTypeSsl16, ssl, &aDelay, 1);
    else
        m_pConnector->AddConnection(kTypeSslMedia, ssl, &aDelay, m_dwThreadId);
}

void CMmSessionTransport::SpaConnDataTptBySSL(const CCmInetAddr& aAddr, const GatewayParam* pParam,
                                              CCmTimeValue& aDelay, uint32_t dwDmz,
                                              const CCmString& strEncAddr)
{
    static constexpr const char* kMethod = "CMmSessionTransport::SpaConnDataTptBySSL";
    if (!HasConnector(kMethod, __LINE__)) return;
    // Candidates added earlier, such as UDP, remain, so a missing parameter or a refused preamble
    // costs the gateway path only.
    if (!pParam) {
        TV_LOG_THIS(3, kMethod, "spa_header: Null");
        return;
    }
    CCmString preamble;
    if (MakePreamble(kMethod, *pParam, dwDmz, strEncAddr, preamble) != CM_OK) return;
    TV_LOG_THIS(1, kMethod, "media_data_type=" << m_dwMediaDataType << ", http_header=" << preamble);
    AddGatewayCandidates(aAddr, preamble, aDelay);
}

CmResult CMmSessionTransport::MakePreamble(const char* aMethod, const GatewayParam& aParam, uint32_t dwDmz,
                                           const CCmString& strEncAddr, CCmString& aOut)
{
    SslGatewayPreambleInput in;
    in.dwServerType = m_dwServerType;
    in.dwMediaDataType = m_dwMediaDataType;
    in.bDataTransport = m_bCmdTransport == 0;
    in.dwDmz = dwDmz;
    in.strEncAddr = strEncAddr;
    in.pParam = &aParam;
    std::string_view refused;
    CmResult rv = BuildSslGatewayPreamble(in, aOut, &refused);
    // in.pParam is never null here, so the one failure left is a refused field and the text fits.
    if (rv != CM_OK) TV_LOG_THIS(3, aMethod, "control byte in the " << refused << ", refused");
    return rv;
}

void CMmSessionTransport::AddGatewayCandidates(const CCmInetAddr& aAddr, const CCmString& strPreamble,
                                               CCmTimeValue& aDelay)
{
    // The preamble travels as user data of a copy, which keeps it out of the caller's aAddr. Both
    // gateway kinds share this copy and the delay, and pass thread 1 even for media.
    CCmInetAddr gateway(aAddr);
    gateway.SetUserData(strPreamble);
    gateway.Lock();
    m_pConnector->AddConnection(kTypeGatewayFirst, gateway, &aDelay, 1);
    m_pConnector->AddConnection(kTypeGatewaySecond, gateway, &aDelay, 1);
}

}  // namespace _NEWCS_
