#pragma once

// CMmDataTransport: one data connection of a session to the MCS. Session type 16
// carries typed PDUs; the media types carry raw RTP, RTCP and STUN, protected by the CRC
// trailer and, on streams, framed by a 2-byte length. It connects through a detection
// connector, sets the options of its app type, binds (a PDU, or a STUN Binding request
// for media), resends the bind on UDP, sorts what it receives, and lets its embedded
// STUN half watch and replace the media connection.
//
// Everything runs on the session's thread except Send, which runs on the threads that
// send media. What Send reads (transport, connected flag and type, CRC module) changes
// only under Mutex(); Send takes a counted reference to the transport it sends on, and
// new keys go into a new CRC module that is swapped in.

#include <atomic>
#include <cstdint>
#include <memory>

#include "dorn/message_block.h"
#include "dorn/mutex.h"
#include "dorn/result.h"
#include "dorn/string.h"
#include "dorn/timer_wrapper.h"
#include "stun/client_stun.h"
#include "stun/client_stun_message.h"
#include "stun/raw_tcp_data_processor.h"
#include "stun/stun_detection_interfaces.h"
#include "transport/bind_channel_info.h"
#include "transport/crc_module.h"
#include "transport/data_transport_proxy_interfaces.h"
#include "transport/gateway_param.h"
#include "transport/session_transport.h"
#include "transport/transport_manager.h"
#include "vq/connection_manager.h"
#include "vq/inet_addr.h"
#include "vq/transport_interfaces.h"

struct MmStConnInfo;

namespace _NEWCS_ {

class CMmRebuildEngine;

class CMmDataTransport : public CMmSessionTransport,
                         public CCmTimerWrapperIDSink,
                         public IClientStunMessage,
                         public IRawTcpDataProcessorSink {
public:
    enum : uint32_t { STATUS_IDLE = 0, STATUS_CONNECTING = 1, STATUS_CONNECTED = 2, STATUS_BIND_SENT = 3,
                      STATUS_BOUND = 4 };
    enum : uint32_t { CONN_MODE_UDP = 0, CONN_MODE_TCP = 1, CONN_MODE_SSL = 2, CONN_MODE_AUTO = 3 };
    // Connected types.
    enum : uint32_t { CONN_TYPE_NONE = 0, CONN_TYPE_UDP = 1, CONN_TYPE_TCP = 2, CONN_TYPE_OTHER3 = 3,
                      CONN_TYPE_OTHER4 = 4 };

    static constexpr uint8_t kSessionTypeData = 16;
    static constexpr uint32_t kBindResendCount = 10;
    static constexpr int64_t kBindResendUsec = 200'000;
    static constexpr uint32_t kBufferLength = 0x20000;
    static constexpr uint32_t kTosVoice = 0xB8;
    static constexpr uint32_t kTosVideo = 0x88;
    static constexpr uint32_t kDefaultKeyLength = 24;
    static constexpr uint32_t kIvLength = 16;
    // Bit 26 of the feature toggle: bind media connectors to the local port range.
    static constexpr uint32_t kToggleLocalPortRange = 1u << 26;
    static constexpr uint32_t kToggleSendBuffer = 1u << 30;
    static constexpr uint32_t kToggleReceiveBuffer = 1u << 31;

    CMmDataTransport(CCmConnectionManager* pConnManager, IMmTransportManager* pClientSessionManager,
                     uint8_t cSessionType, uint32_t dwAppType, uint32_t dwServerType);
    ~CMmDataTransport() override;

    // The proxy that owns this transport, as its two faces (both may be null).
    void SetOwner(IMmDataTransportOwner* pOwner, CMmDataTransportProxy* pProxy);

    // Primary slots.
    void OnConnectIndication(CmResult aResult, ICmTransport* pTransport,
                             ICmAcceptorConnectorId* aRequestId) override;
    CmResult Disconnect(CmResult aReason) override;
    // Media: a duplicate with the trailer, with the length prefix on streams. 0x46004001
    // when the block cannot be duplicated, 0x46004003 for a stream unit over 65,535 bytes.
    CmResult Send(CCmMessageBlock& aData) override;
    // The same for a block that may be null (0x46004001).
    CmResult Send(CCmMessageBlock* aData);
    virtual CmResult Connect(const CCmInetAddr& aUdpAddr, const CCmInetAddr& aSslAddr, const CCmInetAddr& aTcpAddr,
                             uint8_t cEncType, uint32_t dwForceConnType, uint32_t dwDmz, const CCmString& strEncAddr,
                             uint8_t cGatewayMode, const GatewayParam* pParam);
    virtual void OnReceiveSingleData(CCmMessageBlock& aData, ICmTransport* pTransport, CCmTransportParameter* aPara);

    // ICmTransportSink
    void OnReceive(CCmMessageBlock& aData, ICmTransport* pTransport, CCmTransportParameter* aPara = nullptr) override;
    void OnSend(ICmTransport* pTransport, CCmTransportParameter* aPara = nullptr) override;
    void OnDisconnect(CmResult aReason, ICmTransport* pTransport) override;
    // CCmTimerWrapperIDSink
    void OnTimer(CCmTimerWrapperID* aId) override;
    // IClientStunMessage
    void OnStunBindFinish(ICmStunDetectionConnector* pConnector, ICmTransport* pTranter) override;
    void OnDataTptDisconnect(uint32_t aReason) override;
    void OnStunBindReconnect() override;
    // IRawTcpDataProcessorSink
    void OnDataReceivedIndication(CCmMessageBlock& aData, ICmTransport* pTransport) override;

    void SendBindRequest(CCmMessageBlock& aBind);
    bool IntelSendBindByTimeOut();
    void OnDataTptBindSucceed(uint64_t llConfId);
    void EnableCrcFeatureToVq();
    void SetDataCRCInfo(const CCmString& strEncKey, const CCmString& strEncIv, const CCmString& strDecKey,
                        const CCmString& strDecIv);
    void InitPeerIceInfo(const CCmString& strLocalIcePwd, const CCmString& strLocalIceUfrag,
                         const CCmString& strRemoteIcePwd, const CCmString& strRemoteIceUfrag);
    CmResult SetConnMode(uint32_t dwMode);
    CmResult GetTransptType(uint8_t* pType);
    void GetConnInfoFlowType(MmStConnInfo& aInfo, uint32_t& dwFlowType);
    uint32_t GetStunRequestCount();
    bool IsGoProxy();
    bool IsProxyConnected();
    CmResult AssignConnType(ICmTransport* pTransport);
    void ResetBindState();
    void ReportConnInfo();

    // The flow type of an app type; 0 (logged under aMethod) for one without.
    uint32_t FlowType(const char* aMethod) const;
    static uint32_t FlowTypeOf(uint32_t dwAppType);
    static int32_t MediaDataTypeOf(uint8_t cSessionType, uint32_t dwAppType, uint32_t dwServerType);
    static bool IsMediaSessionType(uint8_t cSessionType) { return cSessionType != kSessionTypeData; }
    // The key option 144 carries when the server sent none: 24 bytes from the conference id.
    static CCmString MakeDefaultCrcKey(uint64_t llConfId);
    // Splits a new-key record (two strings, each after its u16 big-endian length).
    static bool ParseNewKey(const CCmString& strRecord, CCmString& aKey, CCmString& aIv);

    // The lock of Send's state; the owning proxy hands its own before the transport
    // connects, so that its slots and this state change under one lock.
    CCmMutexThreadRecursive& Mutex() { return *m_pMutex; }
    void ShareMutex(std::shared_ptr<CCmMutexThreadRecursive> pMutex);
    uint32_t GetStatus() const { return m_dwStatus; }
    uint32_t HasBinded() const { return m_dwStatus == STATUS_BOUND ? 1 : 0; }
    uint32_t GetConnType() const { return m_dwConnType; }
    uint32_t GetConnMode() const { return m_dwConnMode; }
    uint32_t GetAppType() const { return m_dwAppType; }
    bool HasCrcModule() const { return m_pCrcModule != nullptr; }
    const CCmString& GetBindMessage() const { return m_strBindMessage; }
    CMmClientStun& ClientStun() { return m_clientStun; }

    // Rebuild: a fresh connection bound by an engine of its own and swapped in; at most
    // one engine at a time. Reports go to the session manager's OnRebuildResult.
    CmResult Rebuild(const CCmInetAddr& aUdpAddr, const CCmInetAddr& aSslAddr, const CCmInetAddr& aTcpAddr,
                     uint8_t cEncType, uint32_t dwForceConnType, uint8_t cGatewayMode, const GatewayParam* pParam,
                     const MmBindChannelInfo* pInfo, uint32_t dwDmz, const CCmString& strEncAddr);
    bool RebuildProtChanging() const;
    // Ends a running engine; a user id of 0 ends it without a report.
    void IntelDisc(uint32_t bFailed, uint32_t dwUserId);
    // The engine's bound connection, handed over.
    void OnRebuild(ICmDetectionConnector* pConnector, ICmTransport* pTransport, uint32_t dwUserId);
    void OnRebuildFailed(uint32_t dwUserId);
    CMmRebuildEngine* RebuildEngine() const { return m_pIntelEngine; }

    // Set by the owner before Connect and from bind answers.
    uint32_t m_dwUserId = 0;
    uint64_t m_llConfId = 0;
    uint32_t m_bCrcEnabled = 0;
    uint32_t m_bNewKeyEnabled = 0;
    CCmString m_strNewKey;

private:
    // A received unit of a type-16 connection, and its rarer types, which log (kept
    // out of line so that the data types' path stays short).
    void OnReceivePdu(CCmMessageBlock& aData);
    void OnReceiveOtherPdu(uint8_t aType, CCmMessageBlock& aData);
    // A raw media unit (RTP, RTCP or STUN) of a media connection.
    void OnReceiveMedia(CCmMessageBlock& aData, ICmTransport* pTransport);
    // Each runs with Mutex() held by the caller.
    void DropConnection();
    void SetConnected(uint32_t bConnected);
    // The options of a fresh connection of this app type (TOS, buffers); aWho ends the
    // log lines, aRcvLine is the line of the failed-check for option 109.
    void SetMediaOptions(ICmTransport* pTransport, const char* aMethod, const char* aWho, int aRcvLine);
    // The transport Send goes out on, with a reference of the caller's, and with a
    // packet given, its trailer when a CRC module is set.
    struct SendState {
        ICmTransport* transport = nullptr;
        bool stream = false;
        bool trailer = false;
        uint8_t trailerBytes[CMmCrcModule::kTrailerLength];
    };
    SendState TakeSendState(const CCmMessageBlock* aPacket);
    // Only media connectors are kept as the detection connector.
    ICmStunDetectionConnector* StunConnector() const
    {
        return static_cast<ICmStunDetectionConnector*>(m_pDetectionConnector);
    }

    CCmConnectionManager* m_pConnManager;
    IMmTransportManager* m_pClientSessionManager;
    IMmDataTransportOwner* m_pOwner = nullptr;
    CMmDataTransportProxy* m_pProxy = nullptr;
    uint32_t m_dwConnMode = CONN_MODE_AUTO;
    std::atomic<uint32_t> m_dwStatus{STATUS_IDLE};  // read by sends that pick a bound transport
    uint32_t m_dwAppType;
    uint32_t m_dwConnType = CONN_TYPE_NONE;
    uint64_t m_llBoundConfId = 0;
    CCmString m_strBindMessage;
    CCmTimerWrapperID m_bindTimer;
    CMmClientStun m_clientStun;
    CRawTcpDataProcessor m_rawTcp;
    // Raw media received: the flat copy reused from packet to packet.
    CCmString m_rawBuffer;
    bool m_bRawBufferInUse = false;
    std::shared_ptr<CMmCrcModule> m_pCrcModule;
    std::shared_ptr<CCmMutexThreadRecursive> m_pMutex = std::make_shared<CCmMutexThreadRecursive>();
    CMmRebuildEngine* m_pIntelEngine = nullptr;  // the running rebuild; deleted on a later turn
};

}  // namespace _NEWCS_
