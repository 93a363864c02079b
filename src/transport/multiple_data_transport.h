#pragma once

// CMmMultipleDataTransport: the transport face through which a session's media sends
// reach its data-transport proxy. It forwards sends, commands and options to the proxy
// and answers 0x46004001 once the proxy is gone. Its count is single-threaded: it is
// only touched on the session's thread; SendData does not touch it.

#include <cstdint>

#include "dorn/message_block.h"
#include "dorn/mutex.h"
#include "dorn/reference_control.h"
#include "dorn/result.h"
#include "transport/data_transport_proxy_interfaces.h"
#include "vq/transport_interfaces.h"

namespace _NEWCS_ {

class CMmMultipleDataTransport : public ICmTransport, public CCmReferenceControlT<CCmMutexNullSingleThread> {
public:
    CMmMultipleDataTransport(IDataTransportProxy* pProxy, uint32_t dwAppDataType);

    uint32_t AddReference() override;
    uint32_t ReleaseReference() override;
    CmResult OpenWithSink(ICmTransportSink* aSink) override;
    ICmTransportSink* GetSink() override;
    CmResult SendData(CCmMessageBlock& aData, CCmTransportParameter* aPara = nullptr) override;
    CmResult SetOption(uint32_t aCommand, void* aArg) override;
    CmResult GetOption(uint32_t aCommand, void* aArg) override;
    CmResult Disconnect(CmResult aReason) override;
    uint32_t GetDetailError() override;

    CmResult SendData(CCmMessageBlock* aData, uint8_t cFlag);
    CmResult SendCommand(CCmMessageBlock* aData);
    void OnDataTptBindSucceed(uint32_t sev_id, uint64_t conf_id, uint32_t dwTptType);
    // Hooks the data transports call for received type-16 PDUs; nothing is done yet.
    CmResult OnRecvMediaData(CCmMessageBlock&) { return CM_OK; }
    void OnRecvQosControlPdu(CCmMessageBlock& aData);
    void OnRecvQosDataPdu(CCmMessageBlock& aData);

    // The proxy's destructor cuts the link.
    void ClearProxy() { m_pDataTransportProxy = nullptr; }
    uint32_t GetTptType() const { return dwTptType; }

protected:
    ~CMmMultipleDataTransport() override;

private:
    IDataTransportProxy* m_pDataTransportProxy;
    uint32_t dwAppDataType;
    uint32_t dwTptType = 0;
};

}  // namespace _NEWCS_
