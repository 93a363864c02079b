/*
 * Passes a session's media traffic to a data-transport proxy it does not own. Both SendData forms
 * end in the proxy's DispatchData and SendCommand in its DispatchCommand, after a null check, and
 * the proxy's result goes back unchanged. There is no sink, so nothing received travels up through
 * this object. A successful bind leaves one trace here, the transport type that GetTptType
 * returns.
 */
#include "transport/multiple_data_transport.h"

#include "foundation/session_log.h"

namespace _NEWCS_ {

namespace {
using Count = CCmReferenceControlT<CCmMutexNullSingleThread>;
}  // namespace

// The proxy pointer is stored without taking a reference, so ClearProxy has to run before the
// proxy dies. The transport type logged here is 0, its initial value.
CMmMultipleDataTransport::CMmMultipleDataTransport(IDataTransportProxy* pProxy, uint32_t dwAppType)
    : m_pDataTransportProxy(pProxy), dwAppDataType(dwAppType)
{
    TV_LOG_THIS(1, "CMmMultipleDataTransport::CMmMultipleDataTransport",
                ", dwAppDataType=" << dwAppDataType << ", dwTptType=" << dwTptType);
}

CMmMultipleDataTransport::~CMmMultipleDataTransport()
{
    // The qualified name spells out what a destructor does anyway: an override in a derived class
    // is no longer reachable here.
    CMmMultipleDataTransport::Disconnect(CM_OK);
    m_pDataTransportProxy = nullptr;
    TV_LOG_THIS(1, "CMmMultipleDataTransport::~CMmMultipleDataTransport", "");
}

// Puts the interface's virtual count on the counter of the second base; the qualifier keeps the
// call from recursing into this method.
uint32_t CMmMultipleDataTransport::AddReference() { return Count::AddReference(); }

uint32_t CMmMultipleDataTransport::ReleaseReference() { return Count::ReleaseReference(); }

CmResult CMmMultipleDataTransport::OpenWithSink(ICmTransportSink*) { return CM_ERROR_FAILURE; }

ICmTransportSink* CMmMultipleDataTransport::GetSink() { return nullptr; }

CmResult CMmMultipleDataTransport::SendData(CCmMessageBlock& aData, CCmTransportParameter*)
{
    if (!m_pDataTransportProxy) {
        TV_CHECK_FAILED("CMmMultipleDataTransport::SendData", "m_pDataTransportProxy");
        return CM_ERROR_FAILURE;
    }
    return m_pDataTransportProxy->DispatchData(aData);
}

CmResult CMmMultipleDataTransport::SendData(CCmMessageBlock* aData, uint8_t)
{
    static constexpr const char* kMethod = "CMmMultipleDataTransport::SendData";
    if (!aData) {
        TV_CHECK_FAILED(kMethod, "aData");
        return CM_ERROR_FAILURE;
    }
    if (!m_pDataTransportProxy) {
        TV_CHECK_FAILED(kMethod, "m_pDataTransportProxy");
        return CM_ERROR_FAILURE;
    }
    return m_pDataTransportProxy->DispatchData(*aData);
}

CmResult CMmMultipleDataTransport::SendCommand(CCmMessageBlock* aData)
{
    static constexpr const char* kMethod = "CMmMultipleDataTransport::SendCommand";
    // The message is tested before the proxy, so a call that lacks both logs aData as the failed
    // check.
    if (!aData) {
        TV_CHECK_FAILED(kMethod, "aData");
        return CM_ERROR_FAILURE;
    }
    if (!m_pDataTransportProxy) {
        TV_CHECK_FAILED(kMethod, "m_pDataTransportProxy");
        return CM_ERROR_FAILURE;
    }
    return m_pDataTransportProxy->DispatchCommand(*aData);
}

CmResult CMmMultipleDataTransport::SetOption(uint32_t aCommand, void* aArg)
{
    if (!m_pDataTransportProxy) {
        TV_CHECK_FAILED("CMmMultipleDataTransport::SetOption", "m_pDataTransportProxy");
        return CM_ERROR_FAILURE;
    }
    return m_pDataTransportProxy->SetOption(aCommand, aArg);
}

CmResult CMmMultipleDataTransport::GetOption(uint32_t aCommand, void* aArg)
{
    if (!m_pDataTransportProxy) {
        TV_CHECK_FAILED("CMmMultipleDataTransport::GetOption", "m_pDataTransportProxy");
        return CM_ERROR_FAILURE;
    }
    return m_pDataTransportProxy->GetOption(aCommand, aArg);
}

// Leaves the proxy link as it is: sends after a disconnect still reach the proxy until ClearProxy
// runs.
CmResult CMmMultipleDataTransport::Disconnect(CmResult aReason)
{
    TV_LOG_THIS(1, "CMmMultipleDataTransport::Disconnect", ", aReason=" << aReason);
    return CM_OK;
}

uint32_t CMmMultipleDataTransport::GetDetailError() { return 0; }

void CMmMultipleDataTransport::OnDataTptBindSucceed(uint32_t sev_id, uint64_t conf_id, uint32_t dwType)
{
    TV_LOG_THIS(1, "CMmMultipleDataTransport::OnDataTptBindSucceed",
                "_sev_id=" << sev_id << ", _conf_id=" << conf_id << ", dwTptType=" << dwType);
    // A later bind overwrites the type of an earlier one; the two ids are only logged.
    dwTptType = dwType;
}

void CMmMultipleDataTransport::OnRecvQosControlPdu(CCmMessageBlock&)
{
    TV_LOG_THIS(1, "CMmMultipleDataTransport::OnRecvQosControlPdu", "");
}

void CMmMultipleDataTransport::OnRecvQosDataPdu(CCmMessageBlock&) {}

}  // namespace _NEWCS_
