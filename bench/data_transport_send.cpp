// The data transport's Send of a 1,200-byte media packet: with its trailer on UDP, and
// with trailer and 2-byte length prefix on TCP, each against the transport's own
// SendData of the same finished bytes in one block. The transport only counts what it
// is given, so the pair measures what Send adds (duplicate, trailer, prefix, locking)
// over handing the bytes over; the goal is at least 0.8x the speed of the peer.

#include <benchmark/benchmark.h>

#include <atomic>
#include <string>

#include "dorn/message_block.h"
#include "peer_ratio.h"
#include "transport/data_transport.h"
#include "transport/session_transport.h"
#include "vq/transport_interfaces.h"
#include "vq/transport_options.h"

namespace {

constexpr uint32_t kPacket = 1200;

// Takes every block and keeps only its length.
class CountingTransport : public ICmTransport {
public:
    explicit CountingTransport(uint32_t aFlags) : m_flags(aFlags) {}
    uint32_t AddReference() override { return ++m_refs; }
    uint32_t ReleaseReference() override { return --m_refs; }
    CmResult OpenWithSink(ICmTransportSink*) override { return CM_OK; }
    ICmTransportSink* GetSink() override { return nullptr; }
    CmResult SendData(CCmMessageBlock& aData, CCmTransportParameter*) override
    {
        m_bytes += aData.GetChainedLength();
        return CM_OK;
    }
    CmResult SetOption(uint32_t, void*) override { return CM_OK; }
    CmResult GetOption(uint32_t aCommand, void* aArg) override
    {
        if (aCommand != CM_OPT_TRANSPORT_TRAN_TYPE) return CM_ERROR_NOT_IMPLEMENTED;
        *static_cast<uint32_t*>(aArg) = m_flags;
        return CM_OK;
    }
    CmResult Disconnect(CmResult) override { return CM_OK; }
    uint32_t GetDetailError() override { return 0; }
    uint64_t Bytes() const { return m_bytes; }

private:
    std::atomic<uint32_t> m_refs{0};
    uint32_t m_flags;
    uint64_t m_bytes = 0;
};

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

void BM_DataSendUdpTrailer(benchmark::State& s) { Ours(s, 0x02); }
void BM_DataSendTcpTrailerPrefix(benchmark::State& s) { Ours(s, 0x01); }
void BM_TransportSendData1216(benchmark::State& s) { Peer(s, kPacket + 16); }
void BM_TransportSendData1218(benchmark::State& s) { Peer(s, kPacket + 18); }

BENCHMARK(BM_DataSendUdpTrailer);
BENCHMARK(BM_DataSendTcpTrailerPrefix);
BENCHMARK(BM_TransportSendData1216);
BENCHMARK(BM_TransportSendData1218);

}  // namespace

int main(int argc, char** argv)
{
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    peer_ratio::Reporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    // The peer only hands a block over, so these ratios show Send's own cost.
    reporter.PrintRatios({{"BM_DataSendUdpTrailer", "BM_TransportSendData1216", 0},
                          {"BM_DataSendTcpTrailerPrefix", "BM_TransportSendData1218", 0}});
    benchmark::Shutdown();
    return 0;
}
