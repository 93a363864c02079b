#pragma once

// An in-process network for tests of protocol code above the library: connect results
// and DNS answers come from a script, and each connection is a CCmScriptedTransport whose
// sent bytes the test reads and whose received bytes the test injects. Connect results
// arrive after their scripted delay on the dorn clock, so a test on the manual clock
// decides exactly when. Install it with vq::ScopedNetBackend.

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "dorn/reference_control.h"
#include "vq/inet_addr.h"
#include "vq/net_backend.h"
#include "vq/status_relay.h"
#include "vq/transport_interfaces.h"
#include "vq/transport_options.h"
#include "vq/vq_export.h"

class ACmThread;

namespace vq {

class CCmScriptedTransport;

// The backend's sent hook, shared with its transports, so that a transport that outlives
// its backend finds no hook rather than a dangling one.
struct ScriptedSentHook {
    std::mutex mutex;
    std::function<void(CCmScriptedTransport*, const std::string&)> hook;
};

class VQ_API CCmScriptedTransport final : public ICmTransport,
                                          public CCmReferenceControlMutilThread,
                                          public IStatusReporting {
public:
    CCmScriptedTransport(ACmThread* aOwner, uint32_t aType, const CCmInetAddr& aPeer);

    uint32_t AddReference() override { return CCmReferenceControlMutilThread::AddReference(); }
    uint32_t ReleaseReference() override { return CCmReferenceControlMutilThread::ReleaseReference(); }
    CmResult OpenWithSink(ICmTransportSink* aSink) override;
    ICmTransportSink* GetSink() override { return m_pSink; }
    // Keeps a copy of the bytes (one entry per call), or refuses while would-block is on.
    CmResult SendData(CCmMessageBlock& aData, CCmTransportParameter* aPara = nullptr) override;
    CmResult SetOption(uint32_t aCommand, void* aArg) override;
    CmResult GetOption(uint32_t aCommand, void* aArg) override;
    CmResult Disconnect(CmResult aReason) override;
    uint32_t GetDetailError() override { return m_dwDetailError; }
    void SetStatusRelay(std::shared_ptr<CCmStatusRelay> aRelay) override { m_pRelay = std::move(aRelay); }

    // The test's side (owner thread unless said).
    std::vector<std::string> TakeSent();          // any thread
    size_t SentCount();                           // any thread
    void SetWouldBlock(bool aOn);                 // off: OnSend follows when a send was refused
    void InjectReceive(const std::string& aBytes);  // one block to the sink, at once
    void InjectDisconnect(CmResult aReason);      // OnDisconnect to the sink, at once
    bool IsOpened() const { return m_pSink != nullptr; }
    bool IsDisconnected() const { return m_bClosed.load(); }
    CmResult LocalDisconnectReason() const { return m_dwLocalReason; }
    uint32_t GetType() const { return m_dwType; }
    const CCmInetAddr& GetPeer() const { return m_peer; }
    CCmString GetLabel() { return m_options.Label(); }
    // An option value that was set (uint32_t options), or CM_ERROR_NOT_FOUND.
    CmResult GetStoredOption(uint32_t aCommand, uint32_t& aValue) { return m_options.Get(aCommand, &aValue); }
    void SetSentHook(std::shared_ptr<ScriptedSentHook> aHook);

private:
    ~CCmScriptedTransport() override = default;

    ACmThread* m_pOwner;
    const uint32_t m_dwType;
    CCmInetAddr m_peer;
    ICmTransportSink* m_pSink = nullptr;
    std::atomic<bool> m_bClosed{false};
    CmResult m_dwLocalReason = 0;
    uint32_t m_dwDetailError = 0;
    CTransportOptions m_options;
    std::shared_ptr<CCmStatusRelay> m_pRelay;
    bool m_bFirstReceived = false;

    std::mutex m_mutex;
    std::vector<std::string> m_sent;
    bool m_bWouldBlock = false;
    bool m_bNeedOnSend = false;
    bool m_bFirstSent = false;
    std::shared_ptr<ScriptedSentHook> m_pSentHook;
};

class VQ_API CCmScriptedBackend final : public INetBackend {
public:
    // One connect attempt as the library saw it.
    struct Attempt {
        uint32_t type;
        CCmInetAddr address;
        uint32_t attribute;
        uint32_t portFirst;
        uint32_t portLast;
    };

    CCmScriptedBackend();
    ~CCmScriptedBackend() override;

    // The next connect whose type has a bit of aTypeMask (0: any type), to that host (empty:
    // any) and port (0: any), ends with aResult after aDelayMs. Each script answers once,
    // in the order given; a connect no script matches ends with the default result.
    void ScriptConnect(uint32_t aTypeMask, const std::string& aHost, uint16_t aPort, CmResult aResult,
                       int64_t aDelayMs = 0, uint32_t aCertId = 0);
    void SetDefaultConnect(CmResult aResult, int64_t aDelayMs = 0);

    // Answers for a name (aFamily AF_INET or AF_INET6): the result and address literals.
    // A held answer waits for ReleaseDns; others answer inside the lookup. Names without an
    // answer fail.
    void ScriptDns(const std::string& aHost, int aFamily, CmResult aResult, std::vector<std::string> aAddresses,
                   bool aHeld = false);
    // Answers the held lookups of a name; the number answered.
    size_t ReleaseDns(const std::string& aHost, int aFamily);
    size_t DnsLookups();

    std::vector<Attempt> Attempts();
    // Every transport made, in order (the backend keeps a reference to each).
    std::vector<CCmScriptedTransport*> Transports();
    CCmScriptedTransport* LastTransport();
    // Called on the sending thread after each SendData was recorded, with no lock of the
    // backend held, for every transport of this backend (TakeSent keeps working).
    void SetSentHook(std::function<void(CCmScriptedTransport*, const std::string&)> aHook);

    CmResult CreateConnector(uint32_t aType, uint32_t aAttribute, ICmConnector*& aConnector) override;
    void Resolve(const std::string& aHost, int aFamily, ResolveDone aDone) override;

    // Connector side.
    struct Outcome {
        CmResult result;
        int64_t delayMs;
        uint32_t certId;
    };
    Outcome TakeOutcome(const Attempt& aAttempt);
    void AddTransport(CCmScriptedTransport* aTransport);

private:
    struct ConnectScript {
        uint32_t typeMask;
        std::string host;
        uint16_t port;
        Outcome outcome;
    };
    struct DnsScript {
        std::string host;
        int family;
        CmResult result;
        std::vector<std::string> addresses;
        bool held;
        std::vector<ResolveDone> waiting;
    };
    static void Answer(const DnsScript& aScript, const ResolveDone& aDone);

    std::mutex m_mutex;
    std::deque<ConnectScript> m_connects;
    Outcome m_default{CM_OK, 0, 0};
    std::vector<DnsScript> m_dns;
    size_t m_dwLookups = 0;
    std::vector<Attempt> m_attempts;
    std::vector<CCmScriptedTransport*> m_transports;
    std::shared_ptr<ScriptedSentHook> m_pSentHook = std::make_shared<ScriptedSentHook>();
};

}  // namespace vq
