#pragma once

// The library's own detection connector: several candidate connections, each started
// after its own delay; the first that connects wins and the others are cancelled.
//
// - Exactly one OnConnectIndication per start, on the starting thread, never inside the
//   start; none after CancelConnect.
// - A type with 0x40000 adds its fallback kind (vq/conn_type.h), started when its
//   primary fails. When no candidate is connecting, the next delayed one starts at once.
// - When all fail, the result is a certificate error if one occurred, else the last
//   failure; "no proxy configured" never wins over another candidate's error. The time-out
//   (15 s unless given) ends the run the same way, with CM_ERROR_NETWORK_CONNECT_TIMEOUT
//   when no certificate error occurred.
// - The status sink hears the timeline: 2 a direct candidate starts, 1 one through the
//   proxy, 6 TCP connected, 7 TLS connected, 5 a direct candidate failed and the run goes
//   on, 9 and 10 the first PDU sent and received on the winning transport.

#include <atomic>
#include <cstdint>
#include <memory>
#include <vector>

#include "dorn/reference_control.h"
#include "dorn/timer_wrapper.h"
#include "vq/inet_addr.h"
#include "vq/status_relay.h"
#include "vq/transport_interfaces.h"
#include "vq/vq_export.h"

class ACmThread;

namespace vq {

template <class T>
void DeleteOnOwner(std::atomic<bool>& aLaunched, ACmThread* aOwner, T* aObject);

class VQ_API CCmDetectionConnector final : public ICmDetectionConnector,
                                           public CCmReferenceControlMutilThread,
                                           private CCmTimerWrapperIDSink {
public:
    CCmDetectionConnector();

    uint32_t AddReference() override { return CCmReferenceControlMutilThread::AddReference(); }
    uint32_t ReleaseReference() override { return CCmReferenceControlMutilThread::ReleaseReference(); }

    bool IsConnector() override { return true; }
    // After a certificate failure: the id GetCertificate knows it by.
    uint32_t getExtId() override;
    uint32_t GetDetailErrorCount() override;
    int32_t GetDetailError(CCmConnDetailError* aErrors, uint32_t aCount) override;
    // 161 and 162 (the local port range) go to every candidate's connector.
    CmResult SetOption(uint32_t aCommand, void* aArg) override;
    void SetNotifySink(ICmConnectorStatusSink* aSink) override;

    // Gives every candidate this peer address (one TCP candidate when there are none of a
    // kind) and starts.
    CmResult AsycConnect(ICmAcceptorConnectorSink* aSink, const CCmInetAddr& aAddrPeer, CCmTimeValue* aTimeout = nullptr,
                         CCmInetAddr* aAddrLocal = nullptr) override;
    CmResult CancelConnect(CmResult aReason = CM_OK) override;

    CmResult AddConnection(uint32_t aType, const CCmInetAddr& aAddrPeer, CCmTimeValue* aDelay = nullptr,
                           uint32_t aAttribute = 0) override;
    CmResult StartDetectionConnect(ICmAcceptorConnectorSink* aSink, CCmTimeValue* aTimeout = nullptr) override;

    static constexpr int64_t kDefaultTimeoutMs = 15'000;

private:
    struct Candidate;
    enum class State { Idle, Waiting, Connecting, Failed, Won, Cancelled };

    ~CCmDetectionConnector() override;
    template <class T>
    friend void DeleteOnOwner(std::atomic<bool>&, ACmThread*, T*);
    void OnReferenceDestory() override;
    void OnTimer(CCmTimerWrapperID* aId) override;  // the time-out

    void StartCandidate(Candidate& aCandidate);
    void OnCandidateResult(Candidate& aCandidate, CmResult aResult, ICmTransport* aTransport);
    void OnCandidateStatus(Candidate& aCandidate, uint32_t aStatus);
    void StartNextIfIdle();
    void CancelAll(const Candidate* aKeep);
    void Finish(CmResult aResult, ICmTransport* aTransport);
    CmResult ChooseFailure(bool aTimedOut) const;
    bool AllFailed() const;

    std::vector<std::unique_ptr<Candidate>> m_candidates;
    ACmThread* m_pOwner = nullptr;
    ICmAcceptorConnectorSink* m_pSink = nullptr;
    std::shared_ptr<CCmStatusRelay> m_pRelay;
    CCmTimerWrapperID m_timeout;
    uint64_t m_generation = 0;
    bool m_bRunning = false;
    uint32_t m_dwPortFirst = 0, m_dwPortLast = 0;
    uint32_t m_dwCertId = 0;
    std::vector<CCmConnDetailError> m_details;
    std::atomic<bool> m_bDestroyLaunched{false};
};

}  // namespace vq
