/*
 * Records what a data transport reports to its manager and its owner, so that tests can check the
 * order and content of the callbacks afterwards. DataManager and DataOwner turn each callback they
 * override, apart from the feature toggle query, into a DataCall at the end of a list; tests read
 * the list directly or through Ops(). DataFixture ties both recorders to a transport: Make() has
 * to come first, then ConnectOn() hands that transport a scripted one as its finished connection.
 * The hooks onCall and onRebuildResult let a test act from within a callback.
 */
#pragma once

// What the data-transport tests share: a manager that records the data side's calls, a
// recording owner, a transport that reports chosen connection-type flags, and helpers
// to build a connected data transport on a scripted transport.

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "command_support.h"
#include "torvel/session_records.h"
#include "transport/data_transport.h"
#include "transport/data_transport_proxy_interfaces.h"
#include "vq/conn_type.h"
#include "vq/scripted_backend.h"

namespace transporttest {

// The meaning of value depends on op: a flow for OnSend, a result for OnConnect, a length for RTP,
// and 0 where the callback has no number to keep.
struct DataCall {
    std::string op;
    uint32_t value = 0;
    std::string bytes;  // the rest of the block, or the packet handed over
    // Set only from the adopted argument of OnStunBindFinish; other records leave it false.
    bool flag = false;
    uint32_t kind = 0;  // a rebuild report's connection kind
    uint32_t user = 0;  // a rebuild report's user id
};

class DataManager : public RecordingManager {
public:
    std::vector<DataCall> data;
    uint32_t featureToggle = 0;

    uint32_t GetFeatureToggle(uint8_t) override { return featureToggle; }
    void OnSend(CMmDataTransportProxy*, uint32_t flow) override { Add("OnSend", flow); }
    void OnStunBindFinish(CMmDataTransportProxy*, uint32_t flow, bool adopted) override
    {
        Add("OnStunBindFinish", flow, "", adopted);
    }
    void OnDataConnInfo(const MmStConnInfo& info, uint32_t flow, CMmDataTransportProxy*) override
    {
        // The address and port are joined into one string, so a test can compare both at once: a
        // port of 5004 ends the text with ":5004".
        Add("OnDataConnInfo", flow, info.m_strAddr + ":" + std::to_string(info.m_wPort));
    }
    void OnMCSZOV2DataReceive(CCmMessageBlock* b, CMmDataTransportProxy*) override { Add("ZOV2", 0, Rest(b)); }
    void OnMCSVoipDataCombinedReceive(CCmMessageBlock* b, CMmDataTransportProxy*, CMmDataTransport*) override
    {
        Add("VoipCombined", 0, Rest(b));
    }
    void OnMcsSvcCmdRecv(CCmMessageBlock* b, CMmDataTransportProxy*) override { Add("SvcCmd", 0, Rest(b)); }
    void OnMcsSvcEngineDataRecv(CCmMessageBlock* b, CMmDataTransportProxy*) override
    {
        Add("SvcEngine", 0, Rest(b));
    }
    void OnMcsStrelvoDataRecv(CCmMessageBlock* b, CMmDataTransportProxy*) override { Add("Strelvo", 0, Rest(b)); }
    void OnMcsMediaStreamingDataRecv(CCmMessageBlock* b, CMmDataTransportProxy*) override
    {
        Add("Streaming", 0, Rest(b));
    }
    void OnMcsDownLinkReport(CCmMessageBlock* b, uint32_t code, CMmDataTransportProxy*) override
    {
        Add("DownLink", code, Rest(b));
    }
    void OnMcsVRXDataRecv(uint32_t len, const char* p, uint32_t rtp, CMmDataTransportProxy*, uint32_t) override
    {
        // The length is passed to the string, so zero bytes inside a packet are kept. A nonzero
        // rtp gives "RTP" and zero gives "RTCP"; a 200-byte RTP packet is recorded with value 200
        // and 200 bytes.
        Add(rtp ? "RTP" : "RTCP", len, std::string(p, len));
    }

    void OnRebuildResult(uint32_t user, CmResult result, uint8_t kind, CMmDataTransportProxy*) override
    {
        Add("OnRebuildResult", result);
        // Add() fills only the first four fields, so the last entry is completed here. This has to
        // precede the hook: the hook then sees a full record, and records it adds itself cannot
        // take the place of data.back().
        data.back().kind = kind;
        data.back().user = user;
        if (onRebuildResult) onRebuildResult();
    }
    // Runs inside each rebuild report.
    std::function<void()> onRebuildResult;

    std::vector<std::string> Ops() const
    {
        std::vector<std::string> ops;
        for (const auto& c : data) ops.push_back(c.op);
        return ops;
    }

private:
    // A null block is recorded as an empty string, the same as a block with nothing left in it.
    static std::string Rest(CCmMessageBlock* b) { return b ? b->FlattenChained() : std::string(); }
    void Add(const char* op, uint32_t value, std::string bytes = {}, bool flag = false)
    {
        data.push_back({op, value, std::move(bytes), flag});
    }
};

class DataOwner : public _NEWCS_::IMmDataTransportOwner {
public:
    std::vector<DataCall> calls;
    // Runs after each call is recorded; it may delete the transport.
    std::function<void()> onCall;

    void OnConnect(uint32_t r, CMmDataTransport*) override { Add("OnConnect", r); }
    void OnMcsStunBindRespNew(uint32_t r, CMmDataTransport*) override { Add("OnMcsStunBindRespNew", r); }
    void OnDisconnect(uint32_t r, CMmDataTransport*) override { Add("OnDisconnect", r); }
    void OnStunBindReconnect() override { Add("OnStunBindReconnect", 0); }
    void OnMCSBindDataChannel(CCmMessageBlock* b, CMmDataTransport*) override
    {
        Add("OnMCSBindDataChannel", 0, b->FlattenChained());
    }
    void OnMcsBindRespNew(CCmMessageBlock* b, CMmDataTransport*) override
    {
        Add("OnMcsBindRespNew", 0, b->FlattenChained());
    }
    void OnRecvMediaData(CCmMessageBlock& b) override { Add("OnRecvMediaData", 0, b.FlattenChained()); }
    // For the two QoS callbacks only the fact of the call is kept, not the bytes.
    void OnRecvQosDataPdu(CCmMessageBlock&) override { Add("OnRecvQosDataPdu", 0); }
    void OnRecvQosControlPdu(CCmMessageBlock&) override { Add("OnRecvQosControlPdu", 0); }

    std::vector<std::string> Ops() const
    {
        std::vector<std::string> ops;
        for (const auto& c : calls) ops.push_back(c.op);
        return ops;
    }

private:
    void Add(const char* op, uint32_t value, std::string bytes = {})
    {
        calls.push_back({op, value, std::move(bytes)});
        // Comes last because the hook may delete the transport that is calling; the record is
        // already stored by then. If the hook causes another owner callback, Add() is entered
        // again and the hook runs for that one too.
        if (onCall) onCall();
    }
};

// Reports the given connection-type flags as option 107.
class FlagsTransport : public FakeTransport {
public:
    explicit FlagsTransport(uint32_t aFlags, CmResult aRead = CM_OK) : flags(aFlags), read(aRead) {}
    CmResult GetOption(uint32_t aCommand, void* aArg) override
    {
        // Other options are refused, and with a failing aRead the caller's variable stays
        // untouched, so a test can also play a transport whose type cannot be read.
        if (aCommand != CM_OPT_TRANSPORT_TRAN_TYPE) return CM_ERROR_NOT_IMPLEMENTED;
        if (read == CM_OK) *static_cast<uint32_t*>(aArg) = flags;
        return read;
    }
    uint32_t flags;
    CmResult read;
};

// A scripted transport of a connection type, with one reference of the caller's.
inline vq::CCmScriptedTransport* MakeScripted(uint32_t aType, uint16_t aPort = 5004)
{
    CCmInetAddr peer;
    peer.Set("192.0.2.7", aPort, true);
    auto* t = new vq::CCmScriptedTransport(nullptr, aType, peer);
    // This reference belongs to the caller, who must release it; DataFixture does so in its
    // destructor.
    t->AddReference();
    return t;
}

// Takes ints so that values above 0x7F can be listed without a narrowing error. Zeros count as
// bytes: Bytes({0x90, 0}) has length 2.
inline CCmString Bytes(std::initializer_list<int> aBytes)
{
    CCmString s;
    for (int b : aBytes) s.push_back(static_cast<char>(b));
    return s;
}

// A fixture with a manager, an owner and one data transport made on demand.
class DataFixture : public TransportFixture {
protected:
    ~DataFixture() override
    {
        // The data transport goes first, while the scripted transports it may still use are held
        // by the fixture's references.
        m_dt.reset();
        for (auto* t : m_transports) t->ReleaseReference();
    }

    // Replaces an earlier transport, so a reference from a previous call is no longer valid. The
    // ids are fixed for tests to expect in output, and the eight bytes of the conference id all
    // differ, so a swapped byte order would show.
    CMmDataTransport& Make(uint8_t aSessionType, uint32_t aAppType)
    {
        m_dt = std::make_unique<CMmDataTransport>(nullptr, &m_manager, aSessionType, aAppType, 1);
        m_dt->SetOwner(&m_owner, nullptr);
        m_dt->m_dwUserId = 0x1000002A;
        m_dt->m_llConfId = 0x1122334455667788ull;
        return *m_dt;
    }
    // The transport connected as a detection connector would report it.
    vq::CCmScriptedTransport* ConnectOn(uint32_t aType)
    {
        auto* t = MakeScripted(aType);
        // Stored before the indication, so the fixture's reference keeps the returned pointer
        // valid even if a callback during the connect deletes the data transport.
        m_transports.push_back(t);
        m_dt->OnConnectIndication(CM_OK, t, nullptr);
        return t;
    }

    // The recorders are declared before m_dt, which holds pointers to them, so they are destroyed
    // after it.
    DataManager m_manager;
    DataOwner m_owner;
    std::unique_ptr<CMmDataTransport> m_dt;
    std::vector<vq::CCmScriptedTransport*> m_transports;
};

}  // namespace transporttest
