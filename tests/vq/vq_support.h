#pragma once

// Loopback peers and a pumped thread for the transport tests. The peers run on their own
// Asio context and thread, written with plain Asio, not with the code under test.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "dorn/asio.h"
#include "dorn/message_block.h"
#include "dorn/thread.h"
#include "support/pump.h"
#include "vq/transport_interfaces.h"

namespace vqtest {

namespace asio = boost::asio;

// A pumped thread object bound to the test's thread: everything the tests start belongs
// to it and calls back only while the test pumps.
class PumpedThread {
public:
    PumpedThread() : m_thread(ACmThread::CreatePumpedThread("vq_test", 9101)) {}
    ~PumpedThread() { Pump(); }
    ACmThread* Get() { return m_thread.get(); }
    void Pump() { m_thread->HeartBeat(); }
    // Pumps until aDone holds or real time runs out (peers on loopback answer quickly).
    bool PumpUntil(const std::function<bool()>& aDone, int aMillis = 5000)
    {
        return testsupport::PumpUntil(*m_thread, aDone, aMillis);
    }
    // Pumps until everything queued so far has run (testsupport::PumpUntilSettled).
    bool Settle() { return testsupport::PumpUntilSettled(*m_thread); }

private:
    std::unique_ptr<ACmThread> m_thread;
};

// Records a connector's verdict.
struct ConnectRecorder : ICmAcceptorConnectorSink {
    void OnConnectIndication(CmResult aReason, ICmTransport* aTrpt, ICmAcceptorConnectorId* aRequestId) override
    {
        ++calls;
        result = aReason;
        requestor = aRequestId;
        if (transport) transport->ReleaseReference();
        transport = aTrpt;
        if (transport) transport->AddReference();
        if (hook) hook();
    }
    ~ConnectRecorder() override
    {
        if (transport) transport->ReleaseReference();
    }
    int calls = 0;
    CmResult result = 0xFFFFFFFF;
    ICmTransport* transport = nullptr;
    ICmAcceptorConnectorId* requestor = nullptr;
    std::function<void()> hook;
};

// Records what a transport delivers.
struct TransportRecorder : ICmTransportSink {
    void OnReceive(CCmMessageBlock& aData, ICmTransport* aTrptId, CCmTransportParameter*) override
    {
        std::lock_guard<std::mutex> lock(mutex);
        blocks.push_back(aData.FlattenChained());
        bytes += blocks.back();
        last = aTrptId;
        if (onReceive) onReceive(aTrptId);
    }
    void OnSend(ICmTransport*, CCmTransportParameter*) override { ++sends; }
    void OnDisconnect(CmResult aReason, ICmTransport*) override
    {
        ++disconnects;
        reason = aReason;
    }
    size_t Bytes()
    {
        std::lock_guard<std::mutex> lock(mutex);
        return bytes.size();
    }
    std::mutex mutex;
    std::vector<std::string> blocks;
    std::string bytes;
    ICmTransport* last = nullptr;
    std::atomic<int> sends{0};
    std::atomic<int> disconnects{0};
    CmResult reason = 0;
    std::function<void(ICmTransport*)> onReceive;
};

// Echo peers on 127.0.0.1: TCP (optionally TLS with the given certificate) and UDP.
class EchoServer {
public:
    enum class Kind { Tcp, Tls, Udp };
    // aCertFile/aKeyFile: the server's certificate chain and key (TLS only).
    explicit EchoServer(Kind aKind, const std::string& aCertFile = "", const std::string& aKeyFile = "");
    ~EchoServer();
    uint16_t Port() const { return m_port; }
    // Everything any client sent, in arrival order.
    std::string Received();
    size_t Accepted() const { return m_accepted.load(); }
    // The source port of the last datagram (UDP).
    uint16_t LastPeerPort() const { return m_lastPeerPort.load(); }
    // Closes every accepted connection (the clients see the peer close).
    void CloseClients();
    // Stops echoing (the received bytes are still recorded).
    void SetEcho(bool aEcho) { m_echo = aEcho; }
    // Stops reading altogether, so that the client's buffers fill.
    void SetReading(bool aReading);

private:
    struct Session;
    void Accept();
    void ReadUdp();

    Kind m_kind;
    asio::io_context m_io;
    std::unique_ptr<asio::ssl::context> m_tls;
    std::unique_ptr<asio::ip::tcp::acceptor> m_acceptor;
    std::unique_ptr<asio::ip::udp::socket> m_udp;
    asio::ip::udp::endpoint m_udpFrom;
    std::array<char, 65536> m_udpBuf{};
    std::vector<std::shared_ptr<Session>> m_sessions;
    std::mutex m_mutex;
    std::string m_received;
    std::atomic<bool> m_echo{true};
    std::atomic<bool> m_reading{true};
    std::atomic<size_t> m_accepted{0};
    std::atomic<uint16_t> m_lastPeerPort{0};
    uint16_t m_port = 0;
    std::thread m_thread;
};

// Certificates made with the openssl command line in a fresh temp dir.
class TestCertificates {
public:
    TestCertificates();
    ~TestCertificates();
    std::string Dir() const { return m_dir; }
    std::string CaFile() const { return m_dir + "/ca.pem"; }
    // Files of a leaf: <name>.pem (leaf and chain) and <name>.key.
    std::string Cert(const std::string& aName) const { return m_dir + "/" + aName + ".pem"; }
    std::string Key(const std::string& aName) const { return m_dir + "/" + aName + ".key"; }
    bool ok = false;

private:
    bool Run(const std::string& aCommand);
    std::string m_dir;
};

// Frames a PDU the way packaged connections carry it.
std::string Frame(const std::string& aPdu);

}  // namespace vqtest
