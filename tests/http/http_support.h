#pragma once

// Real peers for the HTTP channel tests, started on this machine: Python's http.server
// (plain or TLS, tests/http/http_peer.py) and tinyproxy as a CONNECT proxy; certificates
// made with the openssl command line; a pumped thread that owns the channels.

#include <sys/types.h>

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "dorn/thread.h"
#include "support/peers.h"
#include "vq/transport_interfaces.h"

namespace httptest {

// Python's http.server on a free port; with a certificate it speaks TLS.
class HttpPeer {
public:
    explicit HttpPeer(const std::string& aBind = "127.0.0.1", const std::string& aCert = "",
                      const std::string& aKey = "");
    bool ok() const { return m_port != 0; }
    uint16_t Port() const { return m_port; }

private:
    std::unique_ptr<testsupport::PeerProcess> m_process;
    uint16_t m_port = 0;
};

// A CA and leaves: "good" (localhost, 127.0.0.1 and aExtraIp) and "wrong"
// (wrong.example only), each as <name>.pem and <name>.key.
class Certificates {
public:
    explicit Certificates(const std::string& aExtraIp);
    ~Certificates();
    bool ok = false;
    std::string CaFile() const { return m_dir + "/ca.pem"; }
    std::string Cert(const std::string& aName) const { return m_dir + "/" + aName + ".pem"; }
    std::string Key(const std::string& aName) const { return m_dir + "/" + aName + ".key"; }

private:
    std::string m_dir;
};

// A new client channel for the URL (type 4), or null.
ICmChannelHttpClient* NewChannel(const std::string& aUrl);
// Disconnects and releases a channel, and clears the pointer (nothing when it is null).
void CloseChannel(ICmChannelHttpClient*& aChannel);

// An IPv4 address of this machine that is not loopback (empty when there is none).
std::string NonLoopbackIpv4();

class PumpedThread {
public:
    PumpedThread() : m_thread(ACmThread::CreatePumpedThread("http_test", 9201)) {}
    ~PumpedThread() { m_thread->HeartBeat(); }
    ACmThread* Get() { return m_thread.get(); }
    // Pumps until aDone holds or real time runs out (the peers are on this machine).
    bool PumpUntil(const std::function<bool()>& aDone, int aMillis = 10000);
    // Pumps until everything queued so far has run (testsupport::PumpUntilSettled).
    bool Settle();

private:
    std::unique_ptr<ACmThread> m_thread;
};

// What a channel reports, with the thread each callback ran on.
struct ChannelRecorder : ICmChannelSink {
    void OnConnect(CmResult aReason, ICmChannel* aChannelId, int32_t aCertErrorId) override;
    void OnReceive(CCmMessageBlock& aData, ICmTransport* aTrptId, CCmTransportParameter* aPara) override;
    void OnSend(ICmTransport*, CCmTransportParameter*) override { ++sends; }
    void OnDisconnect(CmResult aReason, ICmTransport* aTrptId) override;
    int Calls() const { return connects + receives + disconnects; }

    int connects = 0;
    int receives = 0;
    int disconnects = 0;
    int sends = 0;
    CmResult connectResult = 0xFFFFFFFF;
    int32_t certId = 0;
    CmResult disconnectReason = 0;
    std::string body;
    uint32_t statusAtReceive = 0;
    bool offThread = false;   // a callback ran on a thread other than aOwner
    bool insideCall = false;  // a callback ran while `inCall` was set
    bool inCall = false;
    ACmThread* owner = nullptr;
    std::function<void(ICmChannel*)> onConnect;
    std::function<void(ICmTransport*)> onReceive;
};

}  // namespace httptest
