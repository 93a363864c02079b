// The data transport's Send of a 1,200-byte media packet: with its trailer on UDP, and
// with trailer and 2-byte length prefix on TCP, each against the transport's own
// SendData of the same finished bytes in one block.
// - On a transport that only counts what it is given, the pair shows what Send adds
//   (duplicate, trailer, prefix, locking) over handing the bytes over; no goal.
// - On the stand-in socket transports over loopback (UDP, and raw TCP where the prefix
//   is ours), to a receiving transport on a thread of its own: the goal is at least
//   0.8x the speed of the socket's own SendData. Measured apart, and paired on one
//   connection in alternating batches (the figure that holds on a loaded machine).

#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <string>

#include "counting_transport.h"
#include "dorn/message_block.h"
#include "loopback_peers.h"
#include "peer_ratio.h"
#include "transport/data_transport.h"
#include "transport/session_transport.h"
#include "vq/transport_interfaces.h"
#include "vq/transport_options.h"

namespace {

constexpr uint32_t kPacket = 1200;

std::string Packet()
{
    std::string p(kPacket, 'm');
    p[0] = char(0x80);
    p[1] = char(0x60);
    return p;
}

void Ours(benchmark::State& aState, uint32_t aFlags)
{
    CountingTransport transport(aFlags);
    _NEWCS_::CMmDataTransport dt(nullptr, nullptr, 8, 2, 1);
    dt.SetDataCRCInfo(std::string(24, 'k'), std::string(16, 'v'), std::string(24, 'k'), std::string(16, 'v'));
    // Kept as a connect result keeps it; no session manager is needed for sending.
    dt.CMmSessionTransport::OnConnectIndication(CM_OK, &transport, nullptr);
    dt.m_bConnected = 1;
    dt.AssignConnType(&transport);
    const std::string packet = Packet();
    CCmMessageBlock block(kPacket, packet.data(), CCmMessageBlock::DONT_DELETE, kPacket);
    for (auto _ : aState) {
        if (dt.Send(block) != CM_OK) {
            aState.SkipWithError("send failed");
            break;
        }
    }
    const uint64_t unit = kPacket + 16 + (aFlags & 0x02 ? 0 : 2);
    if (transport.Bytes() != unit * aState.iterations()) aState.SkipWithError("trailer or prefix missing");
    aState.SetBytesProcessed(int64_t(aState.iterations()) * kPacket);
    dt.Disconnect(CM_OK);
}

void Peer(benchmark::State& aState, uint32_t aLength)
{
    CountingTransport transport(0);
    const std::string bytes(aLength, 'm');
    CCmMessageBlock block(aLength, bytes.data(), CCmMessageBlock::DONT_DELETE, aLength);
    for (auto _ : aState) {
        if (transport.SendData(block, nullptr) != CM_OK) break;
        benchmark::DoNotOptimize(transport.Bytes());
    }
    aState.SetBytesProcessed(int64_t(aState.iterations()) * kPacket);
}

// A connected pair of stand-in socket transports on loopback; UDP, or raw TCP.
struct SocketPair {
    loopback_peers::Receiver rx;
    loopback_peers::Sender tx;

    explicit SocketPair(bool aUdp)
    {
        if (aUdp) {
            rx.StartUdp();
            tx.Connect(0x2, rx.port);
        } else {
            rx.Listen();
            tx.Connect(0x1, rx.port);
            rx.AcceptTcp(0x1);
        }
        tx.sink.WaitConnected();
    }
    ICmTransport* Transport() const { return tx.sink.result == CM_OK ? tx.sink.transport : nullptr; }

    // Keys the data transport and hands it the sending transport, as a connect result
    // would. Sinks are set on the transport's own thread. The bench's sink takes the
    // transport back, so that a full queue's OnSend wakes the sending loop as it wakes
    // the peer's; Send itself never reads the sink.
    void Hand(_NEWCS_::CMmDataTransport& aDt)
    {
        aDt.SetDataCRCInfo(std::string(24, 'k'), std::string(16, 'v'), std::string(24, 'k'), std::string(16, 'v'));
        ICmTransport* transport = Transport();
        loopback_peers::RunOn(tx.thread, [&] {
            aDt.CMmSessionTransport::OnConnectIndication(CM_OK, transport, nullptr);
            aDt.m_bConnected = 1;
            aDt.AssignConnType(transport);
            transport->OpenWithSink(&tx.sink);
        });
    }
};

// A data transport sending on a socket pair, and the packet it sends.
struct DataOnSocket {
    SocketPair pair;
    _NEWCS_::CMmDataTransport dt{nullptr, nullptr, 8, 2, 1};
    const std::string packet = Packet();
    CCmMessageBlock block{kPacket, packet.data(), CCmMessageBlock::DONT_DELETE, kPacket};

    explicit DataOnSocket(bool aUdp) : pair(aUdp)
    {
        if (pair.Transport()) pair.Hand(dt);
    }
    ~DataOnSocket()
    {
        if (pair.Transport()) loopback_peers::RunOn(pair.tx.thread, [&] { dt.Disconnect(CM_OK); });
    }
    CmResult Send()
    {
        CmResult rv;
        while ((rv = dt.Send(block)) == CM_ERROR_NETWORK_WOULD_BLOCK) pair.tx.sink.WaitWritable();
        return rv;
    }
};

void OursOnSocket(benchmark::State& aState, bool aUdp)
{
    DataOnSocket data(aUdp);
    if (!data.pair.Transport()) return aState.SkipWithError("no connection");
    for (auto _ : aState) {
        if (data.Send() != CM_OK) {
            aState.SkipWithError("send failed");
            break;
        }
    }
    aState.SetItemsProcessed(aState.iterations());
    aState.SetBytesProcessed(int64_t(aState.iterations()) * kPacket);
}

// The socket transport's own SendData of the finished bytes: in one block (UDP: packet
// and trailer; TCP: prefix too), or on TCP in three blocks as Send hands them over, which
// shows what the chain's shape costs the socket itself.
void PeerOnSocket(benchmark::State& aState, bool aUdp, bool aInThree = false)
{
    SocketPair pair(aUdp);
    ICmTransport* transport = pair.Transport();
    if (!transport) return aState.SkipWithError("no connection");
    const uint32_t length = kPacket + 16 + (aUdp ? 0 : 2);
    const std::string bytes(length, 'm');
    CCmMessageBlock block(aInThree ? 2 : length, bytes.data(), CCmMessageBlock::DONT_DELETE, aInThree ? 2 : length);
    if (aInThree) {
        // The head owns the blocks after it.
        block.Append(new CCmMessageBlock(kPacket, bytes.data(), CCmMessageBlock::DONT_DELETE, kPacket));
        block.Append(new CCmMessageBlock(16, bytes.data(), CCmMessageBlock::DONT_DELETE, 16));
    }
    for (auto _ : aState) {
        if (loopback_peers::SendWaiting(transport, pair.tx.sink, block) != CM_OK) {
            aState.SkipWithError("SendData failed");
            break;
        }
    }
    aState.SetItemsProcessed(aState.iterations());
    aState.SetBytesProcessed(int64_t(aState.iterations()) * kPacket);
}

// Send and the socket's own SendData of the same finished bytes on one connection, in
// alternating batches of packets: both see the same load on the machine, which on a busy
// one moves either alone by more than Send costs. "speed" is SendData's time per packet
// over Send's (the goal: at least 0.8).
void PairedOnSocket(benchmark::State& aState, bool aUdp)
{
    DataOnSocket data(aUdp);
    ICmTransport* transport = data.pair.Transport();
    if (!transport) return aState.SkipWithError("no connection");
    const uint32_t length = kPacket + 16 + (aUdp ? 0 : 2);
    const std::string bytes(length, 'm');
    CCmMessageBlock finished(length, bytes.data(), CCmMessageBlock::DONT_DELETE, length);

    using Clock = std::chrono::steady_clock;
    constexpr int kBatch = 32;
    Clock::duration spent[2] = {};  // [0]: Send, [1]: SendData
    int64_t packets[2] = {};
    int side = 0;
    int inBatch = 0;
    Clock::time_point start = Clock::now();
    for (auto _ : aState) {
        const CmResult rv =
            side == 0 ? data.Send() : loopback_peers::SendWaiting(transport, data.pair.tx.sink, finished);
        if (rv != CM_OK) {
            aState.SkipWithError("send failed");
            break;
        }
        if (++inBatch == kBatch) {
            const Clock::time_point now = Clock::now();
            spent[side] += now - start;
            packets[side] += kBatch;
            start = now;
            inBatch = 0;
            side ^= 1;
        }
    }
    aState.SetItemsProcessed(aState.iterations());
    if (packets[0] == 0 || packets[1] == 0) return;
    const double send = std::chrono::duration<double, std::nano>(spent[0]).count() / double(packets[0]);
    const double sendData = std::chrono::duration<double, std::nano>(spent[1]).count() / double(packets[1]);
    aState.counters["send_ns"] = send;
    aState.counters["senddata_ns"] = sendData;
    aState.counters["speed"] = sendData / send;
}

void BM_DataSendUdpTrailer(benchmark::State& s) { Ours(s, 0x02); }
void BM_DataSendTcpTrailerPrefix(benchmark::State& s) { Ours(s, 0x01); }
void BM_TransportSendData1216(benchmark::State& s) { Peer(s, kPacket + 16); }
void BM_TransportSendData1218(benchmark::State& s) { Peer(s, kPacket + 18); }

void BM_SocketDataSendUdpTrailer(benchmark::State& s) { OursOnSocket(s, true); }
void BM_SocketDataSendTcpTrailerPrefix(benchmark::State& s) { OursOnSocket(s, false); }
void BM_SocketSendDataUdp1216(benchmark::State& s) { PeerOnSocket(s, true); }
void BM_SocketSendDataTcp1218(benchmark::State& s) { PeerOnSocket(s, false); }
void BM_SocketSendDataTcp1218InThree(benchmark::State& s) { PeerOnSocket(s, false, true); }
void BM_SocketPairedUdp(benchmark::State& s) { PairedOnSocket(s, true); }
void BM_SocketPairedTcp(benchmark::State& s) { PairedOnSocket(s, false); }

BENCHMARK(BM_DataSendUdpTrailer);
BENCHMARK(BM_DataSendTcpTrailerPrefix);
BENCHMARK(BM_TransportSendData1216);
BENCHMARK(BM_TransportSendData1218);
BENCHMARK(BM_SocketDataSendUdpTrailer)->UseRealTime();
BENCHMARK(BM_SocketSendDataUdp1216)->UseRealTime();
BENCHMARK(BM_SocketDataSendTcpTrailerPrefix)->UseRealTime();
BENCHMARK(BM_SocketSendDataTcp1218)->UseRealTime();
BENCHMARK(BM_SocketSendDataTcp1218InThree)->UseRealTime();
BENCHMARK(BM_SocketPairedUdp)->UseRealTime();
BENCHMARK(BM_SocketPairedTcp)->UseRealTime();

}  // namespace

int main(int argc, char** argv)
{
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    peer_ratio::Reporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    // The counting peer only hands a block over, so its ratios show Send's own cost;
    // on sockets Send has to keep 0.8x of SendData's speed.
    reporter.PrintRatios({{"BM_DataSendUdpTrailer", "BM_TransportSendData1216", 0},
                          {"BM_DataSendTcpTrailerPrefix", "BM_TransportSendData1218", 0},
                          {"BM_SocketDataSendUdpTrailer/real_time", "BM_SocketSendDataUdp1216/real_time", 1.25},
                          {"BM_SocketDataSendTcpTrailerPrefix/real_time", "BM_SocketSendDataTcp1218/real_time", 1.25},
                          {"BM_SocketSendDataTcp1218InThree/real_time", "BM_SocketSendDataTcp1218/real_time", 0}});
    benchmark::Shutdown();
    return 0;
}
