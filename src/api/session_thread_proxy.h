#pragma once

// CMmSessionThreadProxy: the host's handle to a split session. The session runs on the
// session thread; the host's calls reach it as events posted there (sends through the
// send thread), and its callbacks reach the host in two hops, through the forward thread
// to the main thread that the host pumps with MmVqHeartBeat.
//
// The host holds one reference (taken by the constructor); every event that names the
// proxy holds one more, so the proxy goes with the last of them, on whichever thread
// that is.

#include <torvel/client_session.h>

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>

#include "dorn/event.h"
#include "dorn/result.h"
#include "dorn/string.h"

class ACmThread;
class CMmReserveInfo;

namespace torvel::api {
class ISessionManager;
}

namespace _NEWCS_ {

class CMmSessionThreadProxy : public IMmClientSession, public IMmClientSessionSink {
public:
    // The threads the proxy runs on, by type and name; made once per process.
    static constexpr int kTaskThreadType = 2000;
    static constexpr int kForwardThreadType = 16;
    static constexpr int kSendThreadType = 20;
    static constexpr const char* kTaskThreadName = "torvel_task";
    static constexpr const char* kForwardThreadName = "torvel_command";
    static constexpr const char* kSendThreadName = "torvel_send";

    // On the host's thread. Takes the host's reference first; m_bCreated tells whether
    // the session start was posted. An incomplete proxy is released, not deleted.
    CMmSessionThreadProxy(uint8_t sessionType, IMmClientSessionSink* sink);
    ~CMmSessionThreadProxy() override;
    CMmSessionThreadProxy(const CMmSessionThreadProxy&) = delete;
    CMmSessionThreadProxy& operator=(const CMmSessionThreadProxy&) = delete;

    // ---- IMmClientSession ----
    int JoinSession(char* pszAddr, uint16_t port, uint8_t encryptType, uint8_t* lpTicket, uint32_t ticketLen,
                    uint8_t* reserved, uint32_t reservedLen, uint8_t* lpRandomNum, uint32_t randomNumLen,
                    uint32_t confParamA, uint32_t confParamB, uint64_t confId) override;
    int JoinBoSession(char* pszAddr, uint16_t port, uint8_t encryptType, uint8_t* lpTicket, uint32_t ticketLen,
                      uint8_t* reserved, uint32_t reservedLen, uint32_t boHost, uint16_t boSequence,
                      uint8_t* lpRandomNum, uint32_t randomNumLen, uint32_t confParamA, uint32_t confParamB,
                      uint64_t confId) override;
    int SendJoinRequestToMcs() override;
    int LeaveSession(uint32_t unused, uint32_t reason) override;
    int JoinChannel(uint32_t userId, uint32_t channelId, uint32_t value) override;
    int LeaveChannel(uint32_t userId, uint32_t channelId, uint32_t value) override;
    int SendData(CCmMessageBlock& packet, uint8_t flowType, bool isRtcp) override;
    int SendData(uint32_t length, uint8_t* data, uint8_t flowType, bool isRtcp) override;
    int SendData(CMmSID sid, uint8_t tag, uint8_t flowType, uint8_t kind, uint16_t sequence, uint32_t length,
                 uint8_t* data, uint16_t flags, uint16_t extra) override;
    int SendDataNew(CMmSID sid, uint8_t tag, uint8_t flowType, uint8_t kind, uint16_t sequence, uint32_t length,
                    uint8_t* data, uint16_t flags, uint16_t extra, uint32_t ext) override;
    int SendReserved() override { return 0; }
    int SendCommand(CMmSID target, uint8_t kind, uint32_t length, uint8_t* data, uint16_t value) override;
    int SetQosParam(const MmQosControlPara& para, const CMmSID& sid) override;
    int ClearQosParam(uint32_t kind, const CMmSID& sid) override;
    int SetQosOption(uint32_t option, uint32_t kind, void* value, uint32_t length) override;
    int SendPlayCommand(CMmSID target, uint8_t kind, uint32_t length, uint8_t* data, uint16_t value) override;
    int ChangeRole(uint32_t userId, uint32_t role) override;
    int SetOpt(uint32_t option, void* value) override;
    int GetOpt(uint32_t option, void** value) override;
    int GetSplited() override { return 1; }
    int RebuildDataTpt(MmRebuildRequest request) override;
    void Stop() override;
    int GetTicketVersion(uint8_t* const ticket, uint32_t length, uint8_t& version) override;
    int CreateIV(uint8_t* seed, uint32_t seedLength, uint32_t a, uint32_t b, uint32_t c, uint8_t* iv,
                 uint32_t& ivLength) override;
    void SetServerType(int32_t type) override;
    uint32_t GetServerVer() override;
    int SendSDPOffer(const char* sdp) override;
    int SendClientInfo(const char* text) override;
    int SetLocationQALPool(char* text, uint32_t length) override;
    int SetViewonly(bool viewonly) override;

    virtual uint32_t AddReference();
    virtual uint32_t ReleaseReference();
    virtual void OnClientPubAddrInfo_m(MmSessionClientPubAddrInfo* info);

    // ---- IMmClientSessionSink, called by the session on the session thread ----
    int GetUserInfo(char** info, uint32_t* length) override;
    void OnSessionJoin(uint32_t result, uint32_t reason, uint32_t sessionId, uint32_t userId,
                       uint32_t detail) override;
    void OnSessionLeave(uint32_t result, uint32_t reason, uint32_t sessionId, uint32_t detail) override;
    void OnRosterChanged(uint8_t kind, CMmRosterInfo* list, uint32_t count) override;
    void OnChannelJoinConfirm(uint32_t result, CMmSID channel) override;
    void OnChannelLeaveNotify(uint32_t first, uint32_t second) override;
    void OnChannelChanged(uint8_t kind, CMmSID sessionId, CMmChannelInfo* list, uint32_t count) override;
    void OnChannelSubscribe(CMmSID channel, uint32_t value) override;
    void OnReceiveCommand(CMmSID sid, uint32_t length, const char* text) override;
    void OnReceiveData(CMmSID sid, uint8_t tag, uint8_t kind, uint16_t sequence, uint32_t length,
                       uint8_t* data) override;
    void OnReceiveVideoData(CMmSID sid, CMmSID source, uint8_t tag, uint8_t kind, uint16_t sequence,
                            uint32_t length, uint8_t* data, uint32_t extra) override;
    void OnReceiveRTCPData(uint16_t length, uint8_t* data, uint8_t flowType) override;
    void OnReceiveReserved() override {}
    void OnSessionStatus(uint32_t sessionId, uint32_t code) override;
    void OnNotifyReserved() override {}
    void OnMcsEncryptInfo(MmSessionEncryptInfoEx* info) override;
    void OnPerfRept(const StPerfRept* report) override;
    void OnBandwidthAdjust(StRecvStatus* status) override;
    void OnDataPathSwitched(uint8_t) override {}
    void OnNotifyDataTransptType(uint8_t type, bool isGoProxy, bool isProxyConnected) override;
    void OnNotifyDataTransptConnected(uint32_t value, bool failover) override;
    void OnNotifyDataTransptReconnect() override;
    void OnMCSInfo(MmMCSInfo* info) override;
    void OnMCCInfo(MmMCCInfo* info) override;
    void OnUplinkNetFeedBack(const UpLinkNetFeedBackInfo& info) override;
    void OnRebuildResult(CMmSID user, int result) override;
    void OnDownlinkStatusRept(const MmDownLinkNetStatusForSvc& status, uint8_t kind, uint32_t value) override;
    void OnDownLinkStatusEx(uint32_t first, uint32_t second, uint32_t third) override;
    void OnSendDataNew(uint32_t flowType) override;
    void OnDataConnInfo(const MmStConnInfo& info, uint32_t flowType) override;
    void OnSDPAnswer(const char* sdp) override;
    void OnReceiveRTPData(uint16_t length, uint8_t* data, uint8_t flowType) override;
    void OnSecurityCertification(int bMCC, CCmString certKey) override;
    void OnClientPubAddrInfo(MmSessionClientPubAddrInfo* info) override;
    void OnConnStatus(CCmString status) override;

    // ---- the delivering halves: main thread, except the two of the send thread ----
    void OnSessionJoin_m(uint32_t result, uint32_t reason, uint32_t sessionId, uint32_t userId, uint32_t detail);
    void OnSessionLeave_m(uint32_t result, uint32_t reason, uint32_t sessionId, uint32_t detail);
    void OnRosterChanged_m(uint8_t kind, CMmRosterInfo* list, uint32_t count);
    void OnChannelRes_m(uint32_t join, uint32_t first, uint32_t second);
    void OnChannelChanged_m(uint8_t kind, uint32_t sessionId, CMmChannelInfo* list, uint32_t count);
    void OnChannelSubscribe_m(uint32_t channel, uint32_t value);
    void OnReceiveCommand_m(uint32_t sid, const std::string& bytes);
    void OnSessionStatus_m(uint32_t sessionId, uint32_t code);
    void OnPerfRept_m(const StPerfRept* report);
    void OnNotifyDataTransptType_m(uint8_t type, bool isGoProxy, bool isProxyConnected);
    void OnBandwidthAdjust_m(StRecvStatus* status);
    void OnDownLinkStatusEx_m(uint32_t first, uint32_t second, uint32_t third);
    void OnUplinkNetFeedBack_m(const UpLinkNetFeedBackInfo& info);
    void OnRebuildResult_m(uint32_t user, int result);
    void OnDownlinkStatusRept_m(const MmDownLinkNetStatusForSvc& status, uint8_t kind, uint32_t value);
    void OnSendDataNew_m(uint32_t flowType);
    void OnDataConnInfo_m(const MmStConnInfo& info, uint32_t flowType);
    void OnMcsEncryptInfo_m(MmSessionEncryptInfoEx* info);
    void OnSDPAnswer_m(const std::string& sdp);
    void OnSecurityCertification_m(int bMCC, const std::string& certKey);
    void OnNotifyDataTransptReconnect_m();
    void OnMCSInfo_m(MmMCSInfo* info);
    void OnMCCInfo_m(MmMCCInfo* info);
    void OnConnStatus_m(const std::string& status);
    void OnNotifyDataTransptConnected_m(uint32_t value, bool failover);
    void OnSendDataVRX_m(uint32_t value);

    // ---- life cycle ----
    // Post to the thread in the name; the event is never touched again. DoTask and
    // DoSend: 0, 0x46004006 for a null event or thread, else the post's result.
    int DoTask(ICmEvent* event, std::string name);
    int DoSend(ICmEvent* event, std::string name);
    void DoForward(ICmEvent* event, std::string name);
    void DoMain(ICmEvent* event, std::string name);

    // Session thread.
    void SessionLaunch_u(uint8_t type);
    void SessionClose_u();
    // Send thread: clears the last send result while a session exists.
    int SendBufferedData();

    // Stop with its outcome: 0 once the session thread has closed the session, else the
    // result of handing it the close (the host's sink then stays set).
    CmResult StopSession();

    // The longest certificate key kept (with its terminator, GetOpt's buffer size).
    static constexpr size_t kMaxCertKeyBytes = 16384;

    // The split way's manager: made on the session thread by the first start, deleted by
    // the close that leaves it empty. Touched on the session thread only.
    static torvel::api::ISessionManager* s_pSessManager;

    // Fields. Those shared across threads are atomics; the key has its own mutex.
    ACmThread* m_pMainThread = nullptr;
    ACmThread* m_pTaskThread = nullptr;
    ACmThread* m_pForwardThread = nullptr;
    ACmThread* m_pSendThread = nullptr;
    uint32_t m_bForwardStopped = 0;  // forward thread only
    uint32_t m_bCreated = 0;
    std::atomic<IMmClientSessionSink*> m_pSink;
    std::atomic<IMmClientSession*> m_pSess{nullptr};
    uint8_t m_cSessionType;
    std::atomic<uint32_t> m_bStopped{0};
    std::atomic<uint32_t> m_dwLastSendResult{0};

    std::string CertKey() const;
    void SetCertKey(std::string key);

private:
    // The sends of both posted forms.
    int PostSend(const char* method, CMmSID sid, uint8_t tag, uint8_t flowType, uint8_t kind, uint16_t sequence,
                 uint32_t length, uint8_t* data, uint16_t flags, uint16_t extra, uint32_t form, uint32_t ext);
    // The gate of the delivering halves: the host's sink, or null after its line.
    IMmClientSessionSink* GatedSink(const char* method, uint32_t stoppedLevel = 2);
    // The stop gate of the session-thread side: true (after its line) when stopped.
    bool Leaved(const char* method);

    mutable std::mutex m_mutexCerKey;
    std::string m_strCerKey;
};

// Bytes copied by SetOpt for an option: its table length, kWholeRecord for option 25,
// kNotInTable for an option the proxy does not carry.
constexpr int32_t kWholeRecord = -1;
constexpr int32_t kNotInTable = -2;
int32_t GetOptValLen(uint32_t option, const void* value);

}  // namespace _NEWCS_
