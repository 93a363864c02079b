/*
 * Lets a test compare the callbacks a session makes with plain strings. The overrides pass simple
 * arguments to Record, which formats them and appends the line to m_calls, while the contents of
 * most pointers and structures are left out. GetUserInfo answers from two public fields that a
 * test sets beforehand, and OnReceiveData also keeps the bytes and their address. Nothing here
 * takes a lock, so callbacks must not arrive on several threads at once.
 */
#pragma once

// A host sink that records every callback as one line, "Name(arguments)", in order.

#include <torvel/client_session.h>

#include <cstdlib>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

namespace sessiontest {

class RecordingSink final : public IMmClientSessionSink {
public:
    // Grows for as long as the sink lives and is not cleared here, so a test that compares the
    // whole list sees every call since construction.
    std::vector<std::string> m_calls;
    // What OnReceiveData showed: the bytes, and where they were.
    std::vector<std::string> m_data;
    // Runs parallel to m_data: the same index belongs to the same callback. The addresses are for
    // comparing only, since the memory behind them may no longer be valid after the callback.
    std::vector<const uint8_t*> m_dataAt;

    // By default the host has no user information to give.
    int userInfoResult = static_cast<int>(CM_ERROR_FAILURE);
    const char* userInfo = nullptr;  // with result 0: a malloc copy of this text, or no buffer

    // The buffer comes from malloc and passes to the caller, who has to release it with free. When
    // the result is not 0, or userInfo is null, neither output is written, so the caller's initial
    // values stand.
    int GetUserInfo(char** info, uint32_t* length) override
    {
        Record("GetUserInfo");
        if (userInfoResult == 0 && userInfo) {
            size_t size = std::strlen(userInfo);
            *info = static_cast<char*>(std::malloc(size + 1));
            // The terminator is copied but not counted: "ab" fills 3 bytes and reports a length of
            // 2.
            std::memcpy(*info, userInfo, size + 1);
            *length = static_cast<uint32_t>(size);
        }
        return userInfoResult;
    }
    void OnSessionJoin(uint32_t result, uint32_t reason, uint32_t sessionId, uint32_t userId,
                       uint32_t detail) override
    {
        Record("OnSessionJoin", result, reason, sessionId, userId, detail);
    }
    void OnSessionLeave(uint32_t result, uint32_t reason, uint32_t sessionId, uint32_t detail) override
    {
        Record("OnSessionLeave", result, reason, sessionId, detail);
    }
    void OnRosterChanged(uint8_t kind, CMmRosterInfo*, uint32_t count) override
    {
        // A uint8_t would be streamed as a character, so it is widened first: kind 2 is recorded
        // as the digit 2. The same cast is used for the other byte arguments.
        Record("OnRosterChanged", unsigned(kind), count);
    }
    void OnChannelJoinConfirm(uint32_t result, CMmSID channel) override
    {
        // The cast has the channel recorded as a plain number, whatever type CMmSID is.
        Record("OnChannelJoinConfirm", result, uint32_t(channel));
    }
    void OnChannelLeaveNotify(uint32_t a, uint32_t b) override { Record("OnChannelLeaveNotify", a, b); }
    void OnChannelChanged(uint8_t kind, CMmSID sessionId, CMmChannelInfo*, uint32_t count) override
    {
        Record("OnChannelChanged", unsigned(kind), uint32_t(sessionId), count);
    }
    void OnChannelSubscribe(CMmSID channel, uint32_t value) override
    {
        Record("OnChannelSubscribe", uint32_t(channel), value);
    }
    void OnReceiveCommand(CMmSID sid, uint32_t length, const char*) override
    {
        Record("OnReceiveCommand", uint32_t(sid), length);
    }
    void OnReceiveData(CMmSID sid, uint8_t, uint8_t, uint16_t, uint32_t length, uint8_t* data) override
    {
        Record("OnReceiveData", uint32_t(sid), length);
        // Built from pointer and length, so zero bytes inside the data are kept and no terminator
        // is needed. The copy stays valid after the callback returns.
        m_data.emplace_back(reinterpret_cast<const char*>(data), length);
        m_dataAt.push_back(data);
    }
    void OnReceiveVideoData(CMmSID sid, CMmSID, uint8_t, uint8_t, uint16_t, uint32_t length, uint8_t*,
                            uint32_t extra) override
    {
        Record("OnReceiveVideoData", uint32_t(sid), length, extra);
    }
    void OnReceiveRTCPData(uint16_t length, uint8_t*, uint8_t flowType) override
    {
        Record("OnReceiveRTCPData", length, unsigned(flowType));
    }
    void OnReceiveReserved() override { Record("OnReceiveReserved"); }
    void OnSessionStatus(uint32_t sessionId, uint32_t code) override
    {
        Record("OnSessionStatus", sessionId, code);
    }
    void OnNotifyReserved() override { Record("OnNotifyReserved"); }
    void OnMcsEncryptInfo(MmSessionEncryptInfoEx*) override { Record("OnMcsEncryptInfo"); }
    void OnPerfRept(const StPerfRept*) override { Record("OnPerfRept"); }
    void OnBandwidthAdjust(StRecvStatus*) override { Record("OnBandwidthAdjust"); }
    void OnSendData() override { Record("OnSendData"); }
    void OnDataPathSwitched(uint8_t path) override { Record("OnDataPathSwitched", unsigned(path)); }
    void OnNotifyDataTransptType(uint8_t type, bool goProxy, bool proxyConnected) override
    {
        // Booleans are streamed as 1 or 0, so type 2 with the proxy wanted but not connected reads
        // OnNotifyDataTransptType(2, 1, 0).
        Record("OnNotifyDataTransptType", unsigned(type), goProxy, proxyConnected);
    }
    void OnNotifyDataTransptConnected(uint32_t value, bool failover) override
    {
        Record("OnNotifyDataTransptConnected", value, failover);
    }
    void OnNotifyDataTransptReconnect() override { Record("OnNotifyDataTransptReconnect"); }
    void OnMCSInfo(MmMCSInfo*) override { Record("OnMCSInfo"); }
    void OnMCCInfo(MmMCCInfo*) override { Record("OnMCCInfo"); }
    void OnDownLinkStatus(uint32_t a, uint32_t b) override { Record("OnDownLinkStatus", a, b); }
    void OnUplinkNetFeedBack(const UpLinkNetFeedBackInfo&) override { Record("OnUplinkNetFeedBack"); }
    void OnRebuildResult(CMmSID user, int result) override
    {
        Record("OnRebuildResult", uint32_t(user), result);
    }
    void OnDownlinkStatusRept(const MmDownLinkNetStatusForSvc&, uint8_t kind, uint32_t value) override
    {
        Record("OnDownlinkStatusRept", unsigned(kind), value);
    }
    void OnDownLinkStatusEx(uint32_t a, uint32_t b, uint32_t c) override
    {
        Record("OnDownLinkStatusEx", a, b, c);
    }
    void OnSendDataNew(uint32_t flowType) override { Record("OnSendDataNew", flowType); }
    void OnSendDataVRX(uint32_t value) override { Record("OnSendDataVRX", value); }
    void OnDataConnInfo(const MmStConnInfo& info, uint32_t flowType) override
    {
        // Of the connection information only the port is recorded. A difference in its other
        // members does not show in the line.
        Record("OnDataConnInfo", info.m_wPort, flowType);
    }
    void OnSDPAnswer(const char*) override { Record("OnSDPAnswer"); }
    void OnReceiveRTPData(uint16_t length, uint8_t*, uint8_t flowType) override
    {
        Record("OnReceiveRTPData", length, unsigned(flowType));
    }
    void OnSecurityCertification(int bMCC, CCmString) override { Record("OnSecurityCertification", bMCC); }
    void OnClientPubAddrInfo(MmSessionClientPubAddrInfo*) override { Record("OnClientPubAddrInfo"); }
    void OnConnStatus(CCmString) override { Record("OnConnStatus"); }

private:
    // Accepts any number of arguments that can be streamed. Expected strings in the tests depend
    // on this exact format, down to the space after each comma.
    template <class... Args>
    void Record(const char* name, const Args&... args)
    {
        std::ostringstream line;
        line << name << '(';
        // Empty before the first argument and ", " from then on, so ("X", 1, 2) gives X(1, 2).
        // Without arguments the fold below expands to nothing and gives X(), which leaves this
        // variable unused and is why it is marked maybe_unused.
        [[maybe_unused]] const char* separator = "";
        ((line << separator << args, separator = ", "), ...);
        line << ')';
        m_calls.push_back(line.str());
    }
};

}  // namespace sessiontest
