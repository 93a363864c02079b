// Packets per second through the transport stand-in's SendData, each against a plain
// blocking loop on a connected socket in the same program, both to the same kind of
// loopback receiver (a stand-in transport on a thread of its own). Compare
// items_per_second of a pair:
//   BM_UdpSendData/<bytes>       vs BM_UdpPlainSend/<bytes>    (raw datagrams)
//   BM_TcpPackagedSendData/<b>   vs BM_TcpPlainWrite/<b>       (4-byte length framing)
#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <string>

#include "dorn/asio.h"
#include "dorn/event.h"
#include "dorn/message_block.h"
#include "dorn/thread.h"
#include "vq/connection_manager.h"
#include "vq/inet_addr.h"
#include "vq/net_result.h"
#include "vq/socket_transport.h"

namespace {

namespace asio = boost::asio;

void RunOn(ACmThread* aThread, std::function<void()> aFn)
{
    aThread->GetEventQueue()->SendEvent(new dorn::FunctionEvent(std::move(aFn)));
}

ACmThread* Thread(const char* aName, int aType)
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
    // Takes the next connection as a packaged stand-in transport.
    void AcceptTcp()
    {
        asio::ip::tcp::socket s = acceptor->accept();
        RunOn(thread, [&] {
            transport = vq::CCmSocketTransport::CreateTcp(thread, 0x70000001, std::move(s), CCmInetAddr("127.0.0.1", 0));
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

void SendLoop(benchmark::State& aState, ICmTransport* aTransport, CountingSink& aSink, size_t aBytes)
{
    std::string payload(aBytes, 'p');
    CCmMessageBlock block(static_cast<uint32_t>(aBytes), payload.data(), CCmMessageBlock::DONT_DELETE,
                          static_cast<uint32_t>(aBytes));
    for (auto _ : aState) {
        CmResult rv;
        while ((rv = aTransport->SendData(block)) == CM_ERROR_NETWORK_WOULD_BLOCK) aSink.WaitWritable();
        if (rv != CM_OK) {
            aState.SkipWithError("SendData failed");
            break;
        }
    }
    aState.SetItemsProcessed(aState.iterations());
    aState.SetBytesProcessed(aState.iterations() * int64_t(aBytes));
}

void BM_UdpSendData(benchmark::State& aState)
{
    Receiver rx;
    rx.StartUdp();
    Sender tx;
    tx.Connect(0x20002, rx.port);
    tx.sink.WaitConnected();
    if (tx.sink.result != CM_OK) return aState.SkipWithError("no connection");
    SendLoop(aState, tx.sink.transport, tx.sink, size_t(aState.range(0)));
}

void BM_UdpPlainSend(benchmark::State& aState)
{
    Receiver rx;
    rx.StartUdp();
    int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(rx.port);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof(to));
    std::string payload(size_t(aState.range(0)), 'p');
    for (auto _ : aState) {
        if (::send(fd, payload.data(), payload.size(), 0) < 0) {
            aState.SkipWithError("send failed");
            break;
        }
    }
    ::close(fd);
    aState.SetItemsProcessed(aState.iterations());
    aState.SetBytesProcessed(aState.iterations() * aState.range(0));
}

void BM_TcpPackagedSendData(benchmark::State& aState)
{
    Receiver rx;
    rx.Listen();
    Sender tx;
    tx.Connect(0x70000001, rx.port);
    rx.AcceptTcp();
    tx.sink.WaitConnected();
    if (tx.sink.result != CM_OK) return aState.SkipWithError("no connection");
    SendLoop(aState, tx.sink.transport, tx.sink, size_t(aState.range(0)));
}

void BM_TcpPlainWrite(benchmark::State& aState)
{
    Receiver rx;
    rx.Listen();
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(rx.port);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof(to)) != 0) return aState.SkipWithError("connect");
    rx.AcceptTcp();
    const size_t n = size_t(aState.range(0));
    std::string frame(4 + n, 'p');
    frame[0] = char(n >> 24);
    frame[1] = char(n >> 16);
    frame[2] = char(n >> 8);
    frame[3] = char(n);
    for (auto _ : aState) {
        size_t done = 0;
        while (done < frame.size()) {
            ssize_t rv = ::write(fd, frame.data() + done, frame.size() - done);
            if (rv <= 0) break;
            done += size_t(rv);
        }
        if (done < frame.size()) {
            aState.SkipWithError("write failed");
            break;
        }
    }
    ::close(fd);
    aState.SetItemsProcessed(aState.iterations());
    aState.SetBytesProcessed(aState.iterations() * int64_t(n));
}

}  // namespace

BENCHMARK(BM_UdpSendData)->Arg(200)->Arg(1200)->UseRealTime();
BENCHMARK(BM_UdpPlainSend)->Arg(200)->Arg(1200)->UseRealTime();
BENCHMARK(BM_TcpPackagedSendData)->Arg(200)->Arg(1200)->UseRealTime();
BENCHMARK(BM_TcpPlainWrite)->Arg(200)->Arg(1200)->UseRealTime();

BENCHMARK_MAIN();
