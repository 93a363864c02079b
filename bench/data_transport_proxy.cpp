// The proxy's DispatchData of a 1,200-byte media packet spread round-robin over four
// bound TCP-kind data transports, against one data transport's Send of the same packet.
// Both add the trailer and the length prefix; the pair measures what the proxy adds
// (its lock and the pick). The goal: at most 1.2x the time of the single Send.

#include <benchmark/benchmark.h>

#include <atomic>
#include <memory>
#include <string>

#include "counting_transport.h"
#include "dorn/message_block.h"
#include "dorn/thread.h"
#include "peer_ratio.h"
#include "transport/data_transport.h"
#include "transport/data_transport_proxy.h"
#include "vq/transport_interfaces.h"
#include "vq/transport_options.h"

namespace {

constexpr uint32_t kPacket = 1200;

const std::string kKey(24, 'k');
const std::string kIv(16, 'v');

std::string Packet()
{
    std::string p(kPacket, 'm');
    p[0] = char(0x80);
    p[1] = char(0x60);
    return p;
}

// Kept as a connect result keeps it; no session manager is needed for sending.
void Attach(_NEWCS_::CMmDataTransport& aDt, CountingTransport& aTransport)
{
    aDt.CMmSessionTransport::OnConnectIndication(CM_OK, &aTransport, nullptr);
    aDt.m_bConnected = 1;
    aDt.AssignConnType(&aTransport);
}

void BM_ProxyDispatchFourBound(benchmark::State& aState)
{
    std::unique_ptr<ACmThread> thread(ACmThread::CreatePumpedThread("bench_proxy", 9601));
    CountingTransport wires[4];
    {
        _NEWCS_::CMmDataTransportProxy proxy(nullptr, nullptr, 8, 2, 1);
        proxy.SetInfo(7, 1234, 1, 42);
        proxy.SetDataCRCInfo(kKey, kIv, kKey, kIv);
        const CCmInetAddr none;
        proxy.Connect(none, none, none, 0, 0, 0, "", 0, nullptr);
        Attach(*proxy.MainDataTp(), wires[0]);
        // The main transport's first connection over a stream starts the extras.
        proxy.OnConnect(CM_OK, proxy.MainDataTp());
        for (uint32_t i = 0; i < 3; ++i) {
            Attach(*proxy.ExtendDataTp(i), wires[i + 1]);
            proxy.OnMCSStunBindDataChannel(CM_OK, proxy.ExtendDataTp(i));
        }
        proxy.OnDataTptBindSucceed(7, 1234, proxy.MainDataTp());
        if (proxy.BoundSet().size() != 4) {
            aState.SkipWithError("not four bound");
            return;
        }
        const std::string packet = Packet();
        CCmMessageBlock block(kPacket, packet.data(), CCmMessageBlock::DONT_DELETE, kPacket);
        for (auto _ : aState) {
            if (proxy.DispatchData(block) != CM_OK) {
                aState.SkipWithError("dispatch failed");
                break;
            }
        }
        uint64_t bytes = 0;
        for (const CountingTransport& w : wires) bytes += w.Bytes();
        if (bytes != uint64_t(kPacket + 18) * uint64_t(aState.iterations())) aState.SkipWithError("trailer or prefix missing");
        aState.SetBytesProcessed(int64_t(aState.iterations()) * kPacket);
    }
    thread->HeartBeat();
}

void BM_DataTransportSend(benchmark::State& aState)
{
    CountingTransport wire;
    _NEWCS_::CMmDataTransport dt(nullptr, nullptr, 8, 2, 1);
    dt.SetDataCRCInfo(kKey, kIv, kKey, kIv);
    Attach(dt, wire);
    const std::string packet = Packet();
    CCmMessageBlock block(kPacket, packet.data(), CCmMessageBlock::DONT_DELETE, kPacket);
    for (auto _ : aState) {
        if (dt.Send(block) != CM_OK) {
            aState.SkipWithError("send failed");
            break;
        }
    }
    if (wire.Bytes() != uint64_t(kPacket + 18) * uint64_t(aState.iterations())) aState.SkipWithError("trailer or prefix missing");
    aState.SetBytesProcessed(int64_t(aState.iterations()) * kPacket);
    dt.Disconnect(CM_OK);
}

BENCHMARK(BM_ProxyDispatchFourBound);
BENCHMARK(BM_DataTransportSend);

}  // namespace

int main(int argc, char** argv)
{
    return peer_ratio::Main(argc, argv, {{"BM_ProxyDispatchFourBound", "BM_DataTransportSend", 1.2}});
}
