/*
 * Callbacks that a transport makes on its owner become Call records, kept in order of arrival, so
 * a test can compare the names alone through Ops() or look into a single record. The fixture
 * leaves the pace to the test: Pump() runs the thread object's queued work at the present time,
 * Advance() moves the manual clock first and then pumps, and the scripted backend answers the
 * connection attempts made meanwhile. Neither of the two fakes at the end deletes itself when its
 * references are released, so the test owns them.
 */
#pragma once

// What the command-transport tests share: a recording owner, a manual clock with a
// pumped thread object and the scripted network, and small fakes of the library's
// connector and transport objects.

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "dorn/clock.h"
#include "dorn/message_block.h"
#include "dorn/thread.h"
#include "support/hex.h"
#include "support/log_capture.h"
#include "transport/command_transport.h"
#include "transport/transport_manager.h"
#include "vq/connect_proxy.h"
#include "vq/net_result.h"
#include "vq/scripted_backend.h"

namespace transporttest {

using _NEWCS_::CMmCommandTransport;
using _NEWCS_::CMmDataTransport;
using _NEWCS_::CMmDataTransportProxy;
using _NEWCS_::CMmSessionTransport;

// One call the owner received.
struct Call {
    std::string op;
    uint32_t value = 0;  // result, reason, status, form or report code
    // Kept as an untyped address, for comparison alone. It is whatever pointer the callback was
    // given, so for a bind answer or a downlink report it is the proxy and not a transport.
    const void* transport = nullptr;
    const void* other = nullptr;  // the data transport of a bind answer
    uint32_t detail = 0;
    std::string rest;  // the block's bytes behind the type byte, as hex
    CCmString text;    // the certificate
    // Set by OnStatusChange(); the other calls leave it at its default.
    CCmTimeValue time;
    // Tells a null block from an empty one, since both leave rest empty.
    bool hadBlock = false;
};

class RecordingManager : public _NEWCS_::IMmTransportManager {
public:
    std::vector<Call> calls;
    // Handed back by find_its_data_tpt(); null, the default, stands for a lookup that finds
    // nothing.
    CMmDataTransportProxy* proxyToFind = nullptr;
    bool recordStatus = true;  // off: timeline steps are not recorded

    std::vector<std::string> Ops() const
    {
        std::vector<std::string> ops;
        for (const Call& c : calls) ops.push_back(c.op);
        return ops;
    }

    void OnConnect(CmResult aResult, uint32_t bIsCmd, CMmSessionTransport* pTransport,
                   uint32_t dwDetail) override
    {
        // The address stored here is that of the CMmSessionTransport base. Convert the expected
        // pointer to that type before comparing, because a base class need not start at the same
        // address as the whole object.
        Event("OnConnect", aResult, pTransport, dwDetail, bIsCmd);
    }
    void OnMCSConnectCertification(CmResult aResult, const CCmString& strCert,
                                   CMmCommandTransport* pTransport, uint32_t dwDetail) override
    {
        Event("OnMCSConnectCertification", aResult, pTransport, dwDetail, 1);
        // Event() has just appended this call's record, so calls.back() is the right one. Done
        // before Event(), this would change the previous record or reach into an empty vector.
        calls.back().text = strCert;
    }
    void OnDisconnect(CmResult aReason, uint32_t bIsCmd, CMmSessionTransport* pTransport,
                      uint32_t dwDetail) override
    {
        Event("OnDisconnect", aReason, pTransport, dwDetail, bIsCmd);
    }
    void OnStatusChange(uint32_t eStatus, const CCmTimeValue& tv, CMmCommandTransport* pTransport) override
    {
        // Returning before Event() keeps the step out of Ops() as well, so a test can compare the
        // other calls without timeline steps between them.
        if (!recordStatus) return;
        Event("OnStatusChange", eStatus, pTransport, 0, 1);
        calls.back().time = tv;
    }

    void OnMCSSessionJoin(CCmMessageBlock* b, uint32_t form, CMmCommandTransport* t) override
    {
        Pdu("OnMCSSessionJoin", b, t, form);
    }
    void OnMCSSessionLeave(CCmMessageBlock* b, CMmCommandTransport* t) override
    {
        Pdu("OnMCSSessionLeave", b, t);
    }
    void OnMCSChannelJoin(CCmMessageBlock* b, CMmCommandTransport* t) override
    {
        Pdu("OnMCSChannelJoin", b, t);
    }
    void OnMCSChannelLeave(CCmMessageBlock* b, CMmCommandTransport* t) override
    {
        Pdu("OnMCSChannelLeave", b, t);
    }
    void OnMCSBindDataChannel(CCmMessageBlock* b, CMmDataTransportProxy* p, CMmDataTransport* d) override
    {
        // The proxy takes the transport field, which leaves other for the data transport; both
        // pointers of the callback can then be checked.
        Pdu("OnMCSBindDataChannel", b, p);
        calls.back().other = d;
    }
    void OnMCSChannelChange(CCmMessageBlock* b, CMmCommandTransport* t) override
    {
        Pdu("OnMCSChannelChange", b, t);
    }
    void OnMCSChannelSubscribe(CCmMessageBlock* b, CMmCommandTransport* t) override
    {
        Pdu("OnMCSChannelSubscribe", b, t);
    }
    void OnMCSRosterChange(CCmMessageBlock* b, CMmCommandTransport* t) override
    {
        Pdu("OnMCSRosterChange", b, t);
    }
    void OnMCSSessionStatus(CCmMessageBlock* b, CMmCommandTransport* t) override
    {
        Pdu("OnMCSSessionStatus", b, t);
    }
    void OnMCSCommandReceive(CCmMessageBlock* b, CMmCommandTransport* t) override
    {
        Pdu("OnMCSCommandReceive", b, t);
    }
    void OnMCSPerfRpt(CCmMessageBlock* b, CMmCommandTransport* t) override { Pdu("OnMCSPerfRpt", b, t); }
    void OnMcsRejectUser(CCmMessageBlock* b, CMmCommandTransport* t) override
    {
        Pdu("OnMcsRejectUser", b, t);
    }
    void OnMCSBandWidthAdjust(CCmMessageBlock* b, CMmCommandTransport* t) override
    {
        Pdu("OnMCSBandWidthAdjust", b, t);
    }
    void OnMcsEncryptInfo(CCmMessageBlock* b, CMmCommandTransport* t) override
    {
        Pdu("OnMcsEncryptInfo", b, t);
    }
    void OnMcsDownLinkReport(CCmMessageBlock* b, uint32_t code, CMmDataTransportProxy* p) override
    {
        Pdu("OnMcsDownLinkReport", b, p, code);
    }
    void OnMCSDataCRCAnswer(CCmMessageBlock* b, CMmCommandTransport* t) override
    {
        Pdu("OnMCSDataCRCAnswer", b, t);
    }
    void OnClientPubAddrInfo(CCmMessageBlock* b, CMmCommandTransport* t) override
    {
        Pdu("OnClientPubAddrInfo", b, t);
    }
    void OnRTCPData(CCmMessageBlock* b, CMmCommandTransport* t) override { Pdu("OnRTCPData", b, t); }
    void OnMCSMediaSDPAnswer(CCmMessageBlock* b, CMmCommandTransport* t) override
    {
        Pdu("OnMCSMediaSDPAnswer", b, t);
    }
    // The data transport's side, never used by the command transport.
    uint32_t GetFeatureToggle(uint8_t) override { return 0; }
    void OnSend(CMmDataTransportProxy*, uint32_t) override {}
    void OnStunBindFinish(CMmDataTransportProxy*, uint32_t, bool) override {}
    void OnDataConnInfo(const MmStConnInfo&, uint32_t, CMmDataTransportProxy*) override {}
    void OnMCSZOV2DataReceive(CCmMessageBlock*, CMmDataTransportProxy*) override {}
    void OnMCSVoipDataCombinedReceive(CCmMessageBlock*, CMmDataTransportProxy*, CMmDataTransport*) override {}
    void OnMcsSvcCmdRecv(CCmMessageBlock*, CMmDataTransportProxy*) override {}
    void OnMcsSvcEngineDataRecv(CCmMessageBlock*, CMmDataTransportProxy*) override {}
    void OnMcsStrelvoDataRecv(CCmMessageBlock*, CMmDataTransportProxy*) override {}
    void OnMcsMediaStreamingDataRecv(CCmMessageBlock*, CMmDataTransportProxy*) override {}
    void OnMcsVRXDataRecv(uint32_t, const char*, uint32_t, CMmDataTransportProxy*, uint32_t) override {}
    void OnRebuildResult(uint32_t, CmResult, uint8_t, CMmDataTransportProxy*) override {}
    CMmDataTransportProxy* find_its_data_tpt(CMmCommandTransport* t, uint32_t appType) override
    {
        // The lookup is recorded like any other call, with the application type in value, so an
        // expected Ops() list has to include it.
        Event("find_its_data_tpt", appType, t, 0, 1);
        return proxyToFind;
    }
    // The proxy's side, recorded by the proxy tests' own manager.
    void OnMcsBindRespNew(CCmMessageBlock*, CMmDataTransportProxy*, CMmDataTransport*) override {}
    void OnMcsStunBindRespNew(CmResult, CMmDataTransportProxy*, CMmDataTransport*) override {}
    void OnStunBindReconnect(CMmDataTransportProxy*) override {}
    void OnMcsUplinkNetFeedBack(const UpLinkNetFeedBackInfo&, CMmDataTransportProxy*) override {}
    void OnMcsDownLinkStatus(uint32_t, uint32_t, uint32_t, CMmDataTransportProxy*) override {}
    CMmCommandTransport* find_corresponding_cmd_tpt(CMmDataTransportProxy*) override { return nullptr; }

private:
    void Event(const char* op, uint32_t value, const void* transport, uint32_t detail, uint32_t isCmd)
    {
        Call c;
        c.op = op;
        c.value = value;
        c.transport = transport;
        c.detail = detail;
        // EXPECT_EQ does not leave the function, so a call with a wrong flag is still recorded and
        // later checks see the full sequence. Callbacks that carry no such flag pass 1.
        EXPECT_EQ(isCmd, 1u) << op << ": a command transport reports as one";
        calls.push_back(std::move(c));
    }
    void Pdu(const char* op, CCmMessageBlock* b, const void* transport, uint32_t value = 0)
    {
        Call c;
        c.op = op;
        c.value = value;
        c.transport = transport;
        c.hadBlock = b != nullptr;
        if (b) {
            // The whole chain is copied into one hex string, two digits to a byte, so the record
            // stays valid whatever happens to the block after the callback.
            CCmString bytes = b->FlattenChained();
            c.rest = testsupport::ToHex(bytes.data(), bytes.size());
        }
        calls.push_back(std::move(c));
    }
};

// A manual clock, a pumped thread object bound to the test's thread and the scripted
// network; candidates that nobody scripted hang for a minute.
class TransportFixture : public ::testing::Test {
protected:
    TransportFixture() : m_install(m_backend)
    {
        vq::SetConnectProxy("", 0);
        m_backend.SetDefaultConnect(CM_ERROR_NETWORK_CONNECT_ERROR, 60'000);
    }
    // Runs after the members of a derived fixture are gone but before the ones below are
    // destroyed. Work that a transport left queued while closing thus still finds the clock, the
    // thread object and the backend alive.
    ~TransportFixture() override { Pump(); }

    void Pump()
    {
        // Two beats, so that work queued while the first one runs gets its turn as well.
        m_thread->HeartBeat();
        m_thread->HeartBeat();
    }
    // The clock jumps in one go and the work runs afterwards, so whatever starts during the pump
    // sees the end time. To see a failure at 100 ms and a connection 40 ms after it at their own
    // times, advance by 100 and then by 40, not by 140.
    void Advance(int64_t aMillis)
    {
        m_clock->AdvanceMillis(aMillis);
        Pump();
    }
    // Milliseconds since the fixture was made.
    int64_t Elapsed() { return (dorn::NowMicros() - m_start) / 1000; }

    // Watches aTotalMs of the manual clock in aStepMs steps: each attempt of the backend
    // with the milliseconds after the start at which it appeared.
    struct TimedAttempt {
        vq::CCmScriptedBackend::Attempt attempt;
        int64_t atMs;
    };
    // The first round pumps without moving the clock, so attempts already present are listed at 0
    // ms. Later ones carry the time of the round that noticed them, which makes aStepMs the
    // resolution. Rounds stop at the last whole step: a total of 100 with steps of 40 looks at 0,
    // 40 and 80. aStepMs must be above zero, or the loop does not end.
    std::vector<TimedAttempt> WatchAttempts(vq::CCmScriptedBackend& aBackend, int64_t aTotalMs,
                                            int64_t aStepMs)
    {
        const int64_t base = Elapsed();
        std::vector<TimedAttempt> seen;
        for (int64_t at = 0; at <= aTotalMs; at += aStepMs) {
            if (at)
                Advance(aStepMs);
            else
                Pump();
            const auto attempts = aBackend.Attempts();
            // seen.size() doubles as the index of the first attempt not yet listed. This holds as
            // long as the backend's list grows at its end and is not cleared while it is being
            // watched.
            for (size_t i = seen.size(); i < attempts.size(); ++i)
                seen.push_back({attempts[i], Elapsed() - base});
        }
        return seen;
    }

    std::vector<uint32_t> AttemptTypes()
    {
        std::vector<uint32_t> types;
        for (const auto& a : m_backend.Attempts()) types.push_back(a.type);
        return types;
    }

    // Members are built in the order written here, and that order matters: the manual clock has to
    // be in place before m_start reads the time and before the thread object is created.
    dorn::ScopedManualClock m_clock;
    // In microseconds; Elapsed() divides the difference by 1000 and drops the rest.
    const int64_t m_start = dorn::NowMicros();
    std::unique_ptr<ACmThread> m_thread{ACmThread::CreatePumpedThread("transport_test", 9501)};
    vq::CCmScriptedBackend m_backend;
    // Declared behind m_backend, so it is destroyed first and does not outlive the backend it was
    // given.
    vq::ScopedNetBackend m_install;
    testsupport::FreshLogCapture m_log;
};

// A requestor with a given list of detail records (errors 100, 101, ...).
class FakeRequestor : public ICmAcceptorConnectorId {
public:
    FakeRequestor(uint32_t aCount, uint32_t aExtId = 0) : m_count(aCount), m_extId(aExtId) {}
    // A constant count: no release reports zero, and the object can live on the test's stack.
    uint32_t AddReference() override { return 1; }
    uint32_t ReleaseReference() override { return 1; }
    bool IsConnector() override { return true; }
    uint32_t getExtId() override { return m_extId; }
    uint32_t GetDetailErrorCount() override { return m_count; }
    // Writes as many records as both the array and the list allow and returns that number. With
    // three records and room for two, it fills in errors 100 and 101 and returns 2.
    int32_t GetDetailError(CCmConnDetailError* aErrors, uint32_t aCount) override
    {
        uint32_t n = 0;
        for (; n < aCount && n < m_count; ++n) aErrors[n] = {100 + n, 0x74040008};
        return static_cast<int32_t>(n);
    }
    CmResult SetOption(uint32_t, void*) override { return CM_ERROR_NOT_IMPLEMENTED; }

private:
    uint32_t m_count;
    uint32_t m_extId;
};

// A transport that counts its references and may refuse its sink.
class FakeTransport : public ICmTransport {
public:
    explicit FakeTransport(CmResult aOpenResult = CM_OK) : m_openResult(aOpenResult) {}
    uint32_t AddReference() override { return ++refs; }
    // Only counts. Reaching zero deletes nothing, and one release too many leaves refs at -1,
    // where a test can see it.
    uint32_t ReleaseReference() override { return --refs; }
    // A refused open still counts in opens, but the sink is kept only when the result is CM_OK, so
    // GetSink() stays null after a refusal.
    CmResult OpenWithSink(ICmTransportSink* aSink) override
    {
        ++opens;
        if (m_openResult == CM_OK) sink = aSink;
        return m_openResult;
    }
    ICmTransportSink* GetSink() override { return sink; }
    CmResult SendData(CCmMessageBlock&, CCmTransportParameter*) override { return CM_OK; }
    CmResult SetOption(uint32_t, void*) override { return CM_ERROR_NOT_IMPLEMENTED; }
    CmResult GetOption(uint32_t, void*) override { return CM_ERROR_NOT_IMPLEMENTED; }
    // Counts the call and leaves the sink in place; nothing is reported back to it.
    CmResult Disconnect(CmResult) override
    {
        ++disconnects;
        return CM_OK;
    }
    uint32_t GetDetailError() override { return 0; }

    int refs = 0;
    int opens = 0;
    int disconnects = 0;
    ICmTransportSink* sink = nullptr;

private:
    CmResult m_openResult;
};

}  // namespace transporttest
