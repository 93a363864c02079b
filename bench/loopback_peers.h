#pragma once

// Loopback peers for the benchmarks that send through stand-in socket transports: a
// receiver that counts what arrives on a thread of its own, a sender connected from
// another, and the wait a refused sender does until the transport drains.

#include <atomic>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>

#include "dorn/asio.h"
#include "dorn/event.h"
#include "dorn/message_block.h"
#include "dorn/thread.h"
#include "vq/connection_manager.h"
#include "vq/inet_addr.h"
#include "vq/net_result.h"
#include "vq/socket_transport.h"

namespace loopback_peers {

namespace asio = boost::asio;

inline void RunOn(ACmThread* aThread, std::function<void()> aFn)
{
    aThread->GetEventQueue()->SendEvent(new dorn::FunctionEvent(std::move(aFn)));
}

inline ACmThread* Thread(const char* aName, int aType)
{
    static std::mutex mutex;
    static std::map<int, ACmThread*> threads;
    std::lock_guard<std::mutex> lock(mutex);
    ACmThread*& t = threads[aType];
    if (!t) t = ACmThread::CreateTaskThread(aName, aType);
    return t;
}

// Counts what arrives; OnSend wakes a refused sender.
struct CountingSink : ICmTransportSink, ICmAcceptorConnectorSink {
    void OnReceive(CCmMessageBlock&, ICmTransport*, CCmTransportParameter*) override
    {
        received.fetch_add(1, std::memory_order_relaxed);
    }
    void OnSend(ICmTransport*, CCmTransportParameter*) override
    {
        std::lock_guard<std::mutex> lock(mutex);
        writable = true;
        cv.notify_all();
    }
    void OnDisconnect(CmResult, ICmTransport*) override {}
    void OnConnectIndication(CmResult aReason, ICmTransport* aTrpt, ICmAcceptorConnectorId*) override
    {
        std::lock_guard<std::mutex> lock(mutex);
        result = aReason;
        if (aReason == CM_OK) {
            transport = aTrpt;
            transport->AddReference();
            transport->OpenWithSink(this);
        }
        done = true;
        cv.notify_all();
    }
    void WaitWritable()
    {
        std::unique_lock<std::mutex> lock(mutex);
        cv.wait(lock, [&] { return writable; });
        writable = false;
    }
    void WaitConnected()
    {
        std::unique_lock<std::mutex> lock(mutex);
        cv.wait(lock, [&] { return done; });
    }

    std::atomic<int64_t> received{0};
    std::mutex mutex;
    std::condition_variable cv;
    bool writable = false;
    bool done = false;
    CmResult result = 0;
    ICmTransport* transport = nullptr;
};

// A receiving stand-in transport on its own thread, and the port it listens on.
struct Receiver {
    ACmThread* thread = Thread("bench_rx", 0x7001);
    CountingSink sink;
    ICmTransport* transport = nullptr;
    uint16_t port = 0;
    std::unique_ptr<asio::ip::tcp::acceptor> acceptor;

    void StartUdp()
    {
        RunOn(thread, [&] {
            asio::ip::udp::socket s(thread->GetIoContext(),
                                    asio::ip::udp::endpoint(asio::ip::address_v4::loopback(), 0));
            port = s.local_endpoint().port();
            asio::socket_base::receive_buffer_size big(8 << 20);
            s.set_option(big);
            transport = vq::CCmSocketTransport::CreateUdp(thread, 0x20002, std::move(s), CCmInetAddr("127.0.0.1", 0));
            transport->AddReference();
            transport->OpenWithSink(&sink);
        });
    }
    void Listen()
    {
        acceptor = std::make_unique<asio::ip::tcp::acceptor>(
            thread->GetIoContext(), asio::ip::tcp::endpoint(asio::ip::address_v4::loopback(), 0));
        port = acceptor->local_endpoint().port();
    }
    // Takes the next connection as a stand-in transport of the given type (packaged by default).
    void AcceptTcp(uint32_t aType = 0x70000001)
    {
        asio::ip::tcp::socket s = acceptor->accept();
        RunOn(thread, [&, aType] {
            transport = vq::CCmSocketTransport::CreateTcp(thread, aType, std::move(s), CCmInetAddr("127.0.0.1", 0));
            transport->AddReference();
            transport->OpenWithSink(&sink);
        });
    }
    ~Receiver()
    {
        if (transport) {
            RunOn(thread, [&] {
                transport->Disconnect(0);
                transport->ReleaseReference();
            });
        }
    }
};

// A stand-in sender connected from a thread of its own; SendData runs on the bench thread.
struct Sender {
    ACmThread* thread = Thread("bench_tx", 0x7002);
    CountingSink sink;
    ICmConnector* connector = nullptr;

    bool Connect(uint32_t aType, uint16_t aPort)
    {
        RunOn(thread, [&] {
            CCmConnectionManager::Instance()->CreateConnectionClient(aType, connector);
            connector->AsycConnect(&sink, CCmInetAddr("127.0.0.1", aPort));
        });
        return true;
    }
    ~Sender()
    {
        RunOn(thread, [&] {
            if (sink.transport) {
                sink.transport->Disconnect(0);
                sink.transport->ReleaseReference();
            }
            if (connector) connector->ReleaseReference();
        });
    }
};

// Hands one block to the transport, waiting on the sink while the transport's queue is full.
inline CmResult SendWaiting(ICmTransport* aTransport, CountingSink& aSink, CCmMessageBlock& aBlock)
{
    CmResult rv;
    while ((rv = aTransport->SendData(aBlock)) == CM_ERROR_NETWORK_WOULD_BLOCK) aSink.WaitWritable();
    return rv;
}

}  // namespace loopback_peers
