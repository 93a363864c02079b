// A bound session's data, both ways, each against the plain socket call doing the same:
// - SendData of 200- and 1,200-byte RTP in status 7 over UDP loopback to a receiver on
//   vq, against a blocking send() of the same bytes on a connected UDP socket to the same
//   receiver: at least 0.6x its speed. SendDataNew of type 8, encrypted, beside them.
// - RTP queued on the socket of a media data transport, to the sink's OnReceiveRTPData,
//   against a recv() loop taking the same queue off a plain socket: at least 0.6x. vq's
//   own reading of that socket into a counting sink, beside them, shows what the session
//   adds to it.
// - A type-16 PDU 209 of 1,200 bytes from the data transport's OnReceive to the sink's
//   OnReceiveData, against decoding it alone: at most 1.3x its time. The sink sees the
//   data where it was received; decoding the fields alone, without the copy Decode makes,
//   is reported beside it and shows what the transport, the manager and the session add.

#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <torvel/client_session.h>
#include <unistd.h>

#include <atomic>
#include <memory>
#include <string>

#include "counting_new.h"
#include "dorn/message_block.h"
#include "dorn/thread.h"
#include "foundation/pdu/data_pdus.h"
#include "loopback_peers.h"
#include "peer_ratio.h"
#include "session/client_session.h"
#include "session/session_manager.h"
#include "transport/data_transport.h"
#include "transport/data_transport_proxy.h"
#include "vq/socket_transport.h"

namespace {

constexpr uint32_t kSession = 0x20500007;
constexpr uint32_t kUser = 0x40500002;
constexpr uint8_t kVoipFlow = 1;

std::string Rtp(uint32_t aLength)
{
    std::string p(aLength, 'm');
    p[0] = char(0x80);
    p[1] = char(96);
    return p;
}

// A host sink that counts what reaches it.
class CountingSink final : public IMmClientSessionSink {
public:
    std::atomic<int64_t> rtp{0};
    std::atomic<int64_t> data{0};

    int GetUserInfo(char**, uint32_t*) override { return -1; }
    void OnSessionJoin(uint32_t, uint32_t, uint32_t, uint32_t, uint32_t) override {}
    void OnSessionLeave(uint32_t, uint32_t, uint32_t, uint32_t) override {}
    void OnRosterChanged(uint8_t, CMmRosterInfo*, uint32_t) override {}
    void OnChannelJoinConfirm(uint32_t, CMmSID) override {}
    void OnChannelLeaveNotify(uint32_t, uint32_t) override {}
    void OnChannelChanged(uint8_t, CMmSID, CMmChannelInfo*, uint32_t) override {}
    void OnChannelSubscribe(CMmSID, uint32_t) override {}
    void OnReceiveCommand(CMmSID, uint32_t, const char*) override {}
    void OnReceiveData(CMmSID, uint8_t, uint8_t, uint16_t, uint32_t, uint8_t*) override
    {
        data.fetch_add(1, std::memory_order_relaxed);
    }
    void OnReceiveReserved() override {}
    void OnSessionStatus(uint32_t, uint32_t) override {}
    void OnNotifyReserved() override {}
    void OnReceiveRTPData(uint16_t, uint8_t*, uint8_t) override
    {
        rtp.fetch_add(1, std::memory_order_release);
    }
};

// A connected plain UDP socket; blocking.
int PlainUdpTo(uint16_t aPort)
{
    const int fd = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(aPort);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd >= 0 && connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

// Kept as a connect result keeps it, on the transport's own thread.
void Attach(ACmThread* aThread, _NEWCS_::CMmDataTransport& aDt, ICmTransport* aTransport)
{
    loopback_peers::RunOn(aThread, [&] {
        aDt.CMmSessionTransport::OnConnectIndication(CM_OK, aTransport, nullptr);
        aDt.m_bConnected = 1;
        aDt.AssignConnType(aTransport);
    });
}

// A session of type aType in status 7 over one proxy whose main data transport is not yet
// attached to a wire. With aManaged a session manager makes the session and routes what
// the proxy receives to it; without, the session stands alone (sending needs no manager).
class BoundSession {
public:
    BoundSession(uint8_t aType, uint32_t aAppType, bool aManaged)
        : m_thread(ACmThread::CreatePumpedThread("bench_session", 9631))
    {
        if (aManaged) {
            m_manager = std::make_unique<_NEWCS_::CMmClientSessionManager>();
            _NEWCS_::CMmClientSession* s = nullptr;
            m_manager->AddSession(aType, &sink, &s);
            m_session = s;
        } else {
            m_own = std::make_unique<_NEWCS_::CMmClientSession>(aType, &sink, nullptr);
            m_session = m_own.get();
        }
        proxy =
            std::make_unique<_NEWCS_::CMmDataTransportProxy>(nullptr, m_manager.get(), aType, aAppType, 1);
        proxy->SetInfo(7, 1234, 1, kUser);
        const CCmInetAddr none;
        proxy->Connect(none, none, none, 0, 0, 0, "", 0, nullptr);
        m_session->m_dwSessionStatus = _NEWCS_::CMmClientSession::STATUS_DATA_BOUND;
        m_session->m_app_data_type = aAppType;
        m_session->m_UserID = kUser;
        m_session->m_dwSessionId = kSession;
        m_session->m_llConfId = 0x1111222233334444ull;
        m_session->m_lstDataTpt.push_back(proxy.get());
    }
    ~BoundSession()
    {
        m_session->m_lstDataTpt.clear();
        if (m_manager) {
            m_manager->RemoveSession(&m_session);
            m_manager.reset();
        }
        m_own.reset();
        proxy.reset();
        m_thread->HeartBeat();
    }
    _NEWCS_::CMmClientSession& Session() { return *m_session; }
    ACmThread* Thread() { return m_thread.get(); }
    _NEWCS_::CMmDataTransport& Main() { return *proxy->MainDataTp(); }
    void Bound() { proxy->OnDataTptBindSucceed(7, 1234, proxy->MainDataTp()); }

    CountingSink sink;
    std::unique_ptr<_NEWCS_::CMmDataTransportProxy> proxy;

private:
    std::unique_ptr<ACmThread> m_thread;
    std::unique_ptr<_NEWCS_::CMmClientSessionManager> m_manager;
    std::unique_ptr<_NEWCS_::CMmClientSession> m_own;
    _NEWCS_::CMmClientSession* m_session = nullptr;
};

// ---- sending ----

struct UdpPair {
    loopback_peers::Receiver rx;
    loopback_peers::Sender tx;
    UdpPair()
    {
        rx.StartUdp();
        tx.Connect(0x2, rx.port);
        tx.sink.WaitConnected();
    }
    ICmTransport* Transport() const { return tx.sink.result == CM_OK ? tx.sink.transport : nullptr; }
};

// aNew: SendDataNew of type 8 with the media encryptor set up, else SendData of slot 8.
void OursSend(benchmark::State& aState, bool aNew)
{
    const uint32_t length = uint32_t(aState.range(0));
    UdpPair pair;
    ICmTransport* transport = pair.Transport();
    if (!transport) return aState.SkipWithError("no connection");
    BoundSession bound(8, 2, false);
    Attach(pair.tx.thread, bound.Main(), transport);
    // The bench's sink takes the transport back, so that a full queue's OnSend wakes this loop.
    loopback_peers::RunOn(pair.tx.thread, [&] { transport->OpenWithSink(&pair.tx.sink); });
    bound.Bound();
    if (aNew) {
        MmSessionEncryptInfoEx info;
        info.m_strRandom = std::string(16, 'r');
        info.m_strIV = std::string(16, 'i');
        info.m_nKeyVersion = 1;
        if (bound.Session().InitEncryptEx(&info) != 0) return aState.SkipWithError("no encryptor");
    }
    std::string packet = Rtp(length);
    auto* bytes = reinterpret_cast<uint8_t*>(packet.data());
    counting_new::AllocationCounter allocations(aState);
    for (auto _ : aState) {
        int rv;
        for (;;) {
            if (aNew) {
                rv = bound.Session().SendDataNew(kUser, 0, kVoipFlow, 0, 0, length, bytes, 0, 0, 0);
            } else {
                CCmMessageBlock block(length, packet.data(), CCmMessageBlock::DONT_DELETE, length);
                rv = bound.Session().SendData(block, kVoipFlow, false);
            }
            // A refused send is the transport's full queue: wait until it drains.
            if (rv == 0) break;
            pair.tx.sink.WaitWritable();
        }
    }
    aState.SetItemsProcessed(aState.iterations());
    aState.SetBytesProcessed(int64_t(aState.iterations()) * length);
    loopback_peers::RunOn(pair.tx.thread, [&] { bound.Main().Disconnect(CM_OK); });
}

void PeerSend(benchmark::State& aState)
{
    const uint32_t length = uint32_t(aState.range(0));
    loopback_peers::Receiver rx;
    rx.StartUdp();
    const int fd = PlainUdpTo(rx.port);
    if (fd < 0) return aState.SkipWithError("no socket");
    const std::string packet = Rtp(length);
    for (auto _ : aState) {
        if (send(fd, packet.data(), packet.size(), 0) != ssize_t(packet.size())) {
            aState.SkipWithError("send failed");
            break;
        }
    }
    close(fd);
    aState.SetItemsProcessed(aState.iterations());
    aState.SetBytesProcessed(int64_t(aState.iterations()) * length);
}

// ---- receiving RTP ----

// Each iteration first queues a burst on the receiving socket, untimed, and then times
// taking the burst off it: the receive work alone, on the bench thread, with data always
// waiting. A burst fits a default receive buffer.
constexpr int64_t kBurst = 32;

void QueueBurst(benchmark::State& aState, int aFd, const std::string& aPacket)
{
    aState.PauseTiming();
    for (int64_t i = 0; i < kBurst; ++i)
        if (send(aFd, aPacket.data(), aPacket.size(), 0) != ssize_t(aPacket.size()))
            aState.SkipWithError("send failed");
    aState.ResumeTiming();
}

// The session's own thread is the bench thread: its heartbeats run the socket transport's
// reads and, unless aVqAlone, the data transport and the manager up to the sink. vq alone
// hands each datagram to a sink that counts it: the floor the session stands on.
void OursReceive(benchmark::State& aState, bool aVqAlone)
{
    const uint32_t length = uint32_t(aState.range(0));
    BoundSession bound(8, 2, true);
    namespace asio = boost::asio;
    ACmThread* thread = bound.Thread();
    asio::ip::udp::socket socket(thread->GetIoContext(),
                                 asio::ip::udp::endpoint(asio::ip::address_v4::loopback(), 0));
    const uint16_t port = socket.local_endpoint().port();
    ICmTransport* transport =
        vq::CCmSocketTransport::CreateUdp(thread, 0x20002, std::move(socket), CCmInetAddr("127.0.0.1", 0));
    transport->AddReference();
    loopback_peers::CountingSink vqSink;
    if (aVqAlone) {
        transport->OpenWithSink(&vqSink);
    } else {
        bound.Main().CMmSessionTransport::OnConnectIndication(CM_OK, transport, nullptr);
        bound.Main().m_bConnected = 1;
        bound.Main().AssignConnType(transport);
        bound.Bound();
    }
    const std::atomic<int64_t>& received = aVqAlone ? vqSink.received : bound.sink.rtp;
    const int fd = PlainUdpTo(port);
    if (fd < 0) return aState.SkipWithError("no socket");
    const std::string packet = Rtp(length);
    int64_t want = 0;
    counting_new::AllocationCounter allocations(aState);
    for (auto _ : aState) {
        QueueBurst(aState, fd, packet);
        want += kBurst;
        while (received.load(std::memory_order_relaxed) < want) thread->HeartBeat();
    }
    close(fd);
    aState.SetItemsProcessed(aState.iterations() * kBurst);
    aState.SetBytesProcessed(aState.iterations() * kBurst * length);
    bound.Main().Disconnect(CM_OK);
    transport->Disconnect(0);
    transport->ReleaseReference();
}

void PeerReceive(benchmark::State& aState)
{
    const uint32_t length = uint32_t(aState.range(0));
    const int rxFd = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t atLength = sizeof at;
    if (rxFd < 0 || bind(rxFd, reinterpret_cast<sockaddr*>(&at), sizeof at) != 0 ||
        getsockname(rxFd, reinterpret_cast<sockaddr*>(&at), &atLength) != 0)
        return aState.SkipWithError("no socket");
    const int fd = PlainUdpTo(ntohs(at.sin_port));
    const std::string packet = Rtp(length);
    char buffer[2048];
    for (auto _ : aState) {
        QueueBurst(aState, fd, packet);
        for (int64_t i = 0; i < kBurst; ++i)
            if (recv(rxFd, buffer, sizeof buffer, 0) != ssize_t(length)) aState.SkipWithError("recv failed");
    }
    close(fd);
    close(rxFd);
    aState.SetItemsProcessed(aState.iterations() * kBurst);
    aState.SetBytesProcessed(aState.iterations() * kBurst * length);
}

// ---- PDU 209 on a type-16 data transport ----

std::string StreamingPdu(uint32_t aLength)
{
    const std::string payload(aLength, 'd');
    AppMediaStreamingData pdu;
    pdu.m_bySecond = 202;
    pdu.m_SessionId = kSession;
    pdu.m_UserId = kUser;
    pdu.m_SourceId = 9;
    pdu.SetData(payload.data(), uint16_t(aLength));
    CCmMessageBlock block(pdu.GetLen());
    if (pdu.Encode(block) != CM_OK) return {};
    return block.FlattenChained();
}

void OursStreaming(benchmark::State& aState)
{
    const std::string pdu = StreamingPdu(1200);
    if (pdu.empty()) return aState.SkipWithError("no PDU");
    BoundSession bound(16, 1, true);
    _NEWCS_::CMmDataTransport& dt = bound.Main();
    counting_new::AllocationCounter allocations(aState);
    for (auto _ : aState) {
        CCmMessageBlock block(uint32_t(pdu.size()), pdu.data(), CCmMessageBlock::DONT_DELETE,
                              uint32_t(pdu.size()));
        dt.OnReceive(block, nullptr, nullptr);
    }
    if (bound.sink.data.load() != int64_t(aState.iterations()))
        aState.SkipWithError("not every PDU reached the sink");
    aState.SetItemsProcessed(aState.iterations());
}

// aInPlace: the fields alone, the data left where it was received, as the manager decodes.
void PeerStreaming(benchmark::State& aState, bool aInPlace)
{
    const std::string pdu = StreamingPdu(1200);
    if (pdu.empty()) return aState.SkipWithError("no PDU");
    counting_new::AllocationCounter allocations(aState);
    for (auto _ : aState) {
        CCmMessageBlock block(uint32_t(pdu.size()), pdu.data(), CCmMessageBlock::DONT_DELETE,
                              uint32_t(pdu.size()));
        CMmSessionPDUBase head;
        head.DecodeType(block);
        AppMediaStreamingData decoded;
        if ((aInPlace ? decoded.DecodeInPlace(block) : decoded.Decode(block)) != CM_OK) {
            aState.SkipWithError("decode failed");
            break;
        }
        benchmark::DoNotOptimize(decoded.ReceivedData());
    }
    aState.SetItemsProcessed(aState.iterations());
}

void BM_SessionSendData(benchmark::State& s)
{
    OursSend(s, false);
}
void BM_SessionSendDataNewEncrypted(benchmark::State& s)
{
    OursSend(s, true);
}
void BM_PlainUdpSend(benchmark::State& s)
{
    PeerSend(s);
}
void BM_SessionReceiveRtp(benchmark::State& s)
{
    OursReceive(s, false);
}
void BM_VqUdpReceive(benchmark::State& s)
{
    OursReceive(s, true);
}
void BM_PlainUdpRecv(benchmark::State& s)
{
    PeerReceive(s);
}
void BM_SessionStreamingToSink(benchmark::State& s)
{
    OursStreaming(s);
}
void BM_StreamingDecode(benchmark::State& s)
{
    PeerStreaming(s, false);
}
void BM_StreamingDecodeInPlace(benchmark::State& s)
{
    PeerStreaming(s, true);
}

BENCHMARK(BM_SessionSendData)->Arg(200)->Arg(1200)->UseRealTime();
BENCHMARK(BM_PlainUdpSend)->Arg(200)->Arg(1200)->UseRealTime();
BENCHMARK(BM_SessionSendDataNewEncrypted)->Arg(1200)->UseRealTime();
BENCHMARK(BM_SessionReceiveRtp)->Arg(200)->Arg(1200);
BENCHMARK(BM_VqUdpReceive)->Arg(200)->Arg(1200);
BENCHMARK(BM_PlainUdpRecv)->Arg(200)->Arg(1200);
BENCHMARK(BM_SessionStreamingToSink);
BENCHMARK(BM_StreamingDecode);
BENCHMARK(BM_StreamingDecodeInPlace);

}  // namespace

int main(int argc, char** argv)
{
    // Speed at least 0.6x the socket's: our time at most 1/0.6 of its time.
    constexpr double kSocketGoal = 1.0 / 0.6;
    return peer_ratio::Main(
        argc, argv,
        {{"BM_SessionSendData/200/real_time", "BM_PlainUdpSend/200/real_time", kSocketGoal},
         {"BM_SessionSendData/1200/real_time", "BM_PlainUdpSend/1200/real_time", kSocketGoal},
         {"BM_SessionSendDataNewEncrypted/1200/real_time", "BM_PlainUdpSend/1200/real_time", 0},
         {"BM_SessionReceiveRtp/200", "BM_PlainUdpRecv/200", kSocketGoal},
         {"BM_SessionReceiveRtp/1200", "BM_PlainUdpRecv/1200", kSocketGoal},
         {"BM_SessionReceiveRtp/200", "BM_VqUdpReceive/200", 0},
         {"BM_SessionReceiveRtp/1200", "BM_VqUdpReceive/1200", 0},
         {"BM_VqUdpReceive/1200", "BM_PlainUdpRecv/1200", 0},
         {"BM_SessionStreamingToSink", "BM_StreamingDecode", 1.3},
         {"BM_SessionStreamingToSink", "BM_StreamingDecodeInPlace", 0}});
}
