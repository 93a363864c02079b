/*
 * Carries what the library reports from its callbacks to code that polls. The callbacks write
 * through the private Record, and the road reads back through Events, Find, Has and the plain
 * getters, with no signal between the two sides. The sink only observes: apart from the user
 * information it hands over, it drives nothing in the session.
 */
#pragma once

// The demo's sink for one session: it records every callback (name, codes, thread) for
// the expectation checks, counts the data that comes back, and writes the timeline line
// with the code's meaning. Secrets handed to it (SDP, encrypt info) are never printed.

#include <torvel/client_session.h>

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "road/timeline.h"

namespace demo {

// What the numbers mean depends on the name. For OnSessionJoin the code is the result and the
// value the session id; for OnReceiveRTPData they are the flow type and the length.
struct SinkEvent {
    std::string name;   // "OnSessionStatus", "GetUserInfo", ...
    uint32_t code = 0;  // the status code or result
    uint32_t reason = 0;
    uint32_t value = 0;  // session id, kind or flow type
    std::thread::id thread;
    // Time on the timeline's clock. The road subtracts it from the current time to watch a report:
    // one at 1200 with a watch of 5000 is over at 6200.
    int64_t ms = 0;
};

// The road passes a raw pointer to this object to MMCreateClientSession, so it must outlive the
// session and keep its address.
class HostSink final : public IMmClientSessionSink {
public:
    HostSink(std::string aLabel, Timeline& aTimeline);
    ~HostSink();
    HostSink(const HostSink&) = delete;
    HostSink& operator=(const HostSink&) = delete;

    // Needs no lock, since the label is set in the constructor and not changed afterwards.
    const std::string& Label() const { return m_label; }
    std::vector<SinkEvent> Events();
    // The first event of that name (and code, when non-zero) at or after index aFrom; -1.
    int Find(const std::string& aName, uint32_t aCode = 0, size_t aFrom = 0);
    // Searches the whole history, so an event from before a reconnect counts too. Use Find with a
    // start index to look at one round only.
    bool Has(const std::string& aName, uint32_t aCode = 0) { return Find(aName, aCode) >= 0; }
    // 0 until the first successful join.
    uint32_t SessionId() const { return m_sessionId.load(); }
    uint32_t UserId() const { return m_userId.load(); }
    // Not reset by a reconnect, so it has to be compared with totals over all rounds.
    uint32_t Received() const { return m_received.load(); }
    std::string SdpAnswer();

    int GetUserInfo(char** info, uint32_t* length) override;
    void OnSessionJoin(uint32_t result, uint32_t reason, uint32_t sessionId, uint32_t userId, uint32_t detail) override;
    void OnSessionLeave(uint32_t result, uint32_t reason, uint32_t sessionId, uint32_t detail) override;
    void OnRosterChanged(uint8_t kind, CMmRosterInfo* list, uint32_t count) override;
    void OnChannelJoinConfirm(uint32_t result, CMmSID channel) override;
    void OnChannelLeaveNotify(uint32_t first, uint32_t second) override;
    void OnChannelChanged(uint8_t kind, CMmSID sessionId, CMmChannelInfo* list, uint32_t count) override;
    void OnChannelSubscribe(CMmSID channel, uint32_t value) override;
    void OnReceiveCommand(CMmSID sid, uint32_t length, const char* text) override;
    void OnReceiveData(CMmSID sid, uint8_t tag, uint8_t kind, uint16_t sequence, uint32_t length, uint8_t* data) override;
    void OnReceiveVideoData(CMmSID sid, CMmSID source, uint8_t tag, uint8_t kind, uint16_t sequence, uint32_t length,
                            uint8_t* data, uint32_t extra) override;
    void OnReceiveRTCPData(uint16_t length, uint8_t* data, uint8_t flowType) override;
    void OnReceiveReserved() override;
    void OnSessionStatus(uint32_t sessionId, uint32_t code) override;
    void OnNotifyReserved() override;
    void OnMcsEncryptInfo(MmSessionEncryptInfoEx* info) override;
    void OnNotifyDataTransptType(uint8_t type, bool isGoProxy, bool isProxyConnected) override;
    void OnNotifyDataTransptConnected(uint32_t value, bool failover) override;
    void OnNotifyDataTransptReconnect() override;
    void OnMCSInfo(MmMCSInfo* info) override;
    void OnMCCInfo(MmMCCInfo* info) override;
    void OnRebuildResult(CMmSID user, int result) override;
    void OnSendDataNew(uint32_t flowType) override;
    void OnDataConnInfo(const MmStConnInfo& info, uint32_t flowType) override;
    void OnSDPAnswer(const char* sdp) override;
    void OnReceiveRTPData(uint16_t length, uint8_t* data, uint8_t flowType) override;
    void OnSecurityCertification(int bMCC, CCmString certKey) override;
    void OnConnStatus(CCmString status) override;

private:
    void Record(const std::string& aName, uint32_t aCode, uint32_t aReason, uint32_t aValue, const std::string& aText);

    std::string m_label;
    // One timeline is shared by the sinks of all sessions and must outlive them.
    Timeline& m_timeline;
    // Guards m_events and m_sdpAnswer.
    std::mutex m_mutex;
    std::vector<SinkEvent> m_events;
    std::string m_sdpAnswer;
    std::atomic<uint32_t> m_sessionId{0};
    std::atomic<uint32_t> m_userId{0};
    std::atomic<uint32_t> m_received{0};
};

}  // namespace demo
