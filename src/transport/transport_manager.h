#pragma once

// IMmTransportManager: what the session transports call on their owner, the session
// manager. One operation per transport event and per received PDU type; every PDU
// handler gets the block positioned after the type byte (it stays the caller's) and the
// transport that received it. Every operation runs on the session thread.

#include <cstdint>

#include "dorn/message_block.h"
#include "dorn/result.h"
#include "dorn/string.h"
#include "dorn/time_value.h"

struct MmStConnInfo;
struct UpLinkNetFeedBackInfo;

namespace _NEWCS_ {

class CMmSessionTransport;
class CMmCommandTransport;
class CMmDataTransportProxy;
class CMmDataTransport;

class IMmTransportManager {
public:
    // Transport events. bIsCmdTransport is 1 for a command transport, 0 for a data
    // transport (then pTransport is its proxy). dwDetailError is the transport's detail
    // error, passed on unchanged.
    virtual void OnConnect(CmResult aResult, uint32_t bIsCmdTransport, CMmSessionTransport* pTransport,
                           uint32_t dwDetailError) = 0;
    // A certificate the command transport's TLS connection was refused for, as PEM text.
    virtual void OnMCSConnectCertification(CmResult aResult, const CCmString& strCertificate,
                                           CMmCommandTransport* pTransport, uint32_t dwDetailError) = 0;
    virtual void OnDisconnect(CmResult aReason, uint32_t bIsCmdTransport, CMmSessionTransport* pTransport,
                              uint32_t dwDetailError) = 0;
    // A step of the command transport's connection timeline (vq::ConnStatus).
    virtual void OnStatusChange(uint32_t eStatus, const CCmTimeValue& tv,
                                CMmCommandTransport* pTransport) = 0;

    // Command-channel PDUs. bSecondForm: 0 for type 12, 1 for type 195.
    virtual void OnMCSSessionJoin(CCmMessageBlock* pmbBlock, uint32_t bSecondForm,
                                  CMmCommandTransport* pTransport) = 0;
    virtual void OnMCSSessionLeave(CCmMessageBlock* pmbBlock, CMmCommandTransport* pTransport) = 0;
    virtual void OnMCSChannelJoin(CCmMessageBlock* pmbBlock, CMmCommandTransport* pTransport) = 0;
    virtual void OnMCSChannelLeave(CCmMessageBlock* pmbBlock, CMmCommandTransport* pTransport) = 0;
    // A bind answer: on a data transport with its proxy and itself; the command
    // transport passes neither.
    virtual void OnMCSBindDataChannel(CCmMessageBlock* pmbBlock, CMmDataTransportProxy* pProxy,
                                      CMmDataTransport* pDataTransport) = 0;
    virtual void OnMCSChannelChange(CCmMessageBlock* pmbBlock, CMmCommandTransport* pTransport) = 0;
    virtual void OnMCSChannelSubscribe(CCmMessageBlock* pmbBlock, CMmCommandTransport* pTransport) = 0;
    virtual void OnMCSRosterChange(CCmMessageBlock* pmbBlock, CMmCommandTransport* pTransport) = 0;
    virtual void OnMCSSessionStatus(CCmMessageBlock* pmbBlock, CMmCommandTransport* pTransport) = 0;
    virtual void OnMCSCommandReceive(CCmMessageBlock* pmbBlock, CMmCommandTransport* pTransport) = 0;
    virtual void OnMCSPerfRpt(CCmMessageBlock* pmbBlock, CMmCommandTransport* pTransport) = 0;
    virtual void OnMcsRejectUser(CCmMessageBlock* pmbBlock, CMmCommandTransport* pTransport) = 0;
    virtual void OnMCSBandWidthAdjust(CCmMessageBlock* pmbBlock, CMmCommandTransport* pTransport) = 0;
    virtual void OnMcsEncryptInfo(CCmMessageBlock* pmbBlock, CMmCommandTransport* pTransport) = 0;
    // A downlink report with its report code; the command transport passes no proxy.
    virtual void OnMcsDownLinkReport(CCmMessageBlock* pmbBlock, uint32_t dwReportCode,
                                     CMmDataTransportProxy* pProxy) = 0;
    virtual void OnMCSDataCRCAnswer(CCmMessageBlock* pmbBlock, CMmCommandTransport* pTransport) = 0;
    virtual void OnClientPubAddrInfo(CCmMessageBlock* pmbBlock, CMmCommandTransport* pTransport) = 0;
    virtual void OnRTCPData(CCmMessageBlock* pmbBlock, CMmCommandTransport* pTransport) = 0;
    virtual void OnMCSMediaSDPAnswer(CCmMessageBlock* pmbBlock, CMmCommandTransport* pTransport) = 0;

    // What a data transport asks and reports. Flow types are those of the app types.
    // The feature toggle word of the first session of a session type (0: none).
    virtual uint32_t GetFeatureToggle(uint8_t cSessionType) = 0;
    // The data connection can take data again.
    virtual void OnSend(CMmDataTransportProxy* pProxy, uint32_t dwFlowType) = 0;
    // A media binding finished; bAdopted: on a replacement connection now in use.
    virtual void OnStunBindFinish(CMmDataTransportProxy* pProxy, uint32_t dwFlowType, bool bAdopted) = 0;
    virtual void OnDataConnInfo(const MmStConnInfo& aInfo, uint32_t dwFlowType, CMmDataTransportProxy* pProxy) = 0;

    // A rebuild of a data connection ended: result 0 or 0x46004001; the connection kind
    // (0 UDP, 1 TCP, 2 and 3 the other kinds) after a protocol change, else 255. The
    // user id is for tracing only.
    virtual void OnRebuildResult(uint32_t dwUserId, CmResult aResult, uint8_t cConnType,
                                 CMmDataTransportProxy* pProxy) = 0;

    // Data-channel PDUs of session type 16, positioned after the type byte.
    virtual void OnMCSZOV2DataReceive(CCmMessageBlock* pmbBlock, CMmDataTransportProxy* pProxy) = 0;
    virtual void OnMCSVoipDataCombinedReceive(CCmMessageBlock* pmbBlock, CMmDataTransportProxy* pProxy,
                                              CMmDataTransport* pDataTransport) = 0;
    virtual void OnMcsSvcCmdRecv(CCmMessageBlock* pmbBlock, CMmDataTransportProxy* pProxy) = 0;
    virtual void OnMcsSvcEngineDataRecv(CCmMessageBlock* pmbBlock, CMmDataTransportProxy* pProxy) = 0;
    virtual void OnMcsStrelvoDataRecv(CCmMessageBlock* pmbBlock, CMmDataTransportProxy* pProxy) = 0;
    virtual void OnMcsMediaStreamingDataRecv(CCmMessageBlock* pmbBlock, CMmDataTransportProxy* pProxy) = 0;
    // One RTP (bRtp 1) or RTCP (0) packet of a media data transport, trailer removed; the
    // bytes are valid during the call only.
    virtual void OnMcsVRXDataRecv(uint32_t dwLen, const char* pData, uint32_t bRtp, CMmDataTransportProxy* pProxy,
                                  uint32_t dwAppDataType) = 0;

    // The data-transport proxy of this command transport's pair for an app data type, or
    // null.
    virtual CMmDataTransportProxy* find_its_data_tpt(CMmCommandTransport* pCmdTransport,
                                                     uint32_t dwAppDataType) = 0;

    // What a data-transport proxy passes up besides its connect, its loss and PDU 22,
    // always with itself as the transport.
    virtual void OnMcsBindRespNew(CCmMessageBlock* pmsg, CMmDataTransportProxy* pProxy,
                                  CMmDataTransport* pDataTransport) = 0;
    virtual void OnMcsStunBindRespNew(CmResult aResult, CMmDataTransportProxy* pProxy,
                                      CMmDataTransport* pDataTransport) = 0;
    virtual void OnStunBindReconnect(CMmDataTransportProxy* pProxy) = 0;
    virtual void OnMcsUplinkNetFeedBack(const UpLinkNetFeedBackInfo& aInfo, CMmDataTransportProxy* pProxy) = 0;
    virtual void OnMcsDownLinkStatus(uint32_t aFirst, uint32_t aSecond, uint32_t aThird,
                                     CMmDataTransportProxy* pProxy) = 0;
    // The command transport of the pair that holds the proxy, or null.
    virtual CMmCommandTransport* find_corresponding_cmd_tpt(CMmDataTransportProxy* pProxy) = 0;

protected:
    ~IMmTransportManager() = default;  // the manager is deleted as itself
};

}  // namespace _NEWCS_
