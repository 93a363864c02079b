#pragma once

// The contract between the library and its host. IMmClientSession is the host's handle
// to one session; IMmClientSessionSink is what the host implements to hear it. Hosts call
// and implement both by position, so the order of the virtual operations is fixed.
//
// Results typed int are 0 or a result code (0x4600xxxx, 0x4606xxxx for network results);
// no exception leaves either interface.

#include <torvel/export.h>
#include <torvel/session_codes.h>
#include <torvel/session_id.h>
#include <torvel/session_options.h>
#include <torvel/session_records.h>

#include <cstdint>

#include "dorn/mutex.h"
#include "dorn/reference_control.h"
#include "dorn/string.h"

class CCmMessageBlock;
class CMmRosterInfo;
class CMmChannelInfo;

// The operations without a body of their own are pure; the others return what their
// comment says until a session overrides them. The count starts at 0; a copy starts its
// own count at 0.
class TORVEL_API IMmClientSession : public CCmReferenceControlT<CCmMutexThread> {
public:
    IMmClientSession();
    IMmClientSession(const IMmClientSession& other);
    IMmClientSession& operator=(const IMmClientSession& other);
    ~IMmClientSession() override;  // slot 0; slot 1 is OnReferenceDestory (deletes)

    // 2, 3: reserved and reservedLen are accepted and not used.
    virtual int JoinSession(char* pszAddr, uint16_t port, uint8_t encryptType, uint8_t* lpTicket,
                            uint32_t ticketLen, uint8_t* reserved, uint32_t reservedLen, uint8_t* lpRandomNum,
                            uint32_t randomNumLen, uint32_t confParamA, uint32_t confParamB,
                            uint64_t confId) = 0;
    virtual int JoinBoSession(char* pszAddr, uint16_t port, uint8_t encryptType, uint8_t* lpTicket,
                              uint32_t ticketLen, uint8_t* reserved, uint32_t reservedLen, uint32_t boHost,
                              uint16_t boSequence, uint8_t* lpRandomNum, uint32_t randomNumLen,
                              uint32_t confParamA, uint32_t confParamB, uint64_t confId) = 0;
    virtual int SendJoinRequestToMcs() = 0;
    virtual int LeaveSession(uint32_t unused, uint32_t reason) = 0;
    virtual int JoinChannel(uint32_t userId, uint32_t channelId, uint32_t value) = 0;
    virtual int LeaveChannel(uint32_t userId, uint32_t channelId, uint32_t value) = 0;
    // 8: 0x46004001.
    virtual int SendData(CCmMessageBlock& packet, uint8_t flowType, bool isRtcp);
    // 9: 0x46004001.
    virtual int SendData(uint32_t length, uint8_t* data, uint8_t flowType, bool isRtcp);
    virtual int SendData(CMmSID sid, uint8_t tag, uint8_t flowType, uint8_t kind, uint16_t sequence,
                         uint32_t length, uint8_t* data, uint16_t flags, uint16_t extra) = 0;
    // 11: 0x46004001.
    virtual int SendDataNew(CMmSID sid, uint8_t tag, uint8_t flowType, uint8_t kind, uint16_t sequence,
                            uint32_t length, uint8_t* data, uint16_t flags, uint16_t extra, uint32_t ext);
    virtual int SendReserved() = 0;
    virtual int SendCommand(CMmSID target, uint8_t kind, uint32_t length, uint8_t* data, uint16_t value) = 0;
    // 14, 15, 16: 0x46004001.
    virtual int SetQosParam(const MmQosControlPara& para, const CMmSID& sid);
    virtual int ClearQosParam(uint32_t kind, const CMmSID& sid);
    virtual int SetQosOption(uint32_t option, uint32_t kind, void* value, uint32_t length);
    virtual int SendPlayCommand(CMmSID target, uint8_t kind, uint32_t length, uint8_t* data,
                                uint16_t value) = 0;
    virtual int ChangeRole(uint32_t userId, uint32_t role) = 0;
    virtual int SetOpt(uint32_t option, void* value) = 0;
    virtual int GetOpt(uint32_t option, void** value) = 0;
    // 21: 0 for a session, 1 for the split way's thread proxy.
    virtual int GetSplited() = 0;
    virtual int RebuildDataTpt(MmRebuildRequest request) = 0;
    virtual void Stop() = 0;
    // 24, 25: 0.
    virtual int GetTicketVersion(uint8_t* const ticket, uint32_t length, uint8_t& version);
    virtual int CreateIV(uint8_t* seed, uint32_t seedLength, uint32_t a, uint32_t b, uint32_t c, uint8_t* iv,
                         uint32_t& ivLength);
    // 26: nothing.
    virtual void SetServerType(int32_t type);
    // 27: 0.
    virtual uint32_t GetServerVer();
    // 28, 29: 0x46004001.
    virtual int SendSDPOffer(const char* sdp);
    virtual int SendClientInfo(const char* text);
    // 30, 31, 32: 0.
    virtual int SetFeatureToggle(uint32_t toggles);
    virtual int SetLocationQALPool(char* text, uint32_t length);
    virtual int SetViewonly(bool viewonly);
};

// Implemented by the host. Callbacks come on the thread that runs the session (or through
// the thread proxy on the library's main thread); pointer arguments are valid only during
// the call. The operations with a body do nothing until the host overrides them.
class TORVEL_API IMmClientSessionSink {
public:
    IMmClientSessionSink();
    IMmClientSessionSink(const IMmClientSessionSink& other);
    IMmClientSessionSink(IMmClientSessionSink&& other);
    IMmClientSessionSink& operator=(const IMmClientSessionSink& other);
    IMmClientSessionSink& operator=(IMmClientSessionSink&& other);

    // 0: once per join request; 0 is success, and then *info is a buffer of the C runtime
    // heap (malloc) that the session frees after building the join request.
    virtual int GetUserInfo(char** info, uint32_t* length) = 0;
    // Codes in <torvel/session_codes.h>.
    virtual void OnSessionJoin(uint32_t result, uint32_t reason, uint32_t sessionId, uint32_t userId,
                               uint32_t detail) = 0;
    virtual void OnSessionLeave(uint32_t result, uint32_t reason, uint32_t sessionId, uint32_t detail) = 0;
    virtual void OnRosterChanged(uint8_t kind, CMmRosterInfo* list, uint32_t count) = 0;
    virtual void OnChannelJoinConfirm(uint32_t result, CMmSID channel) = 0;
    virtual void OnChannelLeaveNotify(uint32_t first, uint32_t second) = 0;
    virtual void OnChannelChanged(uint8_t kind, CMmSID sessionId, CMmChannelInfo* list, uint32_t count) = 0;
    virtual void OnChannelSubscribe(CMmSID channel, uint32_t value) = 0;
    virtual void OnReceiveCommand(CMmSID sid, uint32_t length, const char* text) = 0;
    virtual void OnReceiveData(CMmSID sid, uint8_t tag, uint8_t kind, uint16_t sequence, uint32_t length,
                               uint8_t* data) = 0;
    // 10: the last argument is 0.
    virtual void OnReceiveVideoData(CMmSID sid, CMmSID source, uint8_t tag, uint8_t kind, uint16_t sequence,
                                    uint32_t length, uint8_t* data, uint32_t extra);
    virtual void OnReceiveRTCPData(uint16_t length, uint8_t* data, uint8_t flowType);
    virtual void OnReceiveReserved() = 0;  // never called
    virtual void OnSessionStatus(uint32_t sessionId, uint32_t code) = 0;
    virtual void OnNotifyReserved() = 0;  // never called
    virtual void OnMcsEncryptInfo(MmSessionEncryptInfoEx* info);
    virtual void OnPerfRept(const StPerfRept* report);
    virtual void OnBandwidthAdjust(StRecvStatus* status);
    virtual void OnSendData();
    virtual void OnDataPathSwitched(uint8_t path);
    virtual void OnNotifyDataTransptType(uint8_t type, bool isGoProxy, bool isProxyConnected);
    virtual void OnNotifyDataTransptConnected(uint32_t value, bool failover);
    virtual void OnNotifyDataTransptReconnect();
    virtual void OnMCSInfo(MmMCSInfo* info);
    virtual void OnMCCInfo(MmMCCInfo* info);
    virtual void OnDownLinkStatus(uint32_t first, uint32_t second);
    virtual void OnUplinkNetFeedBack(const UpLinkNetFeedBackInfo& info);
    virtual void OnRebuildResult(CMmSID user, int result);
    virtual void OnDownlinkStatusRept(const MmDownLinkNetStatusForSvc& status, uint8_t kind, uint32_t value);
    virtual void OnDownLinkStatusEx(uint32_t first, uint32_t second, uint32_t third);
    virtual void OnSendDataNew(uint32_t flowType);
    virtual void OnSendDataVRX(uint32_t value);
    virtual void OnDataConnInfo(const MmStConnInfo& info, uint32_t flowType);
    virtual void OnSDPAnswer(const char* sdp);
    virtual void OnReceiveRTPData(uint16_t length, uint8_t* data, uint8_t flowType);
    virtual void OnSecurityCertification(int bMCC, CCmString certKey);
    virtual void OnClientPubAddrInfo(MmSessionClientPubAddrInfo* info);
    virtual void OnConnStatus(CCmString status);

protected:
    // The table has no destructor: nobody deletes a sink through this interface.
    ~IMmClientSessionSink();
};
