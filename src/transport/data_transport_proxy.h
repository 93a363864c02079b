#pragma once

// CMmDataTransportProxy: the data side of one app data type of a command-transport pair.
// It owns the main data transport and, over a stream connection with a server that
// allows it, up to MAX_DATA_TP_NUM extra TCP-kind transports to the same server
// (multi-TCP). It keeps the bound set, spreads sends round-robin over it, rebuilds
// missing transports on a 5 s timer and decides which transport events reach the
// session manager.
//
// Everything runs on the session's thread except SendMultiMediaData, DispatchData and
// UdpConnType, which also run on the threads that send media. The slots and the bound
// set change only under the recursive mutex that the transports share with the proxy;
// DispatchData holds it through the pick and the Send. The manager is never called with
// the mutex held. A transport dropped inside one of its own callbacks is deleted on a
// later turn of the session thread, so no callback returns into a deleted object.

#include <atomic>
#include <cstdint>
#include <memory>
#include <thread>
#include <vector>

#include "dorn/message_block.h"
#include "dorn/mutex.h"
#include "dorn/result.h"
#include "dorn/string.h"
#include "dorn/timer_wrapper.h"
#include "transport/data_transport.h"
#include "transport/data_transport_proxy_interfaces.h"
#include "transport/gateway_param.h"
#include "transport/session_transport.h"
#include "transport/transport_manager.h"
#include "vq/connection_manager.h"
#include "vq/inet_addr.h"

struct MmStConnInfo;
struct MmBindChannelInfo;
class CMmBindDataChannelResponse;

namespace _NEWCS_ {

class CMmMultipleDataTransport;

class CMmDataTransportProxy : public CMmSessionTransport,
                              public CCmTimerWrapperIDSink,
                              public IDataTransportProxy,
                              public IMmDataTransportOwner {
public:
    static constexpr uint32_t MAX_DATA_TP_NUM = 3;
    static constexpr uint32_t kMaxTransports = MAX_DATA_TP_NUM + 1;
    static constexpr int64_t kRebuildIntervalSec = 5;
    // Counted ticks (fewer than kMaxTransports bound) before one missing transport is built.
    static constexpr int32_t kRebuildThreshold = 4;
    // App data types that may spread over several connections.
    static constexpr uint32_t kAppTypeAudio = 2;
    static constexpr uint32_t kAppTypeAudioSlide = 64;

    CMmDataTransportProxy(CCmConnectionManager* pConnManager, IMmTransportManager* pClientSessionManager,
                          uint8_t cSessionType, uint32_t dwAppDataType, uint32_t dwServerType);
    ~CMmDataTransportProxy() override;

    // Configuration (session thread).
    void SetInfo(uint32_t sev_id, uint64_t conf_id, int32_t bSupportMultiTCP, uint32_t dwUserID);
    void InitPeerIceInfo(CCmString strLocalIcePwd, CCmString strLocalIceUfrag, CCmString strRemoteIcePwd,
                         CCmString strRemoteIceUfrag);
    void SetDataCRCInfo(const CCmString& strEncKey, const CCmString& strEncIv, const CCmString& strDecKey,
                        const CCmString& strDecIv);
    CmResult SetConnMode(uint32_t dwMode);
    void SetEnabledCrcCheck(CMmDataTransport* pDataTpt);
    void SetEnabledNewKeyCheck(const CCmString& strNewKey, CMmDataTransport* pDataTpt);
    void Reset();

    // Connection and binding (session thread).
    CmResult Disconnect(CmResult aReason) override;
    uint32_t IsConnected() override;
    virtual CmResult Connect(const CCmInetAddr& aUdpAddr, const CCmInetAddr& aSslAddr, const CCmInetAddr& aTcpAddr,
                             uint8_t enc_type, uint32_t force_con_type, uint32_t dwConnParam, CCmString strConnParam,
                             uint8_t bytype, const GatewayParam* pExtra);
    void SendBindRequest(CCmMessageBlock& aBind);
    void OnDataTptBindSucceed(uint32_t sev_id, uint64_t conf_id, CMmDataTransport* ptr);
    CmResult Rebuild(const CCmInetAddr& aUdpAddr, const CCmInetAddr& aSslAddr, const CCmInetAddr& aTcpAddr,
                     uint8_t enc_type, uint32_t force_con_type, uint8_t bytype, const GatewayParam* pParam,
                     MmBindChannelInfo* pBindInfo, uint32_t dwDmz, CCmString strEncAddr);
    void DeleteDataTransport(CMmDataTransport* pDataTpt);
    void BuildDataTp(CMmDataTransport*& pSlot);
    void AddBindDataTpt(CMmDataTransport* pDataTpt);
    // Callers hold the mutex.
    void RemoveBindDataTpt(CMmDataTransport* pDataTpt);

    // Sending (any thread).
    CmResult SendMultiMediaData(CCmMessageBlock* aData, uint8_t cFlag);
    CmResult DispatchData(CCmMessageBlock& aData) override;
    CmResult DispatchCommand(CCmMessageBlock& aData) override;
    // Under the mutex: the next bound transport of the round, or null.
    CMmDataTransport* GetPollTpt();
    // Under the mutex: the main transport if connected, else (multi-TCP) the first
    // connected extra, else null.
    CMmDataTransport* GetConnectedTpt();

    CmResult SetOption(uint32_t aCommand, void* aArg) override;
    CmResult GetOption(uint32_t aCommand, void* aArg) override;

    // Queries.
    uint32_t GetAppDataType() const { return m_dwAppDataType; }
    bool HasBinded();
    bool GetForceConnType(uint32_t* pOut);
    CmResult GetTransptType(uint8_t* pOut);
    bool TcpConnType();
    bool UdpConnType();
    bool TheSameConnType(bool bUdp);
    void GetConnInfoFlowType(MmStConnInfo& aInfo, uint32_t& dwFlowType);
    uint32_t IsReceiveStunMessage();
    bool IsGoProxy();
    bool IsProxyConnected();
    uint32_t GetStunRequestCount();
    uint32_t RebuildProtChanging();
    bool IsSameDataTpt(CMmDataTransport* pDataTpt);

    // Events of the data transports.
    using CMmSessionTransport::OnDisconnect;
    void OnConnect(uint32_t res, CMmDataTransport* pTpt) override;
    void OnDisconnect(uint32_t aReason, CMmDataTransport* pTpt) override;
    void OnMCSBindDataChannel(CCmMessageBlock* pmbBlock, CMmDataTransport* pDataTpt) override;
    void OnMcsBindRespNew(CCmMessageBlock* pmsg, CMmDataTransport* pDataTpt) override;
    void OnMcsStunBindRespNew(uint32_t res, CMmDataTransport* pDataTpt) override;
    void OnStunBindReconnect() override;
    void OnRecvMediaData(CCmMessageBlock& aData) override;
    void OnRecvQosDataPdu(CCmMessageBlock& aData) override;
    void OnRecvQosControlPdu(CCmMessageBlock& aData) override;
    void OnMcsUplinkNetFeedBack(const UpLinkNetFeedBackInfo& aInfo) override;
    void OnMcsDownLinkStatus(uint32_t aFirst, uint32_t aSecond, uint32_t aThird) override;
    // Finishes a bind the proxy confirms itself (never reaches the session).
    void OnMCSBindDataChannel(CMmBindDataChannelResponse* bdcResponse, CMmDataTransport* pDataTpt);
    void OnMCSStunBindDataChannel(uint32_t res, CMmDataTransport* pDataTpt);

    // The rebuild timer.
    void OnTimer(CCmTimerWrapperID* aId) override;

    // For tests and the session: read-only views.
    CMmDataTransport* MainDataTp() const { return m_dataTp; }
    CMmDataTransport* ExtendDataTp(uint32_t i) const { return i < MAX_DATA_TP_NUM ? m_extendDataTp[i] : nullptr; }
    std::vector<CMmDataTransport*> BoundSet();
    bool IsMultiSend() const { return m_bMultiSend != 0; }
    bool IsRebuildTimerOn() const { return m_bRebuildTimerOn != 0; }
    int32_t NoEnoughTpCount() const { return m_iNoEnoughTpCount; }
    uint32_t ForceConnType() const { return m_dwForceConnType; }
    const CCmString& BindMessage() const { return m_bind_mess; }
    CMmMultipleDataTransport* MultipleDataTransport() const { return m_pMultipleDataTransport; }
    CCmMutexThreadRecursive& Mutex() { return *m_pMutex; }
    // Dropped transports whose deletion is still to come (all proxies of the process).
    static uint32_t PendingDeletions();

private:
    class Guard;
    friend class Guard;
    struct Retired;

    // A fresh data transport with the proxy's five arguments and its mutex, or null.
    CMmDataTransport* CreateDataTp();
    // The ICE strings, ids, CRC keys and owner of a transport about to connect.
    void Prepare(CMmDataTransport* pDataTpt);
    // Hands the kept bind message to a transport that connected.
    void SendKeptBind(CMmDataTransport* pDataTpt, const char* aMethod);
    // Under the mutex: leaves the bound set, slot cleared, owner cleared, disconnected,
    // deleted on a later turn of the session thread.
    void DropDataTp(CMmDataTransport*& pSlot, CmResult aReason);
    void DropAll(CmResult aReason);
    void StartRebuildTimer();
    void StopRebuildTimer();
    int32_t ExtendIndexOf(const CMmDataTransport* pDataTpt) const;
    // The main transport, or an extra one while multi-TCP is on.
    bool IsOwnTransport(const CMmDataTransport* pDataTpt) const;
    // The manager, checked not to be called under the mutex.
    IMmTransportManager* Manager();
    bool HoldsMutex() const;

    CMmDataTransport* m_dataTp = nullptr;
    CMmDataTransport* m_extendDataTp[MAX_DATA_TP_NUM] = {};
    std::vector<CMmDataTransport*> m_bindDataTpts;
    IMmTransportManager* m_pClientSessionManager;
    CCmConnectionManager* m_pConnectionManager;
    uint8_t m_cSessionType;
    uint32_t m_dwAppDataType;
    uint32_t m_dwServerType;
    CCmInetAddr m_connAddr[3];
    uint8_t m_cEncType = 0;
    uint32_t m_dwForceConnType = 0;
    uint32_t m_dwConnParam = 0;
    CCmString m_strConnParam;
    uint8_t m_cByType = 0;
    GatewayParam m_connExtra;
    uint32_t m_bMultiSend = 0;
    uint32_t _sev_id = 0;
    uint64_t _conf_id = 0;
    int32_t bSupportMultiTCP = 0;
    uint32_t dwUserID = 0;
    CCmString m_bind_mess;
    uint32_t m_dwPollIndex = 0;
    CMmMultipleDataTransport* m_pMultipleDataTransport = nullptr;  // one reference held
    CCmTimerWrapperID m_rebuildTimer;
    uint32_t m_bRebuildTimerOn = 0;
    int32_t m_iNoEnoughTpCount = 0;
    CCmString m_iceInfo[4];
    CCmString m_crcInfo[4];
    // The host's connection mode: the session sets it before its first Connect, when no
    // transport exists yet, so every transport made later gets it too.
    uint32_t m_dwConnMode = CMmDataTransport::CONN_MODE_AUTO;
    // Shared with the transports, so that one deleted after the proxy still has its lock.
    std::shared_ptr<CCmMutexThreadRecursive> m_pMutex;
    std::atomic<std::thread::id> m_mutexHolder{};
    uint32_t m_dwMutexDepth = 0;  // changed only by the holder
    // Dropped transports that found no thread to be deleted on: deleted with the proxy.
    std::vector<Retired*> m_unlaunched;
};

}  // namespace _NEWCS_
