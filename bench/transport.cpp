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

#include <cstring>
#include <string>

#include "loopback_peers.h"

namespace {

using namespace loopback_peers;

// Sends one fixed payload over and over to a loopback receiver, through a transport or through a
// bare socket. The receiver is started first in each benchmark because its port is needed to
// connect. SendLoop is the timed part of both transport benchmarks and gets an already connected
// transport; the plain ones open a socket and time their own loop. Connection setup stays outside
// the timing.
void SendLoop(benchmark::State& aState, ICmTransport* aTransport, CountingSink& aSink, size_t aBytes)
{
    std::string payload(aBytes, 'p');
    // The block borrows the string's memory: DONT_DELETE leaves ownership with payload, which is
    // declared first and so outlives it.
    CCmMessageBlock block(static_cast<uint32_t>(aBytes), payload.data(), CCmMessageBlock::DONT_DELETE,
                          static_cast<uint32_t>(aBytes));
    for (auto _ : aState) {
        if (SendWaiting(aTransport, aSink, block) != CM_OK) {
            aState.SkipWithError("SendData failed");
            // SkipWithError does not leave the loop by itself, so the break is needed.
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
    // The sink's result and transport are read only after this wait.
    tx.sink.WaitConnected();
    if (tx.sink.result != CM_OK) return aState.SkipWithError("no connection");
    SendLoop(aState, tx.sink.transport, tx.sink, size_t(aState.range(0)));
}

void BM_UdpPlainSend(benchmark::State& aState)
{
    Receiver rx;
    rx.StartUdp();
    // Connecting the datagram socket fixes its destination, so the timed loop can use send()
    // without an address.
    int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(rx.port);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof(to));
    std::string payload(size_t(aState.range(0)), 'p');
    for (auto _ : aState) {
        // Success means the kernel took the datagram, not that the receiver got it, so the rate
        // counts sends.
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
    // Disables Nagle's algorithm, so small frames are not held back for acknowledgements.
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(rx.port);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The kernel completes the handshake from the listen backlog, so this blocking connect can
    // return before AcceptTcp is called on the same thread.
    if (::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof(to)) != 0) return aState.SkipWithError("connect");
    rx.AcceptTcp();
    const size_t n = size_t(aState.range(0));
    std::string frame(4 + n, 'p');
    // The length goes in big-endian and excludes the prefix itself: 1200 is 0x04B0, giving bytes
    // 00 00 04 B0 in a frame of 1204.
    frame[0] = char(n >> 24);
    frame[1] = char(n >> 16);
    frame[2] = char(n >> 8);
    frame[3] = char(n);
    for (auto _ : aState) {
        size_t done = 0;
        // A stream write may take only part of the frame, so the loop resumes at done. An error
        // leaves done short, which the check below detects.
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
    // Counts payload only, without the 4-byte prefix, to match SendLoop's figure.
    aState.SetBytesProcessed(aState.iterations() * int64_t(n));
}

}  // namespace

// Both sides of a pair use the same sizes, and wall time so that blocking in a send is included.
BENCHMARK(BM_UdpSendData)->Arg(200)->Arg(1200)->UseRealTime();
BENCHMARK(BM_UdpPlainSend)->Arg(200)->Arg(1200)->UseRealTime();
BENCHMARK(BM_TcpPackagedSendData)->Arg(200)->Arg(1200)->UseRealTime();
BENCHMARK(BM_TcpPlainWrite)->Arg(200)->Arg(1200)->UseRealTime();

BENCHMARK_MAIN();
